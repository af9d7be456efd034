// How long the start-up takes to decide that a process of its job serves the
// dashboard's port, on an idle machine and on a crowded one: 2,000 extra
// processes holding 20,000 loopback sockets (10,000 connections), all made by
// this program and ended before it exits. Rounds alternate: idle, then
// crowded, the crowd made afresh each round. Prints the median of each, the
// crowded-to-idle ratio (the goal is 1.2 or less), and the same for the old
// way of asking (every process's descriptors) beside it.
//
//   dashboard_owner_bench [--rounds N] [--probes P]   (4 rounds of 40 probes unless told)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/job.h"
#include "platform/loopback_server.h"
#include "platform/net.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each crowd process holds kConnectionsPerProcess connections with both ends open, so 2,000
// processes hold 2,000 × 5 × 2 = 20,000 sockets.
constexpr int kCrowdProcesses = 2000;
constexpr int kConnectionsPerProcess = 5;  // 10 sockets each

// The job's server is run by python3 with the port as its one argument. It keeps at most four
// accepted connections: when a fifth arrives, the oldest is closed, so repeated probes never pile
// up sockets in it.
constexpr const char* kServer = R"PY(
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
    if len(held) > 4:
        held.pop(0).close()
)PY";

// Binds to port 0 on loopback so the kernel picks a port, reads that port back, and closes the
// socket before returning, so the port is free again for the server to bind.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The crowd: processes that each hold a few loopback connections, both ends.
class Crowd {
 public:
  // Each crowd process is built the same way. The parent opens five connections to its own
  // listener and accepts both ends, then forks. The child inherits those ten descriptors and
  // pauses forever. The parent closes its copies, so it never holds more than ten of them at once.
  Crowd() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("crowd listener");
      std::exit(1);
    }
    for (int i = 0; i < kCrowdProcesses; ++i) {
      std::vector<int> held;
      for (int c = 0; c < kConnectionsPerProcess; ++c) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          std::perror("crowd connection");
          std::exit(1);
        }
        held.push_back(client);
        held.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(listener_);
        for (;;) ::pause();
      }
      if (pid < 0) {
        std::perror("fork");
        std::exit(1);
      }
      pids_.push_back(pid);
      for (const int fd : held) ::close(fd);
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  // Every process is sent SIGKILL before any is waited for, so the 2,000 deaths overlap instead of
  // being reaped one by one.
  ~Crowd() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::vector<pid_t> pids_;
};

// Takes the upper middle element when the count is even. For {1, 2, 3, 4}, index 4/2 = 2 gives 3.
// An empty input gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds per decision, one sample per probe.
std::vector<double> time_decisions(std::uint16_t port, const vornell::platform::JobHandle& job, bool whole_machine,
                                   int probes) {
  std::vector<double> samples;
  for (int i = 0; i < probes; ++i) {
    const auto start = Clock::now();
    vornell::platform::LoopbackHolderCandidates candidates;
    // When whole_machine is false, the probe is handed the job's own processes as the candidates.
    // Otherwise candidates stays default-constructed.
    if (!whole_machine) candidates = [&job] { return job.processes(); };
    auto answer = vornell::platform::probe_loopback_server(port, 1000ms, 2000ms, candidates);
    bool ours = false;
    // The decision counts as ours when any reported holder is in the job. A failed contains()
    // lookup counts as not in the job.
    if (answer) {
      for (const int holder : answer->holders) {
        auto in_job = job.contains(holder);
        ours = ours || (in_job && *in_job);
      }
    }
    // The sample is taken after the membership check, so the job lookups are part of each
    // decision's time.
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // A single miss ends the whole run, so no median ever mixes in failed decisions.
    if (!ours) {
      std::fprintf(stderr, "the job's server was not found%s\n", answer ? "" : (": " + answer.error().render()).c_str());
      std::exit(1);
    }
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 4;
  int probes = 40;
  // Options are read in pairs, so a trailing option with no value is ignored. A non-numeric value
  // becomes 0 through atoi.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--probes") == 0) probes = std::atoi(argv[i + 1]);
  }
  // Both ends of every crowd connection are ours until the fork.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &files);

  auto job = vornell::platform::new_kill_on_close_job({.owner = "bench"});
  if (!job) {
    std::fprintf(stderr, "no job\n");
    return 1;
  }
  const std::uint16_t port = free_port();
  vornell::platform::LaunchOptions server;
  server.program = "/usr/bin/python3";
  server.args = {"-c", kServer, std::to_string(port)};
  server.stdin_mode = vornell::platform::Stdio::null;
  // The server gets its own process group so that the kill(-id) at the end reaches it and anything
  // it started.
  server.own_process_group = true;
  server.job = job->shared();
  auto child = vornell::platform::launch(server);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().render().c_str());
    return 1;
  }
  // Waits until the server accepts connections, checking between attempts whether it already
  // exited, so a server that dies at start-up ends the run instead of spinning forever.
  while (!vornell::platform::probe_loopback_port(port, 100ms)) {
    if (auto ended = child->try_wait(); ended && *ended) return 1;
  }
  std::printf("job: %s\n", job->description().c_str());
  std::printf("crowd: %d processes, %d sockets; %d rounds of %d probes each way\n\n", kCrowdProcesses,
              kCrowdProcesses * kConnectionsPerProcess * 2, rounds, probes);
  std::printf("%-6s %-14s %12s %12s\n", "round", "asking", "idle ms", "crowded ms");

  // Index 0 asks only the job's processes and index 1 asks every process, matching way == 1 as
  // whole_machine.
  std::vector<double> idle[2];
  std::vector<double> crowded[2];
  const char* names[2] = {"job only", "every process"};
  for (int round = 0; round < rounds; ++round) {
    double round_idle[2];
    double round_crowded[2];
    for (int way = 0; way < 2; ++way) {
      auto samples = time_decisions(port, *job, way == 1, probes);
      round_idle[way] = median(samples);
      idle[way].insert(idle[way].end(), samples.begin(), samples.end());
    }
    {
      // The crowd lives only in this block: its destructor kills the 2,000 processes before the
      // next round's idle probes begin.
      const Crowd crowd;
      for (int way = 0; way < 2; ++way) {
        auto samples = time_decisions(port, *job, way == 1, probes);
        round_crowded[way] = median(samples);
        crowded[way].insert(crowded[way].end(), samples.begin(), samples.end());
      }
    }
    for (int way = 0; way < 2; ++way) {
      std::printf("%-6d %-14s %12.3f %12.3f\n", round + 1, names[way], round_idle[way], round_crowded[way]);
    }
  }
  std::printf("\n%-14s %12s %12s %8s\n", "asking", "idle ms", "crowded ms", "ratio");
  for (int way = 0; way < 2; ++way) {
    // The summary medians pool all rounds. With 4 rounds of 40 probes, each is taken over 160
    // samples.
    const double a = median(idle[way]);
    const double b = median(crowded[way]);
    // The ratio prints as 0 when the idle median is 0, avoiding a division by zero.
    std::printf("%-14s %12.3f %12.3f %7.2fx%s\n", names[way], a, b, a > 0 ? b / a : 0,
                way == 0 ? "  (goal: 1.20x or less)" : "");
  }
  ::kill(-child->id(), SIGKILL);
  (void)child->wait();
  return 0;
}

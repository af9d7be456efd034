// Drives the updater bridge from 1, 8, 64 and 256 client threads on loopback,
// against floors running in the same program: bridge_floor_server, a
// thread-per-connection C server answering the same bytes, once without a cap
// and once with the bridge's cap of live connections. The three take turns
// for a slice of time each, in an order that rotates from round to round.
// Prints the successful (200) replies per second and the busy (503) replies
// apart, since a 503 is quick and cheap and would flatter a single
// requests-per-second figure, with latency percentiles of each, and the ratio
// of the bridge's 200 replies per second to each floor's.
//
//   bridge_load_bench [--rounds N] [--seconds S] [--cpus LIST]   (3 rounds of 1.5 s unless told)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/launcher_status.h"
#include "cpu_setting.h"
#include "update/bridge_reply.h"
#include "update/updater_bridge.h"

extern char** environ;

namespace {

// Both the Supervisor in main and every request in one_exchange use this same token, so the bridge
// and the client agree on it.
constexpr char kToken[] = "00112233445566778899aabbccddeeff";

// One request; returns the whole reply, empty when the connection failed.
std::string one_exchange(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // When the connect is refused, reply stays empty and the socket is still closed below.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        std::string("GET /update HTTP/1.1\r\nX-Vornell-Token: ") + kToken + "\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[2048];
    // Reads until the server ends its side (recv returns 0) or an error, so the reply is whole
    // only if the server closes after answering. The floor's shutdown(SHUT_WR) and a plain close
    // both end the loop.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  return reply;
}

int one_request(std::uint16_t port) {
  const std::string reply = one_exchange(port);
  // The status code starts at offset 9, just after "HTTP/1.1 ". For example, "HTTP/1.1 503 Service
  // Unavailable" gives atoi("503 ...") = 503. A reply of 12 bytes or fewer, including the empty
  // one from a failed connection, yields 0, which is_other counts.
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// status is the code parsed by one_request (0 for none). ms is the wall time of the whole
// exchange, connect included.
struct Sample {
  int status;
  double ms;
};

// "p50 1.23 ms, p99 4.56 ms" of the samples with this status class.
std::string percentiles(const std::vector<Sample>& samples, bool (*wanted)(int)) {
  std::vector<double> ms;
  for (const auto& s : samples) {
    if (wanted(s.status)) ms.push_back(s.ms);
  }
  if (ms.empty()) return "no replies";
  std::sort(ms.begin(), ms.end());
  // Nearest rank with rounding: index q*(n-1)+0.5 truncated, capped at n-1. With 101 samples, p50
  // is index 50 and p99 is 0.99*100+0.5 = 99.5, so index 99.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  char text[64];
  std::snprintf(text, sizeof text, "p50 %.2f ms, p99 %.2f ms", at(0.50), at(0.99));
  return text;
}

// Holds one server's samples across all rounds of a level. seconds sums the measured slice
// lengths, so count/seconds gives a rate over the time actually spent.
struct Tally {
  std::vector<Sample> samples;
  double seconds = 0;

  long count(bool (*wanted)(int)) const {
    return std::count_if(samples.begin(), samples.end(), [&](const Sample& s) { return wanted(s.status); });
  }
};

bool is_ok(int status) { return status == 200; }
bool is_busy(int status) { return status == 503; }
bool is_other(int status) { return status != 200 && status != 503; }

// Clients send requests back to back for `seconds`; adds what they saw to tally.
void load(int clients, double seconds, std::uint16_t port, Tally& tally) {
  // Guards only the final merge into tally. Each thread fills its own vector while it runs.
  std::mutex mutex;
  const auto start = std::chrono::steady_clock::now();
  // Turns the fractional seconds into a steady_clock duration; for example, 1.5 becomes 1.5 s.
  const auto stop = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<Sample> mine;
      // The deadline is checked before each request, so a request started just before stop still
      // completes and is counted. A slice therefore runs slightly over its length.
      while (std::chrono::steady_clock::now() < stop) {
        const auto sent = std::chrono::steady_clock::now();
        const int status = one_request(port);
        mine.push_back({status, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count()});
      }
      // Each thread takes the lock once, at the end, so the request loop never contends on it.
      std::lock_guard lock(mutex);
      tally.samples.insert(tally.samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // Measured up to after every join, so the overrun past stop goes into the denominator along with
  // its replies.
  tally.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A running bridge_floor_server; killed on release.
class FloorServer {
 public:
  // Blocks until the child prints its port on the pipe. A child that prints nothing ends the
  // bench.
  FloorServer(const std::filesystem::path& reply, const std::filesystem::path& busy, int cap) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and it closes its copy of the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string cap_text = std::to_string(cap);
    const std::string reply_text = reply.string();
    const std::string busy_text = busy.string();
    char* argv[] = {const_cast<char*>(BRIDGE_FLOOR_SERVER), const_cast<char*>(reply_text.c_str()),
                    const_cast<char*>(busy_text.c_str()), const_cast<char*>(cap_text.c_str()), nullptr};
    if (posix_spawn(&pid_, BRIDGE_FLOOR_SERVER, &actions, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", BRIDGE_FLOOR_SERVER);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[16] = {};
    std::size_t got = 0;
    // Reads at most 15 bytes and stops at the first newline. The zero-filled buffer keeps the text
    // terminated for atoi.
    for (ssize_t n; got < sizeof line - 1 && (n = ::read(out[0], line + got, sizeof line - 1 - got)) > 0;) {
      got += static_cast<std::size_t>(n);
      if (std::memchr(line, '\n', got)) break;
    }
    ::close(out[0]);
    // atoi stops at the newline. No output, or text that is not a number, gives 0.
    port_ = static_cast<std::uint16_t>(std::atoi(line));
    if (port_ == 0) {
      std::fprintf(stderr, "floor server gave no port\n");
      std::exit(1);
    }
  }
  // SIGKILL, then waitpid reaps the child so it is not left behind. In main, capped is destroyed
  // before uncapped.
  ~FloorServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

struct Server {
  const char* name;
  std::uint16_t port;
};

void run_level(int clients, const std::vector<Server>& servers, int rounds, double seconds) {
  std::vector<Tally> tallies(servers.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < servers.size(); ++k) {
      // The starting server rotates each round. With three servers, round 0 runs 0,1,2, round 1
      // runs 1,2,0 and round 2 runs 2,0,1, so none always goes first.
      const std::size_t which = (k + static_cast<std::size_t>(round)) % servers.size();
      load(clients, seconds, servers[which].port, tallies[which]);
    }
  }
  // The bridge must be servers[0]. Its 200 rate is the numerator of every floor's ratio.
  const double bridge_ok = tallies[0].count(is_ok) / tallies[0].seconds;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Tally& t = tallies[i];
    const double ok = t.count(is_ok) / t.seconds;
    std::printf("%3d clients  %-17s 200: %7.0f/s (%s)  503: %7.0f/s (%s)  other: %ld", clients, servers[i].name, ok,
                percentiles(t.samples, is_ok).c_str(), t.count(is_busy) / t.seconds,
                percentiles(t.samples, is_busy).c_str(), t.count(is_other));
    // Prints 0.00 when the floor had no 200 replies, rather than dividing by zero.
    if (i != 0) std::printf("  bridge/floor %.2f", ok > 0 ? bridge_ok / ok : 0.0);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double seconds = 1.5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      // A missing or non-numeric value parses as 0 and becomes 1 round. Seconds likewise never
      // drop below 0.1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::max(0.1, std::atof(argv[++i]));
    } else if (vornell::bench::take_cpus_option(argc, argv, i)) {
    } else {
      std::fprintf(stderr, "usage: bridge_load_bench [--rounds N] [--seconds S] [--cpus LIST]\n%s",
                   vornell::bench::kCpusHelp);
      // An unknown argument prints the usage and exits 2. Only --help exits 0.
      return arg == "--help" ? 0 : 2;
    }
  }
  auto sup = std::make_shared<vornell::Supervisor>(
      vornell::AppConfig::built_in(), vornell::LauncherPaths{}, vornell::LauncherSettings{},
      vornell::initial_launcher_status(), kToken, std::nullopt, std::nullopt);
  vornell::start_update_bridge(sup);
  // A port of 0 means start_update_bridge did not bind a listener.
  const std::uint16_t port = sup->bridge_port.load();
  if (port == 0) {
    std::fprintf(stderr, "bridge did not bind\n");
    return 1;
  }
  // The floors answer with exactly the bytes the bridge gives.
  const std::string reply = one_exchange(port);
  // The reply must begin with the 200 status line. Otherwise the floors would replay a different
  // answer.
  if (reply.rfind("HTTP/1.1 200 OK", 0) != 0) {
    std::fprintf(stderr, "unexpected bridge reply: %s\n", reply.c_str());
    return 1;
  }
  char folder_template[] = "/tmp/bridge-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(folder_template);
  // The files are opened in binary mode so the floors send the bridge's bytes exactly.
  std::ofstream(folder / "reply", std::ios::binary) << reply;
  std::ofstream(folder / "busy", std::ios::binary)
      << vornell::format_json_response(503, "Service Unavailable", "{\"error\":\"busy\"}");
  FloorServer uncapped(folder / "reply", folder / "busy", 0);
  FloorServer capped(folder / "reply", folder / "busy", static_cast<int>(vornell::kBridgeMaxLiveConnections));
  // The folder can be removed now. Each floor read both files before printing the port that its
  // constructor waited for.
  std::filesystem::remove_all(folder);

  std::printf("updater bridge on 127.0.0.1:%u (limit %zu live connections), %zu-byte reply; %d rounds of %.1f s per "
              "server and level, servers taking turns; %s\n",
              port, vornell::kBridgeMaxLiveConnections, reply.size(), rounds, seconds,
              vornell::bench::cpu_setting().c_str());
  // The order matters: run_level takes the bridge's figures from the first entry.
  const std::vector<Server> servers = {
      {"bridge", port}, {"floor, no cap", uncapped.port()}, {"floor, cap 8", capped.port()}};
  // Each level runs rounds × 3 slices; with the defaults, 3 × 3 × 1.5 s = 13.5 s per level.
  for (int clients : {1, 8, 64, 256}) run_level(clients, servers, rounds, seconds);
  std::printf("goals: bridge/floor >= 0.9 against the uncapped floor at 1 and 8 clients, >= 0.8 against the capped "
              "floor at 64 and 256\n");
  return 0;
}

// Drives the updater bridge past its limit of live connections from several
// client threads on loopback. Prints the successful (200) replies per second
// and the busy (503) replies apart, since a 503 is quick and cheap and would
// flatter a single requests-per-second figure, with latency percentiles of
// each. Bounded in request count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/launcher_status.h"
#include "update/updater_bridge.h"

namespace {

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

// One request; returns the status code, or 0 when the connection failed.
int one_request(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        std::string("GET /update HTTP/1.1\r\nX-Vornell-Token: ") + kToken + "\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[2048];
    std::string reply;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
  }
  ::close(fd);
  return status;
}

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
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  char text[64];
  std::snprintf(text, sizeof text, "p50 %.2f ms, p99 %.2f ms", at(0.50), at(0.99));
  return text;
}

void run(int clients, int requests_per_client, std::uint16_t port) {
  std::mutex mutex;
  std::vector<Sample> samples;
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(30);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<Sample> mine;
      for (int i = 0; i < requests_per_client && std::chrono::steady_clock::now() < give_up; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        const int status = one_request(port);
        mine.push_back({status, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count()});
      }
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto count = [&](bool (*wanted)(int)) { return std::count_if(samples.begin(), samples.end(), [&](const Sample& s) { return wanted(s.status); }); };
  auto ok = [](int status) { return status == 200; };
  auto busy = [](int status) { return status == 503; };
  auto other = [](int status) { return status != 200 && status != 503; };
  std::printf("%3d clients, %6zu requests in %5.2f s:  200: %6ld = %7.0f/s (%s)   503: %6ld = %7.0f/s (%s)   other: %ld\n",
              clients, samples.size(), seconds, count(ok), count(ok) / seconds, percentiles(samples, ok).c_str(),
              count(busy), count(busy) / seconds, percentiles(samples, busy).c_str(), count(other));
  std::fflush(stdout);
}

}  // namespace

int main() {
  auto sup = std::make_shared<vornell::Supervisor>(
      vornell::AppConfig::built_in(), vornell::LauncherPaths{}, vornell::LauncherSettings{},
      vornell::initial_launcher_status(), kToken, std::nullopt, std::nullopt);
  vornell::start_update_bridge(sup);
  const std::uint16_t port = sup->bridge_port.load();
  if (port == 0) {
    std::fprintf(stderr, "bridge did not bind\n");
    return 1;
  }
  std::printf("updater bridge load on 127.0.0.1:%u (limit %zu live connections)\n", port,
              vornell::kBridgeMaxLiveConnections);
  for (int clients : {1, 4, 8, 16, 64}) run(clients, 2000 / clients + 50, port);
  return 0;
}

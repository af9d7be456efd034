// Drives the updater bridge past its limit of live connections from several
// client threads on loopback and prints requests per second and the share of
// busy (503) replies. Bounded in request count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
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

void run(int clients, int requests_per_client, std::uint16_t port) {
  std::atomic<int> ok{0}, busy{0}, other{0};
  const auto start = std::chrono::steady_clock::now();
  const auto give_up = start + std::chrono::seconds(30);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < requests_per_client && std::chrono::steady_clock::now() < give_up; ++i) {
        const int status = one_request(port);
        (status == 200 ? ok : status == 503 ? busy : other).fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int total = ok + busy + other;
  std::printf("%3d clients: %6d requests in %6.2f s = %8.0f requests/s; 200: %d, 503: %d (%.1f%%), other: %d\n",
              clients, total, seconds, total / seconds, ok.load(), busy.load(),
              total ? 100.0 * busy / total : 0.0, other.load());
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

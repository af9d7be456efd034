// A raw loopback client for driving the bridge in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornell::testing {

class BridgeClient {
 public:
  explicit BridgeClient(std::uint16_t port);
  BridgeClient(BridgeClient&& other) noexcept;
  BridgeClient(const BridgeClient&) = delete;
  ~BridgeClient();

  void send(std::string_view bytes);
  void shutdown_send();
  // Everything until the server closes, or until the limit passes (a hang).
  std::string read_to_end(std::chrono::seconds limit = std::chrono::seconds(10));
  void close();

 private:
  int fd_ = -1;
};

// A whole exchange: connect, send, read until closed.
std::string round_trip(std::uint16_t port, std::string_view request);

}  // namespace vornell::testing

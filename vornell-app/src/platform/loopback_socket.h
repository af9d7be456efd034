// TCP on the IPv4 loopback interface: a listener and its accepted streams.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/native_handles.h"
#include "support/result.h"

namespace vornell::platform {

// A connected stream. Closed on release.
class LoopbackStream {
 public:
  LoopbackStream(LoopbackStream&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  LoopbackStream& operator=(LoopbackStream&& other) noexcept;
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;
  ~LoopbackStream();

  // Bounds every later receive or send; at least one millisecond.
  Status set_read_timeout(std::chrono::milliseconds timeout);
  Status set_write_timeout(std::chrono::milliseconds timeout);

  // Bytes received, 0 when the peer closed its side. A time-out is an error.
  Result<std::size_t> receive(std::span<char> buffer);
  // The same, waiting at most `timeout` (at least one millisecond); the
  // socket's read time-out is set only when a wait is needed.
  Result<std::size_t> receive(std::span<char> buffer, std::chrono::milliseconds timeout);
  // Sends every byte unless an error or the write time-out stops it.
  Status send_all(std::string_view bytes);
  // The same; once the socket is full, each later send waits at most `timeout`.
  Status send_all(std::string_view bytes, std::chrono::milliseconds timeout);
  // Ends our sending side, so the peer sees the end of the reply.
  Status shutdown_send();
  // Whether the other end is a socket made by this program's user. False
  // when another user's, or when it has gone already. Fails when the system
  // cannot tell.
  [[nodiscard]] Result<bool> peer_is_this_user() const;

 private:
  friend class LoopbackListener;
  explicit LoopbackStream(NativeSocket socket) : socket_(socket) {}
  NativeSocket socket_;
};

// A listener on 127.0.0.1. Closed on release.
class LoopbackListener {
 public:
  // Port 0 lets the system choose a free port.
  static Result<LoopbackListener> bind(std::uint16_t port);

  LoopbackListener(LoopbackListener&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  Result<std::uint16_t> local_port() const;
  // Waits for the next connection.
  Result<LoopbackStream> accept();

 private:
  explicit LoopbackListener(NativeSocket socket) : socket_(socket) {}
  NativeSocket socket_;
};

}  // namespace vornell::platform

#include "update/updater_bridge.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/loopback_socket.h"
#include "platform/thread_name.h"
#include "update/bridge_reply.h"
#include "update/bridge_request.h"
#include "update/install_request.h"
#include "update/update_check.h"
#include "update/update_state.h"

namespace vornell {
namespace {

using Clock = std::chrono::steady_clock;
using LiveCounter = std::shared_ptr<std::atomic<std::size_t>>;

constexpr auto kRequestDeadline = std::chrono::seconds(2);

void write_json_response(platform::LoopbackStream& stream, std::uint16_t status, std::string_view reason,
                         std::string_view body) {
  // Errors are ignored: the peer may be gone, and the caller closes the socket anyway.
  (void)stream.send_all(format_json_response(status, reason, body));
  (void)stream.shutdown_send();
}

void reply_state(platform::LoopbackStream& stream, Supervisor& sup) {
  const auto json = update_state_json(update_state_snapshot(sup));
  write_json_response(stream, 200, "OK", json ? std::string_view(*json) : fallback_json_body());
}

void route(const SupervisorPtr& sup, platform::LoopbackStream& stream, const BridgeRequestHead& head) {
  const std::string_view method = head.method;
  const std::string_view path = head.path;
  if (method == "GET" && path == "/update") {
    reply_state(stream, *sup);
  } else if (method == "POST" && path == "/update/check") {
    check_for_updates(sup, true);
    reply_state(stream, *sup);
  } else if (method == "POST" && path == "/update/install") {
    request_install(sup);
    reply_state(stream, *sup);
  } else if (method == "POST" && path == "/update/dismiss") {
    dismiss_just_updated(*sup);
    reply_state(stream, *sup);
  } else if (method == "POST" && path == "/update/changelog") {
    open_changelog(*sup);
    write_json_response(stream, 200, "OK", "{\"ok\":true}");
  } else {
    write_json_response(stream, 404, "Not Found", "{\"error\":\"not found\"}");
  }
}

// Serves one request; the stream closes when it goes out of scope, on every path.
void handle_bridge_connection(const SupervisorPtr& sup, platform::LoopbackStream stream) {
  const auto deadline = Clock::now() + kRequestDeadline;
  (void)stream.set_write_timeout(kRequestDeadline);

  std::array<char, kBridgeHeadBufferSize> buffer{};
  std::size_t held = 0;
  for (;;) {
    if (held >= buffer.size()) {
      write_json_response(stream, 431, "Request Header Fields Too Large", "{\"error\":\"headers too large\"}");
      return;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      write_json_response(stream, 408, "Request Timeout", "{\"error\":\"timeout\"}");
      return;
    }
    (void)stream.set_read_timeout(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    auto received = stream.receive(std::span<char>(buffer.data() + held, buffer.size() - held));
    if (!received) return;  // receive error or time-out: no reply
    if (*received == 0) {
      write_json_response(stream, 400, "Bad Request", "{\"error\":\"incomplete request\"}");
      return;
    }
    held += *received;
    if (bridge_head_complete(std::string_view(buffer.data(), held))) break;
  }

  const auto parsed = parse_bridge_request_head(std::string_view(buffer.data(), held));
  if (const auto* error = std::get_if<BridgeHeadError>(&parsed)) {
    write_json_response(stream, 400, "Bad Request",
                        *error == BridgeHeadError::bad_encoding ? "{\"error\":\"bad encoding\"}"
                                                                : "{\"error\":\"bad request\"}");
    return;
  }
  const auto& head = std::get<BridgeRequestHead>(parsed);
  if (!bridge_token_matches(head.token.value_or(""), sup->ui_token)) {
    write_json_response(stream, 403, "Forbidden", "{\"error\":\"forbidden\"}");
    return;
  }
  route(sup, stream, head);
}

// What a connection thread owns. Releasing it gives back the live slot.
struct BridgeConnectionGuard {
  LiveCounter live;
  SupervisorPtr sup;
  std::unique_ptr<platform::LoopbackStream> stream;

  BridgeConnectionGuard(LiveCounter l, SupervisorPtr s, platform::LoopbackStream st)
      : live(std::move(l)), sup(std::move(s)), stream(std::make_unique<platform::LoopbackStream>(std::move(st))) {}
  BridgeConnectionGuard(BridgeConnectionGuard&&) = default;
  ~BridgeConnectionGuard() {
    if (live) live->fetch_sub(1);
  }
};

void bridge_connection_thread(BridgeConnectionGuard guard) {
  platform::set_current_thread_name("vornell-upd-conn");
  try {
    handle_bridge_connection(guard.sup, std::move(*guard.stream));
  } catch (...) {
    // A failing route must not take the program down; the guard still frees the slot.
  }
}

void bridge_accept_loop(platform::LoopbackListener listener, SupervisorPtr sup, LiveCounter live) {
  platform::set_current_thread_name("vornell-updater-bridge");
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) continue;
    if (sup->stopping.load()) return;  // the accepted stream closes unanswered

    if (live->fetch_add(1) < kBridgeMaxLiveConnections) {
      BridgeConnectionGuard guard(live, sup, std::move(*accepted));
      try {
        std::thread(bridge_connection_thread, std::move(guard)).detach();
      } catch (const std::system_error&) {
        // The guard (moved into the failed thread's arguments or still here) releases the slot.
      }
    } else {
      live->fetch_sub(1);
      write_json_response(*accepted, 503, "Service Unavailable", "{\"error\":\"busy\"}");
    }
  }
}

}  // namespace

void start_update_bridge(const SupervisorPtr& sup) {
  auto listener = platform::LoopbackListener::bind(0);
  if (!listener) return;
  const auto port = listener->local_port();
  if (!port) return;
  sup->bridge_port.store(*port);
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  try {
    std::thread(bridge_accept_loop, std::move(*listener), sup, std::move(live)).detach();
  } catch (const std::system_error&) {
    // No bridge; bridge_port keeps its value.
  }
}

}  // namespace vornell

#include "update/updater_bridge.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/loopback_socket.h"
#include "platform/thread.h"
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

// What a connection thread owns. Releasing it gives back the live slot, also
// when the thread could not be started.
struct BridgeConnectionGuard {
  LiveCounter live;
  SupervisorPtr sup;
  platform::LoopbackStream stream;

  ~BridgeConnectionGuard() { live->fetch_sub(1); }
};

void bridge_connection_thread(const std::shared_ptr<BridgeConnectionGuard>& guard) {
  try {
    handle_bridge_connection(guard->sup, std::move(guard->stream));
  } catch (...) {
    // A failing route must not take the program down; the guard still frees the slot.
  }
}

void bridge_accept_loop(platform::LoopbackListener& listener, const SupervisorPtr& sup, const LiveCounter& live) {
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      // A lasting error (no descriptors left) must not spin a core until it clears.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (sup->stopping.load()) return;  // the accepted stream closes unanswered

    if (live->fetch_add(1) < kBridgeMaxLiveConnections) {
      std::shared_ptr<BridgeConnectionGuard> guard(
          new BridgeConnectionGuard{live, sup, std::move(*accepted)});
      // On failure the body, and with it the guard, is released unrun.
      (void)platform::start_detached_thread({.name = "vornell-upd-conn"},
                                            [guard = std::move(guard)] { bridge_connection_thread(guard); });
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
  auto shared_listener = std::make_shared<platform::LoopbackListener>(std::move(*listener));
  // Without the thread there is no bridge; bridge_port keeps its value.
  (void)platform::start_detached_thread(
      {.name = "vornell-updater-bridge"},
      [shared_listener, sup, live] { bridge_accept_loop(*shared_listener, sup, live); });
}

}  // namespace vornell

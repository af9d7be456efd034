#include "update/updater_bridge.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // A peer that reads nothing holds the writer back at most this long.
  (void)stream.send_all(format_json_response(status, reason, body), kRequestDeadline);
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

// Serves one request; the caller closes the stream.
void handle_bridge_connection(const SupervisorPtr& sup, platform::LoopbackStream& stream) {
  const auto deadline = Clock::now() + kRequestDeadline;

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
    auto received = stream.receive(std::span<char>(buffer.data() + held, buffer.size() - held),
                                   std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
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

// The connection threads: made and named once, at most one per live slot,
// each serving one connection after another. A connection is admitted only
// while fewer than kBridgeMaxLiveConnections are live, so an admitted one
// always finds a thread free or about to be.
class BridgeConnectionPool {
 public:
  explicit BridgeConnectionPool(SupervisorPtr sup) : sup_(std::move(sup)) {}

  // Takes a connection the live counter admitted; `live` is decremented once
  // when it has been served, or at once when no thread can serve it.
  static void serve(const std::shared_ptr<BridgeConnectionPool>& pool, platform::LoopbackStream stream,
                    const LiveCounter& live) {
    bool start_one = false;
    {
      std::lock_guard lock(pool->mutex_);
      pool->pending_.push_back(std::move(stream));
      start_one = pool->idle_ < pool->pending_.size() && pool->threads_ < kBridgeMaxLiveConnections;
      if (start_one) ++pool->threads_;
    }
    if (!start_one) {
      pool->wake_.notify_one();
      return;
    }
    const auto started = platform::start_detached_thread(
        {.name = "vornell-upd-conn"}, [pool, live] { pool->connection_thread(*live); });
    if (started) return;
    std::deque<platform::LoopbackStream> orphans;
    {
      std::lock_guard lock(pool->mutex_);
      --pool->threads_;
      // With no thread at all, nobody would ever take them: close them unanswered.
      if (pool->threads_ == 0) orphans.swap(pool->pending_);
    }
    live->fetch_sub(orphans.size());
  }

  // Lets the threads end once nothing is left for them.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
  }

 private:
  void connection_thread(std::atomic<std::size_t>& live) {
    for (;;) {
      std::optional<platform::LoopbackStream> stream;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        wake_.wait(lock, [&] { return !pending_.empty() || closed_; });
        --idle_;
        if (pending_.empty()) return;
        stream.emplace(std::move(pending_.front()));
        pending_.pop_front();
      }
      try {
        handle_bridge_connection(sup_, *stream);
      } catch (...) {
        // A failing route must not take the program down; the slot is still freed.
      }
      // The slot is free before the client sees the end of its reply, so a
      // client that sends its next requests right then finds room for them.
      live.fetch_sub(1);
      stream.reset();
    }
  }

  const SupervisorPtr sup_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<platform::LoopbackStream> pending_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool closed_ = false;
};

void bridge_accept_loop(platform::LoopbackListener& listener, const SupervisorPtr& sup, const LiveCounter& live) {
  const auto pool = std::make_shared<BridgeConnectionPool>(sup);
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      // A lasting error (no descriptors left) must not spin a core until it clears.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (sup->stopping.load()) break;  // the accepted stream closes unanswered
    // Another user's connection takes no slot, reply or thread: it closes
    // here at once. Where the system cannot tell, the cap still bounds it.
    if (auto ours = accepted->peer_is_this_user(); ours && !*ours) continue;

    if (live->fetch_add(1) < kBridgeMaxLiveConnections) {
      BridgeConnectionPool::serve(pool, std::move(*accepted), live);
    } else {
      live->fetch_sub(1);
      write_json_response(*accepted, 503, "Service Unavailable", "{\"error\":\"busy\"}");
    }
  }
  pool->close();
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

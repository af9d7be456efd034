// One HTTPS GET with its body streamed to the caller.
//
// Each call makes its own connection; nothing is shared between requests.
// Only https is spoken, on the first request and on every redirect. Server
// certificates are checked against the PEM roots of the options, never the
// system store. Blocking; any thread may call, calls do not share state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace vornell {

// The body reaches the caller in pieces of at most this many bytes (see
// HttpsOptions::full_pieces).
inline constexpr std::size_t kHttpsPieceBytes = 64 * 1024;

struct HttpsOptions {
  // Longest wait for name lookup, TCP connect and TLS handshake, per connection.
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest wait without a byte from the server once connected, for the reply
  // head and for each part of the body.
  std::chrono::milliseconds read_timeout{60'000};
  // Longest time for the whole exchange, from the start of the name lookup to
  // the last byte; zero sets no bound. A host that drips bytes just inside the
  // read time-out is cut off here.
  std::chrono::milliseconds total_timeout{0};
  // The exchange fails once fewer than min_bytes arrived (head and body
  // together) during the last min_bytes_window of a connection; zero bytes
  // sets no floor. Counted from the connection, so a slow handshake is left
  // to connect_timeout.
  std::uint64_t min_bytes = 0;
  std::chrono::milliseconds min_bytes_window{0};
  // Redirects followed; one more fails the request.
  long max_redirects = 5;
  // Trusted roots as PEM text; empty trusts the bundle embedded at build time.
  std::string ca_bundle_pem;
  // Value of the User-Agent header; empty sends none.
  std::string user_agent;
  // True: pieces are filled to kHttpsPieceBytes before they are handed over
  // (only the last may be shorter), which keeps per-piece work even. False:
  // each piece is what the network brought, at most kHttpsPieceBytes, so a
  // reader of the body sees its bytes as soon as they arrive.
  bool full_pieces = true;
};

// What the caller does with a reply whose status is below 400.
class HttpsReceiver {
 public:
  virtual ~HttpsReceiver() = default;
  // The final reply head arrived (after redirects). Called once, before any piece.
  [[nodiscard]] virtual Status on_head() = 0;
  // The next piece of the body (see kHttpsPieceBytes). The bytes are valid
  // only during the call.
  [[nodiscard]] virtual Status on_piece(std::span<const std::byte> piece) = 0;
  // Asked from time to time while the transfer runs, also while it waits for
  // the server: a failure ends the transfer at once as the receiver's error,
  // for a receiver whose consumer gave up between two pieces.
  [[nodiscard]] virtual Status still_wanted() { return {}; }
};

// Where a failed GET stopped.
enum class HttpsStage {
  // Before the final reply head: name lookup, connect, TLS, time-out,
  // too many redirects, a refused scheme, or a status of 400 or above.
  request,
  // Reading the body after on_head: time-out, connection lost, short body.
  body,
  // The receiver's own on_head or on_piece failed; its error is kept unchanged.
  receiver,
};

class [[nodiscard]] HttpsResult {
 public:
  HttpsResult() = default;
  HttpsResult(HttpsStage stage, Error error, bool out_of_time = false)
      : stage_(stage), error_(std::move(error)), out_of_time_(out_of_time) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  HttpsStage stage() const { return stage_; }
  // The exchange was cut off by total_timeout, whatever stage it had reached.
  bool out_of_time() const { return out_of_time_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  HttpsStage stage_ = HttpsStage::request;
  std::optional<Error> error_;
  bool out_of_time_ = false;
};

// GETs url. Pieces received before a body failure are handed to the receiver
// before the failure is returned, as a reader would see them.
HttpsResult https_get(std::string_view url, const HttpsOptions& options, HttpsReceiver& receiver);

}  // namespace vornell

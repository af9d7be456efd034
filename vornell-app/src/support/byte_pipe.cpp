/*
 * Passes each written piece to the reader in place. write publishes a view of the piece in
 * pending_ and sleeps until read has drained it or the reader has stopped, while read copies out
 * at most its buffer's size per call. One mutex and one condition variable guard every field, and
 * each change of state wakes both sides.
 */
#include "support/byte_pipe.h"

#include <algorithm>

namespace vornell {

Status BytePipe::write(std::span<const char> piece) {
  std::unique_lock lock(mutex_);
  if (stopped_) return Error("the reader stopped");
  if (closed_) return Error("the pipe is closed");
  pending_ = piece;
  changed_.notify_all();
  changed_.wait(lock, [&] { return pending_.empty() || stopped_; });
  // The piece is the caller's memory: never keep a view of it past the return.
  pending_ = {};
  if (stopped_) return Error("the reader stopped");
  return {};
}

Status BytePipe::write(std::span<const std::byte> piece) {
  return write(std::span<const char>(reinterpret_cast<const char*>(piece.data()), piece.size()));
}

void BytePipe::close(std::optional<Error> failure) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  failure_ = std::move(failure);
  changed_.notify_all();
}

void BytePipe::stop_reading() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool BytePipe::reading_stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

Result<std::size_t> BytePipe::read(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  // Pending bytes are read before a close is honoured, so bytes written just before close still
  // reach the reader.
  changed_.wait(lock, [&] { return !pending_.empty() || closed_ || stopped_; });
  if (!pending_.empty()) {
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.data(), n, buffer.data());
    pending_ = pending_.subspan(n);
    // Only the call that empties the piece wakes the writer. For example, a 10-byte piece read
    // through a 4-byte buffer takes calls of 4, 4 and 2 bytes, and write returns after the third.
    if (pending_.empty()) changed_.notify_all();
    return n;
  }
  if (closed_ && failure_) return *failure_;
  // Zero marks the end of the stream, and it is also returned once the reader itself has stopped.
  return std::size_t{0};
}

}  // namespace vornell

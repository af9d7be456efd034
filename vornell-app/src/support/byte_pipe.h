// A ByteSource fed by another thread: turns pushed pieces (an HTTPS body as
// its receiver gets them) into reads for a pull reader such as
// read_update_manifest, without holding the body in memory.
//
//   BytePipe pipe;
//   std::thread reader([&] { result = read_update_manifest(pipe); pipe.stop_reading(); });
//   ...receiver's on_piece: return pipe.write(piece);   // fails once the reader stopped
//   ...after the transfer:  pipe.close(transfer_failed ? std::optional(error) : std::nullopt);
//   reader.join();
//
// One producer thread and one reader thread. A piece is handed over in place:
// write blocks until the reader has taken all of it (or stopped), so at most
// one piece is ever in flight and nothing is copied but into the reader's buffer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>

#include "support/byte_source.h"

namespace vornell {

class BytePipe final : public ByteSource {
 public:
  // Producer: hands piece over and waits until the reader took it all. Fails
  // with "the reader stopped" once the reader will take no more, so that the
  // transfer can end early.
  [[nodiscard]] Status write(std::span<const char> piece);
  [[nodiscard]] Status write(std::span<const std::byte> piece);

  // Producer: the stream ends after the bytes written; with a failure, the
  // reader's next read returns it instead of the end.
  void close(std::optional<Error> failure = std::nullopt);

  // Reader: it will read no more; releases a waiting producer.
  void stop_reading();

  // Producer: whether the reader stopped, for a producer that waits for its
  // source between two writes and would rather give up at once.
  bool reading_stopped();

  // Reader: blocks until bytes arrive, the stream ends or it fails.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const char> pending_;
  bool closed_ = false;
  bool stopped_ = false;
  std::optional<Error> failure_;
};

}  // namespace vornell

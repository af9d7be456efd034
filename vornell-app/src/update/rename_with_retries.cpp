#include "update/rename_with_retries.h"

#include <system_error>
#include <thread>

#include "support/unicode_text.h"

namespace vornell {

namespace fs = std::filesystem;

namespace {

Error fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ec.message());
}

}  // namespace

Status rename_with_retries(const fs::path& from, const fs::path& to, const RenameRetryOptions& options) {
  std::error_code last;
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    last = ec;
    if (attempt < options.attempts) std::this_thread::sleep_for(options.pause);
  }
  // One text with the system's error in it: the update state shows the
  // outermost text alone, and this one must say why.
  return Error("rename " + replace_invalid_utf8(from.string()) + " -> " + replace_invalid_utf8(to.string()) +
               " failed after retries: " + fs_error(last).message());
}

}  // namespace vornell

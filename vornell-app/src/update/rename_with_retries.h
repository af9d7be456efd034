// The rename that commits a staged folder or file into place, tried again
// while something (a scanner, an indexer, a file still open elsewhere) holds
// the target for a moment.
#pragma once

#include <chrono>
#include <filesystem>

#include "support/result.h"

namespace vornell {

struct RenameRetryOptions {
  int attempts = 8;
  // Pause after each failed attempt but the last.
  std::chrono::milliseconds pause{150};
};

// Renames from to to (replacing a file at to), trying again after a pause
// while it fails. Fails with "rename <from> -> <to> failed after retries:
// <last error>" once every attempt failed; from is then still in place.
[[nodiscard]] Status rename_with_retries(const std::filesystem::path& from,
                                         const std::filesystem::path& to,
                                         const RenameRetryOptions& options = {});

}  // namespace vornell

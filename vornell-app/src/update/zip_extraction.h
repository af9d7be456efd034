// Unpacking an update bundle into a staging folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace vornell {

struct ZipExtractOptions {
  // Archives with more entries in their central directory are refused before
  // anything on disk changes.
  std::uint64_t max_entries = 50'000;
  // Limit on the bytes actually produced by all entries together (declared
  // sizes are never trusted). Crossing it removes the staging folder.
  std::uint64_t max_total_bytes = 1'500'000'000;
};

// Replaces staging_dir by the contents of the zip archive at zip_path.
// Only stored and deflated, unencrypted entries are read. Entry names are
// taken '/'- or '\'-separated, below staging_dir only: absolute and drive
// names, ".." pieces, NUL bytes (as stored, whatever the reader makes of
// them) and link entries refuse the archive. A name comes as libzip shows it:
// from an Info-ZIP Unicode path field when the field's CRC matches the stored
// name, else the stored name (read as code page 437 when it is not UTF-8).
// Only names, contents and, for regular files made on Unix, the execute bits
// (0o111) are applied; a later entry of the same path overwrites the file and
// decides its execute bits.
// Names in failure texts have bytes that are not UTF-8 replaced by U+FFFD.
// Blocking; takes no lock (callers hold versions_lock).
//
// Failures (outermost text; every failure but the size limit and a failed
// write leaves the partial staging folder to the caller):
//   "open update zip", "read update zip archive"        staging_dir untouched
//     (also when the stored names cannot be found to check them for NULs)
//   "update zip contains too many files (N)"            staging_dir untouched
//   "clear staging dir", "create staging dir"
//   "read zip entry", "update zip contains disallowed symlink",
//   "update zip entry contains NUL byte",
//   "update zip contains unsafe absolute/drive path: <name>",
//   "update zip contains unsafe path traversal entry: <name>",
//   "create zip dir", "create zip parent dir", "create extracted file",
//   "decompress zip entry"
//   "write extracted bytes" over the OS error           staging_dir removed
//   "update zip exceeded max uncompressed size"         staging_dir removed
// A failure that concerns one entry names it just below the outermost text:
// `entry "<name>"`, as the reader shows the name.
[[nodiscard]] Status extract_zip_safely(const std::filesystem::path& zip_path,
                                        const std::filesystem::path& staging_dir,
                                        const ZipExtractOptions& options = {});

// How many threads extract_zip_safely inflates this many files on, the
// caller among them: one per CPU this process may run on, at most 16, no
// more than there are files.
[[nodiscard]] std::size_t extraction_worker_count(std::size_t files);
}  // namespace vornell

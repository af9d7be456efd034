// The central directory of a zip archive as stored, for what the zip reader's
// view cannot carry: NULs in stored names, and where each entry's data lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/archive_files.h"
#include "support/result.h"

namespace vornell {

// An entry as the zip reader lists it.
struct ListedEntry {
  std::string name;  // the reader's raw name
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

struct StoredEntry {
  // The stored name holds a NUL in a directory that counts.
  bool name_holds_nul = false;
  // Where the entry's local header starts: the offset that every counted
  // directory whose record agrees with the listed size, CRC and method gives.
  // None when no record agrees, or when those that do disagree on it.
  std::optional<std::uint64_t> local_header_offset;
};

// Per listed entry (in central-directory order), what the stored directories
// say of it.
//
// The reader hands names out with every NUL turned into a blank, so the
// stored bytes are looked up here: the central directory is sought through
// every end record in the last 128 KiB of the file (twice as far as the reader
// looks; comments may hold the end signature too) and through the ZIP64 end
// record each one points to. A directory counts only when each of its records
// shows as the listed name: its stored name with NULs as blanks, or the name
// of an Info-ZIP Unicode path field (0x7075), which the reader shows instead.
// Fails when no directory in the file matches the listing, so that a layout
// this lookup does not know can never let a NUL through.
// Blocking; reads through the archive's shared handle.
[[nodiscard]] Result<std::vector<StoredEntry>> read_stored_directory(const platform::FileReadAt& archive,
                                                                     const std::vector<ListedEntry>& listed);

// A local header without its name and extra field.
inline constexpr std::size_t kZipLocalHeaderSize = 30;

// How many bytes the local header at the start of `header` takes, name and
// extra field included; the entry's data follows. None when `header` is
// shorter than kZipLocalHeaderSize or does not open with the signature.
[[nodiscard]] std::optional<std::uint64_t> zip_local_header_length(std::span<const char> header);

}  // namespace vornell

// Writes zip archives byte by byte, so tests can make the hostile ones that no
// archiver would: NUL bytes and backslashes in names, link modes, lying sizes,
// unknown methods, encryption flags, bad checksums, ZIP64 end records and
// comments that hold end signatures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornell::testing {

inline constexpr std::uint8_t kMadeByMsDos = 0;
inline constexpr std::uint8_t kMadeByUnix = 3;

struct ZipEntrySpec {
  std::string name;  // raw bytes as stored
  std::string data;  // the uncompressed content
  // Instead of data: this many zero bytes, deflated without ever being held in memory.
  std::uint64_t zeros = 0;
  bool deflate = false;
  // Method number written in the headers; the data is then stored as given.
  std::optional<std::uint16_t> method;
  std::uint16_t flags = 0;  // general purpose bits: 1 encrypted, 0x800 UTF-8 name
  std::uint8_t made_by = kMadeByUnix;
  std::uint32_t external_attributes = 0;
  std::optional<std::uint32_t> declared_size;  // uncompressed size in the headers
  std::optional<std::uint32_t> crc;            // CRC-32 in the headers
};

// How the archive around the entries is laid out.
struct ZipArchiveSpec {
  // Stored after the end record; it may hold anything, end signatures included.
  std::string comment;
  // A ZIP64 end record and locator, with the classic end record's counts and
  // offsets at their "see ZIP64" maximum.
  bool zip64_end = false;
};

// A Unix-made entry with the given mode (0o100644 a file, 0o040755 a folder, 0o120777 a link).
ZipEntrySpec unix_entry(std::string name, std::string data, std::uint32_t mode = 0100644);

std::string build_zip(const std::vector<ZipEntrySpec>& entries, const ZipArchiveSpec& archive = {});
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries,
               const ZipArchiveSpec& archive = {});

// An end-of-central-directory record as it would close an empty archive, to
// hide inside comments.
std::string empty_end_record();

}  // namespace vornell::testing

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
  // Extra fields of the central record, raw (use unicode_path_field for 0x7075).
  std::string central_extra;
  // The central record gives both sizes and the local header's offset in a
  // ZIP64 extra field, its own fields at their "see ZIP64" maximum.
  bool zip64_fields = false;
  // The CRC-32 and sizes follow the data in a data descriptor (flag 0x08);
  // the local header holds zeros in their place.
  bool data_descriptor = false;
  // Extra fields of the local header only, raw: the data then starts further
  // from the header than the central record suggests.
  std::string local_extra;
  // Written where the local header's signature belongs.
  std::uint32_t local_signature = 0x04034b50;
};

// How the archive around the entries is laid out.
struct ZipArchiveSpec {
  // Stored after the end record; it may hold anything, end signatures included.
  std::string comment;
  // A ZIP64 end record and locator, with the classic end record's counts and
  // offsets at their "see ZIP64" maximum.
  bool zip64_end = false;
  // Stored after the comment without being counted in the end record, so the
  // end record can stand further from the end than any comment allows.
  std::string trailing;
};

// A Unix-made entry with the given mode (0o100644 a file, 0o040755 a folder, 0o120777 a link).
ZipEntrySpec unix_entry(std::string name, std::string data, std::uint32_t mode = 0100644);

std::string build_zip(const std::vector<ZipEntrySpec>& entries, const ZipArchiveSpec& archive = {});
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries,
               const ZipArchiveSpec& archive = {});

// An end-of-central-directory record as it would close an empty archive, to
// hide inside comments.
std::string empty_end_record();

// The central directory that build_zip writes for entries, followed by an end
// record that says it starts at directory_offset: a decoy to hide in a comment.
std::string central_directory_with_end(const std::vector<ZipEntrySpec>& entries, std::uint32_t directory_offset);

// data deflated without a zlib header, as zip entries hold it.
std::string raw_deflate(const std::string& data);

// An extra field of the given id holding size bytes of filler.
std::string filler_field(std::uint16_t id, std::size_t size);

// An Info-ZIP Unicode path field (0x7075, version 1) giving utf8_name for an
// entry whose stored name has the CRC-32 name_crc.
std::string unicode_path_field(std::uint32_t name_crc, const std::string& utf8_name);
std::uint32_t crc32_of(const std::string& bytes);

}  // namespace vornell::testing

#include "update/zip_stored_directory.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "platform/archive_files.h"

namespace vornell {

namespace {

constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;

constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kZip64EndSize = 56;
// Workaround: a comment holds at most 65,535 bytes, yet libzip takes an end
// record that starts up to 65,558 bytes before the end of the file, one byte
// further than any comment explains (seen in libzip 1.7.3, Debian 12; no
// upstream report known). Searching twice that far costs a little reading and
// leaves room for a reader that looks further still. The span can shrink to
// the format's own 65,557 once the zip reader in use is held to it.
constexpr std::uint64_t kEndSearchSpan = 2 * (kEndSize + 0xffff + 1);

constexpr std::uint16_t kUnicodePathField = 0x7075;
constexpr std::uint16_t kZip64Field = 0x0001;
constexpr std::uint32_t kSeeZip64 = 0xffffffff;

std::uint64_t read_le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A sequential reader over the shared archive handle, for walking records.
class ArchiveFile {
 public:
  explicit ArchiveFile(const platform::FileReadAt& file) : file_(file) {}

  bool seek(std::uint64_t offset) {
    position_ = offset;
    return true;
  }

  bool read(std::span<unsigned char> into) {
    auto got = file_.read_at(position_, std::span<char>(reinterpret_cast<char*>(into.data()), into.size()));
    if (!got || *got != into.size()) return false;
    position_ += *got;
    return true;
  }

  bool read_at(std::uint64_t offset, std::span<unsigned char> into) { return seek(offset) && read(into); }

 private:
  const platform::FileReadAt& file_;
  std::uint64_t position_ = 0;
};

// Where a central directory may start, and how many records it claims.
struct DirectoryPlace {
  std::uint64_t offset;
  std::uint64_t entries;
  auto operator<=>(const DirectoryPlace&) const = default;
};

std::set<DirectoryPlace> directory_places(ArchiveFile& file, std::uint64_t file_size) {
  std::set<DirectoryPlace> places;
  if (file_size < kEndSize) return places;
  const std::uint64_t span = std::min(file_size, kEndSearchSpan);
  const std::uint64_t span_start = file_size - span;
  std::vector<unsigned char> tail(span);
  if (!file.read_at(span_start, tail)) return places;

  for (std::uint64_t at = 0; at + kEndSize <= span; ++at) {
    const unsigned char* end = &tail[at];
    if (read_le(end, 4) != kEndSignature) continue;
    places.insert({read_le(end + 16, 4), read_le(end + 10, 2)});

    const std::uint64_t end_offset = span_start + at;
    if (end_offset < kZip64LocatorSize) continue;
    unsigned char locator[kZip64LocatorSize];
    if (!file.read_at(end_offset - kZip64LocatorSize, locator) ||
        read_le(locator, 4) != kZip64LocatorSignature) {
      continue;
    }
    unsigned char zip64_end[kZip64EndSize];
    if (!file.read_at(read_le(locator + 8, 8), zip64_end) || read_le(zip64_end, 4) != kZip64EndSignature) {
      continue;
    }
    places.insert({read_le(zip64_end + 48, 8), read_le(zip64_end + 32, 8)});
  }
  return places;
}

// Whether listed is the name the reader shows for a record whose name is
// stored as name and whose extra fields are extra: the stored name with NULs
// as blanks, or the UTF-8 name of an Info-ZIP Unicode path field. The reader
// takes that field only when its CRC matches the blanked name and its text
// looks like UTF-8; any such field is accepted here, since counting one
// directory too many can only refuse more.
bool shows_as(std::span<const unsigned char> name, std::span<const unsigned char> extra, std::string_view listed) {
  const auto same = [&](std::span<const unsigned char> text, bool blank_nul) {
    if (text.size() != listed.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = static_cast<char>(text[i]);
      if (((blank_nul && c == '\0') ? ' ' : c) != listed[i]) return false;
    }
    return true;
  };
  if (same(name, true)) return true;
  while (extra.size() >= 4) {
    const std::uint64_t id = read_le(extra.data(), 2);
    const std::size_t size = read_le(extra.data() + 2, 2);
    if (size > extra.size() - 4) break;
    const auto data = extra.subspan(4, size);
    // Version (1 byte) and the CRC-32 of the stored name (4) come before the name.
    if (id == kUnicodePathField && data.size() > 5 && same(data.subspan(5), false)) return true;
    extra = extra.subspan(4 + size);
  }
  return false;
}

// What a central record says of its entry's data.
struct StoredRecord {
  std::uint64_t local_header_offset = 0;
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

// The record's sizes and offset, with those at their "see ZIP64" maximum taken
// from the ZIP64 extra field when it holds them.
StoredRecord record_of(const unsigned char* header, std::span<const unsigned char> extra) {
  StoredRecord record;
  record.crc = static_cast<std::uint32_t>(read_le(header + 16, 4));
  record.method = static_cast<std::uint16_t>(read_le(header + 10, 2));
  record.compressed_size = read_le(header + 20, 4);
  record.local_header_offset = read_le(header + 42, 4);
  const bool zip64_size = read_le(header + 24, 4) == kSeeZip64;
  while (extra.size() >= 4) {
    const std::uint64_t id = read_le(extra.data(), 2);
    const std::size_t size = read_le(extra.data() + 2, 2);
    if (size > extra.size() - 4) break;
    auto data = extra.subspan(4, size);
    if (id == kZip64Field) {
      // The values present come in this order, each only when its field is at the maximum.
      const auto take = [&data](std::uint64_t& value) {
        if (value != kSeeZip64 || data.size() < 8) return;
        value = read_le(data.data(), 8);
        data = data.subspan(8);
      };
      if (zip64_size) {
        if (data.size() < 8) break;
        data = data.subspan(8);
      }
      take(record.compressed_size);
      take(record.local_header_offset);
      break;
    }
    extra = extra.subspan(4 + size);
  }
  return record;
}

// What the directories that count say of one entry so far.
struct EntryFindings {
  bool holds_nul = false;
  bool offset_in_doubt = false;
  std::optional<std::uint64_t> offset;

  void agreed_on(std::uint64_t at) {
    if (offset && *offset != at) offset_in_doubt = true;
    offset = at;
  }
};

// The records at place, when they are the listed ones.
std::optional<std::vector<StoredRecord>> match_directory(ArchiveFile& file, const DirectoryPlace& place,
                                                         const std::vector<ListedEntry>& listed,
                                                         std::vector<bool>& holds_nul) {
  if (place.entries != listed.size() || !file.seek(place.offset)) return std::nullopt;
  std::vector<StoredRecord> records;
  records.reserve(listed.size());
  holds_nul.assign(listed.size(), false);
  std::vector<unsigned char> rest;
  for (const ListedEntry& entry : listed) {
    unsigned char header[kCentralHeaderSize];
    if (!file.read(header) || read_le(header, 4) != kCentralHeaderSignature) return std::nullopt;
    const std::size_t name_size = read_le(header + 28, 2);
    const std::size_t extra_size = read_le(header + 30, 2);
    rest.resize(name_size + extra_size + read_le(header + 32, 2));
    if (!file.read(rest)) return std::nullopt;
    const std::span<const unsigned char> name(rest.data(), name_size);
    const auto extra = std::span<const unsigned char>(rest).subspan(name_size, extra_size);
    if (!shows_as(name, extra, entry.name)) return std::nullopt;
    // A NUL in the stored name refuses the entry even when the reader shows
    // the Unicode field's name instead.
    holds_nul[records.size()] = std::find(name.begin(), name.end(), '\0') != name.end();
    records.push_back(record_of(header, extra));
  }
  return records;
}

}  // namespace

Result<std::vector<StoredEntry>> read_stored_directory(const platform::FileReadAt& archive,
                                                       const std::vector<ListedEntry>& listed) {
  ArchiveFile file(archive);
  std::vector<StoredEntry> stored(listed.size());
  if (listed.empty()) return stored;

  auto file_size = archive.size();
  if (!file_size) return std::move(file_size).error();
  std::vector<EntryFindings> findings(listed.size());
  std::vector<bool> holds_nul;
  bool matched = false;
  for (const DirectoryPlace& place : directory_places(file, *file_size)) {
    // Folded in at once: a crafted file can show many directories of many entries.
    const auto records = match_directory(file, place, listed, holds_nul);
    if (!records) continue;
    matched = true;
    for (std::size_t i = 0; i < records->size(); ++i) {
      const StoredRecord& record = (*records)[i];
      EntryFindings& found = findings[i];
      if (holds_nul[i]) found.holds_nul = true;
      if (record.compressed_size == listed[i].compressed_size && record.crc == listed[i].crc &&
          record.method == listed[i].method) {
        found.agreed_on(record.local_header_offset);
      }
    }
  }
  if (!matched) return Error("no central directory in the file matches the archive's entries");
  for (std::size_t i = 0; i < listed.size(); ++i) {
    stored[i].name_holds_nul = findings[i].holds_nul;
    if (!findings[i].offset_in_doubt) stored[i].local_header_offset = findings[i].offset;
  }
  return stored;
}

std::optional<std::uint64_t> zip_local_header_length(std::span<const char> header) {
  if (header.size() < kZipLocalHeaderSize) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  if (read_le(bytes, 4) != kLocalHeaderSignature) return std::nullopt;
  return kZipLocalHeaderSize + read_le(bytes + 26, 2) + read_le(bytes + 28, 2);
}

}  // namespace vornell

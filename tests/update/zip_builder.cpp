/*
 * Builds zip archives in memory, byte by byte, so tests can produce both valid bundles and
 * archives with chosen faults. prepare turns each ZipEntrySpec into stored bytes, a CRC, a method
 * and a declared size, and the spec can override any of these to make headers disagree with the
 * data. build_zip writes each entry's local header and data in order, records that entry's start
 * offset in its central-directory record, then appends the directory, an optional zip64 end record
 * and locator, the end record, the comment and any trailing bytes. All numbers are little-endian
 * through put16, put32 and put64.
 */
#include "zip_builder.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace vornell::testing {

namespace {

// Writes the low 16 bits, low byte first; 0x1234 becomes the bytes 34 12, and higher bits are
// dropped.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Deflated zeros: one fully flushed block of 1 MiB repeated, so a huge stream
// costs only its compressed size.
std::string deflated_zeros(std::uint64_t count, std::uint32_t& crc_out) {
  // Zeros are compressed one 1 MiB block at a time; a count of 2.5 MiB gives two copies of the
  // full block and a 0.5 MiB tail.
  constexpr std::uint64_t kBlock = 1 << 20;
  const std::string zeros(kBlock, '\0');
  z_stream z{};
  // A negative window size makes zlib write raw deflate with no zlib header or trailer, which is
  // the form zip stores.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  auto run = [&](const char* in, std::size_t n, int flush) {
    // The buffer is sized from deflateBound plus a margin so a single deflate call takes all the
    // input.
    std::string out(deflateBound(&z, n) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // Z_FULL_FLUSH ends on a byte boundary and resets the compressor's history, so this block's
  // bytes decompress the same wherever they are repeated.
  const std::string block = run(zeros.data(), kBlock, Z_FULL_FLUSH);
  // The tail may be empty when count is a whole number of MiB; the flush then still emits its own
  // output.
  const std::string tail_block = run(zeros.data(), count % kBlock, Z_FULL_FLUSH);
  // Finishing with no input writes only the final block that closes the stream.
  const std::string end = run(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  std::string out;
  uLong crc = crc32(0, nullptr, 0);
  // The CRC of one full block is computed once; crc32_combine then adds each repeat without
  // hashing 1 MiB again.
  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kBlock);
  for (std::uint64_t i = 0; i < count / kBlock; ++i) {
    out += block;
    crc = crc32_combine(crc, block_crc, kBlock);
  }
  out += tail_block;
  crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(count % kBlock));
  out += end;
  crc_out = static_cast<std::uint32_t>(crc);
  return out;
}

}  // namespace

// With made_by set to Unix, the mode goes in the high 16 bits of the external attributes, so
// 0100755 marks an executable regular file.
ZipEntrySpec unix_entry(std::string name, std::string data, std::uint32_t mode) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.made_by = kMadeByUnix;
  e.external_attributes = mode << 16;
  return e;
}

// An end record with zero disks, counts, size and offset and no comment: 4 + 8 + 4 + 4 + 2 = 22
// bytes.
std::string empty_end_record() {
  std::string out;
  put32(out, 0x06054b50);
  for (int i = 0; i < 4; ++i) put16(out, 0);
  put32(out, 0);
  put32(out, 0);
  put16(out, 0);
  return out;
}

namespace {

// An entry's bytes and header fields as build_zip writes them.
struct PreparedEntry {
  std::string stored;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint32_t declared = 0;
};

// A non-zero zeros count replaces the data with deflated zeros; method, crc and declared_size in
// the spec then override the computed values, so a test can write headers that disagree with the
// bytes.
PreparedEntry prepare(const ZipEntrySpec& e) {
  PreparedEntry p;
  std::uint64_t size = e.data.size();
  if (e.zeros > 0) {
    p.stored = deflated_zeros(e.zeros, p.crc);
    size = e.zeros;
    p.method = 8;
  } else {
    p.crc = crc32_of(e.data);
    p.stored = e.deflate ? raw_deflate(e.data) : e.data;
    p.method = e.deflate ? 8 : 0;
  }
  if (e.method) p.method = *e.method;
  if (e.crc) p.crc = *e.crc;
  // The declared size is cut to 32 bits; 5 GiB of zeros declares 1 GiB unless zip64_fields carries
  // the value.
  p.declared = e.declared_size ? *e.declared_size : static_cast<std::uint32_t>(size);
  return p;
}

std::uint16_t flags_of(const ZipEntrySpec& e) {
  return static_cast<std::uint16_t>(e.flags | (e.data_descriptor ? 0x08 : 0));
}

// When a data descriptor is asked for, the header's CRC and sizes are zero and the real values
// follow the data in a descriptor with its own signature.
void put_local(std::string& out, const ZipEntrySpec& e, const PreparedEntry& p) {
  put32(out, e.local_signature);
  put16(out, 20);
  put16(out, flags_of(e));
  put16(out, p.method);
  put16(out, 0);  // time
  put16(out, 0x21);  // date 1980-01-01
  put32(out, e.data_descriptor ? 0 : p.crc);
  put32(out, e.data_descriptor ? 0 : static_cast<std::uint32_t>(p.stored.size()));
  put32(out, e.data_descriptor ? 0 : p.declared);
  put16(out, static_cast<std::uint32_t>(e.name.size()));
  put16(out, static_cast<std::uint32_t>(e.local_extra.size()));
  out += e.name;
  out += e.local_extra;
  out += p.stored;
  if (e.data_descriptor) {
    put32(out, 0x08074b50);
    put32(out, p.crc);
    put32(out, static_cast<std::uint32_t>(p.stored.size()));
    put32(out, p.declared);
  }
}

// How many bytes put_local writes for the entry.
std::uint32_t local_size(const ZipEntrySpec& e, const PreparedEntry& p) {
  return static_cast<std::uint32_t>(30 + e.name.size() + e.local_extra.size() + p.stored.size() +
                                    (e.data_descriptor ? 16 : 0));
}

void put_central(std::string& central, const ZipEntrySpec& e, const PreparedEntry& p, std::uint32_t offset) {
  put32(central, 0x02014b50);
  // Version made by: the spec's made_by in the high byte and version 20 in the low byte.
  put16(central, (static_cast<std::uint32_t>(e.made_by) << 8) | 20);
  put16(central, 20);
  put16(central, flags_of(e));
  put16(central, p.method);
  put16(central, 0);
  put16(central, 0x21);
  put32(central, p.crc);
  std::string extra;
  // The zip64 extra field holds uncompressed size, compressed size and offset as 8 bytes each, 24
  // in all; the matching 32-bit fields below are set to 0xffffffff.
  if (e.zip64_fields) {
    put16(extra, 0x0001);
    put16(extra, 24);
    put64(extra, p.declared);
    put64(extra, p.stored.size());
    put64(extra, offset);
  }
  // central_extra follows the zip64 field, and the extra-length field counts both.
  extra += e.central_extra;
  put32(central, e.zip64_fields ? 0xffffffff : static_cast<std::uint32_t>(p.stored.size()));
  put32(central, e.zip64_fields ? 0xffffffff : p.declared);
  put16(central, static_cast<std::uint32_t>(e.name.size()));
  put16(central, static_cast<std::uint32_t>(extra.size()));
  put16(central, 0);  // comment
  put16(central, 0);  // disk
  put16(central, 0);  // internal attributes
  put32(central, e.external_attributes);
  put32(central, e.zip64_fields ? 0xffffffff : offset);
  central += e.name;
  central += extra;
}

// Disk numbers are zero and the count goes in both count fields; only the comment's length is
// written here, and the caller appends the comment itself.
void put_end(std::string& out, std::uint32_t count, std::uint32_t directory_size, std::uint32_t directory_offset,
             std::size_t comment_size) {
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, static_cast<std::uint32_t>(comment_size));
}

}  // namespace

// Compresses in a single call with Z_FINISH and throws if the stream did not end; total_out gives
// the real length, which replaces the size guessed from deflateBound.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::uint32_t crc32_of(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string filler_field(std::uint16_t id, std::size_t size) {
  std::string out;
  put16(out, id);
  put16(out, static_cast<std::uint32_t>(size));
  out.append(size, 'f');
  return out;
}

// A field with id 0x7075 whose length is 5 plus the name: one version byte, the 4-byte name CRC,
// then the name; a 2-byte name gives a length of 7.
std::string unicode_path_field(std::uint32_t name_crc, const std::string& utf8_name) {
  std::string out;
  put16(out, 0x7075);
  put16(out, static_cast<std::uint32_t>(5 + utf8_name.size()));
  out += '\x01';
  put32(out, name_crc);
  out += utf8_name;
  return out;
}

// Offsets assume the local entries start at zero and lie back to back, sized by local_size; the
// directory offset comes from the caller, so a test can place the directory anywhere or point at
// the wrong place.
std::string central_directory_with_end(const std::vector<ZipEntrySpec>& entries, std::uint32_t directory_offset) {
  std::string central;
  std::uint32_t offset = 0;
  for (const auto& e : entries) {
    const PreparedEntry p = prepare(e);
    put_central(central, e, p, offset);
    offset += local_size(e, p);
  }
  std::string out = central;
  put_end(out, static_cast<std::uint32_t>(entries.size()), static_cast<std::uint32_t>(central.size()),
          directory_offset, 0);
  return out;
}

std::string build_zip(const std::vector<ZipEntrySpec>& entries, const ZipArchiveSpec& archive) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const PreparedEntry p = prepare(e);
    // Taken before put_local, so it is where this entry's local header begins.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put_local(out, e, p);
    put_central(central, e, p, offset);
  }
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // The zip64 end record is followed by its locator, which gives the record's offset and one disk;
  // the plain end record then carries 0xffff and 0xffffffff so a reader must use the zip64 values.
  if (archive.zip64_end) {
    const std::uint64_t record_offset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // size of the rest of the record
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, central_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  const std::uint32_t count = archive.zip64_end ? 0xffff : static_cast<std::uint32_t>(entries.size());
  put_end(out, count, archive.zip64_end ? 0xffffffff : static_cast<std::uint32_t>(central.size()),
          archive.zip64_end ? 0xffffffff : central_offset, archive.comment.size());
  out += archive.comment;
  // Trailing bytes come after the comment and are not counted in its length.
  out += archive.trailing;
  return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries,
               const ZipArchiveSpec& archive) {
  const std::string bytes = build_zip(entries, archive);
  // Opened in binary so the bytes reach the file unchanged.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vornell::testing

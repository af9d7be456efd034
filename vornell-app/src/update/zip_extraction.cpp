#include "update/zip_extraction.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/archive_files.h"
#include "platform/thread.h"
#include "support/unicode_text.h"
#include "update/zip_archive_source.h"
#include "update/zip_stored_directory.h"

namespace vornell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPiece = 65'536;
// Compressed data is read in pieces this large, so a file costs few reads:
// most small entries come in with their local header in one.
constexpr std::size_t kReadPiece = 262'144;

// Room for the extra fields of a local header (a time stamp, a Unix owner,
// ZIP64 sizes) in the read that takes the header.
constexpr std::size_t kLocalExtraAllowance = 256;

Error fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ec.message());
}

// How a failure names the entry it concerns; names need not be UTF-8.
std::string entry_subject(std::string_view name) {
  return "entry \"" + replace_invalid_utf8(std::string(name)) + "\"";
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

// What an entry's external attributes and maker say about it.
struct EntryAttributes {
  std::optional<std::uint32_t> unix_mode;
  bool made_on_unix = false;
};

EntryAttributes entry_attributes(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return {};
  if (attributes == 0) return {};
  if (system == ZIP_OPSYS_UNIX) return {attributes >> 16, true};
  if (system == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    if (attributes & 0x01) mode &= ~0222u;
    return {mode, false};
  }
  return {};
}

// The execute bits an extracted file takes: those of a regular file made on
// Unix, none otherwise. A mode made up for an MS-DOS folder says nothing
// about a program. A Unix mode without a file type counts as a regular file:
// build scripts often write bare permission bits (0755 << 16).
fs::perms execute_bits(const EntryAttributes& attributes) {
  if (!attributes.made_on_unix || !attributes.unix_mode) return fs::perms::none;
  const std::uint32_t type = *attributes.unix_mode & 0170000;
  if (type != 0100000 && type != 0) return fs::perms::none;
  return static_cast<fs::perms>(*attributes.unix_mode & 0111);
}

Error reader_error(zip_error_t* error) { return Error(zip_error_strerror(error)); }

// Splits a '/'-normalised name into components; none when a piece is "..".
std::optional<std::vector<std::string>> components_of(std::string_view name) {
  std::vector<std::string> parts;
  while (true) {
    const auto slash = name.find('/');
    const std::string_view piece = name.substr(0, slash);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

void remove_tree_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Error reader_error_code(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  Error e = reader_error(&error);
  zip_error_fini(&error);
  return e;
}

// One file entry to inflate. Folders are made while planning, so the workers
// only ever create files inside folders that already exist.
struct PlannedFile {
  std::uint64_t index = 0;
  std::string name;  // as the reader shows it, for failures
  fs::path out;
  // Where the data lies and what it must come to, as the directory says.
  std::optional<std::uint64_t> local_header_offset;
  std::uint64_t compressed_size = 0;
  std::uint64_t declared_size = 0;
  std::uint32_t crc = 0;
  bool deflated = false;
  fs::perms execute = fs::perms::none;
  // False when a later entry of the same path replaces this one: its data is
  // still read, checked and counted, but not written.
  bool write = true;
};

struct ExtractionPlan {
  std::vector<PlannedFile> files;  // in entry order
  // The first entry refused while planning, and its name when the reader
  // could give one; the files before it are extracted.
  std::optional<Error> refusal;
  std::optional<std::string> refused_entry;
};

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Walks the entries in order with every check that needs no entry data, makes
// the folders, and lists the files to inflate. What the entries in order would
// meet on disk (a folder where an earlier entry put a file, or the reverse) is
// worked out from the plan itself, because no file exists yet while planning.
ExtractionPlan plan_extraction(zip_t* za, const std::vector<StoredEntry>& stored, const fs::path& staging_dir) {
  ExtractionPlan plan;
  std::unordered_map<std::string, std::size_t> planned_files;  // relative path -> position in plan.files
  std::unordered_set<std::string> made_folders;                // relative paths, every prefix included
  const auto refuse = [&](Error e) {
    plan.refusal = std::move(e);
    return std::move(plan);
  };
  // Fails with ENOTDIR when a planned file stands on the way to the first `count` parts.
  const auto file_on_the_way = [&](const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t i = 1; i <= count; ++i) {
      if (planned_files.contains(joined(parts, i))) return true;
    }
    return false;
  };
  const auto make_folder = [&](const std::vector<std::string>& parts, std::size_t count) -> Status {
    if (count == 0 || made_folders.contains(joined(parts, count))) return {};
    fs::path folder = staging_dir;
    for (std::size_t i = 0; i < count; ++i) folder /= parts[i];
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fs_error(ec);
    for (std::size_t i = 1; i <= count; ++i) made_folders.insert(joined(parts, i));
    return {};
  };

  const auto entries = stored.size();
  for (std::uint64_t index = 0; index < entries; ++index) {
    plan.refused_entry.reset();
    const char* decoded = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (!decoded) return refuse(Error(zip_strerror(za)).context("read zip entry"));
    plan.refused_entry = decoded;  // kept only if this entry is refused
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return refuse(Error(zip_strerror(za)).context("read zip entry"));
    // Only these two methods are admitted, whatever else the reader could decode.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return refuse(reader_error_code(ZIP_ER_COMPNOTSUPP).context("read zip entry"));
    }
    // The reader would refuse to open it without a password.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return refuse(reader_error_code(ZIP_ER_NOPASSWD).context("read zip entry"));
    }
    constexpr zip_uint64_t kDataFacts = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((st.valid & kDataFacts) != kDataFacts) return refuse(reader_error_code(ZIP_ER_INCONS).context("read zip entry"));

    const EntryAttributes attributes = entry_attributes(za, index);
    const auto& mode = attributes.unix_mode;
    if (mode && (*mode & 0xA000) == 0xA000) return refuse(Error("update zip contains disallowed symlink"));

    const std::string stored_name(decoded);
    if (stored[index].name_holds_nul) return refuse(Error("update zip entry contains NUL byte"));

    std::string name = stored_name;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (name.starts_with('/') || name.find(':') != std::string::npos) {
      plan.refused_entry.reset();  // the text names it
      return refuse(Error("update zip contains unsafe absolute/drive path: " + replace_invalid_utf8(stored_name)));
    }
    const auto parts = components_of(name);
    // Names need not be UTF-8; the message is shown and written as JSON.
    if (!parts) {
      plan.refused_entry.reset();  // the text names it
      return refuse(Error("update zip contains unsafe path traversal entry: " + replace_invalid_utf8(stored_name)));
    }
    if (parts->empty()) continue;

    if (stored_name.ends_with('/') || stored_name.ends_with('\\')) {
      if (file_on_the_way(*parts, parts->size())) return refuse(Error::from_errno(ENOTDIR).context("create zip dir"));
      if (Status made = make_folder(*parts, parts->size()); !made) return refuse(std::move(made).error().context("create zip dir"));
      continue;
    }

    const std::size_t depth = parts->size() - 1;
    if (file_on_the_way(*parts, depth)) return refuse(Error::from_errno(ENOTDIR).context("create zip parent dir"));
    if (Status made = make_folder(*parts, depth); !made) {
      return refuse(std::move(made).error().context("create zip parent dir"));
    }
    std::string relative = joined(*parts, parts->size());
    if (made_folders.contains(relative)) return refuse(Error::from_errno(EISDIR).context("create extracted file"));

    fs::path out = staging_dir;
    for (const auto& part : *parts) out /= part;
    const auto [earlier, first_of_its_path] = planned_files.try_emplace(std::move(relative), plan.files.size());
    if (!first_of_its_path) {
      plan.files[earlier->second].write = false;
      earlier->second = plan.files.size();
    }
    plan.files.push_back({.index = index,
                          .name = stored_name,
                          .out = std::move(out),
                          .local_header_offset = stored[index].local_header_offset,
                          .compressed_size = st.comp_size,
                          .declared_size = st.size,
                          .crc = st.crc,
                          .deflated = st.comp_method == ZIP_CM_DEFLATE,
                          .execute = execute_bits(attributes),
                          .write = true});
  }
  plan.refused_entry.reset();
  return plan;
}

// Inflates the planned files on a pool of workers that read the archive at
// offsets through one shared handle, claiming files in entry order. The byte
// limit is shared and checked piece by piece before each write, so a bomb
// stops every worker early. A failing entry stops the entries after it; those
// before it finish, so the folder holds at least the entries before the one
// reported.
class ParallelInflation {
 public:
  ParallelInflation(const platform::FileReadAt& archive, const std::vector<PlannedFile>& files,
                    std::uint64_t max_total_bytes)
      : archive_(archive), files_(files), max_total_bytes_(max_total_bytes), errors_(files.size()) {}

  // Blocks until every worker has ended; the calling thread is one of them.
  void run() {
    const std::size_t wanted = extraction_worker_count(files_.size());
    std::vector<platform::Thread> helpers;
    for (std::size_t i = 1; i < wanted; ++i) {
      auto started = platform::start_thread({.name = "vornell-unzip"}, [this] { work(); });
      if (!started) break;  // fewer workers are slower, not wrong
      helpers.push_back(std::move(*started));
    }
    work();
    for (auto& helper : helpers) (void)helper.join();
  }

  bool over_limit() const { return over_limit_.load(); }
  // Whether any file could not be written (the disk may be full).
  bool write_failed() const { return write_failed_.load(); }

  // The position in the plan of the earliest failed entry, if any failed.
  std::optional<std::size_t> first_failed() const {
    const std::size_t failed = first_failed_.load();
    if (failed == kNone) return std::nullopt;
    return failed;
  }
  Error take_error(std::size_t position) { return std::move(*errors_[position]); }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // One worker's buffers and inflater, made once and reused for every entry.
  struct Worker {
    std::vector<char> input = std::vector<char>(kReadPiece);
    std::vector<char> piece = std::vector<char>(kCopyPiece, 0);
    // Large (tens of KiB) and kept off the worker's stack.
    std::unique_ptr<inflate_state> inflater = std::make_unique<inflate_state>();

    // Ready for the raw deflate data of a zip entry (no gzip or zlib wrapper).
    inflate_state& fresh_inflater() {
      isal_inflate_init(inflater.get());
      inflater->crc_flag = ISAL_DEFLATE;
      return *inflater;
    }
  };

  // The compressed bytes of one entry, read ahead in large pieces.
  class EntryData {
   public:
    EntryData(const platform::FileReadAt& archive, std::vector<char>& input) : archive_(archive), input_(input) {}

    // Reads the local header at offset and the first piece of data after it.
    // A small entry is read whole in this one read when its local header is
    // about as long as its name: no more than that is read, since copying a
    // whole piece for each of many small files costs more than the inflating.
    Status start(std::uint64_t offset, std::uint64_t compressed_size, std::size_t name_size) {
      const std::uint64_t likely_end = kZipLocalHeaderSize + name_size + kLocalExtraAllowance + compressed_size;
      const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(likely_end, input_.size()));
      auto got = archive_.read_at(offset, std::span<char>(input_.data(), first));
      if (!got) return std::move(got).error();
      if (*got < kZipLocalHeaderSize) return reader_error_code(ZIP_ER_EOF);
      const auto header_length = zip_local_header_length(std::span<const char>(input_.data(), *got));
      if (!header_length) return reader_error_code(ZIP_ER_NOZIP);
      const std::uint64_t skip = *header_length;
      next_offset_ = offset + skip;
      left_ = compressed_size;
      if (skip < *got) {
        const std::uint64_t here = std::min<std::uint64_t>(*got - skip, left_);
        ready_ = {input_.data() + skip, static_cast<std::size_t>(here)};
        next_offset_ += here;
        left_ -= here;
      }
      return {};
    }

    // The next compressed bytes: empty when none are left. Fails when the
    // file ends before the entry's data does.
    Result<std::span<char>> next() {
      if (!ready_.empty()) return std::exchange(ready_, {});
      if (left_ == 0) return std::span<char>{};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, input_.size()));
      auto got = archive_.read_at(next_offset_, std::span<char>(input_.data(), want));
      if (!got) return std::move(got).error();
      if (*got == 0) return reader_error_code(ZIP_ER_EOF);
      next_offset_ += *got;
      left_ -= *got;
      return std::span<char>(input_.data(), *got);
    }

   private:
    const platform::FileReadAt& archive_;
    std::vector<char>& input_;
    std::span<char> ready_;
    std::uint64_t next_offset_ = 0;
    std::uint64_t left_ = 0;
  };

  bool stopped_before(std::size_t position) const {
    return over_limit_.load(std::memory_order_relaxed) || first_failed_.load(std::memory_order_relaxed) < position;
  }

  void fail(std::size_t position, Error error) {
    errors_[position] = std::move(error);
    std::size_t current = first_failed_.load();
    while (position < current && !first_failed_.compare_exchange_weak(current, position)) {
    }
  }

  void work() {
    Worker worker;
    for (;;) {
      const std::size_t position = next_.fetch_add(1);
      if (position >= files_.size() || stopped_before(position)) return;
      if (Status done = inflate(worker, position); !done) fail(position, std::move(done).error());
    }
  }

  // What the entry's data comes to, piece by piece, through `deliver`, which
  // answers false to stop early. Fails as the reader would on data that
  // cannot be read or decoded.
  template <typename Deliver>
  Status produce(Worker& worker, const PlannedFile& planned, EntryData& data, Deliver&& deliver) {
    if (!planned.deflated) {
      for (;;) {
        auto compressed = data.next();
        if (!compressed) return std::move(compressed).error();
        if (compressed->empty()) return {};
        // Stored data goes out in pieces of the copy size, like inflated data.
        for (std::span<char> rest = *compressed; !rest.empty();) {
          const std::size_t n = std::min(rest.size(), kCopyPiece);
          if (!deliver(rest.first(n))) return {};
          rest = rest.subspan(n);
        }
      }
    }

    inflate_state& z = worker.fresh_inflater();
    bool output_was_full = false;
    for (;;) {
      // A full piece may leave more output behind without further input.
      if (z.avail_in == 0 && !output_was_full) {
        auto compressed = data.next();
        if (!compressed) return std::move(compressed).error();
        // The directory's compressed size ends the data before the stream did.
        if (compressed->empty()) return reader_error_code(ZIP_ER_EOF);
        z.next_in = reinterpret_cast<std::uint8_t*>(compressed->data());
        z.avail_in = static_cast<std::uint32_t>(compressed->size());
      }
      const std::uint32_t input_before = z.avail_in;
      z.next_out = reinterpret_cast<std::uint8_t*>(worker.piece.data());
      z.avail_out = static_cast<std::uint32_t>(worker.piece.size());
      if (isal_inflate(&z) != ISAL_DECOMP_OK) return reader_error_code(ZIP_ER_COMPRESSED_DATA);
      const std::size_t produced = worker.piece.size() - z.avail_out;
      if (produced > 0 && !deliver(std::span<char>(worker.piece.data(), produced))) return {};
      if (z.block_state == ISAL_BLOCK_FINISH) return {};
      output_was_full = z.avail_out == 0;
      // Guards against a decoder that neither reads nor writes.
      if (produced == 0 && z.avail_in == input_before && input_before != 0) {
        return reader_error_code(ZIP_ER_COMPRESSED_DATA);
      }
    }
  }

  Status inflate(Worker& worker, std::size_t position) {
    const PlannedFile& planned = files_[position];
    // The entry is opened, as far as its local header, before its file is made.
    EntryData data(archive_, worker.input);
    if (!planned.local_header_offset) return reader_error_code(ZIP_ER_INCONS).context("read zip entry");
    if (Status opened = data.start(*planned.local_header_offset, planned.compressed_size, planned.name.size()); !opened) {
      return std::move(opened).error().context("read zip entry");
    }
    std::optional<platform::FilledFile> file;
    if (planned.write) {
      auto created = platform::create_filled_file(planned.out);
      if (!created) return std::move(created).error().context("create extracted file");
      file.emplace(std::move(*created));
    }
    std::optional<Error> write_error;
    bool stopped = false;
    std::uint64_t produced = 0;
    std::uint32_t crc = 0;
    const auto deliver = [&](std::span<const char> bytes) {
      if (stopped_before(position)) {
        stopped = true;  // what is reported lies elsewhere
        return false;
      }
      if (total_.fetch_add(bytes.size()) + bytes.size() > max_total_bytes_) {
        over_limit_.store(true);
        stopped = true;
        return false;
      }
      produced += bytes.size();
      crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      if (file) {
        if (Status written = file->write_all(bytes); !written) {
          write_error = std::move(written).error().context("write extracted bytes");
          write_failed_.store(true);
          return false;
        }
      }
      return true;
    };
    Status read = produce(worker, planned, data, deliver);
    if (write_error) return std::move(*write_error);
    if (!read) return std::move(read).error().context("decompress zip entry");
    if (stopped) return {};
    if (crc != planned.crc) return reader_error_code(ZIP_ER_CRC).context("decompress zip entry");
    // Data must come to its declared size, deflated or stored.
    if (produced != planned.declared_size) {
      return reader_error_code(ZIP_ER_INCONS).context("decompress zip entry");
    }
    if (!file) return {};
    // Programs in a bundle made on Unix keep their execute bits, and nothing else
    // of the mode: staged vornell-app and bin/python3 must be able to start. The
    // file is new, so adding the bits sets exactly these.
    if (planned.execute != fs::perms::none) file->add_permissions(planned.execute);
    if (Status closed = file->close(); !closed) {
      write_failed_.store(true);
      return std::move(closed).error().context("write extracted bytes");
    }
    return {};
  }

  const platform::FileReadAt& archive_;
  const std::vector<PlannedFile>& files_;
  const std::uint64_t max_total_bytes_;
  std::vector<std::optional<Error>> errors_;  // each slot written by the worker that claimed it
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> over_limit_{false};
  std::atomic<bool> write_failed_{false};
  std::atomic<std::size_t> first_failed_{kNone};
};

}  // namespace

std::size_t extraction_worker_count(std::size_t files) {
  const std::size_t cpus = std::clamp<std::size_t>(platform::usable_cpu_count(), 1, 16);
  return std::min(cpus, std::max<std::size_t>(files, 1));
}

Status extract_zip_safely(const fs::path& zip_path, const fs::path& staging_dir,
                          const ZipExtractOptions& options) {
  // One handle serves the zip reader, the stored-directory lookup and the workers.
  auto data = platform::open_file_read_at(zip_path);
  if (!data) return std::move(data).error().context("open update zip");
  auto source = new_zip_source(*data);
  if (!source) return std::move(source).error().context("read update zip archive");

  zip_error_t error;
  zip_error_init(&error);
  // From here the archive owns the source.
  ArchivePtr archive(zip_open_from_source(*source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(*source);
    Error e = reader_error(&error).context("read update zip archive");
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  zip_t* za = archive.get();

  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Error(zip_strerror(za)).context("read update zip archive");
  const auto entries = static_cast<std::uint64_t>(count);
  if (entries > options.max_entries) {
    return Error("update zip contains too many files (" + std::to_string(entries) + ")");
  }

  std::vector<ListedEntry> listed(entries);
  for (std::uint64_t index = 0; index < entries; ++index) {
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw) return Error(zip_strerror(za)).context("read update zip archive");
    listed[index].name = raw;
    // An entry the reader cannot describe is refused while planning.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) continue;
    listed[index].compressed_size = st.comp_size;
    listed[index].crc = st.crc;
    listed[index].method = st.comp_method;
  }
  auto stored = read_stored_directory(*data, listed);
  if (!stored) return std::move(stored).error().context("read update zip archive");

  std::error_code ec;
  if (fs::exists(staging_dir, ec)) {
    if (!fs::is_directory(staging_dir, ec)) {
      return Error::from_errno(ENOTDIR).context("clear staging dir");
    }
    fs::remove_all(staging_dir, ec);
    if (ec) return fs_error(ec).context("clear staging dir");
  }
  fs::create_directories(staging_dir, ec);
  if (ec) return fs_error(ec).context("create staging dir");

  ExtractionPlan plan = plan_extraction(za, *stored, staging_dir);
  archive.reset();
  ParallelInflation inflation(*data, plan.files, options.max_total_bytes);
  inflation.run();

  if (inflation.over_limit()) {
    remove_tree_ignoring_errors(staging_dir);
    return Error("update zip exceeded max uncompressed size");
  }
  // A failed write most likely met a full disk; what was unpacked would keep
  // it full while the program runs.
  if (inflation.write_failed()) remove_tree_ignoring_errors(staging_dir);
  if (auto failed = inflation.first_failed()) {
    return inflation.take_error(*failed).concerning(entry_subject(plan.files[*failed].name));
  }
  if (plan.refusal) {
    if (plan.refused_entry) return std::move(*plan.refusal).concerning(entry_subject(*plan.refused_entry));
    return std::move(*plan.refusal);
  }
  return {};
}

}  // namespace vornell

#include "update/zip_extraction.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyPiece = 65'536;

Error fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return Error::from_errno(ec.value());
  }
  return Error(ec.message());
}

std::uint32_t read_le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// libzip hands out names with NUL bytes turned into blanks, so the refusal of
// such names needs the raw bytes of the central directory. Returns, per entry
// index, whether its stored name holds a NUL; none when the directory cannot
// be walked here (libzip's blanks are then harmless: they are what gets checked
// and used).
std::optional<std::vector<bool>> names_holding_nul(std::FILE* file, std::uint64_t expected_entries) {
  if (std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  const long file_size = std::ftell(file);
  if (file_size < 22) return std::nullopt;
  const long tail_size = std::min<long>(file_size, 22 + 65'535);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tail_size));
  if (std::fseek(file, file_size - tail_size, SEEK_SET) != 0 ||
      std::fread(tail.data(), 1, tail.size(), file) != tail.size()) {
    return std::nullopt;
  }
  long eocd = -1;
  for (long i = tail_size - 22; i >= 0; --i) {
    if (read_le(&tail[static_cast<std::size_t>(i)], 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return std::nullopt;
  const unsigned char* e = &tail[static_cast<std::size_t>(eocd)];
  const std::uint32_t cd_size = read_le(e + 12, 4);
  const std::uint32_t cd_offset = read_le(e + 16, 4);
  // Archives that need the 64-bit records are left to libzip alone.
  if (cd_size == 0xffffffff || cd_offset == 0xffffffff || read_le(e + 10, 2) == 0xffff) return std::nullopt;
  if (cd_size > static_cast<std::uint32_t>(file_size)) return std::nullopt;
  // libzip accepts archives with bytes in front; the directory then sits that much later.
  const long cd_start = file_size - tail_size + eocd - static_cast<long>(cd_size);
  if (cd_start < 0) return std::nullopt;

  std::vector<unsigned char> cd(cd_size);
  if (std::fseek(file, cd_start, SEEK_SET) != 0 || std::fread(cd.data(), 1, cd.size(), file) != cd.size()) {
    return std::nullopt;
  }
  std::vector<bool> holds_nul;
  std::size_t at = 0;
  while (at + 46 <= cd.size() && read_le(&cd[at], 4) == 0x02014b50) {
    const std::size_t name_len = read_le(&cd[at + 28], 2);
    const std::size_t extra_len = read_le(&cd[at + 30], 2);
    const std::size_t comment_len = read_le(&cd[at + 32], 2);
    if (at + 46 + name_len > cd.size()) return std::nullopt;
    holds_nul.push_back(std::memchr(&cd[at + 46], 0, name_len) != nullptr);
    at += 46 + name_len + extra_len + comment_len;
  }
  if (holds_nul.size() != expected_entries) return std::nullopt;
  return holds_nul;
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The entry's Unix mode, as its external attributes and maker give it.
std::optional<std::uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (attributes == 0) return std::nullopt;
  if (system == ZIP_OPSYS_UNIX) return attributes >> 16;
  if (system == ZIP_OPSYS_DOS) {
    std::uint32_t mode = (attributes & 0x10) ? 040775 : 0100664;
    if (attributes & 0x01) mode &= ~0222u;
    return mode;
  }
  return std::nullopt;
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

}  // namespace

Status extract_zip_safely(const fs::path& zip_path, const fs::path& staging_dir,
                          const ZipExtractOptions& options) {
  std::FILE* raw_file = std::fopen(zip_path.c_str(), "rb");
  if (!raw_file) return Error::from_errno(errno).context("open update zip");

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(raw_file, 0, -1, &error);
  if (!source) {
    std::fclose(raw_file);
    Error e = reader_error(&error).context("read update zip archive");
    zip_error_fini(&error);
    return e;
  }
  // From here the source owns the file and the archive owns the source.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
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

  std::optional<std::vector<bool>> nul_names;
  {
    std::unique_ptr<std::FILE, FileCloser> scan(std::fopen(zip_path.c_str(), "rb"));
    if (scan) nul_names = names_holding_nul(scan.get(), entries);
  }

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

  std::vector<char> buffer(kCopyPiece, 0);
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < entries; ++index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return Error(zip_strerror(za)).context("read zip entry");
    // Only these two methods are admitted, whatever else the reader could decode.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE) {
      zip_error_t unsupported;
      zip_error_init_with_code(&unsupported, ZIP_ER_COMPNOTSUPP);
      Error e = reader_error(&unsupported).context("read zip entry");
      zip_error_fini(&unsupported);
      return e;
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(za, index, 0));
    if (!entry) return Error(zip_strerror(za)).context("read zip entry");

    const auto mode = unix_mode(za, index);
    if (mode && (*mode & 0xA000) == 0xA000) return Error("update zip contains disallowed symlink");

    const char* decoded = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (!decoded) return Error(zip_strerror(za)).context("read zip entry");
    const std::string stored_name(decoded);
    if (nul_names && (*nul_names)[index]) return Error("update zip entry contains NUL byte");

    std::string name = stored_name;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (name.starts_with('/') || name.find(':') != std::string::npos) {
      return Error("update zip contains unsafe absolute/drive path: " + stored_name);
    }
    const auto parts = components_of(name);
    if (!parts) return Error("update zip contains unsafe path traversal entry: " + stored_name);
    if (parts->empty()) continue;

    fs::path out = staging_dir;
    for (const auto& part : *parts) out /= part;

    if (stored_name.ends_with('/') || stored_name.ends_with('\\')) {
      fs::create_directories(out, ec);
      if (ec) return fs_error(ec).context("create zip dir");
      continue;
    }

    fs::create_directories(out.parent_path(), ec);
    if (ec) return fs_error(ec).context("create zip parent dir");
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(out.c_str(), "wb"));
    if (!file) return Error::from_errno(errno).context("create extracted file");
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return Error(zip_file_strerror(entry.get())).context("decompress zip entry");
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      if (total > options.max_total_bytes) {
        file.reset();
        entry.reset();
        remove_tree_ignoring_errors(staging_dir);
        return Error("update zip exceeded max uncompressed size");
      }
      if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), file.get()) !=
          static_cast<std::size_t>(n)) {
        return Error::from_errno(errno ? errno : EIO).context("write extracted bytes");
      }
    }
    if (std::fclose(file.release()) != 0) {
      return Error::from_errno(errno ? errno : EIO).context("write extracted bytes");
    }
    // Programs in a bundle made on Unix keep their execute bits, and nothing else
    // of the mode: staged vornell-app and bin/python3 must be able to start.
    if (mode && (*mode & 0111) != 0) {
      fs::permissions(out, static_cast<fs::perms>(*mode & 0111), fs::perm_options::add, ec);
    }
  }
  return {};
}

Status rename_with_retries(const fs::path& from, const fs::path& to, const RenameRetryOptions& options) {
  std::error_code last;
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return {};
    last = ec;
    if (attempt < options.attempts) std::this_thread::sleep_for(options.pause);
  }
  return Error("rename " + from.string() + " -> " + to.string() +
               " failed after retries: " + fs_error(last).message());
}

}  // namespace vornell

#include "update/zip_extraction.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/unicode_text.h"
#include "update/zip_extraction_stored_names.h"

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

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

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

// Sets the file's execute bits to exactly these, so that the last entry of a
// name decides them even when an earlier one left the file executable.
void set_execute_bits(const fs::path& file, fs::perms bits) {
  constexpr fs::perms kAllExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::error_code ec;
  const fs::perms current = fs::status(file, ec).permissions();
  if (ec) return;
  const fs::perms wanted = (current & ~kAllExecute) | bits;
  if (wanted != current) fs::permissions(file, wanted, fs::perm_options::replace, ec);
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

  std::vector<std::string> listed_names;
  listed_names.reserve(entries);
  for (std::uint64_t index = 0; index < entries; ++index) {
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!raw) return Error(zip_strerror(za)).context("read update zip archive");
    listed_names.emplace_back(raw);
  }
  auto nul_names = stored_names_holding_nul(zip_path, listed_names);
  if (!nul_names) return std::move(nul_names).error().context("read update zip archive");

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
    const char* decoded = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (!decoded) return Error(zip_strerror(za)).context("read zip entry");
    if (options.on_entry) options.on_entry(decoded);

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

    const EntryAttributes attributes = entry_attributes(za, index);
    const auto& mode = attributes.unix_mode;
    if (mode && (*mode & 0xA000) == 0xA000) return Error("update zip contains disallowed symlink");

    const std::string stored_name(decoded);
    if ((*nul_names)[index]) return Error("update zip entry contains NUL byte");

    std::string name = stored_name;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (name.starts_with('/') || name.find(':') != std::string::npos) {
      return Error("update zip contains unsafe absolute/drive path: " + replace_invalid_utf8(stored_name));
    }
    const auto parts = components_of(name);
    // Names need not be UTF-8; the message is shown and written as JSON.
    if (!parts) return Error("update zip contains unsafe path traversal entry: " + replace_invalid_utf8(stored_name));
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
    set_execute_bits(out, execute_bits(attributes));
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
  // Paths need not be UTF-8; the message ends up in the update state.
  return Error("rename " + replace_invalid_utf8(from.string()) + " -> " + replace_invalid_utf8(to.string()) +
               " failed after retries: " + fs_error(last).message());
}

}  // namespace vornell

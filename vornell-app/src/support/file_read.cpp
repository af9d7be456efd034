#include "support/file_read.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vornell {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Error::from_errno(errno);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return Error::from_errno(errno ? errno : EIO);
      break;
    }
  }
  return bytes;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace vornell

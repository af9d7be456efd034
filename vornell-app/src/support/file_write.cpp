#include "support/file_write.h"

#include <cerrno>
#include <cstdio>

namespace vornell {

Status write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return Error::from_errno(errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int write_errno = errno;
  if (std::fclose(file) != 0 || !written) return Error::from_errno(written ? errno : write_errno);
  return {};
}

}  // namespace vornell

// A fresh folder under the system's temporary folder (TMPDIR is honoured),
// removed with everything in it when the object ends. One per test, so tests
// can run in parallel.
#pragma once

#include <filesystem>

namespace vornell::testing {

class ScratchDir {
 public:
  // Throws std::runtime_error when the folder cannot be made.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vornell::testing

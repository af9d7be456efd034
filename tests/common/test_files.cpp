/*
 * Writes and reads whole files in binary mode for setting up and checking tests. A write failure
 * becomes a non-fatal gtest failure, so the test goes on.
 */
#include "test_files.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace vornell::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  // The flush comes before good() so that a failed write shows in the stream state here rather
  // than only at close.
  if (!out.good()) ADD_FAILURE() << "could not write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vornell::testing

/*
 * Tests rename_with_retries, which moves a folder or replaces a file. When the target is a
 * non-empty folder the rename fails, so the function pauses and tries again. After eight failed
 * attempts it returns an error carrying both paths and the last OS error.
 */
#include "update/rename_with_retries.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "test_files.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;

TEST(RenameWithRetriesTest, MovesAFolderAndReplacesAFile) {
  testing::ScratchDir dir;
  fs::create_directories(dir.path() / "from.staging" / "app");
  ASSERT_TRUE(rename_with_retries(dir.path() / "from.staging", dir.path() / "to").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "to" / "app"));

  std::ofstream(dir.path() / "current.txt.tmp") << "app-1.2.3\n";
  std::ofstream(dir.path() / "current.txt") << "app-1.0.0\n";
  ASSERT_TRUE(rename_with_retries(dir.path() / "current.txt.tmp", dir.path() / "current.txt").ok());
  EXPECT_EQ(testing::read_file(dir.path() / "current.txt"), "app-1.2.3\n");
  EXPECT_FALSE(fs::exists(dir.path() / "current.txt.tmp"));
}

TEST(RenameWithRetriesTest, SucceedsOnceTheObstacleGoesAway) {
  testing::ScratchDir dir;
  fs::create_directories(dir.path() / "from");
  // Renaming onto an empty folder succeeds, so the file inside makes the first attempts fail.
  fs::create_directories(dir.path() / "to" / "busy");  // a folder that is not empty cannot be replaced
  std::thread clear([&] {
    // The 200 ms delay forces at least one retry before the obstacle is removed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove(dir.path() / "to" / "busy");
  });
  Status s = rename_with_retries(dir.path() / "from", dir.path() / "to");
  clear.join();
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_FALSE(fs::exists(dir.path() / "from"));
}

TEST(RenameWithRetriesTest, GivesUpAfterEightAttemptsWithTheLastError) {
  testing::ScratchDir dir;
  fs::create_directories(dir.path() / "from");
  fs::create_directories(dir.path() / "to" / "busy");
  const auto start = std::chrono::steady_clock::now();
  Status s = rename_with_retries(dir.path() / "from", dir.path() / "to");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  // The error names both paths and ends with the OS message and error number from the last
  // attempt.
  EXPECT_EQ(s.error().render(), "rename " + (dir.path() / "from").string() + " -> " +
                                    (dir.path() / "to").string() +
                                    " failed after retries: Directory not empty (os error 39)");
  // After a failure the source folder is still in place.
  EXPECT_TRUE(fs::is_directory(dir.path() / "from"));
  // Eight attempts leave seven pauses between them, each at least 150 ms, so the whole call takes
  // at least 1050 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(7 * 150));  // seven pauses, never fewer
}

}  // namespace
}  // namespace vornell

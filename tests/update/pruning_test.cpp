/*
 * Tests how pruning deletes old version folders under an install root. prune_versions keeps the
 * running app folder, the pending app folder, the folder that current.txt names (after trimming),
 * every runtime that a kept app's runtime.txt names, and the runtime it is given. It removes other
 * directories named app-* or runtime-*, as well as *.staging and *.zip.tmp leftovers. Ordinary
 * files, names with other letter case, and anything else stay in place. prune_thread is driven
 * through a Supervisor that has a short prune delay, and it must skip its run while stopping,
 * while an update is busy, or while the versions lock is held or poisoned.
 */
#include "update/pruning.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/launcher_status.h"
#include "named_pipe_wait.h"
#include "scratch_dir.h"
#include "test_files.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;

constexpr char kRuntimeA[] = "runtime-aaaaaaaaaaaa";
constexpr char kRuntimeB[] = "runtime-bbbbbbbbbbbb";
constexpr char kRuntimeC[] = "runtime-cccccccccccc";

class PruningTest : public ::testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& text) {
    // Writes under the scratch root, so each test builds its own layout from nothing.
    testing::write_file(root_ / relative, text);
  }
  // Builds an app folder with a launcher script. When a runtime is given it also writes
  // runtime.txt, the id followed by a newline.
  void app(const std::string& name, const std::optional<std::string>& runtime) {
    write(fs::path(name) / "vornell-app", "#!/bin/sh\n");
    if (runtime) write(fs::path(name) / "runtime.txt", *runtime + "\n");
  }
  void folder(const std::string& name) { fs::create_directories(root_ / name); }

  // Lists only the top-level names, which is where every kept or removed entry lives.
  std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
    return names;
  }

  testing::ScratchDir scratch_;
  const fs::path root_ = scratch_.path();
};

// 0.1.3 is running with runtime A, 0.1.4 is pending with runtime B, and current.txt names
// app-0.1.2 with runtime B behind whitespace and CRLF. Because of that, 0.1.1, 9.9.9 and runtime C
// go. current.txt.tmp stays because only the .zip.tmp and .staging endings count as leftovers.
TEST_F(PruningTest, KeepsRunningPendingAndCurrentVersionsWithTheirRuntimes) {
  app("app-0.1.1", kRuntimeC);
  app("app-0.1.2", kRuntimeB);
  app("app-0.1.3", kRuntimeA);
  app("app-0.1.4", kRuntimeB);
  app("app-9.9.9", kRuntimeC);
  folder(kRuntimeA);
  folder(kRuntimeB);
  folder(kRuntimeC);
  write("current.txt", " \tapp-0.1.2\r\n");
  write("vornell", "launcher");
  write("current.txt.tmp", "app-0.1.3\n");
  folder("data");

  prune_versions(root_, "0.1.3", std::nullopt, "0.1.4", std::string(kRuntimeA));

  EXPECT_EQ(entries(), (std::set<std::string>{"app-0.1.2", "app-0.1.3", "app-0.1.4", kRuntimeA, kRuntimeB,
                                              "current.txt", "current.txt.tmp", "vornell", "data"}));
}

TEST_F(PruningTest, RemovesLeftoversByNameAndLeavesEverythingElse) {
  app("app-0.1.3", kRuntimeA);
  folder(kRuntimeA);
  folder("app-0.1.3.staging");         // staging rule wins over the kept app names
  write("app-0.1.4.zip.tmp", "zip");    // download rule
  write(std::string(kRuntimeB) + ".zip.tmp", "zip");
  folder(std::string(kRuntimeB) + ".staging");
  // A runtime- folder whose id is not valid cannot be kept, so it is removed.
  folder("runtime-notanid");            // not a valid id: never kept
  // Only directories are matched against the app and runtime names, so files with those names
  // survive.
  write("app-0.1.0", "a file, not a folder");
  write("runtime-000000000000", "a file, not a folder");
  folder("App-0.1.0");                  // other letter case: not ours
  folder("Runtime-000000000000");
  write("x.zip.tmp.keep", "");

  prune_versions(root_, "0.1.3", std::nullopt, std::nullopt, std::string(kRuntimeA));

  EXPECT_EQ(entries(), (std::set<std::string>{"app-0.1.3", kRuntimeA, "app-0.1.0", "runtime-000000000000",
                                              "App-0.1.0", "Runtime-000000000000", "x.zip.tmp.keep"}));
}

// "0.1.2" without the app- prefix keeps no folder. The runtime id written in capitals is rejected,
// so runtime B is not kept even though the pending app names it. Runtime C goes together with
// app-0.1.2.
TEST_F(PruningTest, CurrentTxtWithoutThePrefixKeepsNothingAndBadRuntimeTxtKeepsNoRuntime) {
  app("app-0.1.3", std::nullopt);  // the running folder names no runtime
  app("app-0.1.4", "runtime-BBBBBBBBBBBB");  // pending, but its runtime.txt is invalid
  app("app-0.1.2", kRuntimeC);
  folder(kRuntimeB);
  folder(kRuntimeC);
  write("current.txt", "0.1.2\n");

  prune_versions(root_, "0.1.3", std::nullopt, "0.1.4", std::nullopt);

  EXPECT_EQ(entries(), (std::set<std::string>{"app-0.1.3", "app-0.1.4", "current.txt"}));
}

// The symlinks are removed without following them, so the folder they point to, and its contents,
// remain.
TEST_F(PruningTest, LinksAreRemovedAsLinksAndTheirTargetsStay) {
  app("app-0.1.3", kRuntimeA);
  folder(kRuntimeA);
  const fs::path outside = root_.string() + "-outside";
  fs::create_directories(outside / "keep");
  fs::create_directory_symlink(outside, root_ / "app-0.0.1");
  fs::create_directory_symlink(outside, root_ / kRuntimeB);

  prune_versions(root_, "0.1.3", std::nullopt, std::nullopt, std::string(kRuntimeA));

  EXPECT_EQ(entries(), (std::set<std::string>{"app-0.1.3", kRuntimeA}));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // The outside folder lies beyond the scratch directory, so the test removes it itself.
  fs::remove_all(outside);
}

// Neither pipe is a regular file, so neither can name anything to keep. app-0.1.2 and runtime B
// go, the pipes remain, and the run must not open the pipes in a way that blocks.
TEST_F(PruningTest, LayoutFilesThatAreNoRegularFilesKeepNothingAndDoNotBlock) {
  app("app-0.1.3", std::nullopt);
  folder(kRuntimeA);
  fs::create_directories(root_ / "app-0.1.2");
  folder(kRuntimeB);
  // Named pipes without a writer: a plain read would wait for ever while
  // holding the versions lock.
  ASSERT_EQ(::mkfifo((root_ / "current.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ / "app-0.1.3" / "runtime.txt").c_str(), 0600), 0);

  ASSERT_TRUE(testing::finishes_without_blocking(
      [&] { prune_versions(root_, "0.1.3", std::nullopt, std::nullopt, std::nullopt); },
      {root_ / "current.txt", root_ / "app-0.1.3" / "runtime.txt"}));
  EXPECT_EQ(entries(), (std::set<std::string>{"app-0.1.3", "current.txt"}));
}

// A missing root is a quiet no-op. Its parent, which holds entries that would otherwise be pruned,
// must come through unchanged.
TEST_F(PruningTest, AMissingRootRemovesNothingAndDoesNotFail) {
  // Beside the missing root lies what pruning would take from a root of its own.
  app("app-0.0.1", kRuntimeA);
  folder(kRuntimeB);
  folder("app-9.9.9.staging");
  write(std::string(kRuntimeC) + ".zip.tmp", "partial");
  const auto before = entries();
  prune_versions(root_ / "missing", "0.1.3", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_EQ(entries(), before);
}

class PruneThreadTest : public PruningTest {
 protected:
  // The 10 ms delay keeps prune_thread short. The paths describe a versioned layout at the scratch
  // root with runtime A in use.
  SupervisorPtr make_supervisor() {
    AppConfig config = AppConfig::built_in();
    config.prune_delay = std::chrono::milliseconds(10);
    LauncherPaths paths;
    paths.install_root = root_;
    paths.runtime_id = kRuntimeA;
    paths.versioned_layout = true;
    return std::make_shared<Supervisor>(config, paths, LauncherSettings{}, initial_launcher_status(),
                                        "00112233445566778899aabbccddeeff", std::nullopt, std::nullopt);
  }
  // Lays out the running version with runtime A next to an old 0.0.1 with runtime B, so a
  // completed prune run can be seen by app-0.0.1 disappearing.
  void lay_out() {
    app("app-" + AppConfig::built_in().version, kRuntimeA);
    folder(kRuntimeA);
    app("app-0.0.1", kRuntimeB);
    folder(kRuntimeB);
  }
};

TEST_F(PruneThreadTest, PrunesOnceWhenNothingElseTouchesTheFolders) {
  lay_out();
  auto sup = make_supervisor();
  UpdateManifest pending;
  pending.version = "7.7.7";
  *sup->pending_update.lock() = pending;
  folder("app-7.7.7");

  // Runs on the calling thread and returns after one run. The pending version set above keeps
  // app-7.7.7.
  prune_thread(sup);

  EXPECT_EQ(entries(), (std::set<std::string>{"app-" + AppConfig::built_in().version, kRuntimeA, "app-7.7.7"}));
}

// Staging names folders exactly as the manifest spells the version, so the
// running copy may sit in app-0.1.03 while it calls itself 0.1.3. Started
// through the launcher without current.txt, nothing else names that folder.
TEST_F(PruneThreadTest, KeepsTheFolderOfTheRunningProgramWhateverItsName) {
  const std::string running = "app-0.1.03";
  ASSERT_EQ(AppConfig::built_in().version, "0.1.3");
  app(running, kRuntimeA);
  write(fs::path(running) / "app" / "stack.py", "");
  write(fs::path(kRuntimeA) / "bin" / "python3", "");
  app("app-0.1.2", kRuntimeB);
  folder(kRuntimeB);
  write("vornell", "launcher");

  testing::ScratchDir data;
  PathInputs inputs{root_ / running / "vornell-app",
                    [&data](const std::string& name) -> std::optional<std::string> {
                      if (name == "VORNELL_DATA_DIR") return data.path().string();
                      return std::nullopt;
                    },
                    fs::path()};
  // Resolves the paths from the executable's location, so the running folder is known by its real
  // name, app-0.1.03.
  auto paths = resolve_launcher_paths(inputs);
  ASSERT_TRUE(paths.ok()) << paths.error().render();
  ASSERT_TRUE(paths->versioned_layout);
  AppConfig config = AppConfig::built_in();
  config.prune_delay = std::chrono::milliseconds(10);
  auto sup = std::make_shared<Supervisor>(config, *paths, LauncherSettings{}, initial_launcher_status(),
                                          "00112233445566778899aabbccddeeff", std::nullopt, std::nullopt);

  prune_thread(sup);

  // app-0.1.2 and runtime B go. The running folder keeps the runtime named in its runtime.txt,
  // including the files inside it.
  EXPECT_EQ(entries(), (std::set<std::string>{running, kRuntimeA, "vornell"}));
  EXPECT_TRUE(fs::exists(root_ / kRuntimeA / "bin" / "python3"));
}

TEST_F(PruneThreadTest, SkipsTheRunWhenStoppingBusyOrTheVersionsLockIsTaken) {
  struct Case {
    const char* what;
    void (*arrange)(Supervisor&);
  };
  const Case cases[] = {
      {"stopping", [](Supervisor& s) { s.stopping = true; }},
      {"update busy", [](Supervisor& s) { s.update_busy = true; }},
      {"versions lock poisoned",
       [](Supervisor& s) {
         try {
           auto held = s.versions_lock.lock();
           throw std::runtime_error("staging failed");
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out();
    auto sup = make_supervisor();
    c.arrange(*sup);
    prune_thread(sup);
    // app-0.0.1 surviving shows that the run was skipped.
    EXPECT_TRUE(entries().contains("app-0.0.1"));
  }

  lay_out();
  auto sup = make_supervisor();
  // The lock is held on this thread while prune_thread runs, so the test can finish only if the
  // run gives up instead of waiting.
  auto held = sup->versions_lock.lock();  // a staging run holds the folders
  prune_thread(sup);
  EXPECT_TRUE(entries().contains("app-0.0.1"));
}

}  // namespace
}  // namespace vornell

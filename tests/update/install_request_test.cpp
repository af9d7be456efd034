/*
 * Exercises request_install, activate_version and version_digits against an UpdateRoad fixture,
 * whose root starts with app-0.1.3 active in current.txt. The install tests put a published
 * manifest into pending_update and call request_install. They then poll update_busy until the
 * background worker gives the flag back or the fake app records an exit code. After that they
 * check the status snapshot, the menu item's texts, the exit code and current.txt. The activation
 * tests check three things: refusals happen before anything is written, a concurrent reader only
 * ever sees a whole old or new current.txt, and a stale current.txt.tmp does no harm.
 */
#include "update/install_request.h"
#include "update/installer_download.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_read.h"
#include "update/pruning.h"
#include "update/update_state.h"
#include "update_road_fixture.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::kTestRuntimeId;
using testing::UpdateRoad;

// Waits until the worker gave the flag back or asked the app to exit.
void wait_for_worker(UpdateRoad& road, Supervisor& sup) {
  // The cap keeps a stuck worker from hanging the test. The exit-code condition is needed because
  // a successful restart never gives the flag back.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sup.update_busy.load() && !road.app->exit_code() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(InstallRequestTest, ABusyOrEmptyRequestChangesNothing) {
  UpdateRoad road;
  auto sup = road.supervisor();
  *sup->pending_update.lock() = road.publish("0.1.4");

  // While this ticket holds update_busy, request_install must leave everything alone, as the next
  // three checks show.
  auto check = UpdateWorkerTicket::try_take(sup);  // a check runs
  ASSERT_TRUE(check.has_value());
  request_install(sup);
  EXPECT_TRUE(sup->update_busy.load());
  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::idle);
  EXPECT_TRUE(road.menu_item->texts().empty());

  // Releasing the ticket gives the flag back, and clearing pending_update leaves nothing to
  // install. The second call must therefore neither take the flag nor change the status.
  check.reset();
  sup->pending_update.lock()->reset();
  request_install(sup);
  EXPECT_FALSE(sup->update_busy.load());
  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::idle);
  EXPECT_TRUE(road.menu_item->texts().empty());
}

TEST(InstallRequestTest, AStagedVersionIsActivatedAndTheProgramEnds) {
  UpdateRoad road;
  auto sup = road.supervisor();
  const auto manifest = road.publish("0.1.4");
  // Stages a complete version: an executable vornell-app, app/stack.py and a runtime.txt naming
  // the test runtime. A version staged this way is activated rather than downloaded again.
  fs::create_directories(road.root() / "app-0.1.4" / "app");
  std::ofstream(road.root() / "app-0.1.4" / "vornell-app") << "new";
  fs::permissions(road.root() / "app-0.1.4" / "vornell-app", fs::perms::owner_exec, fs::perm_options::add);
  std::ofstream(road.root() / "app-0.1.4" / "app" / "stack.py") << "";
  std::ofstream(road.root() / "app-0.1.4" / "runtime.txt") << kTestRuntimeId << "\n";
  *sup->pending_update.lock() = manifest;

  request_install(sup);
  // front() is the first text shown, so this check holds however far the worker has got.
  EXPECT_EQ(road.menu_item->texts().front(), "Restarting to v0.1.4\u2026");
  wait_for_worker(road, *sup);

  EXPECT_EQ(road.app->exit_code(), 0);
  EXPECT_TRUE(sup->stopping.load());     // services stopped first
  EXPECT_TRUE(sup->update_busy.load());  // never given back: the program ends
  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::installing);
  // current.txt names the new folder with a trailing newline, and the temporary file was renamed
  // away.
  EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.4\n");
  EXPECT_FALSE(fs::exists(road.root() / "current.txt.tmp"));
  EXPECT_EQ(*sup->pending_update.lock(), manifest);
}

TEST(InstallRequestTest, ARestartThatCannotFindTheLauncherLeavesCurrentTxtAlone) {
  UpdateRoad road;
  auto sup = road.supervisor();
  // Without the launcher stub, activation fails after staging checks pass.
  fs::remove(road.root() / "vornell");
  // A version staged on the running runtime.
  fs::create_directories(road.root() / "app-0.1.4" / "app");
  std::ofstream(road.root() / "app-0.1.4" / "vornell-app") << "new";
  fs::permissions(road.root() / "app-0.1.4" / "vornell-app", fs::perms::owner_exec, fs::perm_options::add);
  std::ofstream(road.root() / "app-0.1.4" / "app" / "stack.py") << "";
  std::ofstream(road.root() / "app-0.1.4" / "runtime.txt") << kTestRuntimeId << "\n";
  *sup->pending_update.lock() = road.publish("0.1.4");

  request_install(sup);
  wait_for_worker(road, *sup);

  const auto state = update_state_snapshot(*sup);
  EXPECT_EQ(state.status, UpdateStatusWord::error);
  EXPECT_EQ(state.error, "launcher stub missing " + (road.root() / "vornell").string());
  EXPECT_EQ(road.menu_item->texts().back(), "Restart Failed \u2014 Retry");
  EXPECT_FALSE(sup->update_busy.load());
  EXPECT_FALSE(road.app->exit_code().has_value());
  // The active version is still the fixture's original one.
  EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");
}

// No app-0.1.4 folder exists here, so the worker downloads and stages the version and then stops
// at ready, without restarting.
TEST(InstallRequestTest, AVersionNotYetStagedIsStagedInTheBackground) {
  UpdateRoad road;
  auto sup = road.supervisor();
  *sup->pending_update.lock() = road.publish("0.1.4");

  request_install(sup);
  EXPECT_EQ(road.menu_item->texts().front(), "Downloading v0.1.4\u2026");
  wait_for_worker(road, *sup);

  EXPECT_FALSE(sup->update_busy.load());
  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::ready);
  EXPECT_EQ(road.menu_item->texts().back(), "Restart to Update (v0.1.4 Ready)");
  EXPECT_FALSE(road.app->exit_code().has_value());
  EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");
}

TEST(InstallRequestTest, OutsideTheVersionedLayoutTheInstallerIsFetchedAndStarted) {
  UpdateRoad road;
  // Outside the versioned layout, an install downloads the installer and ends the program instead
  // of switching current.txt.
  auto sup = road.supervisor(/*versioned=*/false);
  *sup->pending_update.lock() = road.publish("0.1.4");  // a stage bundle does not matter here

  request_install(sup);
  EXPECT_EQ(road.menu_item->texts().front(), "Downloading v0.1.4\u2026");
  wait_for_worker(road, *sup);

  EXPECT_EQ(road.app->exit_code(), 0);
  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::installing);
  // The progress is cleared once the download has finished.
  EXPECT_EQ(update_state_snapshot(*sup).progress, std::nullopt);
  const auto texts = road.menu_item->texts();
  // Progress is shown in the label; both the 0% and the 100% steps must have appeared.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Downloading v0.1.4 (0%)\u2026"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Downloading v0.1.4 (100%)\u2026"), texts.end());
  EXPECT_EQ(texts.back(), "Installing v0.1.4\u2026");
  // Downloaded into a private folder of its own below the test's temporary folder.
  std::vector<fs::path> installers;
  // Scans the whole temporary folder, so a second copy anywhere below it would fail the count.
  for (const auto& entry : fs::recursive_directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename() == "Vornell-0.1.4-Setup") installers.push_back(entry.path());
  }
  ASSERT_EQ(installers.size(), 1u);
  // The grandparent check means exactly one private folder lies between the temporary folder and
  // the installer, and that folder has mode 0700.
  EXPECT_EQ(installers[0].parent_path().parent_path(), fs::temp_directory_path());
  EXPECT_EQ(fs::status(installers[0].parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_NE(fs::status(installers[0]).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // name_ keeps the pointer, so the name must outlive this object; string literals are used here.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // The third argument 1 overwrites any existing value; the old one is kept in old_ for the
    // destructor.
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Restores the earlier value, or removes the variable when there was none, so later tests see
    // the environment unchanged.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstallRequestTest, AFailedInstallerDownloadGivesTheFlagBackAndKeepsTheManifest) {
  struct Case {
    std::string name;
    bool digest_wrong;      // the manifest promises another installer
    bool temp_not_a_folder; // the temporary folder the environment names is a file
    std::string shown_start;  // the status error begins with this text
  };
  const Case cases[] = {
      {"digest", true, false, "artifact integrity mismatch (bytes "},
      {"temporary folder", false, true, "find temporary folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRoad road;
    auto sup = road.supervisor(/*versioned=*/false);
    auto manifest = road.publish_installer("0.1.5");
    if (c.digest_wrong) {
      // Sixty-four hex characters form a well-formed but wrong digest. Re-signing keeps the
      // signature valid, so the failure comes from the byte check.
      manifest.sha256 = std::string(64, 'a');
      road.sign(manifest);
    }
    *sup->pending_update.lock() = manifest;
    // The file is made in both cases, but TMPDIR only names it in the second.
    const fs::path not_a_folder = road.root() / "tmp-file";
    std::ofstream(not_a_folder) << "x";
    std::optional<ScopedEnv> tmpdir;
    // The optional is destroyed at the end of each iteration, which restores TMPDIR before the
    // next case.
    if (c.temp_not_a_folder) tmpdir.emplace("TMPDIR", not_a_folder.string());

    request_install(sup);
    wait_for_worker(road, *sup);

    const auto state = update_state_snapshot(*sup);
    EXPECT_EQ(state.status, UpdateStatusWord::error);
    ASSERT_TRUE(state.error.has_value());
    // A prefix check, because the rest of the message varies.
    EXPECT_EQ(state.error->rfind(c.shown_start, 0), 0u) << *state.error;
    EXPECT_EQ(state.progress, std::nullopt);
    EXPECT_EQ(road.menu_item->texts().back(), "Update Download Failed \u2014 Retry");
    EXPECT_FALSE(sup->update_busy.load());
    EXPECT_FALSE(road.app->exit_code().has_value());
    EXPECT_EQ(*sup->pending_update.lock(), manifest);
    if (c.temp_not_a_folder) {
      // Calls download_installer directly to check the full error text: the prefix followed by the
      // system text for ENOTDIR.
      const auto failed = download_installer(manifest, *sup, "0.1.5");
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().render(), "find temporary folder: " + os_error_text(ENOTDIR));
    }
  }
}

TEST(ActivateVersionTest, RefusesBeforeWritingAnything) {
  UpdateRoad road;
  // A folder at the vornell-app path counts as missing, just like no entry at all.
  fs::create_directories(road.root() / "app-0.2.0" / "vornell-app");  // a folder, not a file
  struct Case {
    std::string version;
    std::string error;
  };
  // "v0.1.3" fails for its leading v and "0.1" for having two parts. 0.1.9 has no folder, and
  // 0.2.0 has a folder where the file should be.
  const Case cases[] = {
      {"v0.1.3", "invalid canonical semver for activation: v0.1.3"},
      {"0.1", "invalid canonical semver for activation: 0.1"},
      {"0.1.9", "staged version missing " + (road.root() / "app-0.1.9" / "vornell-app").string()},
      {"0.2.0", "staged version missing " + (road.root() / "app-0.2.0" / "vornell-app").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const auto activated = activate_version(road.root(), c.version);
    ASSERT_FALSE(activated.ok());
    EXPECT_EQ(activated.error().render(), c.error);
  }
  // 0.1.3 is validly staged by the fixture, so removing the launcher isolates that one check.
  // current.txt must stay untouched and no .tmp file may remain.
  fs::remove(road.root() / "vornell");
  const auto activated = activate_version(road.root(), "0.1.3");
  ASSERT_FALSE(activated.ok());
  EXPECT_EQ(activated.error().render(), "launcher stub missing " + (road.root() / "vornell").string());
  EXPECT_FALSE(fs::exists(road.root() / "current.txt.tmp"));
  EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");
}

TEST(ActivateVersionTest, AReaderSeesOnlyTheOldOrTheNewWholeName) {
  UpdateRoad road;
  // Names of different lengths, so a partial or mixed text cannot pass for either.
  fs::create_directories(road.root() / "app-10.20.30");
  std::ofstream(road.root() / "app-10.20.30" / "vornell-app") << "#!/bin/sh\n";
  const std::string old_text = "app-0.1.3\n";
  const std::string new_text = "app-10.20.30\n";

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Only the reader thread writes torn, capped at five entries. The main thread reads it only
  // after join.
  std::vector<std::string> torn;  // what the reader saw besides the two texts; read after join
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file_bytes(road.root() / "current.txt");
      // A failed read, such as the file being briefly absent, also counts as torn.
      std::string seen = text ? *text : "(unreadable) " + text.error().render();
      if (seen != old_text && seen != new_text && torn.size() < 5) torn.push_back(seen);
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  // Even i activates 10.20.30 and odd i activates 0.1.3. The last i is 399, which is odd, so the
  // old text is active at the end.
  for (int i = 0; i < 400; ++i) {
    const auto activated = activate_version(road.root(), i % 2 == 0 ? "10.20.30" : "0.1.3");
    if (!activated.ok()) {
      ADD_FAILURE() << activated.error().render();
      break;
    }
  }
  done.store(true);
  reader.join();

  EXPECT_EQ(torn, std::vector<std::string>{});
  // More than one read shows that the reader ran alongside the activations.
  EXPECT_GT(reads.load(), 1);
  EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), old_text);
  EXPECT_FALSE(fs::exists(road.root() / "current.txt.tmp"));
}

TEST(ActivateVersionTest, ATemporaryFileLeftByAKilledActivationIsHarmless) {
  struct Case {
    const char* what;
    std::string leftover;  // current.txt.tmp as the killed activation left it
  };
  // Each case leaves a different .tmp file: the full next text, a partial one, an empty one, and
  // one longer than the text the next activation writes.
  const Case cases[] = {
      {"killed before the rename", "app-0.1.4\n"},
      {"killed while writing", "app-0."},
      {"killed after creating it", ""},
      {"longer than the next text", "app-99.99.99 and more text than any name\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRoad road;
    fs::create_directories(road.root() / "app-0.1.4");
    std::ofstream(road.root() / "app-0.1.4" / "vornell-app") << "#!/bin/sh\n";
    std::ofstream(road.root() / "current.txt.tmp", std::ios::binary) << c.leftover;

    // Pruning neither reads it nor removes it: current.txt alone names the active folder.
    prune_versions(road.root(), "0.1.3", std::nullopt, std::string("0.1.4"), std::string(kTestRuntimeId));
    EXPECT_EQ(*read_file_bytes(road.root() / "current.txt.tmp"), c.leftover);
    EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");

    // The next activation writes the whole text over it and moves it into place.
    const auto activated = activate_version(road.root(), "0.1.4");
    ASSERT_TRUE(activated.ok()) << activated.error().render();
    EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.4\n");
    EXPECT_FALSE(fs::exists(road.root() / "current.txt.tmp"));
  }
}

TEST(VersionDigitsTest, KeepsDigitsAndFullStops) {
  // Every character except digits and full stops is dropped. In "v1.2.3-beta/../x" that removes
  // the v, "-beta", the slashes and the x, leaving "1.2.3..".
  EXPECT_EQ(version_digits("1.10.0"), "1.10.0");
  EXPECT_EQ(version_digits("v1.2.3-beta/../x"), "1.2.3..");
  EXPECT_EQ(version_digits(""), "");
}

}  // namespace
}  // namespace vornell

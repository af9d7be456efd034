/*
 * Tests how changes to a supervisor's settings record reach settings.json in its data folder. Each
 * fixture builds a Supervisor over a fresh scratch folder, so every test starts with no settings
 * file. The tests cover four cases: a save stalled on a named pipe must leave the settings lock
 * free; a worker save must update the in-memory record at once and the file soon after;
 * stop_services must wait for a pending worker save; and a save holding an older SettingsSaveOrder
 * ticket must not overwrite a newer one.
 */
#include "core/settings_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/launcher_status.h"
#include "core/service_shutdown.h"
#include "core/settings_store.h"
#include "named_pipe_wait.h"
#include "scratch_dir.h"
#include "test_files.h"
#include "update/update_state.h"
#include "wait_until.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::read_file;
using testing::wait_until;

class SettingsChangeTest : public ::testing::Test {
 protected:
  SettingsChangeTest() {
    LauncherPaths paths;
    paths.data_dir = scratch_.path();
    sup_ = std::make_shared<Supervisor>(AppConfig::built_in(), paths, LauncherSettings{}, initial_launcher_status(),
                                        "0123456789abcdef0123456789abcdef", std::nullopt, std::nullopt);
  }
  fs::path file() const { return scratch_.path() / "settings.json"; }

  ScratchDir scratch_;
  SupervisorPtr sup_;
};

TEST_F(SettingsChangeTest, ADismissalOverAPipeLeavesTheSettingsLockFreeForTheMainThread) {
  // With settings.json made a named pipe, the save started by the dismissal can stall while
  // opening it, which shows whether that save still holds the settings lock.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  std::atomic<bool> dismissed{false};
  // The bridge's connection thread.
  std::thread bridge([&] {
    dismiss_just_updated(*sup_);
    dismissed = true;
  });
  // The main thread's close request reads close_to_tray under the lock.
  const bool lock_free = wait_until([&] {
    auto settings = sup_->settings.try_lock();
    return settings.has_value() && dismissed.load();
  }, std::chrono::seconds(10));
  // Frees a save stuck opening the pipe, so that the test ends either way.
  while (!dismissed.load()) {
    testing::poke_fifo(file());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bridge.join();
  EXPECT_TRUE(lock_free);
  EXPECT_EQ(sup_->settings.lock()->last_seen_version, sup_->config.version);
  // The save replaced the pipe with a regular file, and that file holds the new version.
  EXPECT_FALSE(fs::is_fifo(file()));
  EXPECT_EQ(load_settings(file()).last_seen_version, sup_->config.version);
}

TEST_F(SettingsChangeTest, AWorkerSaveReachesTheFileAndTheRecordChangesAtOnce) {
  EXPECT_TRUE(change_settings(*sup_, [](LauncherSettings& s) { s.persist_logs = true; }, SettingsSaveThread::worker));
  EXPECT_TRUE(sup_->settings.lock()->persist_logs);
  EXPECT_TRUE(wait_until([&] { return fs::exists(file()) && load_settings(file()).persist_logs; }));
}

// A check item clicked right before "Exit Vornell": its save runs on a
// thread of its own, and the process ends as soon as stop_services returns.
TEST_F(SettingsChangeTest, AChangeMadeJustBeforeTheExitIsOnDiskWhenTheServicesHaveStopped) {
  // The save runs on a worker thread, so one pass could succeed by luck; twenty rounds give a late
  // save more chances to show up.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new folder and a new Supervisor each round keep an earlier round's file from meeting the
    // checks.
    ScratchDir data;
    LauncherPaths paths;
    paths.data_dir = data.path();
    Supervisor sup(AppConfig::built_in(), paths, LauncherSettings{}, initial_launcher_status(),
                   "0123456789abcdef0123456789abcdef", std::nullopt, std::nullopt);
    ASSERT_TRUE(change_settings(sup, [](LauncherSettings& s) { s.close_to_tray = false; }, SettingsSaveThread::worker));
    stop_services(sup);
    const fs::path saved = data.path() / "settings.json";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_FALSE(load_settings(saved).close_to_tray);
  }
}

TEST_F(SettingsChangeTest, AnOlderCopySavedLateIsDropped) {
  LauncherSettings older;
  older.close_to_tray = false;
  LauncherSettings newer = older;
  newer.persist_logs = true;
  SettingsSaveOrder order;
  // Tickets are taken in order, so older_ticket ranks below newer_ticket even though it is saved
  // second.
  const auto older_ticket = order.take_ticket();
  const auto newer_ticket = order.take_ticket();
  order.save(sup_->paths, newer, newer_ticket);
  // This save arrives after the newer one and must be dropped; persist_logs staying true below
  // proves the older copy was not written.
  order.save(sup_->paths, older, older_ticket);
  const LauncherSettings stored = load_settings(file());
  EXPECT_FALSE(stored.close_to_tray);
  EXPECT_TRUE(stored.persist_logs);
}

}  // namespace
}  // namespace vornell

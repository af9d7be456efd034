/*
 * Tests the update state helpers on a Supervisor with no update host: progress percentages, status
 * and tray-label setters, the compact JSON state document, dismissing the post-update notes, and
 * opening the changelog. Each test builds a fresh Supervisor whose data folder is a scratch
 * directory, so settings.json is read and written there. poison() leaves a Locked member poisoned,
 * to show that every setter and reader treats such a member as absent instead of failing. The
 * opener tests run small shell recorders that write their arguments to a file through a temporary
 * name, and the test polls for the finished record.
 */
#include "update/update_state.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_store.h"
#include "platform/open_external.h"
#include "scratch_dir.h"
#include "support/file_read.h"
#include "support/unicode_text.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;

// The changelog URL in the state document is this base with CHANGELOG.md appended.
const std::string kBase = "https://updates.example.test/drops/vornell/";
const std::string kEllipsis = "\xE2\x80\xA6";

// Records every text; fails on demand, as a framework call may.
class RecordingMenuItem final : public MenuItemHandle {
 public:
  Status set_text(const std::string& text) override {
    // The text is recorded before the failure is returned, so texts also lists the calls that
    // failed.
    texts.push_back(text);
    if (fail) return Error("menu item is gone");
    return {};
  }
  std::vector<std::string> texts;
  bool fail = false;
};

// Marks a lock poisoned the way a holder that unwinds does.
template <class T>
void poison(Locked<T>& lock) {
  // The guard is still alive when the exception leaves the block, so the lock is released during
  // unwinding.
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

class UpdateStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sup_ = make_supervisor();
  }

  SupervisorPtr make_supervisor() {
    // Only the version and the base URL are set; the changelog URL and current_version in every
    // state document come from them.
    AppConfig config;
    config.version = "0.1.3";
    config.update_base_url = kBase;
    LauncherPaths paths;
    // Settings written by dismiss_just_updated land in this scratch folder.
    paths.data_dir = dir_;
    return std::make_shared<Supervisor>(config, paths, LauncherSettings{}, LauncherStatus{}, "token",
                                        std::nullopt, std::nullopt);
  }

  std::shared_ptr<RecordingMenuItem> add_menu_item() {
    auto item = std::make_shared<RecordingMenuItem>();
    *sup_->update_menu_item.lock() = item;
    return item;
  }

  static std::string state_json(Supervisor& sup) {
    auto json = update_state_json(update_state_snapshot(sup));
    EXPECT_TRUE(json.ok());
    // A failed conversion is reported by the EXPECT and turns into an empty string, so the
    // caller's comparison fails too.
    return json.ok() ? *json : std::string();
  }

  testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  SupervisorPtr sup_;
};

TEST(ProgressPercentTest, RoundsDownAndCaps) {
  struct Case {
    std::uint64_t done;
    std::uint64_t expected;
    unsigned percent;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // {0, 0} gives 0 instead of dividing by zero; a done above expected is capped at 100; 1 of 3
  // rounds down to 33; one byte short of 536870912 still gives 99, not 100. kMax times 100 would
  // overflow 64 bits, and the expected 100 shows it does not wrap.
  const Case cases[] = {
      {0, 0, 0}, {5, 0, 0}, {0, 3, 0}, {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {4, 3, 100},
      {536870911, 536870912, 99}, {kMax, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.expected));
    EXPECT_EQ(progress_percent(c.done, c.expected), c.percent);
  }
}

TEST_F(UpdateStateTest, ReportProgressSetsStatusProgressAndLabel) {
  struct Case {
    std::string phase;
    std::uint64_t done;
    std::uint64_t expected;
    UpdateStatusWord status;
    unsigned percent;
    std::string label;
  };
  // Download phases give the downloading status and a label with the percent; extract phases give
  // staging and a "Preparing" label without one. 12 of 10 is capped at 100.
  const Case cases[] = {
      {"downloading_runtime", 0, 0, UpdateStatusWord::downloading, 0, "Downloading v0.2.0 (0%)" + kEllipsis},
      {"downloading_app", 1, 3, UpdateStatusWord::downloading, 33, "Downloading v0.2.0 (33%)" + kEllipsis},
      {"downloading_installer", 12, 10, UpdateStatusWord::downloading, 100, "Downloading v0.2.0 (100%)" + kEllipsis},
      {"extracting_runtime", 5, 10, UpdateStatusWord::staging, 50, "Preparing v0.2.0" + kEllipsis},
      {"extracting_app", 10, 10, UpdateStatusWord::staging, 100, "Preparing v0.2.0" + kEllipsis},
  };
  auto item = add_menu_item();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // Sets an error first, to show that report_progress replaces it and clears the error text.
    set_update_status(*sup_, UpdateStatusWord::error, "an earlier failure");
    report_progress(*sup_, "0.2.0", c.phase, c.done, c.expected);
    EXPECT_EQ(*sup_->update_status.lock(), (UpdateStatus{c.status, std::nullopt}));
    EXPECT_EQ(*sup_->update_progress.lock(),
              (UpdateProgress{c.phase, c.done, c.expected, static_cast<std::uint8_t>(c.percent)}));
    ASSERT_FALSE(item->texts.empty());
    EXPECT_EQ(item->texts.back(), c.label);
  }
}

TEST_F(UpdateStateTest, LabelsNeedAStoredItemAndIgnoreItsFailures) {
  // Sent before any item is stored, so it is dropped and never appears in texts.
  set_update_label_static(*sup_, "Checking for Updates" + kEllipsis);  // no item yet: lost
  auto item = add_menu_item();
  set_update_label(*sup_, "Up to Date (v0.1.3)");
  item->fail = true;
  set_update_label_static(*sup_, "Restart Failed \xE2\x80\x94 Retry");
  // The failing call is still recorded, and the setter went on without raising the item's error.
  EXPECT_EQ(item->texts, (std::vector<std::string>{"Up to Date (v0.1.3)", "Restart Failed \xE2\x80\x94 Retry"}));

  poison(sup_->update_menu_item);
  // With the item's lock poisoned the label is never delivered, so the count stays at two.
  set_update_label(*sup_, "Install Update v0.2.0 (Restart)");
  EXPECT_EQ(item->texts.size(), 2u);
}

TEST_F(UpdateStateTest, SettersSkipPoisonedLocks) {
  set_update_status(*sup_, UpdateStatusWord::checking);
  poison(sup_->update_status);
  set_update_status(*sup_, UpdateStatusWord::error, "dropped");
  // The write after poisoning is skipped, so the status set before it remains.
  EXPECT_EQ(sup_->update_status.lock()->status, UpdateStatusWord::checking);

  poison(sup_->update_progress);
  set_progress(*sup_, UpdateProgress{"downloading_app", 1, 2, 50});
  EXPECT_FALSE(sup_->update_progress.lock()->has_value());
}

TEST_F(UpdateStateTest, EachStatusWordIsWrittenAsItsText) {
  const std::pair<UpdateStatusWord, std::string> words[] = {
      {UpdateStatusWord::idle, "idle"},         {UpdateStatusWord::checking, "checking"},
      {UpdateStatusWord::available, "available"}, {UpdateStatusWord::downloading, "downloading"},
      {UpdateStatusWord::staging, "staging"},   {UpdateStatusWord::ready, "ready"},
      {UpdateStatusWord::installing, "installing"}, {UpdateStatusWord::error, "error"},
  };
  for (const auto& [word, text] : words) {
    SCOPED_TRACE(text);
    set_update_status(*sup_, word);
    auto json = update_state_json(update_state_snapshot(*sup_));
    ASSERT_TRUE(json.ok());
    // The search includes the trailing comma, so a text that is a prefix of another would not
    // match.
    EXPECT_NE(json->find("\"status\":\"" + text + "\","), std::string::npos) << *json;
  }
}

TEST_F(UpdateStateTest, WritesTheStateAsCompactJson) {
  struct Case {
    std::string label;
    std::function<void(Supervisor&)> change;
    std::string json;
  };
  // changelog_url is the last key in every expected document, hence the closing brace here.
  const std::string url = "\"changelog_url\":\"" + kBase + "CHANGELOG.md\"}";
  UpdateManifest pending;
  pending.version = "0.2.0";
  // Keys keep one fixed order with no spaces between them; absent values are written as null, and
  // a poisoned status reads as idle with no error.
  const Case cases[] = {
      {"nothing happened yet", [](Supervisor&) {},
       "{\"current_version\":\"0.1.3\",\"status\":\"idle\",\"error\":null,\"progress\":null,\"available\":null,"
       "\"just_updated\":null," + url},
      {"a pending manifest without notes", [&](Supervisor& s) { *s.pending_update.lock() = pending; },
       "{\"current_version\":\"0.1.3\",\"status\":\"idle\",\"error\":null,\"progress\":null,"
       "\"available\":{\"version\":\"0.2.0\",\"notes\":\"\"},\"just_updated\":null," + url},
      {"everything present",
       [&](Supervisor& s) {
         UpdateManifest m = pending;
         // Quote, newline, tab and backslash are escaped in the output, while the slash and the
         // two non-ASCII bytes are copied as they are.
         m.notes = "Line \"one\"\n\xC3\xA9\t\\/";
         *s.pending_update.lock() = m;
         *s.just_updated.lock() = ReleaseInfo{"0.1.3", "- fixed"};
         set_update_status(s, UpdateStatusWord::error, "fetch update manifest");
         // The largest uint64 is written out in full, and the percent is stored as given, not
         // recomputed from the sizes.
         set_progress(s, UpdateProgress{"downloading_app", 18446744073709551615u, 7, 100});
       },
       "{\"current_version\":\"0.1.3\",\"status\":\"error\",\"error\":\"fetch update manifest\","
       "\"progress\":{\"phase\":\"downloading_app\",\"downloaded_bytes\":18446744073709551615,\"total_bytes\":7,"
       "\"percent\":100},\"available\":{\"version\":\"0.2.0\",\"notes\":\"Line \\\"one\\\"\\n\xC3\xA9\\t\\\\/\"},"
       "\"just_updated\":{\"version\":\"0.1.3\",\"notes\":\"- fixed\"}," + url},
      {"a poisoned status reads idle",
       [](Supervisor& s) {
         set_update_status(s, UpdateStatusWord::error, "boom");
         poison(s.update_status);
       },
       "{\"current_version\":\"0.1.3\",\"status\":\"idle\",\"error\":null,\"progress\":null,\"available\":null,"
       "\"just_updated\":null," + url},
      {"poisoned members read as none",
       [&](Supervisor& s) {
         *s.pending_update.lock() = pending;
         *s.just_updated.lock() = ReleaseInfo{"0.1.3", ""};
         set_progress(s, UpdateProgress{"extracting_app", 1, 1, 100});
         poison(s.pending_update);
         poison(s.just_updated);
         poison(s.update_progress);
       },
       "{\"current_version\":\"0.1.3\",\"status\":\"idle\",\"error\":null,\"progress\":null,\"available\":null,"
       "\"just_updated\":null," + url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sup = make_supervisor();
    c.change(*sup);
    EXPECT_EQ(state_json(*sup), c.json);
  }
}

TEST_F(UpdateStateTest, TextsThatAreNotUtf8StillGiveAStateDocument) {
  // An error text that carries an archive name with an overlong '/' is stored
  // as text, and a state built around such bytes elsewhere is still written.
  set_update_status(*sup_, UpdateStatusWord::error, "update zip contains unsafe path traversal entry: \xC0\xAF/../x");
  const std::string shown = "update zip contains unsafe path traversal entry: \xEF\xBF\xBD\xEF\xBF\xBD/../x";
  // The stored text already differs from the one passed in where those bytes are not valid UTF-8,
  // and the snapshot returns the stored form.
  EXPECT_EQ(sup_->update_status.lock()->error, shown);
  EXPECT_EQ(update_state_snapshot(*sup_).error, shown);

  UpdateState state = update_state_snapshot(*sup_);
  // Bytes set straight into a snapshot go past the setter, so update_state_json must repair them
  // itself; the result must still pass is_valid_utf8.
  state.error = std::string("bad \xFF byte");
  state.just_updated = ReleaseInfo{"0.1.3", "\xED\xA0\x80"};
  auto json = update_state_json(state);
  ASSERT_TRUE(json.ok()) << json.error().render();
  EXPECT_NE(json->find("\"error\":\"bad \xEF\xBF\xBD byte\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"notes\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << *json;
  EXPECT_TRUE(is_valid_utf8(*json));
  EXPECT_EQ(*release_info_json(ReleaseInfo{"1.0.0", "n"}), "{\"version\":\"1.0.0\",\"notes\":\"n\"}");
  EXPECT_EQ(*update_progress_json(UpdateProgress{"downloading_installer", 0, 0, 0}),
            "{\"phase\":\"downloading_installer\",\"downloaded_bytes\":0,\"total_bytes\":0,\"percent\":0}");
}

TEST_F(UpdateStateTest, DismissForgetsTheNotesAndStoresTheSeenVersion) {
  // zz_other is a key the launcher does not know, and it must be written back unchanged next to
  // the updated last_seen_version.
  std::ofstream(dir_ / "settings.json") << R"({"close_to_tray": false, "zz_other": [1, 2], "last_seen_version": "0.1.0"})";
  sup_->settings.lock()->close_to_tray = false;
  *sup_->just_updated.lock() = ReleaseInfo{"0.1.3", "notes"};
  // Two rounds show that dismissing again, with nothing left to dismiss, still leaves the same
  // stored settings.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    dismiss_just_updated(*sup_);
    EXPECT_FALSE(sup_->just_updated.lock()->has_value());
    EXPECT_EQ(sup_->settings.lock()->last_seen_version, "0.1.3");
    const LauncherSettings stored = load_settings(dir_ / "settings.json");
    EXPECT_EQ(stored.last_seen_version, "0.1.3");
    EXPECT_FALSE(stored.close_to_tray);
    ASSERT_EQ(stored.other_keys.count("zz_other"), 1u);
    EXPECT_EQ(stored.other_keys.at("zz_other"), nlohmann::json::array({1, 2}));
  }
}

TEST_F(UpdateStateTest, DismissWithPoisonedSettingsWritesNothing) {
  const std::string before = R"({"last_seen_version": "0.1.0"})";
  std::ofstream(dir_ / "settings.json") << before;
  *sup_->just_updated.lock() = ReleaseInfo{"0.1.3", "notes"};
  poison(sup_->settings);
  dismiss_just_updated(*sup_);
  EXPECT_FALSE(sup_->just_updated.lock()->has_value());
  // Compared byte for byte: with settings poisoned the file is not rewritten, though the notes are
  // still cleared.
  EXPECT_EQ(*read_file_bytes(dir_ / "settings.json"), before);
}

// Waits (generously, only to catch a hang) until path holds a whole record.
std::string wait_for_file(const fs::path& path) {
  // The record ends in END only once the recorder's mv has put the whole file in place, so a
  // half-written file is never returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = read_file_bytes(path);
    if (text.ok() && text->ends_with("END\n")) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A text no record can equal, so the caller's EXPECT_EQ fails and shows it.
  return "(timed out)";
}

// An opener that records its argument count and each argument on a line.
fs::path write_recorder(const fs::path& dir, const std::string& name, const fs::path& record) {
  // The script writes to a .tmp file and renames it, so wait_for_file sees either nothing or the
  // whole record.
  const fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo END; } > '"
                        << record.string() << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string()
                        << "'\n";
  // Without perm_options the mode is replaced, leaving only the owner's read, write and execute
  // bits.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST_F(UpdateStateTest, OpenExternalPassesTheTargetAsOneArgument) {
  const fs::path record = dir_ / "record";
  const fs::path opener = write_recorder(dir_, "opener", record);
  // Quotes, $( ), backquotes, & and | would all act if a shell read the target; the record showing
  // one argument equal to it, and no pwned file, shows none did.
  const std::string target = "https://h/x y'z\";$(touch " + (dir_ / "pwned").string() + ")&`id`|*";
  ASSERT_TRUE(platform::open_external(target, {opener}).ok());
  EXPECT_EQ(wait_for_file(record), "1\n" + target + "\nEND\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  // A target the opener would read as an option is passed as a path.
  fs::remove(record);
  ASSERT_TRUE(platform::open_external("--version", {opener}).ok());
  // A leading dash gets ./ in front, so the opener cannot read the target as an option.
  EXPECT_EQ(wait_for_file(record), "1\n./--version\nEND\n");

  auto missing = platform::open_external("https://h/", {dir_ / "no-such-opener"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
}

TEST_F(UpdateStateTest, OpenChangelogRunsTheDesktopOpenerWithTheChangelogUrl) {
  const fs::path record = dir_ / "record";
  write_recorder(dir_, "xdg-open", record);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  // Puts the recorder, named xdg-open, first on PATH, and restores PATH right after the call,
  // before waiting for the record.
  setenv("PATH", (dir_.string() + ":" + saved).c_str(), 1);
  open_changelog(*sup_);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(wait_for_file(record), "1\n" + kBase + "CHANGELOG.md\nEND\n");

  // Without any opener the failure is ignored.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  open_changelog(*sup_);
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace vornell

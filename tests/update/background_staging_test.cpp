/*
 * Drives stage_update against an UpdateRoad fixture that publishes signed manifests and serves
 * their bundles. Each test then checks the resulting update state, the history of texts given to
 * the menu item, and what the install root holds. Success cases expect a ready status, the app and
 * runtime folders in place, and current.txt untouched. Failure cases expect an error status, the
 * Retry label, and no .staging or .zip.tmp leftovers. is_version_staged is also probed directly
 * against execute bits and runtime.txt contents. A root-only case mounts a small tmpfs over the
 * install root so staging runs out of space, then grows it and retries.
 */
#include "update/background_staging.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/file_read.h"
#include "update/update_state.h"
#include "scratch_dir.h"
#include "update_road_fixture.h"
#include "zip_builder.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::kTestRuntimeId;
using testing::UpdateRoad;
using testing::unix_entry;

// A runtime id other than kTestRuntimeId. Publishing with it makes staging fetch and unpack a
// runtime folder of that name, which is the folder several failure cases expect to remain.
constexpr char kOtherRuntime[] = "runtime-aaaaaaaaaaaa";

// Scans only the top level of root for names that staging uses while in progress: folders ending
// in .staging and downloads ending in .zip.tmp. An empty result means staging cleaned up after
// itself.
std::vector<std::string> transient_entries(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".staging") || name.ends_with(".zip.tmp")) names.push_back(name);
  }
  return names;
}

// A tmpfs of a fixed size mounted over a folder while it lives, holding what
// the folder held, so the install root looks the same but fills up.
class SmallFileSystem {
 public:
  // The folder is copied aside first because mounting over it hides its contents; the copy is put
  // back onto the tmpfs only after a successful mount.
  SmallFileSystem(const fs::path& folder, const fs::path& spare, std::uint64_t bytes) : folder_(folder) {
    fs::copy(folder, spare, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // On failure failure_ keeps strerror's text and mounted_ stays false, so callers can skip the
    // test instead of running it on the real disk.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      failure_ = std::strerror(errno);
      return;
    }
    // Set only after the mount succeeds, so the destructor never unmounts anything this object did
    // not mount.
    mounted_ = true;
    fs::copy(spare, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~SmallFileSystem() {
    // MNT_DETACH lets the unmount go ahead even if files on the tmpfs are still open; afterwards
    // the folder's original contents show again.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Empty once mounted; else why not.
  const std::string& failure() const { return failure_; }

  // Remounts in place with a new size limit, keeping the files already there, and returns false if
  // the remount fails. Growing the size is how the full-disk test makes room for its retry.
  bool resize(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string failure_;
};

// Bytes that no compression shrinks, the same in every run.
std::string incompressible_bytes(std::size_t size) {
  // Xorshift with a fixed seed: each byte is the low 8 bits of the next state, so the output
  // repeats run to run yet gives deflate nothing to shrink.
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// The first bool of publish controls whether the runtime bundle is complete and the second whether
// the app bundle is. With both true and a foreign runtime, the whole path runs: download, verify,
// unpack the runtime and the app, write runtime.txt, and commit.
TEST(BackgroundStagingTest, StagesRuntimeAndAppAndReportsEachPhase) {
  UpdateRoad road;
  auto sup = road.supervisor();
  const auto manifest = road.publish("0.1.4", true, true, kOtherRuntime);

  stage_update(*sup, manifest);

  const auto state = update_state_snapshot(*sup);
  EXPECT_EQ(state.status, UpdateStatusWord::ready);
  EXPECT_EQ(state.error, std::nullopt);
  // Progress is cleared once staging has finished.
  EXPECT_EQ(state.progress, std::nullopt);
  EXPECT_TRUE(is_version_staged(road.root(), "0.1.4", kOtherRuntime));
  // The staged app's runtime.txt names the runtime it was staged against, followed by a newline.
  EXPECT_EQ(*read_file_bytes(road.root() / "app-0.1.4" / "runtime.txt"), std::string(kOtherRuntime) + "\n");
  EXPECT_TRUE(transient_entries(road.root()).empty());
  // Execute bits of the bundle's program survive extraction.
  EXPECT_NE(fs::status(road.root() / "app-0.1.4" / "vornell-app").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // current.txt is not touched by staging.
  EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");

  // The texts are recorded in the order they were set. The first is the 0% download label, a
  // Preparing label appears during unpacking, and the last is the ready label.
  const auto texts = road.menu_item->texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Downloading v0.1.4 (0%)\u2026");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Preparing v0.1.4\u2026"), texts.end());
  EXPECT_EQ(texts.back(), "Restart to Update (v0.1.4 Ready)");
}

TEST(BackgroundStagingTest, ASharedRuntimeIsNeitherDownloadedNorUnpackedAgain) {
  UpdateRoad road;
  auto sup = road.supervisor();
  // With only a version given, the bundle uses the runtime that is already installed, so no
  // request may mention that runtime id.
  const auto manifest = road.publish("0.1.4");  // the running program's runtime

  stage_update(*sup, manifest);

  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::ready);
  for (const auto& request : road.host().requests()) {
    EXPECT_EQ(request.find(kTestRuntimeId), std::string::npos) << request;
  }
}

TEST(BackgroundStagingTest, ARuntimeWhoseInterpreterCannotRunIsFetchedAgain) {
  UpdateRoad road;
  auto sup = road.supervisor();
  // Removing owner execute from the installed interpreter makes the shared runtime count as
  // unusable. Staging must then download it again and leave a runnable interpreter.
  const fs::path interpreter = road.root() / kTestRuntimeId / "bin" / "python3";
  fs::permissions(interpreter, fs::perms::owner_read | fs::perms::owner_write);

  stage_update(*sup, road.publish("0.1.4"));

  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::ready);
  const auto requests = road.host().requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.find(kTestRuntimeId) != std::string::npos; }));
  EXPECT_NE(fs::status(interpreter).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(BackgroundStagingTest, AStagedVersionAnswersReadyAtOnce) {
  UpdateRoad road;
  auto sup = road.supervisor();
  auto manifest = road.publish("0.1.4");
  stage_update(*sup, manifest);
  // The request count after the first staging; the second call must not add to it.
  const auto requests_before = road.host().requests().size();

  manifest.signature = "00";  // not verified again: the folders answer alone
  // The folders are already complete, so this call answers ready without fetching anything or
  // checking the broken signature.
  stage_update(*sup, manifest);

  EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::ready);
  EXPECT_EQ(road.host().requests().size(), requests_before);
  EXPECT_EQ(road.menu_item->texts().back(), "Restart to Update (v0.1.4 Ready)");
}

TEST(BackgroundStagingTest, EachFailureShowsItsTextAndTheRetryLabel) {
  // Each case makes staging fail at a different step. The loop checks the error prefix, the Retry
  // label, that no transient or half-committed folder remains, and which committed folders
  // survive.
  struct Case {
    const char* what;
    std::function<UpdateManifest(UpdateRoad&)> manifest;
    std::string error;
    std::vector<std::string> left;  // what the install root holds afterwards, besides the start
  };
  const std::vector<Case> cases = {
      {"bad signature",
       [](UpdateRoad& r) {
         auto m = r.publish("0.1.4", true, true, kOtherRuntime);
         m.notes = "changed";  // notes are not signed: still fine
         m.bytes += 1;         // signed: the signature breaks
         return m;
       },
       "Ed25519 signature verification failed", {}},
      {"no stage",
       [](UpdateRoad& r) { return r.publish_installer("0.1.4"); },
       "manifest has no background stage bundle", {}},
      {"running version",
       [](UpdateRoad& r) {
         // 0.1.3 is the version current.txt points at, so staging it would overwrite the running
         // app.
         return r.publish("0.1.3", true, true, kOtherRuntime);
       },
       "refusing to overwrite currently running version", {}},
      {"runtime without interpreter",
       [](UpdateRoad& r) { return r.publish("0.1.4", false, true, kOtherRuntime); },
       "staged runtime missing bin/python3", {}},
      {"incomplete app",
       [](UpdateRoad& r) { return r.publish("0.1.4", true, false, kOtherRuntime); },
       "staged app missing vornell-app or app/stack.py", {kOtherRuntime}},
      {"runtime.txt cannot be written",
       [](UpdateRoad& r) {
         auto app = testing::app_bundle_entries("0.1.4");
         app.push_back(unix_entry("runtime.txt/", "", 040755));  // a folder in its place
         return r.publish_bundles("0.1.4", testing::runtime_bundle_entries(), app, kOtherRuntime);
       },
       "write runtime.txt in staged app", {kOtherRuntime}},
      {"app checksum after a good runtime",
       [](UpdateRoad& r) {
         auto m = r.publish("0.1.4", true, true, kOtherRuntime);
         // A hash that does not match the app bundle, re-signed so the signature still passes. The
         // runtime therefore commits before the app fails its integrity check, which is why
         // kOtherRuntime is left behind.
         m.stage->app_sha256 = std::string(64, '0');
         r.sign(m);
         return m;
       },
       "artifact integrity mismatch", {kOtherRuntime}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRoad road;
    auto sup = road.supervisor();
    const auto manifest = c.manifest(road);

    stage_update(*sup, manifest);

    const auto state = update_state_snapshot(*sup);
    EXPECT_EQ(state.status, UpdateStatusWord::error);
    ASSERT_TRUE(state.error.has_value());
    // Only the prefix is compared, so the error may carry further text after it.
    EXPECT_EQ(state.error->substr(0, c.error.size()), c.error);
    EXPECT_EQ(state.progress, std::nullopt);
    ASSERT_GE(road.menu_item->texts().size(), 2u);
    EXPECT_EQ(road.menu_item->texts().front(), "Downloading v" + manifest.version + " (0%)\u2026");
    EXPECT_EQ(road.menu_item->texts().back(), "Update v" + manifest.version + " Failed \u2014 Retry");
    EXPECT_TRUE(transient_entries(road.root()).empty());
    EXPECT_FALSE(fs::exists(road.root() / ("app-" + manifest.version + ".staging")));
    for (const auto& name : c.left) EXPECT_TRUE(fs::exists(road.root() / name)) << name;
    // For 0.1.3 the app folder is the running install and must stay; for any other version no
    // committed app folder may appear.
    if (manifest.version != "0.1.3") EXPECT_FALSE(fs::exists(road.root() / ("app-" + manifest.version)));
  }
}

// A leftover app-0.1.4 whose runtime.txt names another runtime is not staged for kTestRuntimeId.
// Staging must replace the whole folder rather than merge into it, which the stale file's absence
// shows.
TEST(BackgroundStagingTest, AnIncompleteAppFolderIsReplaced) {
  UpdateRoad road;
  auto sup = road.supervisor();
  fs::create_directories(road.root() / "app-0.1.4" / "app");
  std::ofstream(road.root() / "app-0.1.4" / "vornell-app") << "old";
  std::ofstream(road.root() / "app-0.1.4" / "runtime.txt") << kOtherRuntime << "\n";  // names another runtime
  std::ofstream(road.root() / "app-0.1.4" / "stale-file") << "x";
  EXPECT_FALSE(is_version_staged(road.root(), "0.1.4", kTestRuntimeId));

  stage_update(*sup, road.publish("0.1.4"));

  EXPECT_TRUE(is_version_staged(road.root(), "0.1.4", kTestRuntimeId));
  EXPECT_FALSE(fs::exists(road.root() / "app-0.1.4" / "stale-file"));
}

TEST(BackgroundStagingTest, IsVersionStagedChecksEveryPiece) {
  UpdateRoad road;
  // The running version is complete on its runtime.
  EXPECT_TRUE(is_version_staged(road.root(), "0.1.3", kTestRuntimeId));
  // The version is matched exactly; a leading v is not accepted.
  EXPECT_FALSE(is_version_staged(road.root(), "v0.1.3", kTestRuntimeId));
  // Any runtime id other than the one named in runtime.txt fails.
  EXPECT_FALSE(is_version_staged(road.root(), "0.1.3", "runtime-0123456789AB"));
  EXPECT_FALSE(is_version_staged(road.root(), "0.1.3", kOtherRuntime));
  // runtime.txt with blanks around the id still matches.
  std::ofstream(road.root() / "app-0.1.3" / "runtime.txt") << "  " << kTestRuntimeId << " \r\n";
  EXPECT_TRUE(is_version_staged(road.root(), "0.1.3", kTestRuntimeId));
  // A program or interpreter that cannot be run makes the copy as good as absent.
  const fs::path program = road.root() / "app-0.1.3" / "vornell-app";
  const fs::path interpreter = road.root() / kTestRuntimeId / "bin" / "python3";
  for (const auto& file : {program, interpreter}) {
    SCOPED_TRACE(file.string());
    // Dropping the execute bits is enough to fail the check. Restoring owner_all must make the
    // same copy count as staged again.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(is_version_staged(road.root(), "0.1.3", kTestRuntimeId));
    fs::permissions(file, fs::perms::owner_all);
    EXPECT_TRUE(is_version_staged(road.root(), "0.1.3", kTestRuntimeId));
  }
  // A missing interpreter fails just as an unrunnable one does.
  fs::remove(interpreter);
  EXPECT_FALSE(is_version_staged(road.root(), "0.1.3", kTestRuntimeId));
}

// A release whose program or interpreter has no execute bit would leave an
// install that can never start again; staging keeps the road on the running
// version instead.
TEST(BackgroundStagingTest, ABundleThatCannotRunIsRefused) {
  struct Case {
    const char* what;
    bool runtime_runs;
    std::string error;
    std::vector<std::string> left;  // besides the start
  };
  const Case cases[] = {
      {"app program without its execute bit", true, "staged app vornell-app is not executable", {kOtherRuntime}},
      {"runtime interpreter without its execute bit", false, "staged runtime bin/python3 is not executable", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRoad road;
    auto sup = road.supervisor();
    auto runtime = testing::runtime_bundle_entries(false);
    // runtime_runs chooses which of the two scripts gets mode 0100755 (a regular file, rwxr-xr-x)
    // and which gets 0100644. Exactly one of them is unrunnable in each case.
    runtime.push_back(unix_entry("bin/python3", "#!/bin/sh\n", c.runtime_runs ? 0100755 : 0100644));
    auto app = testing::app_bundle_entries("0.1.4", false);
    app.push_back(unix_entry("vornell-app", "#!/bin/sh\n", c.runtime_runs ? 0100644 : 0100755));
    app.push_back(unix_entry("app/stack.py", "# stack"));

    stage_update(*sup, road.publish_bundles("0.1.4", runtime, app, kOtherRuntime));

    const auto state = update_state_snapshot(*sup);
    EXPECT_EQ(state.status, UpdateStatusWord::error);
    EXPECT_EQ(state.error, c.error);
    EXPECT_EQ(road.menu_item->texts().back(), "Update v0.1.4 Failed \u2014 Retry");
    EXPECT_FALSE(is_version_staged(road.root(), "0.1.4", kOtherRuntime));
    EXPECT_FALSE(fs::exists(road.root() / "app-0.1.4"));
    // When the app is at fault, the runtime has already been committed and stays; when the
    // interpreter is at fault, nothing of the runtime remains.
    EXPECT_EQ(fs::exists(road.root() / kOtherRuntime), !c.left.empty());
    EXPECT_TRUE(transient_entries(road.root()).empty());
    EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");
  }
}

}  // namespace
}  // namespace vornell

namespace vornell {
namespace {

// On a full disk the step that failed takes back what it wrote, so the disk
// is not left full, the log names the system's reason, and a retry once there
// is room again stages the release.
TEST(BackgroundStagingTest, AFullDiskLeavesNothingBehindAndARetryStages) {
  // Mounting a tmpfs needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  struct Case {
    const char* what;
    std::vector<testing::ZipEntrySpec> extra;  // beside a complete app
    std::string error;
    std::string logged;  // the chain in the log
  };
  // 2 MiB of zeros deflates to a download that fits in the 512 KiB tmpfs, but it overflows the
  // tmpfs once extracted.
  testing::ZipEntrySpec zeros = unix_entry("app/zeros.bin", "");
  zeros.zeros = 2 * 1024 * 1024;  // a few KiB deflated
  zeros.deflate = true;
  const Case cases[] = {
      {"the download does not fit", {unix_entry("app/noise.bin", incompressible_bytes(1024 * 1024))},
       "write update bytes", "write update bytes: No space left on device (os error 28)"},
      {"the download fits, its contents do not", {zeros}, "write extracted bytes",
       "write extracted bytes: entry \"app/zeros.bin\": No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRoad road;
    auto sup = road.supervisor();
    auto app = testing::app_bundle_entries("0.1.4");
    app.insert(app.end(), c.extra.begin(), c.extra.end());
    const auto manifest = road.publish_bundles("0.1.4", testing::runtime_bundle_entries(), app);
    testing::ScratchDir spare;
    // A 1 MiB incompressible file makes the download itself too large for 512 KiB. The zeros case
    // gets past the download and fails only during extraction.
    SmallFileSystem disk(road.root(), spare / "copy", 512 * 1024);
    if (!disk.failure().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.failure();

    ::testing::internal::CaptureStderr();
    stage_update(*sup, manifest);
    // Stderr is captured around staging so the test can look for the logged chain ending in the
    // system's ENOSPC text.
    const std::string log = ::testing::internal::GetCapturedStderr();

    const auto state = update_state_snapshot(*sup);
    EXPECT_EQ(state.status, UpdateStatusWord::error);
    EXPECT_EQ(state.error, c.error);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_TRUE(transient_entries(road.root()).empty());
    EXPECT_FALSE(fs::exists(road.root() / "app-0.1.4"));
    EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");

    // Growing to 16 MiB keeps the files in place. The same manifest then stages and leaves nothing
    // transient, showing the failed attempt left nothing in the way.
    ASSERT_TRUE(disk.resize(16 * 1024 * 1024));
    stage_update(*sup, manifest);
    EXPECT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::ready);
    EXPECT_TRUE(is_version_staged(road.root(), "0.1.4", kTestRuntimeId));
    EXPECT_TRUE(transient_entries(road.root()).empty());
  }
}

}  // namespace
}  // namespace vornell

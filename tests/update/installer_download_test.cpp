#include "update/installer_download.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/update_helpers.h"
#include "release_signing.h"
#include "spawn_process.h"
#include "test_files.h"
#include "update_road_fixture.h"
#include "wait_until.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::UpdateRoad;

// The name the installer used to get, fixed and guessable, straight in the
// temporary folder.
constexpr char kOldName[] = "Vornell-0.1.4-Setup";

struct Ownership {
  uid_t uid = 0;
  mode_t mode = 0;  // type and permission bits, from lstat
};

std::optional<Ownership> lstat_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Ownership{info.st_uid, info.st_mode};
}

// What a finished download must look like, whoever ran it: a regular file
// holding exactly the published installer, runnable by its owner, alone in a
// folder of its own below the temporary folder that only its owner may enter.
void expect_private_installer(const fs::path& installer, const fs::path& temp, const UpdateManifest& manifest,
                              uid_t owner) {
  EXPECT_EQ(installer.filename(), kOldName);
  const fs::path folder = installer.parent_path();
  EXPECT_EQ(folder.parent_path(), temp);
  EXPECT_NE(folder, temp);
  const auto folder_info = lstat_of(folder);
  ASSERT_TRUE(folder_info.has_value());
  EXPECT_TRUE(S_ISDIR(folder_info->mode));  // not a link to one
  EXPECT_EQ(folder_info->mode & 07777, 0700u);
  EXPECT_EQ(folder_info->uid, owner);
  const auto file_info = lstat_of(installer);
  ASSERT_TRUE(file_info.has_value());
  EXPECT_TRUE(S_ISREG(file_info->mode));
  EXPECT_NE(file_info->mode & S_IXUSR, 0u);
  EXPECT_EQ(file_info->uid, owner);
  const auto facts = tools::describe_artifact(installer);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->sha256_hex, manifest.sha256);
  EXPECT_EQ(facts->bytes, manifest.bytes);
}

// Things this user could have left, or been tricked into leaving, under the
// old name. None of them may stop the download or receive its bytes, and each
// stays as it was.
TEST(DownloadInstallerTest, WhateverStandsAtTheOldNameNeitherBlocksNorReceivesTheDownload) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& planted, const fs::path& victim)> plant;
  };
  const Case cases[] = {
      {"link to a file of ours", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }},
      {"dangling link", [](const fs::path& p, const fs::path& v) { fs::create_symlink(v.string() + "-gone", p); }},
      {"folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "inside"); }},
      {"file", [](const fs::path& p, const fs::path&) { testing::write_file(p, "planted"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRoad road;
    auto sup = road.supervisor(/*versioned=*/false);
    const auto manifest = road.publish_installer("0.1.4");
    const fs::path temp = fs::temp_directory_path();
    const fs::path victim = road.root().parent_path() / "precious";
    testing::write_file(victim, "precious\n");
    const fs::path planted = temp / kOldName;
    c.plant(planted, victim);
    const auto planted_before = lstat_of(planted);
    const auto link_before = fs::is_symlink(fs::symlink_status(planted)) ? fs::read_symlink(planted) : fs::path();

    auto installer = download_installer(manifest, *sup, "0.1.4");
    ASSERT_TRUE(installer.ok()) << installer.error().render();

    expect_private_installer(installer->path, temp, manifest, ::geteuid());
    EXPECT_EQ(testing::read_file(victim), "precious\n");
    const auto planted_after = lstat_of(planted);
    ASSERT_TRUE(planted_after.has_value());
    EXPECT_EQ(planted_after->mode, planted_before->mode);
    if (S_ISLNK(planted_after->mode)) EXPECT_EQ(fs::read_symlink(planted), link_before);
    if (S_ISREG(planted_after->mode)) EXPECT_EQ(testing::read_file(planted), "planted");
  }
}

TEST(DownloadInstallerTest, EachDownloadGetsAFolderOfItsOwnAndAFailedOneLeavesNone) {
  UpdateRoad road;
  auto sup = road.supervisor(/*versioned=*/false);
  auto manifest = road.publish_installer("0.1.4");
  const fs::path temp = fs::temp_directory_path();

  auto first = download_installer(manifest, *sup, "0.1.4");
  auto second = download_installer(manifest, *sup, "0.1.4");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->path.parent_path(), second->path.parent_path());

  manifest.sha256 = std::string(64, 'a');
  road.sign(manifest);
  auto failed = download_installer(manifest, *sup, "0.1.4");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("artifact integrity mismatch", 0), 0u) << failed.error().render();
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("Vornell-Setup-")) ++folders;
  }
  EXPECT_EQ(folders, 2u);
}

// Runs body in a child process that has become uid (group the same number,
// no other groups) and returns what body returned, or none when the child
// did not end normally. The child never returns into the test.
std::optional<std::string> run_as(uid_t uid, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "cannot become uid " + std::to_string(uid);
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) out = body();
    const char* p = out.data();
    for (std::size_t left = out.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool others_may_enter_every_folder_above(const fs::path& folder) {
  for (fs::path p = folder; p.has_relative_path(); p = p.parent_path()) {
    const auto info = lstat_of(p);
    if (!info || (S_ISDIR(info->mode) && (info->mode & S_IXOTH) == 0)) return false;
  }
  return true;
}

// Two users share a temporary folder that works like /tmp (everyone may
// create, only owners may remove). Another user plants a link at the old name
// before the download and afterwards tries to put a program of their own in
// place of the installer. The downloading user's road must go through, write
// nothing through the link, and run the very file it downloaded.
TEST(DownloadInstallerTest, AnotherUserCanNeitherRedirectNorSwapTheInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  constexpr uid_t kUser = 65533;   // downloads and runs the installer
  constexpr uid_t kOther = 65534;  // nobody: plants and swaps

  UpdateRoad road;
  auto sup = road.supervisor(/*versioned=*/false);
  const auto manifest = road.publish_installer("0.1.4");
  const fs::path shared = fs::temp_directory_path();
  const fs::path scratch = road.root().parent_path();
  fs::permissions(scratch, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  if (!others_may_enter_every_folder_above(shared)) GTEST_SKIP() << "other users cannot reach " << shared;

  // A file of the downloading user's own, which the planted link points at.
  const fs::path precious = scratch / "precious";
  testing::write_file(precious, "precious\n");
  ASSERT_EQ(::chown(precious.c_str(), kUser, kUser), 0);
  const fs::path planted = shared / kOldName;
  auto plant = run_as(kOther, [&] {
    return ::symlink(precious.c_str(), planted.c_str()) == 0 ? std::string("planted") : std::to_string(errno);
  });
  ASSERT_EQ(plant, "planted");

  auto downloaded = run_as(kUser, [&]() -> std::string {
    auto installer = download_installer(manifest, *sup, "0.1.4");
    return installer ? "ok " + installer->path.string() : "error " + installer.error().render();
  });
  ASSERT_TRUE(downloaded.has_value());
  ASSERT_EQ(downloaded->rfind("ok ", 0), 0u) << *downloaded;
  const fs::path installer = downloaded->substr(3);

  expect_private_installer(installer, shared, manifest, kUser);
  EXPECT_EQ(testing::read_file(precious), "precious\n");
  EXPECT_EQ(lstat_of(precious)->mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));

  // The other user's program, and every way they might put it in its place.
  const fs::path theirs = shared / "theirs";
  auto swapped = run_as(kOther, [&] {
    std::string done;
    if (::symlink("/bin/true", theirs.c_str()) != 0) return std::string("no program of their own");
    if (::rename(theirs.c_str(), installer.c_str()) == 0) done += "renamed over ";
    if (::unlink(installer.c_str()) == 0) done += "removed ";
    if (::rename(installer.parent_path().c_str(), (shared / "moved").c_str()) == 0) done += "moved folder ";
    if (::open(installer.c_str(), O_WRONLY) >= 0) done += "opened ";
    return done.empty() ? std::string("refused") : done;
  });
  EXPECT_EQ(swapped, "refused");

  // The helper then runs exactly what was downloaded.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto helper = platform::launch(
      platform::installer_helper_command(gone, installer, road.root(), road.root() / "vornell"));
  ASSERT_TRUE(helper.ok()) << helper.error().render();
  EXPECT_TRUE(helper->wait().ok());
  EXPECT_EQ(testing::read_file(scratch / "installer-ran"), "/S\n/D=" + road.root().string() + "\n");
  expect_private_installer(installer, shared, manifest, kUser);
}

std::string link_of(const fs::path& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Installer folders as earlier runs leave them: mode 0700, a partial download inside.
fs::path installer_folder(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_all);
  testing::write_file(path / (std::string(kOldName) + ".part"), "partial");
  return path;
}

// Test processes that end with the test, whatever it asserts.
struct Processes {
  std::vector<pid_t> pids;
  ~Processes() { end(); }
  void end() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pids.clear();
  }
};

TEST(StaleInstallerFoldersTest, OnlyFoldersOfThisUserThatNothingUsesAreRemoved) {
  UpdateRoad road;
  const fs::path temp = fs::temp_directory_path();
  Processes processes;

  const fs::path leftover = installer_folder(temp / "Vornell-Setup-aaaaaa");
  // A download in this process holds its folder.
  auto held = platform::make_private_folder(temp, kInstallerFolderPrefix);
  ASSERT_TRUE(held.ok()) << held.error().render();
  // The installer helper, waiting for the old program to end, keeps the installer open.
  const fs::path waiting = installer_folder(temp / "Vornell-Setup-bbbbbb");
  testing::write_file(waiting / kOldName, "#!/bin/sh\nexit 0\n");
  fs::permissions(waiting / kOldName, fs::perms::owner_all);
  const pid_t old_program = testing::spawn_process({"/bin/sleep", "600"});
  processes.pids.push_back(old_program);
  auto helper = platform::launch(
      platform::installer_helper_command(old_program, waiting / kOldName, road.root(), road.root() / "vornell"));
  ASSERT_TRUE(helper.ok()) << helper.error().render();
  const std::string helper_fd = "/proc/" + std::to_string(helper->id()) + "/fd/9";
  ASSERT_TRUE(testing::wait_until([&] { return link_of(helper_fd) == (waiting / kOldName).string(); },
                                  std::chrono::seconds(30)));
  // An installer runs from its folder.
  const fs::path running = installer_folder(temp / "Vornell-Setup-cccccc");
  fs::copy_file("/bin/sleep", running / kOldName);
  const pid_t installer = testing::spawn_process({(running / kOldName).string(), "600"});
  processes.pids.push_back(installer);
  const std::string installer_exe = "/proc/" + std::to_string(installer) + "/exe";
  ASSERT_TRUE(testing::wait_until([&] { return link_of(installer_exe) == (running / kOldName).string(); },
                                  std::chrono::seconds(30)));
  // A process works in it.
  const fs::path working = installer_folder(temp / "Vornell-Setup-dddddd");
  const pid_t worker = testing::spawn_process({"/bin/sh", "-c", "cd \"$0\" && exec sleep 600", working.string()});
  processes.pids.push_back(worker);
  const std::string worker_cwd = "/proc/" + std::to_string(worker) + "/cwd";
  ASSERT_TRUE(testing::wait_until([&] { return link_of(worker_cwd) == working.string(); }, std::chrono::seconds(30)));
  // Names that are not ours, or not a folder.
  const fs::path short_name = installer_folder(temp / "Vornell-Setup-abc");
  const fs::path long_name = installer_folder(temp / "Vornell-Setup-abcdefg");
  const fs::path other_prefix = installer_folder(temp / "Vornell-Other-aaaaaa");
  const fs::path link_target = installer_folder(temp / "elsewhere");
  const fs::path link = temp / "Vornell-Setup-eeeeee";
  fs::create_directory_symlink(link_target, link);
  // Another user's (only root can make one).
  const fs::path theirs = installer_folder(temp / "Vornell-Setup-ffffff");
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    for (const auto& p : {theirs, theirs / (std::string(kOldName) + ".part")}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string name;
    fs::path folder;
    bool kept_while_used;  // through the first sweep
    bool kept_for_good;    // through a sweep after every user has gone
  };
  const Case cases[] = {
      {"a leftover", leftover, false, false},
      {"held by a download", held->path(), true, false},
      {"the helper's installer", waiting, true, false},
      {"a running installer's", running, true, false},
      {"a working folder", working, true, false},
      {"a shorter name", short_name, true, true},
      {"a longer name", long_name, true, true},
      {"another prefix", other_prefix, true, true},
      {"a link to a folder", link, true, true},
      {"the link's folder", link_target, true, true},
      {"another user's", theirs, as_root, as_root},
  };
  remove_stale_installer_folders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(c.folder)), c.kept_while_used);
  }

  // Once the old program ends, the helper runs the installer and starts the launcher.
  processes.end();
  EXPECT_TRUE(helper->wait().ok());
  *held = platform::PrivateFolder(held->path(), platform::kNoFileHandle);
  remove_stale_installer_folders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(c.folder)), c.kept_for_good);
  }
}

TEST(StaleInstallerFoldersTest, AKilledDownloadLeavesNoInstallerUnderItsNameAndItsFolderIsSweptNextTime) {
  UpdateRoad road;
  auto sup = road.supervisor(/*versioned=*/false);
  auto manifest = road.publish_installer("0.1.4");
  manifest.url += "?stall_at=10&stall=600";  // the host stops sending part-way
  road.sign(manifest);
  const fs::path temp = fs::temp_directory_path();
  auto download_started = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
      // The download's file is made once the reply head has arrived, whatever its name.
      if (entry.path().filename().string().starts_with(kInstallerFolderPrefix) &&
          !fs::is_empty(entry.path(), ec) && !ec) {
        return true;
      }
    }
    return false;
  };

  const pid_t downloader = ::fork();
  ASSERT_GE(downloader, 0);
  if (downloader == 0) {
    static_cast<void>(download_installer(manifest, *sup, "0.1.4"));
    ::_exit(0);
  }
  const bool started = testing::wait_until(download_started, std::chrono::seconds(30));
  ::kill(downloader, SIGKILL);
  ::waitpid(downloader, nullptr, 0);
  ASSERT_TRUE(started);

  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::count(left.begin(), left.end(), kOldName), 0);

  remove_stale_installer_folders();
  for (const auto& entry : fs::directory_iterator(temp)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kInstallerFolderPrefix)) << entry.path();
  }
}

}  // namespace
}  // namespace vornell

// Folders only this user may enter: made so, or closed when an earlier run
// left them open, without ever reaching through a link or into what another
// user owns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "local_user.h"
#include "platform/private_files.h"
#include "scratch_dir.h"
#include "test_files.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using platform::PrivateReach;

// Returns the permission bits of the path itself; `lstat` gives a link its own mode, not its
// target's. 07777 drops the file type, and a path that cannot be read gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// An earlier run's tree, open to everyone: a folder, files, a folder inside.
void open_tree(const fs::path& folder) {
  fs::create_directories(folder / "localstorage");
  testing::write_file(folder / "cookies.sqlite", "cookies");
  testing::write_file(folder / "localstorage" / "stored", "stored");
  // Modes are set explicitly after creation, so the tree is open whatever the process umask is.
  for (const fs::path& f : {folder, folder / "localstorage"}) fs::permissions(f, fs::perms(0755));
  for (const fs::path& f : {folder / "cookies.sqlite", folder / "localstorage" / "stored"}) {
    fs::permissions(f, fs::perms(0644));
  }
}

TEST(MakeFolderPrivateTest, MakesOrClosesFoldersOfThisUserOnly) {
  // Used only when running as root, the only case in which `chown` to another user works here.
  constexpr uid_t kOtherUser = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const fs::path& web)> before;
    PrivateReach reach;
    bool ok;
    std::vector<std::pair<std::string, unsigned>> modes;  // path below the scratch folder, mode after
  };
  // `PrivateReach::contents` closes everything below the folder, while `PrivateReach::folder`
  // closes only the folder, as the open tree's expected modes show.
  const std::vector<Case> cases = {
      {"missing, with a missing parent", [](const fs::path&) {}, PrivateReach::contents, true, {{"data/web", 0700}}},
      {"an open tree of ours, contents too", open_tree, PrivateReach::contents, true,
       {{"data/web", 0700}, {"data/web/localstorage", 0700}, {"data/web/cookies.sqlite", 0600},
        {"data/web/localstorage/stored", 0600}}},
      {"an open tree of ours, the folder alone", open_tree, PrivateReach::folder, true,
       {{"data/web", 0700}, {"data/web/localstorage", 0755}, {"data/web/cookies.sqlite", 0644}}},
      {"a link is refused and its target left open",
       [](const fs::path& web) {
         // The web path is a link to an open folder: the call must fail, and the target must keep
         // 0755.
         open_tree(web.parent_path() / "elsewhere");
         fs::create_symlink(web.parent_path() / "elsewhere", web);
       },
       PrivateReach::contents, false, {{"data/elsewhere", 0755}, {"data/elsewhere/cookies.sqlite", 0644}}},
      {"a file is refused",
       [](const fs::path& web) {
         // A regular file where the folder should be is refused, and its mode stays 0644.
         testing::write_file(web, "not a folder");
         fs::permissions(web, fs::perms(0644));
       },
       PrivateReach::contents, false, {{"data/web", 0644}}},
      {"links inside are not followed",
       [](const fs::path& web) {
         open_tree(web);
         open_tree(web.parent_path() / "outside");
         // One link points to a folder outside and one to a file outside; both targets keep their
         // open modes, so neither link was followed.
         fs::create_symlink(web.parent_path() / "outside", web / "to-folder");
         fs::create_symlink(web.parent_path() / "outside" / "cookies.sqlite", web / "to-file");
       },
       PrivateReach::contents, true,
       {{"data/web", 0700}, {"data/web/cookies.sqlite", 0600}, {"data/outside", 0755},
        {"data/outside/cookies.sqlite", 0644}, {"data/outside/localstorage", 0755}}},
  };
  // With the umask at 0, an asserted 0700 comes from `make_folder_private` and not from the
  // process umask; the old umask is restored after every case has run.
  const mode_t umask_before = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch;
    const fs::path web = scratch / "data" / "web";
    // The "missing" case leaves out even the data folder, so the call must create the parent as
    // well.
    if (c.name.starts_with("missing")) {
      // nothing there, not even the data folder
    } else {
      fs::create_directories(web.parent_path());
    }
    c.before(web);
    const Status made = platform::make_folder_private(web, c.reach);
    EXPECT_EQ(made.ok(), c.ok) << (made.ok() ? "" : made.error().render());
    for (const auto& [relative, mode] : c.modes) {
      // On failure, prints the actual mode in octal next to the expected one.
      EXPECT_EQ(mode_of(scratch / relative), mode) << relative << " is 0" << std::oct << mode_of(scratch / relative);
    }
  }
  if (root) {
    SCOPED_TRACE("what another user owns is left as it is");
    testing::ScratchDir scratch;
    const fs::path web = scratch / "web";
    open_tree(web);
    // The subfolder and one file now belong to `kOtherUser`, so the call must leave them as they
    // are.
    ASSERT_EQ(::chown((web / "localstorage").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown((web / "cookies.sqlite").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_TRUE(platform::make_folder_private(web, PrivateReach::contents).ok());
    EXPECT_EQ(mode_of(web), 0700u);
    EXPECT_EQ(mode_of(web / "localstorage"), 0755u);
    EXPECT_EQ(mode_of(web / "cookies.sqlite"), 0644u);
    // `stored` is ours, but it stays 0644 because it lies inside a folder another user owns.
    EXPECT_EQ(mode_of(web / "localstorage" / "stored"), 0644u);  // not reached through another's folder

    // With the folder itself owned by another user, the call is refused with this exact message
    // and the folder keeps 0755.
    ASSERT_EQ(::chown(web.c_str(), kOtherUser, kOtherUser), 0);
    fs::permissions(web, fs::perms(0755));
    const Status theirs = platform::make_folder_private(web, PrivateReach::contents);
    ASSERT_FALSE(theirs.ok());
    EXPECT_EQ(theirs.error().render(), "the folder belongs to another user");
    EXPECT_EQ(mode_of(web), 0755u);
  }
  ::umask(umask_before);
}

// Another local user can enter, list and read nothing below a folder made
// private, whatever the modes of what lies in it.
TEST(MakeFolderPrivateTest, AnotherLocalUserReadsNothingBelowIt) {
  testing::LocalUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root to make a second local user";
  testing::ScratchDir scratch;
  // Opens the scratch folder so the other user can reach `web` through it; if a parent still
  // blocks them, the test is skipped.
  fs::permissions(scratch.path(), fs::perms(0755));
  if (!testing::others_may_enter(scratch.path())) GTEST_SKIP() << "other users cannot reach " << scratch.path();
  const fs::path web = scratch / "web";
  open_tree(web);
  // Before the call, the other user can read the deepest file, so any later failure to read comes
  // from `make_folder_private`.
  ASSERT_TRUE(other.can_read(web / "localstorage" / "stored"));

  ASSERT_TRUE(platform::make_folder_private(web, PrivateReach::contents).ok());
  // What is made inside later gets the usual modes, as WebKit gives them.
  fs::create_directories(web / "later");
  testing::write_file(web / "later" / "made-later", "after");
  fs::permissions(web / "later", fs::perms(0755));
  fs::permissions(web / "later" / "made-later", fs::perms(0644));
  for (const fs::path& path : {web, web / "cookies.sqlite", web / "localstorage", web / "localstorage" / "stored",
                               web / "later", web / "later" / "made-later"}) {
    EXPECT_FALSE(other.can_read(path)) << path;
  }
}

}  // namespace
}  // namespace vornell

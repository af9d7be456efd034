/*
 * Tests resolve_launcher_paths by building file layouts in a fresh scratch folder and passing it
 * an executable path, an environment lookup and a system interpreter path through PathInputs. Each
 * case then compares the whole resulting LauncherPaths, or selected fields, with what that layout
 * should give. The cases cover the versioned layout named by runtime.txt, the side-by-side layout,
 * developer starts that search upward for stack.py, and links met while testing files. They also
 * cover how the data folder is chosen from the environment, created and given its mode, and the
 * errors for an executable that cannot be placed. The last test calls the no-argument overload
 * against the running test binary and the real process environment.
 */
#include "core/launcher_paths.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/current_exe.h"
#include "scratch_dir.h"
#include "test_files.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_file;

// Cases meant to be recognised write this id into runtime.txt and create a folder of the same name
// in the scratch root. The upper-case case shows that an id differing only in case is rejected.
constexpr char kRuntimeId[] = "runtime-0123456789ab";

// Builds the lookup from a map so that no test reads the process environment. A name absent from
// the map gives nullopt, while a name mapped to "" gives an empty string, which the empty
// VORNELL_DATA_DIR case relies on.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Every layout case runs with HOME pointing into the scratch folder, so the
// data folder never lands outside it.
struct LayoutCase {
  std::string name;
  // Each file is written under the scratch root before resolving, which creates any folders it
  // needs, so a file such as proj/build/keep exists only to make its folder.
  std::vector<std::pair<std::string, std::string>> files;  // relative path, contents
  std::string exe;                                          // relative path
  // Decides whether root/system/python3 is created; the resolver is always given that path but
  // only uses it when the file exists.
  bool system_interpreter_exists;
  // Built from the root because every case gets its own scratch folder with a different path.
  std::function<LauncherPaths(const fs::path& root)> expected;
};

TEST(ResolveLauncherPathsTest, RecognisesTheLayoutNextToTheExecutable) {
  const std::string id_line = std::string(kRuntimeId) + "\n";
  const fs::path interpreter = fs::path("bin") / "python3";

  // Expected result of a recognised versioned layout: the install root is the folder holding the
  // version folder, and the interpreter sits in the runtime folder named by the id. The app folder
  // is inside the version folder, the id is kept and versioned_layout is true.
  const auto versioned = [&](const fs::path& root) {
    return LauncherPaths{root, root / kRuntimeId / interpreter, root / "app-0.1.3" / "app",
                         root / "home" / ".vornell", kRuntimeId, true};
  };
  // Once the versioned candidate fails, the install root becomes the executable's own folder and
  // the interpreter is expected at runtime/bin/python3 under it. That holds even in cases where no
  // such file was written.
  const auto versioned_fallback = [&](const fs::path& root) {
    const fs::path exe_dir = root / "app-0.1.3";
    return LauncherPaths{exe_dir, exe_dir / "runtime" / interpreter, exe_dir / "app",
                         root / "home" / ".vornell", std::nullopt, false};
  };
  // For a developer start, app_dir is the folder where stack.py was found. The interpreter is
  // root/system/python3 in cases that created it and the bare name "python3" otherwise.
  const auto developer = [](const fs::path& app_dir, const fs::path& exe_dir, const fs::path& python,
                            const fs::path& root) {
    return LauncherPaths{exe_dir, python, app_dir, root / "home" / ".vornell", std::nullopt, false};
  };

  const std::vector<LayoutCase> cases = {
      {"versioned",
       {{"app-0.1.3/runtime.txt", id_line}, {"app-0.1.3/app/stack.py", ""},
        {std::string(kRuntimeId) + "/bin/python3", ""}},
       "app-0.1.3/vornell-app", false, versioned},
      {"versioned runtime.txt with blanks and CRLF",
       {{"app-0.1.3/runtime.txt", std::string("  ") + kRuntimeId + " \r\n"},
        {"app-0.1.3/app/stack.py", ""}, {std::string(kRuntimeId) + "/bin/python3", ""}},
       "app-0.1.3/vornell-app", false, versioned},
      {"versioned folder name is never examined",
       {{"anything/runtime.txt", id_line}, {"anything/app/stack.py", ""},
        {std::string(kRuntimeId) + "/bin/python3", ""}},
       "anything/vornell-app", false,
       [&](const fs::path& root) {
         // The version folder here is called "anything", yet the install root is still its parent
         // and the id still comes from runtime.txt.
         return LauncherPaths{root, root / kRuntimeId / interpreter, root / "anything" / "app",
                              root / "home" / ".vornell", kRuntimeId, true};
       }},
      {"runtime folder without its interpreter",
       {{"app-0.1.3/runtime.txt", id_line}, {"app-0.1.3/app/stack.py", ""},
        {std::string(kRuntimeId) + "/python.exe", ""}},
       "app-0.1.3/vornell-app", false, versioned_fallback},
      {"runtime id in upper case",
       {{"app-0.1.3/runtime.txt", "runtime-0123456789AB\n"}, {"app-0.1.3/app/stack.py", ""},
        {"runtime-0123456789AB/bin/python3", ""}},
       "app-0.1.3/vornell-app", false, versioned_fallback},
      {"runtime.txt not UTF-8",
       {{"app-0.1.3/runtime.txt", std::string(kRuntimeId) + "\xff\n"}, {"app-0.1.3/app/stack.py", ""},
        {std::string(kRuntimeId) + "/bin/python3", ""}},
       "app-0.1.3/vornell-app", false, versioned_fallback},
      {"runtime.txt empty",
       {{"app-0.1.3/runtime.txt", ""}, {"app-0.1.3/app/stack.py", ""}},
       "app-0.1.3/vornell-app", false, versioned_fallback},
      {"failed versioned candidate never falls through to side by side",
       {{"app-0.1.3/runtime.txt", "bogus\n"}, {"app-0.1.3/app/stack.py", ""},
        {"app-0.1.3/runtime/bin/python3", ""}, {"stack.py", ""}},
       "app-0.1.3/vornell-app", true, versioned_fallback},
      {"side by side",
       {{"inst/runtime/bin/python3", ""}, {"inst/app/stack.py", ""}, {"stack.py", ""}},
       "inst/vornell-app", true,
       [&](const fs::path& root) {
         // With no runtime.txt, the interpreter and the app stack both inside the executable's
         // folder make that folder the install root.
         return LauncherPaths{root / "inst", root / "inst" / "runtime" / interpreter,
                              root / "inst" / "app", root / "home" / ".vornell", std::nullopt, false};
       }},
      {"runtime.txt without app/stack.py is a developer start",
       {{"proj/runtime.txt", id_line}, {std::string(kRuntimeId) + "/bin/python3", ""},
        {"stack.py", ""}},
       "proj/vornell-app", false,
       [&](const fs::path& root) {
         // stack.py is found one level above proj, and the bare name "python3" is used because no
         // system interpreter was created.
         return developer(root, root / "proj", "python3", root);
       }},
      {"side-by-side interpreter without the stack is a developer start",
       {{"inst/runtime/bin/python3", ""}},
       "inst/vornell-app", true,
       [&](const fs::path& root) {
         // No stack.py exists anywhere here, so app_dir is the executable's folder, and the
         // existing system interpreter is chosen over the side-by-side one.
         return developer(root / "inst", root / "inst", root / "system" / "python3", root);
       }},
      {"developer finds stack.py two levels up",
       {{"proj/stack.py", ""}, {"proj/build/debug/keep", ""}},
       "proj/build/debug/vornell-app", true,
       [&](const fs::path& root) {
         // From proj/build/debug the upward search reaches proj on its second step up.
         return developer(root / "proj", root / "proj" / "build" / "debug",
                          root / "system" / "python3", root);
       }},
      {"developer prefers the nearest stack.py",
       {{"stack.py", ""}, {"proj/stack.py", ""}, {"proj/build/keep", ""}},
       "proj/build/vornell-app", false,
       [&](const fs::path& root) {
         // Both proj and the scratch root hold stack.py; the search stops at proj, the first one
         // met going up.
         return developer(root / "proj", root / "proj" / "build", "python3", root);
       }},
      {"developer stack.py beside the executable",
       {{"proj/stack.py", ""}},
       "proj/vornell-app", false,
       [&](const fs::path& root) {
         return developer(root / "proj", root / "proj", "python3", root);
       }},
      {"a folder named stack.py is no stack",
       {{"proj/stack.py/keep", ""}},
       "proj/vornell-app", false,
       [&](const fs::path& root) {
         // Only a regular file counts: the folder named stack.py is passed over, so app_dir ends
         // up as the executable's folder just as when nothing is found.
         return developer(root / "proj", root / "proj", "python3", root);
       }},
  };

  // Every case starts from an empty scratch folder, so no file from an earlier case can change the
  // outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path& root = scratch.path();
    for (const auto& [relative, contents] : c.files) write_file(root / relative, contents);
    const fs::path system_python = root / "system" / "python3";
    if (c.system_interpreter_exists) write_file(system_python, "");

    // HOME points into the scratch folder, which makes every expected data_dir root/home/.vornell.
    auto paths = resolve_launcher_paths(PathInputs{
        root / c.exe, environment_of({{"HOME", (root / "home").string()}}), system_python});
    // The rendered error is printed so that a failed resolve shows why instead of only that it
    // failed.
    ASSERT_TRUE(paths.ok()) << paths.error().render();
    EXPECT_EQ(*paths, c.expected(root));
  }
}

TEST(ResolveLauncherPathsTest, FollowsLinksWhenTestingFiles) {
  ScratchDir scratch;
  const fs::path& root = scratch.path();
  write_file(root / "real" / "python3", "");
  write_file(root / "app-1.0.0" / "runtime.txt", std::string(kRuntimeId) + "\n");
  write_file(root / "app-1.0.0" / "app" / "stack.py", "");
  // Only the bin folder is made, so the test can place its own link where the interpreter belongs.
  fs::create_directories(root / kRuntimeId / "bin");

  // VORNELL_DATA_DIR keeps the data folder inside the scratch root, and the system interpreter
  // path names nothing.
  const PathInputs inputs{root / "app-1.0.0" / "vornell-app",
                          environment_of({{"VORNELL_DATA_DIR", (root / "data").string()}}),
                          root / "no-system-python"};

  // A link to a missing file is no file.
  fs::create_symlink(root / "missing", root / kRuntimeId / "bin" / "python3");
  // The runtime folder's interpreter is a dangling link here, so the versioned candidate must be
  // rejected.
  auto dangling = resolve_launcher_paths(inputs);
  ASSERT_TRUE(dangling.ok());
  EXPECT_FALSE(dangling->versioned_layout);

  // The old link is removed first because create_symlink fails when the link path already exists.
  fs::remove(root / kRuntimeId / "bin" / "python3");
  fs::create_symlink(root / "real" / "python3", root / kRuntimeId / "bin" / "python3");
  auto linked = resolve_launcher_paths(inputs);
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(linked->versioned_layout);
  // python_exe keeps the link's own path rather than the path of the file it points to.
  EXPECT_EQ(linked->python_exe, root / kRuntimeId / "bin" / "python3");
}

// Expected precedence: VORNELL_DATA_DIR unchanged, then LOCALAPPDATA/Vornell, then HOME/.vornell,
// and otherwise a data folder inside the install root. A value that is not valid UTF-8 counts as
// unset.
TEST(ResolveLauncherPathsTest, ChoosesTheDataFolderFromTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    std::function<fs::path(const fs::path& root)> expected;
  };
  // Bytes that are not valid UTF-8, used as a variable's value to check that such a value is
  // skipped.
  const std::string bad_utf8 = "/tmp/\xff\xfe";
  const std::vector<Case> cases = {
      {"VORNELL_DATA_DIR wins and is taken unchanged",
       {{"VORNELL_DATA_DIR", "REL/ data /"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}},
       [](const fs::path&) { return fs::path("REL/ data /"); }},
      {"an empty VORNELL_DATA_DIR is the empty path",
       {{"VORNELL_DATA_DIR", ""}, {"HOME", "/h"}},
       [](const fs::path&) { return fs::path(); }},
      {"VORNELL_DATA_DIR that is not UTF-8 counts as unset",
       {{"VORNELL_DATA_DIR", bad_utf8}, {"LOCALAPPDATA", "LOCAL"}},
       [](const fs::path&) { return fs::path("LOCAL") / "Vornell"; }},
      {"LOCALAPPDATA wins over HOME",
       {{"LOCALAPPDATA", "LOCAL"}, {"HOME", "HOME"}},
       [](const fs::path&) { return fs::path("LOCAL") / "Vornell"; }},
      {"LOCALAPPDATA that is not UTF-8 counts as unset",
       {{"LOCALAPPDATA", bad_utf8}, {"HOME", "HOME"}},
       [](const fs::path&) { return fs::path("HOME") / ".vornell"; }},
      {"HOME",
       {{"HOME", "HOME"}},
       [](const fs::path&) { return fs::path("HOME") / ".vornell"; }},
      {"nothing set: beside the version folders",
       {{"HOME", bad_utf8}},
       [](const fs::path& root) { return root / "data"; }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path& root = scratch.path();
    // A versioned layout makes the install root the scratch root, which the last case's root/data
    // relies on.
    write_file(root / "app-0.1.3" / "runtime.txt", std::string(kRuntimeId) + "\n");
    write_file(root / "app-0.1.3" / "app" / "stack.py", "");
    write_file(root / kRuntimeId / "bin" / "python3", "");

    // Relative data folders must land inside the scratch folder.
    const fs::path previous = fs::current_path();
    // Relative values such as "REL/ data /" or "LOCAL" are created against the working folder, so
    // it is moved into the scratch folder for the call.
    fs::current_path(root);
    auto paths = resolve_launcher_paths(
        PathInputs{root / "app-0.1.3" / "vornell-app", environment_of(c.environment), "/nowhere"});
    // Restored before any assertion, because a failing ASSERT returns from the test and would
    // leave the working folder pointing into a deleted scratch folder.
    fs::current_path(previous);

    ASSERT_TRUE(paths.ok()) << paths.error().render();
    EXPECT_TRUE(paths->versioned_layout);
    EXPECT_EQ(paths->data_dir, c.expected(root));
    // An empty data_dir is returned as it is and nothing is checked on disk; any other value must
    // have been created.
    if (!paths->data_dir.empty()) {
      // A relative result is checked against the scratch root because that was the working folder
      // during the call.
      const fs::path made = paths->data_dir.is_absolute() ? paths->data_dir : root / paths->data_dir;
      EXPECT_TRUE(fs::is_directory(made)) << made;
    }
  }
}

TEST(ResolveLauncherPathsTest, DataFolderThatCannotBeMadeIsNoError) {
  ScratchDir scratch;
  // A plain file stands where a folder must be created, so making blocker/data fails.
  write_file(scratch.path() / "blocker", "a file where a folder should be");
  auto paths = resolve_launcher_paths(
      PathInputs{scratch.path() / "vornell-app",
                 environment_of({{"VORNELL_DATA_DIR", (scratch.path() / "blocker" / "data").string()}}),
                 "/nowhere"});
  // Failing to create the data folder still yields a successful result that names the folder.
  ASSERT_TRUE(paths.ok()) << paths.error().render();
  EXPECT_EQ(paths->data_dir, scratch.path() / "blocker" / "data");
  EXPECT_FALSE(fs::exists(paths->data_dir));
}

// The data folder holds the pages' cookies and stored values. Modes are read
// without the umask's say: a missing folder is made 0700 whatever it is.
TEST(ResolveLauncherPathsTest, TheDataFolderIsClosedToOtherUsersWhenItIsOurs) {
  // A user id other than the test's own, given the folder by chown in the last case.
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> before;  // what an earlier start left
    fs::perms data_mode;                               // what the data folder is then
    fs::perms target_mode;                             // a link's target, when before made one
  };
  // Leaves a folder with mode 0755, open for reading by other users, as the state the resolver
  // must find and deal with.
  const auto folder_of_mode = [](const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  };
  const std::vector<Case> cases = {
      {"made with its parents", [](const fs::path&) {}, fs::perms(0700), fs::perms::none},
      {"an open folder of ours from an earlier version", folder_of_mode, fs::perms(0700), fs::perms::none},
      {"a link is not followed",
       [&](const fs::path& data) {
         folder_of_mode(data.parent_path() / "target");
         fs::create_symlink(data.parent_path() / "target", data);
       },
       fs::perms(0755), fs::perms(0755)},
      {"another user's folder is left as it is",
       [&](const fs::path& data) {
         folder_of_mode(data);
         ASSERT_EQ(::chown(data.c_str(), kOtherUser, kOtherUser), 0);
       },
       fs::perms(0755), fs::perms::none},
  };
  // With the umask cleared, the mode the resolver gives a folder it creates is seen exactly, and
  // 0700 cannot come from the umask.
  const mode_t umask_before = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user needs root, so that case is skipped for any other user.
    if (c.name.starts_with("another") && ::geteuid() != 0) continue;  // only root can give a folder away
    ScratchDir scratch;
    // Only HOME is set below, so the resolver's data folder is HOME/.vornell.
    const fs::path data = scratch.path() / "home" / ".vornell";
    c.before(data);
    auto paths = resolve_launcher_paths(
        PathInputs{scratch.path() / "vornell-app", environment_of({{"HOME", (scratch.path() / "home").string()}}),
                   "/nowhere"});
    ASSERT_TRUE(paths.ok()) << paths.error().render();
    // fs::status follows links, so in the link case this reads the target's mode and shows that
    // the target kept 0755.
    EXPECT_EQ(fs::status(data).permissions(), c.data_mode);
    if (c.target_mode != fs::perms::none) {
      EXPECT_TRUE(fs::is_symlink(data));
      EXPECT_EQ(fs::status(data.parent_path() / "target").permissions(), c.target_mode);
    }
  }
  ::umask(umask_before);
}

// Each case injects the executable lookup's result and checks the exact rendered error text.
TEST(ResolveLauncherPathsTest, ReportsAnExecutableItCannotPlace) {
  struct Case {
    std::string name;
    // A Result, so that a failed executable lookup can be handed to the resolver.
    Result<fs::path> executable;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"no executable path", Error::from_errno(ENOENT),
       "resolve current_exe: No such file or directory (os error 2)"},
      {"the root has no parent", fs::path("/"), "invalid executable directory"},
      {"the empty path has no parent", fs::path(), "invalid executable directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty environment, so any error can only come from the executable path.
    auto paths = resolve_launcher_paths(PathInputs{c.executable, environment_of({}), "/nowhere"});
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error().render(), c.rendered);
  }
}

TEST(ResolveLauncherPathsTest, RealProgramStartsBesideItsOwnExecutable) {
  auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error().render();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));

  ScratchDir scratch;
  // The no-argument overload reads the process environment, so the old value is saved and restored
  // right after the call.
  const char* saved = std::getenv("VORNELL_DATA_DIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("VORNELL_DATA_DIR", (scratch.path() / "a" / "b").c_str(), 1);
  // Uses the running test binary as the executable and the real process environment.
  auto paths = resolve_launcher_paths();
  if (previous) ::setenv("VORNELL_DATA_DIR", previous->c_str(), 1);
  else ::unsetenv("VORNELL_DATA_DIR");

  ASSERT_TRUE(paths.ok()) << paths.error().render();
  EXPECT_EQ(paths->install_root, exe->parent_path());
  EXPECT_EQ(paths->data_dir, scratch.path() / "a" / "b");
  // Both missing levels, a and b, must have been created.
  EXPECT_TRUE(fs::is_directory(paths->data_dir));
}

}  // namespace
}  // namespace vornell

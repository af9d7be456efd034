// The real vornell binary, copied into temporary install roots, with a stand-in
// vornell-app that records which folder it was started from, its current
// folder and its arguments.
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "test_files.h"
#include "wait_until.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Written atomically (rename), so a reader never sees half a record.
constexpr char kStandIn[] =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "out=\"$here/../launched\"\n"
    "{ printf '%s\\0' \"$(basename \"$here\")\" \"$(pwd -P)\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }"
    " > \"$out.$$\"\n"
    "mv \"$out.$$\" \"$out\"\n";

struct Launched {
  std::string folder;
  std::string current_dir;
  std::vector<std::string> args;
};

struct LauncherRun {
  int exit_code = -1;  // -1: it did not end by itself within the bound and was killed
  std::string output;  // what vornell wrote to stdout and stderr
  bool left_a_process = false;  // it started something, running or ended, however
};

using vornell::testing::read_file;
using vornell::testing::wait_until;

// Writes the file, then gives it exactly perms.
void place_file(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  vornell::testing::write_file(path, bytes);
  fs::permissions(path, perms);
}

class InstallRoot : public ::testing::Test {
 protected:
  // What a launcher starts becomes ours when the launcher ends, however it
  // was started: so a run can tell at once whether it started anything.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Reaps what earlier runs started; each ends once it has written its record.
  static void reap_adopted() {
    EXPECT_TRUE(wait_until([] {
      pid_t reaped;
      while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
      }
      return reaped < 0 && errno == ECHILD;
    }));
  }

  // A fresh root holding a copy of the launcher.
  fs::path new_root(const std::string& name) {
    const fs::path root = base_ / name;
    fs::create_directories(root);
    fs::copy_file(VORNELL_LAUNCHER_BINARY, root / "vornell");
    return root;
  }

  static void add_app(const fs::path& root, const std::string& folder) {
    place_file(root / folder / "vornell-app", kStandIn, fs::perms::owner_all);
  }

  // Runs <root>/vornell with args from current_dir and waits for it; a
  // launcher that hangs is killed after a generous bound. With as_nobody it
  // runs as the user nobody (through setpriv, which execs it in place).
  LauncherRun run(const fs::path& root, const std::vector<std::string>& args, const fs::path& current_dir,
                  bool as_nobody = false) {
    const fs::path output = base_ / "vornell-output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, current_dir.c_str());

    std::string program = (root / "vornell").string();
    std::vector<std::string> texts{program};
    if (as_nobody) {
      program = "/usr/bin/setpriv";
      texts = {program, "--reuid=65534", "--regid=65534", "--clear-groups", (root / "vornell").string()};
    }
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    reap_adopted();
    LauncherRun result;
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return result;
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (ended && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.left_a_process = !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
    result.output = read_file(output);
    return result;
  }

  LauncherRun run(const fs::path& root, const std::vector<std::string>& args = {}) { return run(root, args, root); }

  // The stand-in's record, once it has written one; none after a generous wait.
  static std::optional<Launched> wait_for_launch(const fs::path& root,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const fs::path record = root / "launched";
    if (!wait_until([&] { return fs::exists(record); }, limit)) return std::nullopt;
    std::vector<std::string> fields;
    std::string text = read_file(record);
    std::size_t start = 0;
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
      fields.push_back(text.substr(start, nul - start));
    }
    if (fields.size() < 2) return Launched{};
    return Launched{fields[0], fields[1], std::vector<std::string>(fields.begin() + 2, fields.end())};
  }

  // What a run whose chosen folder is `expected` leaves: the stand-in started
  // from it, or, with none expected, exit 1 and nothing started.
  static void expect_launch(const LauncherRun& result, const fs::path& root, const std::string& expected) {
    EXPECT_EQ(result.output, "");
    if (expected.empty()) {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_FALSE(result.left_a_process);
      EXPECT_FALSE(fs::exists(root / "launched"));
      return;
    }
    EXPECT_EQ(result.exit_code, 0);
    if (result.exit_code != 0) return;  // nothing will write a record
    const auto launched = wait_for_launch(root);
    ASSERT_TRUE(launched.has_value());
    EXPECT_EQ(launched->folder, expected);
  }

  vornell::testing::ScratchDir scratch_;
  const fs::path base_ = scratch_.path();
};

struct ChoiceCase {
  std::string name;
  std::vector<std::string> apps;           // folders holding the stand-in
  std::vector<std::string> other_entries;  // folders without it ("dir/" makes a folder, else a file)
  std::optional<std::string> current;      // current.txt contents; none: no file
  std::string expected;                    // the folder started; empty: nothing starts
  std::optional<std::string> current_tmp = std::nullopt;  // current.txt.tmp left by a killed activation
};

TEST_F(InstallRoot, PicksTheActiveVersion) {
  const std::vector<ChoiceCase> cases = {
      {"current.txt wins over a higher folder", {"app-0.1.3", "app-0.2.0"}, {}, "app-0.1.3\n", "app-0.1.3"},
      {"current.txt with blanks and line breaks", {"app-0.1.3", "app-0.2.0"}, {}, " \t app-0.1.3 \r\n\n",
       "app-0.1.3"},
      {"current.txt keeps leading zeros", {"app-01.1.3", "app-0.2.0"}, {}, "app-01.1.3\n", "app-01.1.3"},
      {"no current.txt", {"app-0.1.3", "app-0.2.0"}, {}, std::nullopt, "app-0.2.0"},
      {"empty current.txt", {"app-0.1.3", "app-0.2.0"}, {}, "", "app-0.2.0"},
      {"upper-case prefix", {"app-0.1.3", "app-0.2.0"}, {}, "APP-0.1.3\n", "app-0.2.0"},
      {"no prefix", {"app-0.1.3", "app-0.2.0"}, {}, "0.1.3\n", "app-0.2.0"},
      {"prefix only", {"app-0.1.3", "app-0.2.0"}, {}, "app-\n", "app-0.2.0"},
      {"not UTF-8", {"app-0.1.3", "app-0.2.0"}, {}, "app-0.1.3\xff\n", "app-0.2.0"},
      {"names a staging folder", {"app-0.1.3", "app-0.2.0", "app-0.1.3.staging"}, {}, "app-0.1.3.staging\n",
       "app-0.2.0"},
      {"names a missing folder", {"app-0.1.3", "app-0.2.0"}, {}, "app-0.3.0\n", "app-0.2.0"},
      {"names a folder without the program", {"app-0.1.3"}, {"app-0.3.0/"}, "app-0.3.0\n", "app-0.1.3"},
      {"names a folder whose program is a folder", {"app-0.1.3"}, {"app-0.3.0/vornell-app/"}, "app-0.3.0\n",
       "app-0.1.3"},
      {"names a part above 4294967295", {"app-0.1.3", "app-4294967296.0.0"}, {}, "app-4294967296.0.0\n",
       "app-0.1.3"},
      {"numeric order per part", {"app-0.1.9", "app-0.1.10", "app-0.0.99"}, {}, std::nullopt, "app-0.1.10"},
      {"major before minor before patch", {"app-1.0.0", "app-0.99.99", "app-0.100.0"}, {}, std::nullopt,
       "app-1.0.0"},
      {"the largest part value", {"app-1.0.0", "app-4294967295.0.0"}, {}, std::nullopt, "app-4294967295.0.0"},
      {"invalid names are ignored",
       {"app-0.0.1", "app-1.2", "app-1.2.3.4", "app-1.2.3.", "app-.1.2.3", "app-1..2", "app-1.2.3-beta",
        "app-v9.9.9", "APP-9.9.9", "App-9.9.9", "app- 9.9.9", "app-+9.9.9", "app-9.9.9 ", "app-4294967296.0.0",
        "app-0.0.99999999999999999999", "app-9.9.9.staging", "app-\xd9\xa3.0.0", "9.9.9", "app-9.9.9\xff"},
       {}, std::nullopt, "app-0.0.1"},
      {"folders without a regular program are ignored", {"app-0.0.1"},
       {"app-9.9.9/", "app-9.9.8/vornell-app/", "app-9.9.7"}, std::nullopt, "app-0.0.1"},
      {"nothing fits", {}, {"app-9.9.9/", "app-1.2/vornell-app", "data/"}, std::nullopt, ""},
      {"nothing fits, current.txt names nothing", {}, {"app-9.9.9/"}, "app-9.9.9\n", ""},
      {"an empty root", {}, {}, std::nullopt, ""},
      {"current.txt.tmp whole beside current.txt", {"app-0.1.3", "app-0.2.0"}, {}, "app-0.1.3\n", "app-0.1.3",
       "app-0.2.0\n"},
      {"current.txt.tmp cut short beside current.txt", {"app-0.1.3", "app-0.2.0"}, {}, "app-0.1.3\n", "app-0.1.3",
       "app-0."},
      {"current.txt.tmp without current.txt", {"app-0.1.3", "app-0.2.0"}, {}, std::nullopt, "app-0.2.0",
       "app-0.1.3\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path root = new_root("root" + std::to_string(i));
    for (const auto& app : c.apps) add_app(root, app);
    for (const auto& entry : c.other_entries) {
      if (entry.ends_with('/')) fs::create_directories(root / entry);
      else place_file(root / entry, kStandIn, fs::perms::owner_all);
    }
    if (c.current) place_file(root / "current.txt", *c.current);
    if (c.current_tmp) place_file(root / "current.txt.tmp", *c.current_tmp);

    expect_launch(run(root), root, c.expected);
  }
}

// Something other than a regular file under the name current.txt is as
// unusable as a missing one: a named pipe nobody writes to must not hold the
// launcher, and neither must a link to one.
TEST_F(InstallRoot, ACurrentTxtThatIsNoRegularFileFallsBackToTheScan) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& current, const fs::path& root)> make;
  };
  const Case cases[] = {
      {"named pipe", [](const fs::path& c, const fs::path&) { ASSERT_EQ(::mkfifo(c.c_str(), 0600), 0); }},
      {"link to a named pipe",
       [](const fs::path& c, const fs::path& root) {
         ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
         fs::create_symlink(root / "pipe", c);
       }},
      {"folder", [](const fs::path& c, const fs::path&) { fs::create_directories(c); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path root = new_root("root" + std::to_string(i));
    add_app(root, "app-0.1.3");
    add_app(root, "app-0.2.0");
    cases[i].make(root / "current.txt", root);

    const LauncherRun result = run(root);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "");
    const auto launched = wait_for_launch(root);
    ASSERT_TRUE(launched.has_value());
    EXPECT_EQ(launched->folder, "app-0.2.0");
  }
}

TEST_F(InstallRoot, EqualVersionsKeepTheFirstListed) {
  const fs::path root = new_root("root");
  add_app(root, "app-1.2.3");
  add_app(root, "app-01.2.3");
  add_app(root, "app-1.02.003");
  std::string first;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("app-")) {
      first = name;
      break;
    }
  }
  EXPECT_EQ(run(root).exit_code, 0);
  const auto launched = wait_for_launch(root);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->folder, first);
}

TEST_F(InstallRoot, FollowsLinksToTheProgram) {
  const fs::path root = new_root("root");
  place_file(base_ / "elsewhere" / "real-app", kStandIn, fs::perms::owner_all);
  fs::create_directories(root / "app-2.0.0");
  fs::create_symlink(base_ / "elsewhere" / "real-app", root / "app-2.0.0" / "vornell-app");
  fs::create_directories(root / "app-3.0.0");
  fs::create_symlink(base_ / "elsewhere" / "missing", root / "app-3.0.0" / "vornell-app");
  add_app(root, "app-1.0.0");

  EXPECT_EQ(run(root).exit_code, 0);
  const auto launched = wait_for_launch(root);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->folder, "app-2.0.0");
}

TEST_F(InstallRoot, PassesItsArgumentsUnchanged) {
  const fs::path root = new_root("root");
  add_app(root, "app-0.1.3");
  place_file(root / "current.txt", "app-0.1.3\n");
  const fs::path elsewhere = base_ / "started from here";
  fs::create_directories(elsewhere);

  const std::vector<std::string> args = {"two words", "with \"double\" quotes", "'single'", "",
                                         "--flag=a b", "back\\slash\\", "$HOME", "*", "a\nb", "\xff\xfe",
                                         "-"};
  const LauncherRun result = run(root, args, elsewhere);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "");
  const auto launched = wait_for_launch(root);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->folder, "app-0.1.3");
  EXPECT_EQ(launched->args, args);  // the launcher's own path is not among them
  // The program inherits the launcher's current folder, not its own.
  EXPECT_EQ(launched->current_dir, fs::canonical(elsewhere).string());
}

TEST_F(InstallRoot, NoArgumentsStayNoArguments) {
  const fs::path root = new_root("root");
  add_app(root, "app-0.1.3");
  EXPECT_EQ(run(root).exit_code, 0);
  const auto launched = wait_for_launch(root);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->args, std::vector<std::string>{});
}

// A program this user may not run cannot start the install; it counts as
// missing, so the scan starts the highest version that can run.
TEST_F(InstallRoot, AProgramThisUserMayNotRunCountsAsMissing) {
  constexpr auto kRunnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;  // 0755
  constexpr auto kOwnerRuns = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;  // 0744
  constexpr auto kNoneRuns = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read;  // 0644
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, fs::perms>> apps;
    std::optional<std::string> current;
    bool as_nobody;
    std::string expected;  // empty: nothing starts
  };
  const Case cases[] = {
      {"current.txt names a program without execute bits",
       {{"app-0.1.3", kRunnable}, {"app-0.2.0", kNoneRuns}}, "app-0.2.0\n", false, "app-0.1.3"},
      {"the highest folder's program has no execute bits",
       {{"app-0.1.3", kRunnable}, {"app-0.2.0", kRunnable}, {"app-0.3.0", kNoneRuns}}, std::nullopt, false,
       "app-0.2.0"},
      {"only its owner may run what current.txt names",
       {{"app-0.1.3", kRunnable}, {"app-0.2.0", kOwnerRuns}}, "app-0.2.0\n", true, "app-0.1.3"},
      {"only its owner may run the highest folder's program",
       {{"app-0.1.3", kRunnable}, {"app-0.2.0", kRunnable}, {"app-0.3.0", kOwnerRuns}}, std::nullopt, true,
       "app-0.2.0"},
      {"nothing can run", {{"app-0.1.3", kNoneRuns}}, "app-0.1.3\n", false, ""},
  };
  if (::geteuid() != 0 && std::any_of(std::begin(cases), std::end(cases), [](const Case& c) { return c.as_nobody; })) {
    GTEST_SKIP() << "needs root to run the launcher as another user";
  }
  // The user nobody must reach the roots and write the stand-in's record there.
  fs::permissions(base_, kRunnable);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path root = new_root("root" + std::to_string(i));
    fs::permissions(root, fs::perms::all);
    for (const auto& [folder, perms] : c.apps) {
      place_file(root / folder / "vornell-app", kStandIn, perms);
      fs::permissions(root / folder, kRunnable);
    }
    if (c.current) place_file(root / "current.txt", *c.current, kNoneRuns);

    expect_launch(run(root, {}, root, c.as_nobody), root, c.expected);
  }
}

TEST_F(InstallRoot, AProgramThatCannotStartFailsWithoutFallingBack) {
  const fs::path root = new_root("root");
  add_app(root, "app-0.1.3");
  // Executable but no program the system can start: chosen, and its start fails.
  place_file(root / "app-0.2.0" / "vornell-app", std::string("\x7f" "ELF not really"), fs::perms::owner_all);
  const LauncherRun result = run(root);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_FALSE(result.left_a_process);
  EXPECT_FALSE(fs::exists(root / "launched"));
}

}  // namespace

/*
 * Tests python_command, which turns a supervisor and a script name with its arguments into
 * LaunchOptions for the supervisor's interpreter. The tests check the command line, working
 * folder, standard input, process group and the VORNELL_ variables, then launch a real child to
 * check what it sees. Other tests cover job_for_new_child and check_in_job against a supervisor
 * with or without a job. The rest cover collect_pipe, which returns a child's output only when all
 * of it is UTF-8 and keeps just the tail of a flood.
 */
#include "core/python_command.h"

#include <signal.h>

#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "test_support.h"

namespace vornell::testing {
namespace {

using Env = std::map<std::string, std::string>;

// Puts the command's variables into a map so that comparisons ignore their order; a name given
// twice keeps its last value.
Env env_of(const platform::LaunchOptions& cmd) {
  Env env;
  for (const auto& [name, value] : cmd.env) env[name] = value;
  return env;
}

TEST(PythonCommandTest, CommandLineFolderAndStreams) {
  ScratchDir dir;
  auto sup = make_supervisor(fixture_paths(dir.path(), "/opt/py/bin/python3"), fast_config(), false);
  // The second argument "--x y" must reach the child as one argument, unsplit.
  const auto cmd = python_command(*sup, "stack.py", {"start", "--x y"});
  EXPECT_EQ(cmd.program, "/opt/py/bin/python3");
  // Interpreter flags come first, then the absolute script path inside the app folder, then the
  // caller's arguments as given.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-X", "utf8", "-u", (dir.path() / "app" / "stack.py").string(),
                                                "start", "--x y"}));
  EXPECT_EQ(cmd.current_dir, dir.path() / "app");
  EXPECT_EQ(cmd.stdin_mode, platform::Stdio::null);
  EXPECT_TRUE(cmd.own_process_group);
  EXPECT_FALSE(cmd.detached);
}

// Each case sets persist_logs, wow_dir, the bridge port and a poisoned settings lock, then
// compares the command's complete set of variables.
TEST(PythonCommandTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::string script;
    bool persist_logs;
    std::optional<std::string> wow_dir;
    std::uint16_t bridge_port;
    bool poison_settings;
    std::string expect_persist;
    std::optional<std::string> expect_wow;
    std::optional<std::string> expect_port;
  };
  // A poisoned settings lock falls back to "0" and no VORNELL_WOW_DIR. A wow_dir made only of
  // blanks, Unicode ones included, is left out, while any other value is passed untrimmed. The
  // port is sent only to the exact name nav_web.py and only when it is not 0.
  const Case cases[] = {
      {"defaults", "stack.py", false, std::nullopt, 0, false, "0", std::nullopt, std::nullopt},
      {"persist logs", "stack.py", true, std::nullopt, 0, false, "1", std::nullopt, std::nullopt},
      {"poisoned settings", "nav_web.py", true, "C:/wow", 0, true, "0", std::nullopt, std::nullopt},
      {"blank wow dir", "stack.py", false, "   ", 0, false, "0", std::nullopt, std::nullopt},
      {"unicode-blank wow dir", "stack.py", false, "\u3000\u00a0", 0, false, "0", std::nullopt, std::nullopt},
      {"wow dir kept untrimmed", "stack.py", false, " /games/wow ", 0, false, "0", " /games/wow ", std::nullopt},
      {"dashboard with bridge", "nav_web.py", false, std::nullopt, 51234, false, "0", std::nullopt, "51234"},
      {"dashboard without bridge", "nav_web.py", false, std::nullopt, 0, false, "0", std::nullopt, std::nullopt},
      {"stack never gets the port", "stack.py", false, std::nullopt, 51234, false, "0", std::nullopt, std::nullopt},
      {"name differs in case", "Nav_Web.py", false, std::nullopt, 51234, false, "0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    LauncherSettings settings;
    settings.persist_logs = c.persist_logs;
    settings.wow_dir = c.wow_dir;
    auto sup = make_supervisor(fixture_paths(dir.path()), fast_config(), false, settings);
    sup->bridge_port.store(c.bridge_port);
    if (c.poison_settings) {
      // The guard dies during unwinding, leaving the settings lock poisoned before the command is
      // built.
      try {
        auto guard = sup->settings.lock();
        throw std::runtime_error("holder fails");
      } catch (const std::runtime_error&) {
      }
    }
    const Env env = env_of(python_command(*sup, c.script, {"x"}));
    // These five variables are present in every case, and the map comparison proves that nothing
    // else is added.
    Env expected = {
        {"VORNELL_APP_DIR", (dir.path() / "app").string()},
        {"VORNELL_DATA_DIR", (dir.path() / "data").string()},
        {"VORNELL_CONSUMER", "1"},
        {"VORNELL_PERSIST_LOGS", c.expect_persist},
        {"VORNELL_UI_TOKEN", "0123456789abcdef0123456789abcdef"},
    };
    if (c.expect_wow) expected["VORNELL_WOW_DIR"] = *c.expect_wow;
    if (c.expect_port) expected["VORNELL_UPDATER_PORT"] = *c.expect_port;
    EXPECT_EQ(env, expected);
  }
}

TEST(PythonCommandTest, TheChildSeesTheAddedVariablesInPlaceOfOurs) {
  ScratchDir dir;
  auto paths = fixture_paths(dir.path());
  write_file(paths.app_dir / "env.py",
             "import json, os, sys\n"
             "print(json.dumps({k: v for k, v in os.environ.items() if k.startswith('VORNELL_')}))\n"
             "print(json.dumps({'cwd': os.getcwd(), 'argv': sys.argv[1:], 'stdin': sys.stdin.read()}))\n");
  auto sup = make_supervisor(paths, fast_config(), false);
  auto cmd = python_command(*sup, "env.py", {"a b"});
  // Output is piped so the test can read the two JSON lines the script prints.
  cmd.stdout_mode = platform::Stdio::pipe;
  // A stale value of ours must not reach the child.
  ::setenv("VORNELL_UI_TOKEN", "stale", 1);
  auto child = platform::launch(cmd);
  ::unsetenv("VORNELL_UI_TOKEN");
  ASSERT_TRUE(child) << child.error().render();
  const std::string out = collect_pipe(child->take_stdout());
  ASSERT_TRUE(child->wait()->success());
  // The first line holds the child's VORNELL_ variables and the second its working folder,
  // arguments and standard input.
  const auto newline = out.find('\n');
  const auto env = nlohmann::json::parse(out.substr(0, newline));
  const auto rest = nlohmann::json::parse(out.substr(newline + 1));
  EXPECT_EQ(env["VORNELL_UI_TOKEN"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(env["VORNELL_CONSUMER"], "1");
  EXPECT_EQ(rest["cwd"], paths.app_dir.string());
  EXPECT_EQ(rest["argv"], nlohmann::json({"a b"}));
  // Standard input is null, so reading it to the end gives an empty string.
  EXPECT_EQ(rest["stdin"], "");
}

TEST(CheckInJobTest, OnlyAChildOutsideAHeldJobFails) {
  struct Case {
    const char* name;
    bool with_job;
    bool poison;
    bool launch_in_job;
    bool expect_ok;
    bool expect_in_job;
  };
  // A held job with a child launched into it passes and the child is killed by the job. Without a
  // job, or with a poisoned job lock, the check passes but closing kills nothing. A child launched
  // outside a held job fails the check.
  for (const Case& c : {Case{"job", true, false, true, true, true},
                        Case{"no job", false, false, true, true, false},
                        Case{"poisoned job lock", true, true, true, true, false},
                        Case{"launched outside the job", true, false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto paths = fixture_paths(dir.path());
    write_file(paths.app_dir / "idle.py", "import time\ntime.sleep(60)\n");
    auto sup = make_supervisor(paths, fast_config(), c.with_job);
    if (c.poison) {
      try {
        auto guard = sup->job.lock();
        throw std::runtime_error("holder fails");
      } catch (const std::runtime_error&) {
      }
    }
    auto cmd = python_command(*sup, "idle.py", {"x"});
    // The child joins a job only when job_for_new_child gives one to the command.
    if (c.launch_in_job) cmd.job = job_for_new_child(*sup);
    auto child = platform::launch(cmd);
    ASSERT_TRUE(child);
    const Status in_job = check_in_job(*sup, *child);
    EXPECT_EQ(in_job.ok(), c.expect_ok);
    if (!in_job) EXPECT_NE(in_job.error().render().find("not started in the job"), std::string::npos);
    // unguarded reaches the job even when its lock is poisoned, so the job is closed in every case
    // that made one.
    if (c.with_job) sup->job.unguarded()->close();
    // Closing has sent the job's kill by the time it returns: a child the job
    // held ends by SIGKILL, any other by the test's own signal that follows.
    ::kill(child->id(), SIGUSR1);
    const auto ended = child->wait();
    ASSERT_TRUE(ended) << ended.error().render();
    // SIGKILL shows that the job ended the child, and SIGUSR1 that it was still running when the
    // test signalled it.
    EXPECT_EQ(ended->signal, c.expect_in_job ? SIGKILL : SIGUSR1);
  }
}

TEST(CheckInJobTest, AClosedJobHoldsNoChild) {
  ScratchDir dir;
  auto paths = fixture_paths(dir.path());
  write_file(paths.app_dir / "idle.py", "import time\ntime.sleep(60)\n");
  auto sup = make_supervisor(paths, fast_config(), true);
  auto cmd = python_command(*sup, "idle.py", {"x"});
  cmd.job = job_for_new_child(*sup);
  auto child = platform::launch(cmd);
  ASSERT_TRUE(child);
  sup->job.unguarded()->close();
  // Checked after close, so the child launched into the job no longer counts as held.
  const Status in_job = check_in_job(*sup, *child);
  ASSERT_FALSE(in_job.ok());
  EXPECT_NE(in_job.error().render().find("the job is closed"), std::string::npos);
  (void)child->kill();
  (void)child->wait();
}

TEST(CollectPipeTest, TextOnlyWhenTheWholeStreamIsUtf8) {
  const std::string flood_tail = "last line of the flood\n";
  struct Case {
    const char* name;
    std::string writer;  // Python statements writing to sys.stdout.buffer as w
    std::string expected;
  };
  // Any invalid sequence anywhere in the stream, including one cut off at the end, makes the
  // result empty. A character split across two writes is still accepted once its bytes meet.
  const Case cases[] = {
      {"nothing", "pass", ""},
      {"text", "w(b'boom\\n\\xc3\\xa9')", "boom\n\xc3\xa9"},
      {"one invalid byte", "w(b'\\xff')", ""},
      {"invalid byte after text", "w(b'fine\\n' * 1000 + b'\\xc0\\xaf')", ""},
      {"ends inside a character", "w(b'ok \\xe2\\x82')", ""},
      {"surrogate", "w(b'\\xed\\xa0\\x80')", ""},
      {"a character split across writes", "w(b'\\xe2'); sys.stdout.flush(); time.sleep(0.05); w(b'\\x82\\xac')",
       "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LaunchOptions options;
    options.program = kPython;
    // Each case's statements run between a prelude that binds w to the raw stdout write and a
    // closing flush.
    options.args = {"-c", "import sys, time\nw = sys.stdout.buffer.write\n" + c.writer + "\nsys.stdout.flush()\n"};
    options.stdout_mode = platform::Stdio::pipe;
    auto child = platform::launch(options);
    ASSERT_TRUE(child);
    EXPECT_EQ(collect_pipe(child->take_stdout()), c.expected);
    EXPECT_TRUE(child->wait()->success());
  }
  // With no pipe at all, the result is empty.
  EXPECT_EQ(collect_pipe(std::nullopt), "");
}

TEST(CollectPipeTest, AFloodKeepsItsTail) {
  platform::LaunchOptions options;
  options.program = kPython;
  // 4 MiB of a two-byte character, then a marker.
  options.args = {"-c", "import sys\nsys.stdout.buffer.write('\u00e9'.encode() * (2 << 20) + b'END')\n"};
  options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::launch(options);
  ASSERT_TRUE(child);
  const std::string text = collect_pipe(child->take_stdout());
  ASSERT_TRUE(child->wait()->success());
  // The result stays within kCollectedOutputLimit and may be up to three bytes shorter, so that it
  // can begin on a character.
  EXPECT_LE(text.size(), kCollectedOutputLimit);
  EXPECT_GE(text.size(), kCollectedOutputLimit - 3);
  // The last five bytes are one whole two-byte character followed by END, so the tail of the
  // output is the part that is kept.
  EXPECT_EQ(text.substr(text.size() - 5), "\xc3\xa9" "END");
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xc3u) << "cut inside a character";
}

}  // namespace
}  // namespace vornell::testing

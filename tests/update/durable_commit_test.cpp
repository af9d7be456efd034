// Durability cannot be shown by pulling the plug, so these tests watch the
// calls that make it: strace, attached to this very process, logs every flush
// and rename while the update road commits, and each commit must flush what
// it renames before the rename and the folder that holds it afterwards.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_replace.h"
#include "spawn_process.h"
#include "support/file_read.h"
#include "test_files.h"
#include "update/background_staging.h"
#include "update/install_request.h"
#include "update/update_state.h"
#include "update_road_fixture.h"
#include "wait_until.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::UpdateRoad;

// This process's tracer, as /proc/self/status names it (0 for none).
int tracer_pid() {
  const std::string status = testing::read_file("/proc/self/status");
  const auto at = status.find("TracerPid:");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 10);
}

testing::SpawnOptions output_to(const fs::path& file) {
  testing::SpawnOptions options;
  options.output = file;
  return options;
}

// Flushes and renames of this process, as "flush <path>" and
// "rename <from> -> <to>", in the order they were made.
class SyscallWatch {
 public:
  explicit SyscallWatch(const fs::path& log) : log_(log) {
    pid_ = testing::spawn_process({VORNELL_TEST_STRACE, "-qq", "-f", "-y", "-s", "4096", "-e",
                                   "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2", "-o",
                                   log.string(), "-p", std::to_string(::getpid())},
                                  output_to(log.string() + ".err"));
    attached_ = pid_ > 0 && testing::wait_until([] { return tracer_pid() != 0; }, std::chrono::seconds(30));
  }
  ~SyscallWatch() { static_cast<void>(stop()); }

  bool attached() const { return attached_; }

  // Detaches strace and returns what it saw.
  std::vector<std::string> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::vector<std::string> events;
    static const std::regex flush(R"re((fsync|fdatasync|syncfs)\(\d+<([^>]*)>)re");
    static const std::regex rename(R"re(rename(at2?)?\([^"]*"([^"]*)",[^"]*"([^"]*)")re");
    std::smatch m;
    const std::string text = testing::read_file(log_);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (std::regex_search(line, m, flush)) {
        events.push_back("flush " + m[2].str());
      } else if (std::regex_search(line, m, rename)) {
        events.push_back("rename " + m[2].str() + " -> " + m[3].str());
      }
    }
    return events;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool attached_ = false;
};

// Position of event in events at or after from, or npos.
std::size_t find_event(const std::vector<std::string>& events, const std::string& event, std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i] == event) return i;
  }
  return std::string::npos;
}

std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e + "\n";
  return out;
}

TEST(DurableCommitTest, EveryReplacementIsFlushedBeforeItsRenameAndItsFolderAfter) {
  UpdateRoad road;
  const fs::path root = fs::canonical(road.root());
  auto sup = road.supervisor();
  const auto manifest = road.publish("0.1.4", true, true, "runtime-00000000000b");
  const fs::path state_file = root / "state" / "settings.json";
  fs::create_directories(state_file.parent_path());

  SyscallWatch watch(root / ".." / "strace.log");
  ASSERT_TRUE(watch.attached()) << "strace could not attach to this process";
  stage_update(*sup, manifest);
  ASSERT_EQ(update_state_snapshot(*sup).status, UpdateStatusWord::ready);
  ASSERT_TRUE(activate_version(root, "0.1.4").ok());
  ASSERT_TRUE(platform::replace_file_contents(state_file, "{}\n").ok());
  const std::vector<std::string> events = watch.stop();
  SCOPED_TRACE(joined(events));

  struct Commit {
    std::string name;
    fs::path from;        // flushed (with all it holds), then renamed
    fs::path to;
  };
  const Commit commits[] = {
      {"staged runtime", root / "runtime-00000000000b.staging", root / "runtime-00000000000b"},
      {"staged app", root / "app-0.1.4.staging", root / "app-0.1.4"},
      {"current.txt", root / "current.txt.tmp", root / "current.txt"},
      {"a state file", state_file.string() + ".tmp", state_file},
  };
  for (const auto& c : commits) {
    SCOPED_TRACE(c.name);
    const std::size_t renamed = find_event(events, "rename " + c.from.string() + " -> " + c.to.string());
    ASSERT_NE(renamed, std::string::npos);
    // The last flush of the renamed thing before its rename.
    std::size_t flushed = std::string::npos;
    for (std::size_t i = 0; i < renamed; ++i) {
      if (events[i] == "flush " + c.from.string()) flushed = i;
    }
    EXPECT_NE(flushed, std::string::npos) << "not flushed before its rename";
    EXPECT_NE(find_event(events, "flush " + c.to.parent_path().string(), renamed + 1), std::string::npos)
        << "its folder is not flushed after the rename";
  }
  EXPECT_EQ(*read_file_bytes(root / "current.txt"), "app-0.1.4\n");
}

}  // namespace
}  // namespace vornell

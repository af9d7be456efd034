/*
 * Runs the Python page server fixture as a child process serving root_, and reads its port from a
 * file the server writes into the state_ folder. The constructor blocks for up to 60 s until that
 * file appears; the destructor sends SIGTERM and reaps the child. requests() reads back the
 * server's JSON-lines log, and reports() narrows it to parsed /report bodies.
 */
#include "shell_test_support.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "spawn_process.h"

namespace vornell::testing {
namespace {

// Ended with us, and holding none of the test's descriptors.
pid_t spawn(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.parent_death_signal = SIGTERM;
  options.close_inherited_fds = true;
  return spawn_process(argv, options);
}

// A non-positive pid is skipped, since kill with 0 or -1 would signal a whole process group or
// every permitted process; waitpid then reaps the child.
void stop(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

PageServer::PageServer() {
  const auto port_file = state_.path() / "port";
  pid_ = spawn({"python3", VORNELL_SHELL_FIXTURES "/page_server.py", "--root", root_.path().string(), "--log",
                (state_.path() / "log.jsonl").string(), "--port-file", port_file.string()});
  // If the file never appears in time, the read below fails and port_ stays 0.
  wait_until([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(60));
  std::ifstream(port_file) >> port_;
}

PageServer::~PageServer() { stop(pid_); }

std::string PageServer::url(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> PageServer::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(state_.path() / "log.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a bad or half-written line into a discarded value, which is
    // skipped instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> PageServer::reports() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests()) {
    if (r["path"] == "/report" && r["body"].is_string()) {
      auto j = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
  }
  return out;
}

}  // namespace vornell::testing

#include "shell_test_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace vornell::testing {
namespace {

int spawn(std::vector<std::string> argv, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    stop(pid_);
    pid_ = -1;
    return;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() { stop(pid_); }

PageServer::PageServer() {
  const auto port_file = state_.path() / "port";
  pid_ = spawn({"python3", VORNELL_SHELL_FIXTURES "/page_server.py", "--root", root_.path().string(), "--log",
                (state_.path() / "log.jsonl").string(), "--port-file", port_file.string()});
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

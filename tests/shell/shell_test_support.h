// Helpers for the shell tests: a private X display, temporary folders and the
// Python page server fixture.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornell::testing {

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// Xvfb on a free display number; DISPLAY points at it while this lives.
// The server also ends when the thread that made this object ends.
class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  bool ok() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// fixtures/page_server.py serving a temporary folder on a free loopback port.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  int port() const { return port_; }
  std::string url(const std::string& host, const std::string& path) const;
  void write(const std::string& name, const std::string& text) const { root_.write(name, text); }
  // Every request so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  // The bodies of POST /report, parsed.
  std::vector<nlohmann::json> reports() const;

 private:
  TempDir root_;
  TempDir state_;
  int pid_ = -1;
  int port_ = 0;
};

// Polls until done() or the time-out; generous bounds only catch hangs.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vornell::testing

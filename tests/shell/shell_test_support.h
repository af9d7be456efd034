// Helpers for the shell tests: the Python page server fixture, with the
// shared test helpers they use (a private X display among them).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_dir.h"
#include "test_files.h"
#include "wait_until.h"
#include "xvfb_display.h"

namespace vornell::testing {

// fixtures/page_server.py serving a temporary folder on a free loopback port.
class PageServer {
 public:
  PageServer();
  ~PageServer();
  int port() const { return port_; }
  std::string url(const std::string& host, const std::string& path) const;
  void write(const std::string& name, const std::string& text) const { write_file(root_ / name, text); }
  // Every request so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  // The bodies of POST /report, parsed.
  std::vector<nlohmann::json> reports() const;

 private:
  ScratchDir root_;
  ScratchDir state_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace vornell::testing

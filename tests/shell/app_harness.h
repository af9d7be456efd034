// Runs a real framework application with one or more windows until a
// condition holds, collecting what the pages report through the invoke API.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"

namespace vornell::testing {

// Thread-safe store of what the dispatcher saw.
class Seen {
 public:
  void add(const std::string& command, nlohmann::json args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({command, std::move(args)});
  }
  std::vector<nlohmann::json> args_of(const std::string& command) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [c, a] : calls_) {
      if (c == command) out.push_back(a);
    }
    return out;
  }
  std::size_t count(const std::string& command) const { return args_of(command).size(); }
  // Every call so far, in the order the dispatcher saw them.
  std::vector<std::pair<std::string, nlohmann::json>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
};

struct AppRunSpec {
  framework::ContextOptions context;
  std::vector<framework::WindowOptions> windows;
  framework::InvokeHandler invoke;
  // Adds managed state (or anything else) to the builder; empty for none.
  std::function<void(framework::AppBuilder&)> configure;
  // Checked from a watcher thread; the run ends once it holds.
  std::function<bool()> done;
  // Only catches a hang: a starved machine may take a minute to load pages.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

struct AppRunResult {
  bool finished = false;  // done() held before the time-out
  int exit_code = -1;
  std::string error;      // a failed run's rendered error
};

AppRunResult run_app(AppRunSpec spec);

// A resizable window whose title is its label, with the toolkit's background.
framework::WindowOptions test_window(std::string label, std::string url, double width, double height,
                                     std::string initialization_script = "");

}  // namespace vornell::testing

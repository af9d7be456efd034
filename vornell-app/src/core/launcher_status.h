// The start-up checklist and status line shown by the splash page.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornell {

struct ChecklistStep {
  std::string id;
  std::string label;
  std::string detail;
  std::string state;  // "pending", "starting", "ready" or "error"

  friend bool operator==(const ChecklistStep&, const ChecklistStep&) = default;
};

struct LauncherStatus {
  bool ready = false;
  std::string message;
  std::optional<std::string> url;
  std::optional<std::string> error;
  std::vector<ChecklistStep> steps;

  friend bool operator==(const LauncherStatus&, const LauncherStatus&) = default;
};

}  // namespace vornell

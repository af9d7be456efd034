// The start-up checklist and status line shown by the splash page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornell {

// Where one checklist step stands; step_state_text gives the word the splash
// page receives for it.
enum class StepState { pending, starting, ready, error };

std::string_view step_state_text(StepState state);

struct ChecklistStep {
  std::string id;
  std::string label;
  std::string detail;
  StepState state = StepState::pending;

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

namespace vornell {

struct Supervisor;

// The six steps of the start-up checklist, all pending.
std::vector<ChecklistStep> default_steps();

// The status made at start: "Starting Vornell…" over the default steps.
LauncherStatus initial_launcher_status();

// Setters: each takes the status lock once; with the lock poisoned they change nothing.
void set_launcher_message(Supervisor& sup, bool ready, std::string message,
                          std::optional<std::string> url, std::optional<std::string> error);
void set_step_state(Supervisor& sup, std::string_view id, StepState state);
// Marks the first starting step as the one in error and shows title and detail.
void fail_startup(Supervisor& sup, std::string title, std::string detail);

// A full copy; with the lock poisoned, the fixed fallback status.
LauncherStatus launcher_status_snapshot(Supervisor& sup);

// The compact JSON reply of the launcher_status command. Key order is part of
// the page's contract; keep it.
std::string launcher_status_json(const LauncherStatus& status);

}  // namespace vornell

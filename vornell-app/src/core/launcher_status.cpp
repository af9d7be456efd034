/*
 * Keeps the start-up status that the splash page receives: a message, an optional url and error,
 * and a checklist of steps built from a fixed table. Each setter takes the Supervisor's
 * launch_status lock and changes fields in place. launcher_status_snapshot copies the whole status
 * out under the same lock. launcher_status_json turns such a copy into reply text by plain string
 * joining, with each free-text string escaped through nlohmann::json.
 */
#include "core/launcher_status.h"

#include <nlohmann/json.hpp>

#include "core/supervisor.h"

namespace vornell {
namespace {

struct StepRow {
  const char* id;
  const char* label;
  const char* detail;
};

// The table order is the checklist order. set_step_state finds a row by its id and stops at the
// first match, so ids must stay distinct: with a repeated id, only its first row would ever
// change.
constexpr StepRow kChecklist[] = {
    {"ingress", "Ingress", "Capture plane & inputs"},
    {"sensing", "Sensing", "Vision & audio"},
    {"sensing_ui", "UI Sensing", "HUD, bags & windows"},
    {"world", "World", "Terrain & navmesh"},
    {"core", "Core", "Agent & actions"},
    {"nav_web", "Dashboard", "Local UI server"},
};

std::string json_string(const std::string& text) {
  // Invalid UTF-8 cannot reach here (every text is checked where it enters),
  // but replace rather than throw if it ever does.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string optional_json_string(const std::optional<std::string>& text) {
  return text ? json_string(*text) : "null";
}

// The state word goes between quotes without escaping; this holds because step_state_text only
// returns plain lowercase words.
std::string checklist_step_json(const ChecklistStep& step) {
  return "{\"id\":" + json_string(step.id) + ",\"label\":" + json_string(step.label) +
         ",\"detail\":" + json_string(step.detail) + ",\"state\":\"" + std::string(step_state_text(step.state)) + "\"}";
}

std::string steps_field_json(const std::vector<ChecklistStep>& steps) {
  std::string out = "[";
  // A comma goes before every element but the first; an empty list gives [].
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i) out += ",";
    out += checklist_step_json(steps[i]);
  }
  return out + "]";
}

}  // namespace

// The words are the page's: it picks each row's tag and box by them.
std::string_view step_state_text(StepState state) {
  switch (state) {
    case StepState::pending: return "pending";
    case StepState::starting: return "starting";
    case StepState::ready: return "ready";
    case StepState::error: return "error";
  }
  return "error";  // not reached: every state is listed above
}

std::vector<ChecklistStep> default_steps() {
  std::vector<ChecklistStep> steps;
  // Each row's three C strings are copied into std::string fields, so later edits never touch the
  // table.
  for (const auto& row : kChecklist) steps.push_back({row.id, row.label, row.detail, StepState::pending});
  return steps;
}

LauncherStatus initial_launcher_status() {
  return {false, "Starting Vornell\u2026", std::nullopt, std::nullopt, default_steps()};
}

void set_launcher_message(Supervisor& sup, bool ready, std::string message,
                          std::optional<std::string> url, std::optional<std::string> error) {
  auto status = sup.launch_status.lock();
  if (status.poisoned()) return;
  status->ready = ready;
  status->message = std::move(message);
  status->url = std::move(url);
  status->error = std::move(error);
}

void set_step_state(Supervisor& sup, std::string_view id, StepState state) {
  auto status = sup.launch_status.lock();
  if (status.poisoned()) return;
  for (auto& step : status->steps) {
    if (step.id == id) {
      step.state = state;
      return;
    }
  }
}

void fail_startup(Supervisor& sup, std::string title, std::string detail) {
  auto status = sup.launch_status.lock();
  if (status.poisoned()) return;
  for (auto& step : status->steps) {
    // Only the first step in starting is marked. If no step is starting, no step changes, but the
    // message and error are still set.
    if (step.state == StepState::starting) {
      step.state = StepState::error;
      break;
    }
  }
  status->ready = false;
  status->message = std::move(title);
  // The url is cleared so that a failed start offers no address to open.
  status->url.reset();
  status->error = std::move(detail);
}

LauncherStatus launcher_status_snapshot(Supervisor& sup) {
  {
    auto status = sup.launch_status.lock();
    // The copy is made while the lock is held; the inner scope releases it before the fallback is
    // built.
    if (!status.poisoned()) return *status;
  }
  return {false, "Unknown", std::nullopt, "status lock poisoned", default_steps()};
}

std::string launcher_status_json(const LauncherStatus& status) {
  // A missing url or error is written as null, not as an empty string.
  return std::string("{\"ready\":") + (status.ready ? "true" : "false") +
         ",\"message\":" + json_string(status.message) + ",\"url\":" + optional_json_string(status.url) +
         ",\"error\":" + optional_json_string(status.error) + ",\"steps\":" + steps_field_json(status.steps) +
         "}";
}

}  // namespace vornell

#include "core/service_startup.h"

#include <array>
#include <chrono>
#include <deque>
#include <thread>

#include "core/dashboard_port_wait.h"
#include "core/dashboard_watch.h"
#include "core/line_reader.h"
#include "core/python_command.h"
#include "platform/thread.h"
#include "support/unicode_text.h"

namespace vornell {
namespace {

// Checklist ids, in start order.
constexpr std::array<std::string_view, 5> kServices = {"ingress", "sensing", "sensing_ui", "world", "core"};
constexpr std::string_view kDashboardStep = "nav_web";
constexpr std::size_t kReaderBufferBytes = 8192;
constexpr auto kReadyPause = std::chrono::milliseconds(240);

std::string dashboard_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// Standard-output lines kept for a failure detail, newest last.
class RecordedLines {
 public:
  void add(std::string line) {
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (bytes_ > kRecordedOutputLimit && lines_.size() > 1) {
      bytes_ -= lines_.front().size() + 1;
      lines_.pop_front();
    }
  }
  std::vector<std::string> take() { return {std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end())}; }

 private:
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

void on_ready_line(Supervisor& sup, std::string_view service) {
  set_step_state(sup, service, StepState::ready);
  for (std::size_t i = 0; i + 1 < kServices.size(); ++i) {
    if (kServices[i] == service) set_step_state(sup, kServices[i + 1], StepState::starting);
  }
}

void end_child(platform::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

// A dashboard that came up after stop_services took the job would outlive
// us; end it here instead. The stopping flag is read after the child was
// stored, so either stop_services takes the child or we see the flag.
void end_late_dashboard(Supervisor& sup) {
  std::optional<platform::Child> late;
  {
    auto slot = sup.dashboard_child.lock();
    if (slot.poisoned()) return;
    late = std::exchange(*slot, std::nullopt);
  }
  if (late) end_child(*late);
}

// The stored dashboard child's exit status once it has ended. None while it
// runs, and none without the child (a poisoned slot, or stop_services took
// it; stopping ends the wait in the latter case).
std::optional<platform::ExitStatus> dashboard_exit(Supervisor& sup) {
  auto slot = sup.dashboard_child.lock();
  if (slot.poisoned() || !slot->has_value()) return std::nullopt;
  auto exited = (*slot)->try_wait();
  if (!exited) return std::nullopt;
  return *exited;
}

// The port wait's view of the world: the stored dashboard child, the job, and
// who serves each probe connection.
DashboardPortChecks dashboard_port_checks(Supervisor& sup, platform::ProcessId dashboard_pid) {
  return {
      .stopping = [&sup] { return sup.stopping.load(); },
      .probe = [&sup, dashboard_pid](std::chrono::milliseconds timeout) {
        return find_dashboard_server(sup, timeout, dashboard_pid).answer;
      },
      .child_ended = [&sup] { return dashboard_exit(sup); },
      .pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

}  // namespace

std::string dashboard_exit_detail(const platform::ExitStatus& status, std::uint16_t port) {
  return "nav_web.py exited " + status.text() + " before it opened port " + std::to_string(port) + ".";
}

std::optional<std::string_view> ready_line_service(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim_white_space(trimmed.substr(0, colon));
  for (const std::string_view service : kServices) {
    if (name == service) return service;
  }
  return std::nullopt;
}

std::string stack_start_exit_detail(const platform::ExitStatus& status, std::string_view stderr_text,
                                    const std::vector<std::string>& stdout_lines) {
  std::string output(trim_white_space(stderr_text));
  output += '\n';
  for (std::size_t i = 0; i < stdout_lines.size(); ++i) {
    if (i) output += '\n';
    output += stdout_lines[i];
  }
  return "stack.py start exited " + status.text() + ": " + std::string(trim_white_space(output));
}

Status spawn_boot_thread(SupervisorPtr sup, AfterReady after_ready) {
  return platform::start_detached_thread({.name = "vornell-boot"},
                                         [sup = std::move(sup), after_ready = std::move(after_ready)]() mutable {
                                           run_boot_thread(std::move(sup), after_ready);
                                         });
}

void run_boot_thread(SupervisorPtr sup, const AfterReady& after_ready) {
  start_services(std::move(sup), after_ready);
}

void start_services(SupervisorPtr sup_ptr, const AfterReady& after_ready) {
  Supervisor& sup = *sup_ptr;
  // A stack started after stop_services has closed the job would outlive us.
  if (sup.stopping.load()) return;

  set_launcher_message(sup, false, "Starting services\u2026", std::nullopt, std::nullopt);
  set_step_state(sup, kServices[0], StepState::starting);
  // The setup hook that started us runs only in the data folder's single
  // instance, so whatever an earlier run for it left is stale.
  end_stale_jobs(sup);

  auto start_cmd = python_command(sup, "stack.py", {"start"});
  start_cmd.stdout_mode = platform::Stdio::pipe;
  start_cmd.stderr_mode = platform::Stdio::pipe;
  start_cmd.job = job_for_new_child(sup);
  auto started = platform::launch(start_cmd);
  if (!started) {
    fail_startup(sup, "Could not launch Python runtime",
                 started.error().render() + " (" + sup.paths.python_exe.string() + ")");
    return;
  }
  platform::Child stack = std::move(*started);
  if (auto in_job = check_in_job(sup, stack); !in_job) {
    end_child(stack);
    fail_startup(sup, "Could not launch Python runtime", in_job.error().render());
    return;
  }

  auto stderr_text = std::make_shared<std::string>();
  auto collector = platform::start_thread(
      {.name = {}, .stack_size = sup.config.output_collector_stack_bytes},
      [pipe = std::make_shared<std::optional<platform::PipeReader>>(stack.take_stderr()), stderr_text]() mutable {
        *stderr_text = collect_pipe(std::move(*pipe));
      });
  // Without the collector nobody drains standard error: the start cannot be
  // followed. The checklist must not wait on it for good; the stack is left
  // to the job, and its pipes close as we return.
  if (!collector) {
    fail_startup(sup, "Stack startup failed",
                 std::move(collector).error().context("start the output collector").render());
    return;
  }

  RecordedLines recorded;
  if (auto out = stack.take_stdout()) {
    LineReader reader(std::move(*out), kReaderBufferBytes, kRecordedOutputLimit);
    while (auto line = reader.next_line()) {
      if (auto service = ready_line_service(*line)) on_ready_line(sup, *service);
      recorded.add(std::move(*line));
    }
    reader.close();
  }
  std::string error_text;
  if (collector->join()) error_text = std::move(*stderr_text);

  auto exited = stack.wait();
  if (!exited) {
    fail_startup(sup, "Stack startup failed", exited.error().render());
    return;
  }
  if (!exited->success()) {
    fail_startup(sup, "Stack startup failed", stack_start_exit_detail(*exited, error_text, recorded.take()));
    return;
  }
  for (const std::string_view service : kServices) set_step_state(sup, service, StepState::ready);
  if (sup.stopping.load()) return;

  set_step_state(sup, kDashboardStep, StepState::starting);
  set_launcher_message(sup, false, "Starting local dashboard\u2026", std::nullopt, std::nullopt);

  const std::uint16_t port = sup.config.dashboard_port;
  auto dashboard_cmd = python_command(sup, "nav_web.py", {"--port", std::to_string(port)});
  dashboard_cmd.stdout_mode = platform::Stdio::null;
  dashboard_cmd.stderr_mode = platform::Stdio::null;
  dashboard_cmd.job = job_for_new_child(sup);
  auto dashboard = platform::launch(dashboard_cmd);
  if (!dashboard) {
    fail_startup(sup, "UI server failed to start", dashboard.error().render());
    return;
  }
  // In the job before it is stored, so that a shutdown that takes the job
  // meanwhile still ends it.
  if (auto in_job = check_in_job(sup, *dashboard); !in_job) {
    end_child(*dashboard);
    fail_startup(sup, "UI server failed to start", in_job.error().render());
    return;
  }
  const platform::ProcessId dashboard_pid = dashboard->id();
  {
    auto slot = sup.dashboard_child.lock();
    // A poisoned slot: the child's handles go; the process runs on in the job.
    if (!slot.poisoned()) *slot = std::move(*dashboard);
  }
  if (sup.stopping.load()) {
    end_late_dashboard(sup);
    return;
  }

  const DashboardPortWaitResult waited =
      wait_for_dashboard_port({.attempts = sup.config.port_wait_attempts,
                               .connect_timeout = sup.config.port_connect_timeout,
                               .pause = sup.config.port_wait_pause},
                              dashboard_port_checks(sup, dashboard_pid));
  switch (waited.outcome) {
    case DashboardPortOutcome::open:
      break;
    case DashboardPortOutcome::stopped:
      return;
    case DashboardPortOutcome::child_ended:
      fail_startup(sup, "UI server failed to start", dashboard_exit_detail(*waited.exit, port));
      return;
    case DashboardPortOutcome::timed_out:
      // The text names 15 s whatever the attempts took; the page shows it verbatim.
      fail_startup(sup, "UI server timed out",
                   "nav_web.py did not open port " + std::to_string(port) + " within 15s.");
      return;
  }

  set_step_state(sup, kDashboardStep, StepState::ready);
  set_launcher_message(sup, false, "All systems ready", std::nullopt, std::nullopt);
  std::this_thread::sleep_for(kReadyPause);
  set_launcher_message(sup, true, "Ready", dashboard_url(port), std::nullopt);

  if (after_ready) after_ready(sup_ptr);
}

}  // namespace vornell

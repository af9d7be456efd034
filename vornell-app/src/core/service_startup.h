// Bringing the Python stack up and turning its progress into the checklist.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/supervisor.h"
#include "platform/process.h"
#include "support/result.h"

namespace vornell {

// Work that follows "Ready" but belongs to a higher layer (the shell passes
// the start of version pruning); empty runs nothing.
using AfterReady = std::function<void(const SupervisorPtr&)>;

// Starts the thread "vornell-boot" running run_boot_thread with its own
// reference. Fails when the thread cannot be created. Called once, by the
// shell's setup.
[[nodiscard]] Status spawn_boot_thread(SupervisorPtr sup, AfterReady after_ready = {});

// Body of "vornell-boot": start_services, then the reference goes.
void run_boot_thread(SupervisorPtr sup, const AfterReady& after_ready = {});

// Runs "stack.py start", follows its ready lines, starts the dashboard, waits
// for its port (sup->config: dashboard_port, port_wait_*, port_accept_timeout;
// only a process of the job that serves the connection counts), then sets
// the status ready with the dashboard URL, then calls after_ready. Every outcome is reported through the launcher status only.
// Ends quietly, status untouched, when stop_services has begun. Blocks for the
// whole start-up; runs once per process.
void start_services(SupervisorPtr sup, const AfterReady& after_ready = {});

// The service a ready line reports ("ingress: up" gives "ingress"), or none.
std::optional<std::string_view> ready_line_service(std::string_view line);

// The failure detail for a "stack.py start" that exited unsuccessfully.
std::string stack_start_exit_detail(const platform::ExitStatus& status, std::string_view stderr_text,
                                    const std::vector<std::string>& stdout_lines);

// The failure detail for a dashboard that ended before its port answered.
std::string dashboard_exit_detail(const platform::ExitStatus& status, std::uint16_t port);

// Most bytes of standard-output lines kept for that detail; older lines go
// first. A flood of output must not exhaust memory.
inline constexpr std::size_t kRecordedOutputLimit = 1 << 20;

}  // namespace vornell

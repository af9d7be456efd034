// The Python children of the main program: their command lines, the job, and
// reading their output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/supervisor.h"
#include "platform/process.h"
#include "support/result.h"

namespace vornell {

// The command that runs `script` (a file in the app folder) with `args` under
// the stack's interpreter: flags "-X utf8 -u", the app folder as current
// folder, stdin from the null device, the VORNELL_* environment, and a process
// group of its own so that it can join the job. Standard output and error are
// the caller's to set. Takes the settings lock briefly; a poisoned lock means
// default settings. Any thread.
platform::LaunchOptions python_command(Supervisor& sup, std::string_view script,
                                       std::vector<std::string> args);

// Checks that child, launched with job_for_new_child, is in the supervisor's
// job. Fails when there is a job and child is not in it (the job was closed
// meanwhile, say): such a child would outlive us. Succeeds when there is no
// job to be in. Takes the job lock briefly.
[[nodiscard]] Status check_in_job(Supervisor& sup, const platform::Child& child);

// Ends what earlier runs for this data folder left running when they died
// with their job's watchdog (a stack that would hold the dashboard's port,
// say). Only the run that holds the data folder's single instance may call
// it. Takes the job lock for the time it takes.
void end_stale_jobs(Supervisor& sup);

// Removes the empty cgroups that earlier runs for the data folder left (a
// start killed with its watchdog before its stack ran leaves one), without
// signalling or waiting. The same rule holds as for end_stale_jobs.
void remove_empty_stale_job_cgroups(Supervisor& sup);

// Most bytes collect_pipe keeps; an endless flood must not exhaust memory.
inline constexpr std::size_t kCollectedOutputLimit = 1 << 20;

// Reads the pipe to its end and closes it. Gives everything read, or its last
// kCollectedOutputLimit bytes (cut at a character boundary), when the whole
// stream was valid UTF-8; empty text when it was not or when there is no pipe.
// A read error ends the reading and keeps what came before it. Blocks; meant
// for a thread of its own.
std::string collect_pipe(std::optional<platform::PipeReader> pipe);

}  // namespace vornell

// Finding processes by their command line, for tests that must clean up or
// check what a program under test left behind.
#pragma once

#include <chrono>
#include <set>
#include <string>

namespace vornell::testing {

// Running processes (zombies left out) whose command line mentions text.
std::set<int> processes_mentioning(const std::string& text);

// The live job watchdogs (`vornell-job`) whose parent is the given process.
std::set<int> job_watchdogs_of(int parent);

// SIGKILLs every process whose command line mentions text, once the
// program's job watchdogs among them have ended on their own (up to bound).
// A watchdog is a fork of the program: killed half-way through its clean-up,
// it leaves its cgroup folder behind for good.
void end_processes_mentioning(const std::string& text,
                              std::chrono::milliseconds bound = std::chrono::seconds(60));

}  // namespace vornell::testing

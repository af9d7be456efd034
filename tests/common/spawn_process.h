// Starting a helper program from a test or a benchmark, without the
// product's own process layer (which is what many of them test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vornell::testing {

struct SpawnOptions {
  // Set in the child's environment; an empty value removes the variable.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output and error are appended here; empty keeps ours.
  std::filesystem::path output;
  // A process group of its own, so that the whole group can be signalled.
  bool own_group = false;
  // Sent to the child when the process that started it ends; 0 for none.
  int parent_death_signal = 0;
  // Closes every descriptor above 2 the child inherits, but kept_fd.
  bool close_inherited_fds = false;
  int kept_fd = -1;
};

// The child's id, or -1 when fork failed. A failed exec ends it with 127.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Reaps the child once it ends: its exit status, 128 + the signal that ended
// it, or -1 when it still runs at the time-out (a bound that only catches hangs).
int wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// Sends SIGTERM and reaps the child, however long it takes. Nothing for pid <= 0.
void end_process(pid_t pid);

}  // namespace vornell::testing

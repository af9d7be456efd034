// A private headless Wayland compositor (weston) for tests that open windows
// on Wayland, in a runtime folder of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace vornell::testing {

class WaylandDisplay {
 public:
  WaylandDisplay();  // ok() tells whether the compositor answers
  ~WaylandDisplay();
  WaylandDisplay(const WaylandDisplay&) = delete;
  WaylandDisplay& operator=(const WaylandDisplay&) = delete;
  bool ok() const { return pid_ > 0; }

  // For a child that is to use this compositor and no X display.
  std::vector<std::pair<std::string, std::string>> client_env() const;
  // Ends the compositor at once, as a crash of the desktop shell would.
  void crash();
  // The compositor's own log (its start-up, the clients it saw).
  std::string log() const;

 private:
  ScratchDir runtime_dir_;  // 0700, as XDG_RUNTIME_DIR must be
  std::string socket_name_ = "wayland-test";
  pid_t pid_ = -1;
};

}  // namespace vornell::testing

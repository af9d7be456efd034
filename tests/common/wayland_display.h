// A private headless Wayland compositor for tests that open windows on
// Wayland, in a runtime folder of its own: weston, or sway where a test needs
// window activation (xdg_activation_v1) and a view of which window has focus.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace vornell::testing {

enum class Compositor {
  weston,
  // Lets a valid activation token focus a window (on any workspace, behind
  // any tab); its IPC answers what is focused and visible. Lays new windows
  // out as tabs, so a later window covers an earlier one.
  sway,
};

// The sway IPC messages the tests send (numbers of the i3 IPC protocol).
enum class SwayMessage : std::uint32_t { run_command = 0, get_tree = 4 };

class WaylandDisplay {
 public:
  explicit WaylandDisplay(Compositor compositor = Compositor::weston);  // ok() tells whether it answers
  ~WaylandDisplay();
  WaylandDisplay(const WaylandDisplay&) = delete;
  WaylandDisplay& operator=(const WaylandDisplay&) = delete;
  bool ok() const { return pid_ > 0; }
  // Whether the compositor's program is installed at all.
  static bool installed(Compositor compositor);

  // For a child that is to use this compositor and no X display.
  std::vector<std::pair<std::string, std::string>> client_env() const;
  // The compositor's socket, for a client of the test's own.
  std::filesystem::path socket_path() const { return runtime_dir_.path() / socket_name_; }
  // Ends the compositor at once, as a crash of the desktop shell would.
  void crash();
  // The compositor's own log (its start-up, the clients it saw; sway's also
  // tells the activation requests it turned down).
  std::string log() const;
  // sway only: the JSON reply to one IPC message; empty when none came.
  std::string sway_message(SwayMessage type, const std::string& payload = {}) const;

 private:
  void start_weston();
  void start_sway();

  Compositor compositor_;
  ScratchDir runtime_dir_;  // 0700, as XDG_RUNTIME_DIR must be
  std::string socket_name_ = "wayland-test";
  std::filesystem::path ipc_socket_;  // sway only
  pid_t pid_ = -1;
};

}  // namespace vornell::testing

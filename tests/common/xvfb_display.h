// A private X display for tests and benchmarks that open windows.
#pragma once

#include <sys/types.h>

#include <string>

namespace vornell::testing {

// Xvfb on a free display number; DISPLAY points at it while this lives,
// unless asked not to. The server also ends when the thread that made this
// object ends.
class XvfbDisplay {
 public:
  // screen: Xvfb's WIDTHxHEIGHTxDEPTH. set_display false leaves DISPLAY as it
  // is, for a display that only a program under test is to use.
  explicit XvfbDisplay(const std::string& screen = "1280x800x24", bool set_display = true);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  bool ok() const { return pid_ > 0; }
  // The value for DISPLAY, ":N".
  const std::string& name() const { return name_; }
  // The server's process, to stop and continue it (a display that does not answer).
  pid_t pid() const { return pid_; }
  // Ends the server now with signal, as a crash or a session's end would,
  // and waits for it.
  void end_server(int signal);

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace vornell::testing

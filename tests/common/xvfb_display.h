// A private X display for tests and benchmarks that open windows.
#pragma once

#include <sys/types.h>

#include <string>

namespace vornell::testing {

// Xvfb on a free display number; DISPLAY points at it while this lives.
// The server also ends when the thread that made this object ends.
class XvfbDisplay {
 public:
  // screen: Xvfb's WIDTHxHEIGHTxDEPTH.
  explicit XvfbDisplay(const std::string& screen = "1280x800x24");
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vornell::testing

// Handles of the desktop framework that worker threads may hold.
// Portable: the GTK backend implements them; calls from any thread are
// marshalled to the main loop by the backend.
// Declared here, below the framework, so the supervisor can hold them; the
// framework's App and menu items implement them.
#pragma once

#include <string>

#include "support/result.h"

namespace vornell {

// A native menu item whose text can change.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual Status set_text(const std::string& text) = 0;
};

// The running application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Ends the application's event loop and the process with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace vornell

// A menu of ours exported over D-Bus (com.canonical.dbusmenu), for tray hosts
// that draw the menu themselves (StatusNotifierItem hosts).
//
// The exported menu mirrors the GtkMenu: labels and check marks follow the
// widgets, and a click from the host activates the widget, so a chosen entry
// reaches the same handler whichever menu the user opened. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {

class DbusMenuExport {
 public:
  // Serves the menu at object_path on the session bus.
  DbusMenuExport(Menu::Impl& menu, const std::string& object_path);
  ~DbusMenuExport();
  DbusMenuExport(const DbusMenuExport&) = delete;
  DbusMenuExport& operator=(const DbusMenuExport&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornell::framework

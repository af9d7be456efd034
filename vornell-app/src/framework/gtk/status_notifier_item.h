// The tray icon as a StatusNotifierItem on the session bus: what KDE Plasma,
// GNOME's AppIndicator extension and most panels show, Wayland included.
//
// The item follows org.kde.StatusNotifierWatcher: it registers whenever a
// watcher appears, and reports whether a host draws it (the watcher took it
// and says a host is registered), so the tray can fall back to the XEmbed
// icon meanwhile. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {

class StatusNotifierItem {
 public:
  // Connects in the background. on_hosted(true) runs once a watcher has
  // taken the item while a host is registered with it; on_hosted(false)
  // whenever there is none to show it (no session bus, no watcher, the
  // watcher refused or went away, no host or the last one went). Both run on
  // the main loop, the first one soon after construction.
  StatusNotifierItem(TrayIcon::Impl& tray, std::function<void(bool hosted)> on_hosted);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  bool hosted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornell::framework

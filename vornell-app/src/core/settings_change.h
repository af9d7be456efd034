// Changing the shared settings and saving them.
//
// The change happens under the Supervisor's settings lock; the save of a copy
// happens after the lock is let go, ordered by the Supervisor's
// SettingsSaveOrder. So a slow or odd settings.json never holds the lock that
// the main thread takes (the close request reads close_to_tray under it).
#pragma once

#include <functional>

#include "core/settings.h"
#include "core/supervisor.h"

namespace vornell {

enum class SettingsSaveThread {
  caller,  // saves before returning (worker threads)
  worker,  // saves on a thread of its own, "vornell-save"; for the main thread
};

// Applies change to the settings under their lock and saves the result.
// Returns false, changing and saving nothing, when the lock is poisoned.
bool change_settings(Supervisor& sup, const std::function<void(LauncherSettings&)>& change,
                     SettingsSaveThread save_on);

}  // namespace vornell

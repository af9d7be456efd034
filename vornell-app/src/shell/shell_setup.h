// The setup hook: window "main", the tray icon and its menu, the handles
// other threads need, the updater bridge and the background threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/app_config.h"
#include "core/supervisor.h"
#include "framework/app.h"
#include "support/result.h"

namespace vornell {

// "Vornell v" and the running version: the window title and tray tooltip.
std::string app_title(const AppConfig& config);

// The tray icon's options with the id "vornell-tray", the rest defaults.
framework::TrayOptions new_tray_builder();

// The page background of the splash page and the dashboard.
inline constexpr std::uint32_t kPageBackground = 0x0d1117;
// The least inner size of the main window, in logical pixels.
inline constexpr double kMinWindowWidth = 480;
inline constexpr double kMinWindowHeight = 500;

// Window "main" as setup_app builds it: the splash page with the page script.
framework::WindowOptions main_window_options(const Supervisor& sup);

// Where window "main" may go: our own pages, and the dashboard's origin while
// a process of the job serves it, which is checked before every load of it;
// in place of one refused, the dashboard-stopped page with "?refused". Every
// other origin goes to the desktop's opener, as the tray's changelog does.
// on_served runs (on the check's thread) before a load that the check lets go.
framework::NavigationPolicy main_window_navigation(const SupervisorPtr& sup, std::function<void()> on_served = {});

// Main thread, once, when the loop has started. An error is fatal.
[[nodiscard]] Status setup_app(framework::App& app, const SupervisorPtr& sup);

}  // namespace vornell

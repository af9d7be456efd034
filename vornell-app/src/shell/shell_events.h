// What the framework calls into after start-up: window, tray and
// second-instance events, and the page command "launcher_status".
// Everything here runs on the main thread and reports no error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/supervisor.h"
#include "framework/app.h"

namespace vornell {

// Close requests: hide to the tray, or stop the services and exit 0 (always
// so while no tray icon is on show: the window could not be brought back).
void on_main_window_event(Supervisor& sup, framework::Window& window, framework::WindowEvent& event);

// The session or the terminal asks us to quit: the same orderly exit as
// "Exit Vornell" (stop the services, then exit 0).
void on_quit_request(Supervisor& sup, framework::App& app);

// The tray menu's entries, by id.
void on_tray_menu_event(framework::App& app, const framework::MenuEvent& event, const SupervisorPtr& sup,
                        const std::shared_ptr<framework::CheckMenuItem>& close_to_tray,
                        const std::shared_ptr<framework::CheckMenuItem>& persist_logs);

// A released left click toggles window "main".
void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event);

// A second start brings window "main" forward; its arguments are not used.
void on_second_instance(framework::App& app, std::vector<std::string> args, std::string working_dir);

// Shows, unminimizes and focuses window "main".
void show_main_window(framework::App& app);

// Hides window "main" when visible, else shows it.
void toggle_main_window(framework::App& app);

// The page of ours that window "main" shows once the dashboard has stopped.
inline constexpr const char* kDashboardStoppedPage = "dashboard-stopped.html";

// Takes window "main" off the dashboard at once: the page holds the UI
// token, and whoever takes the port next is not ours.
void show_dashboard_stopped(framework::App& app);

// Answers "launcher_status"; every other command is not recognised.
bool invoke_handler(framework::Invoke& invoke);

}  // namespace vornell

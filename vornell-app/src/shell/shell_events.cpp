/*
 * Handles close requests on the main window, the tray icon and its menu, second starts and the
 * launcher_status command. Each handler works by looking up window "main" or acting on the shared
 * Supervisor. Every path that ends the program calls stop_services before app.exit(0). Settings
 * and the pending update are read under their locks, and a poisoned lock falls back to a default
 * instead of failing.
 */
#include "shell/shell_events.h"

#include "core/launcher_status.h"
#include "core/service_shutdown.h"
#include "core/settings_change.h"
#include "platform/open_external.h"
#include "update/install_request.h"
#include "update/update_check.h"

namespace vornell {
namespace {

constexpr const char* kMainWindow = "main";

// Stores the check item's mark into one setting. The save runs on a worker:
// the main thread never waits on the settings file.
void store_check(Supervisor& sup, bool LauncherSettings::*field, framework::CheckMenuItem& item,
                 bool if_unknown) {
  // When the item's mark cannot be read, if_unknown is stored instead: false for persist_logs and
  // true for close_to_tray, the same defaults setup_app uses.
  auto checked = item.is_checked();
  const bool value = checked ? *checked : if_unknown;
  (void)change_settings(sup, [&](LauncherSettings& settings) { settings.*field = value; },
                        SettingsSaveThread::worker);
}

}  // namespace

void on_main_window_event(Supervisor& sup, framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEventKind::close_requested) return;
  // With the settings lock poisoned, a close request hides the window.
  bool close_to_tray = true;
  {
    auto settings = sup.settings.lock();
    if (!settings.poisoned()) close_to_tray = settings->close_to_tray;
  }
  // Hidden with no tray icon on show, the window could never come back.
  if (!close_to_tray || sup.stopping.load() || !window.app().tray_is_shown()) {
    stop_services(sup);
    window.app().exit(0);
    return;
  }
  // Cancelling the close keeps the window and its page alive; the window is only hidden.
  event.prevent_close();
  (void)window.hide();
}

void on_quit_request(Supervisor& sup, framework::App& app) {
  stop_services(sup);
  app.exit(0);
}

void show_main_window(framework::App& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void toggle_main_window(framework::App& app) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  auto visible = window->is_visible();
  // A visibility query that fails counts as hidden, so the toggle shows the window.
  if (visible && *visible) {
    (void)window->hide();
  } else {
    show_main_window(app);
  }
}

void on_tray_menu_event(framework::App& app, const framework::MenuEvent& event, const SupervisorPtr& sup,
                        const std::shared_ptr<framework::CheckMenuItem>& close_to_tray,
                        const std::shared_ptr<framework::CheckMenuItem>& persist_logs) {
  const std::string& id = event.id;
  if (id == "exit") {
    stop_services(*sup);
    app.exit(0);
  } else if (id == "toggle") {
    toggle_main_window(app);
  } else if (id == "update") {
    // The same menu entry installs an update manifest that is already pending, and otherwise
    // starts a check.
    bool pending = false;
    {
      auto manifest = sup->pending_update.lock();
      pending = !manifest.poisoned() && manifest->has_value();
    }
    if (pending) {
      request_install(sup);
    } else {
      check_for_updates(sup, true);
    }
  } else if (id == "open_data") {
    (void)platform::open_external(sup->paths.data_dir.string());
  } else if (id == "persist_logs") {
    store_check(*sup, &LauncherSettings::persist_logs, *persist_logs, false);
  } else if (id == "close_to_tray") {
    store_check(*sup, &LauncherSettings::close_to_tray, *close_to_tray, true);
  }
}

void on_tray_icon_event(framework::App& app, const framework::TrayIconEvent& event) {
  // Only the release of a left click counts, so each click toggles the window once rather than on
  // both press and release.
  if (event.kind == framework::TrayIconEventKind::click && event.button == framework::MouseButton::left &&
      event.state == framework::ButtonState::released) {
    toggle_main_window(app);
  }
}

void on_second_instance(framework::App& app, std::vector<std::string>, std::string) { show_main_window(app); }

void show_dashboard_stopped(framework::App& app) {
  if (auto window = app.get_window("main")) (void)window->navigate(kDashboardStoppedPage);
}

// Returns false for any other command so the framework treats it as unhandled. Once the command
// matches, it always answers, rejecting with the error text when no Supervisor is held under
// "sup".
bool invoke_handler(framework::Invoke& invoke) {
  if (invoke.command() != "launcher_status") return false;
  auto sup = invoke.state<Supervisor>("sup");
  if (!sup) {
    invoke.reject(sup.error().message());
    return true;
  }
  invoke.resolve(launcher_status_json(launcher_status_snapshot(**sup)));
  return true;
}

}  // namespace vornell

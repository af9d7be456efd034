#include "shell/shell_setup.h"

#include <atomic>
#include <functional>

#include "core/dashboard_watch.h"
#include "core/service_startup.h"
#include "core/settings_store.h"
#include "platform/open_external.h"
#include "platform/thread.h"
#include "shell/page_script.h"
#include "shell/shell_events.h"
#include "update/installer_download.h"
#include "update/pruning.h"
#include "update/update_check.h"
#include "update/updater_bridge.h"

namespace vornell {

std::string app_title(const AppConfig& config) { return "Vornell v" + config.version; }

framework::TrayOptions new_tray_builder() {
  framework::TrayOptions options;
  options.id = "vornell-tray";
  return options;
}

framework::WindowOptions main_window_options(const Supervisor& sup) {
  framework::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.title = app_title(sup.config);
  options.width = 1160.0;
  options.height = 740.0;
  options.resizable = true;
  options.initialization_script = page_script(sup.config.dashboard_port, sup.ui_token);
  // Dark before a page has painted: the splash page and the dashboard are dark.
  options.background_rgb = kPageBackground;
  // Measured under software rendering: the splash page's spinner kept the
  // web process busy with compositing. The dashboard keeps WebKit's default,
  // which its 3D transforms and backdrop filters need.
  options.composite_asset_pages = false;
  // The splash card (410 px wide, six checklist rows) still fits whole.
  options.min_width = kMinWindowWidth;
  options.min_height = kMinWindowHeight;
  return options;
}

framework::NavigationPolicy main_window_navigation(const SupervisorPtr& sup, std::function<void()> on_served) {
  framework::NavigationPolicy policy;
  policy.origins = {"http://127.0.0.1:" + std::to_string(sup->config.dashboard_port)};
  // The probe may wait for the server to accept: never on the main thread.
  policy.check = [weak = std::weak_ptr<Supervisor>(sup), on_served](const std::string&,
                                                                     std::function<void(bool)> answer) {
    auto checking = platform::start_detached_thread({.name = "vornell-navcheck"}, [weak, on_served, answer] {
      const SupervisorPtr sup = weak.lock();
      const bool served = sup && !sup->stopping.load() && dashboard_served_by_job(*sup);
      if (served && on_served) on_served();
      answer(served);
    });
    if (!checking) answer(false);
  };
  policy.refused_url = std::string(kDashboardStoppedPage) + "?refused";
  policy.open_elsewhere = [](const std::string& url) { (void)platform::open_external(url); };
  return policy;
}

namespace {

// One dashboard watch at a time: started at "Ready", and again when the
// window goes back to a dashboard that a process of the job serves after
// the watch has seen it stop.
class DashboardWatching : public std::enable_shared_from_this<DashboardWatching> {
 public:
  explicit DashboardWatching(std::shared_ptr<framework::App> app) : app_(std::move(app)) {}

  // Any thread.
  void ensure(const SupervisorPtr& sup) {
    if (running_.exchange(true)) return;
    auto started = start_dashboard_watch(sup, [self = shared_from_this()] {
      self->running_.store(false);
      self->app_->post(show_dashboard_stopped);
    });
    if (!started) {
      // Nobody would take the window off a dashboard that ended.
      running_.store(false);
      app_->post(show_dashboard_stopped);
    }
  }

 private:
  std::shared_ptr<framework::App> app_;
  std::atomic<bool> running_{false};
};

}  // namespace

Status setup_app(framework::App& app, const SupervisorPtr& sup) {
  // This instance owns the data folder from here on, and no save has begun.
  remove_leftover_settings_temporary(sup->paths);
  const std::optional<framework::Icon> icon = app.default_window_icon();
  const std::string title = app_title(sup->config);

  framework::WindowOptions window_options = main_window_options(*sup);
  auto watching = std::make_shared<DashboardWatching>(app.shared_from_this());
  window_options.navigation =
      main_window_navigation(sup, [watching, weak = std::weak_ptr<Supervisor>(sup)] {
        if (const SupervisorPtr s = weak.lock()) watching->ensure(s);
      });
  auto window = app.create_window(window_options);
  if (!window) return std::move(window).error();
  if (icon) (void)(*window)->set_icon(*icon);
  (void)(*window)->show();

  bool close_to_tray = true;
  bool persist_logs = false;
  {
    auto settings = sup->settings.lock();
    if (!settings.poisoned()) {
      close_to_tray = settings->close_to_tray;
      persist_logs = settings->persist_logs;
    }
  }

  auto toggle = app.create_menu_item("toggle", "Show / Hide Vornell");
  if (!toggle) return std::move(toggle).error();
  auto close_item = app.create_check_item("close_to_tray", "Close to Tray", close_to_tray);
  if (!close_item) return std::move(close_item).error();
  auto logs_item = app.create_check_item("persist_logs", "Persist Logs (on next start)", persist_logs);
  if (!logs_item) return std::move(logs_item).error();
  auto open_data = app.create_menu_item("open_data", "Open Data Folder");
  if (!open_data) return std::move(open_data).error();
  auto update = app.create_menu_item("update", "Check for Updates (v" + sup->config.version + ")");
  if (!update) return std::move(update).error();
  auto exit_item = app.create_menu_item("exit", "Exit Vornell");
  if (!exit_item) return std::move(exit_item).error();
  auto menu = app.create_menu({*toggle, *close_item, *logs_item, *open_data, *update, framework::MenuSeparator{},
                               *exit_item});
  if (!menu) return std::move(menu).error();

  {
    auto handle = sup->app_handle.lock();
    if (!handle.poisoned()) *handle = app.handle();
  }
  {
    auto item = sup->update_menu_item.lock();
    if (!item.poisoned()) *item = *update;
  }

  start_update_bridge(sup);

  framework::TrayOptions tray = new_tray_builder();
  tray.tooltip = title;
  tray.menu = *menu;
  tray.menu_on_left_click = false;
  tray.on_icon_event = on_tray_icon_event;
  tray.on_menu_event = [sup, close_check = *close_item, logs_check = *logs_item](framework::App& a,
                                                                                const framework::MenuEvent& e) {
    on_tray_menu_event(a, e, sup, close_check, logs_check);
  };
  tray.icon = icon;
  auto built = app.build_tray(std::move(tray));
  if (!built) return std::move(built).error();

  AfterReady after_ready = [watching](const SupervisorPtr& s) {
    watching->ensure(s);
    start_prune_thread(s);
  };
  if (auto boot = spawn_boot_thread(sup, std::move(after_ready)); !boot) return std::move(boot).error();
  // Once per start, off the main thread: installers that ran, or downloads
  // that were killed, leave their folders in the temporary folder.
  const auto sweep_then_check = [sup] {
    remove_stale_installer_folders();
    auto_check_thread(sup);
  };
  if (auto check = platform::start_detached_thread({.name = "vornell-update-check"}, sweep_then_check); !check) {
    return std::move(check).error();
  }
  return {};
}

}  // namespace vornell

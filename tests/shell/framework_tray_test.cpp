// The framework's tray as a StatusNotifierItem host sees it: the icon's
// pixels, the menu and its changes, clicks on the item and on entries; and
// whether the framework counts the tray as shown while hosts come and go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "scratch_dir.h"
#include "status_notifier_host.h"
#include "wait_until.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the tray's handlers saw on the main thread, and what the host's side
// found on its own thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> icon_events;
  std::vector<std::string> menu_events;
  std::optional<json> first_item;
  std::string driver_failure;

  void add(std::vector<std::string>& to, std::string what) {
    std::lock_guard lock(mutex);
    to.push_back(std::move(what));
  }
  std::size_t count(const std::vector<std::string>& of) {
    std::lock_guard lock(mutex);
    return of.size();
  }
};

std::string describe(const framework::TrayIconEvent& event) {
  const char* button = event.button == framework::MouseButton::left    ? "left"
                       : event.button == framework::MouseButton::right ? "right"
                                                                       : "middle";
  return std::string(button) + (event.state == framework::ButtonState::pressed ? " pressed" : " released");
}

TEST(FrameworkTray, AStatusNotifierHostSeesTheIconAndMenuFollowsTheirChangesAndDeliversClicks) {
  testing::ScratchDir dir;
  testing::StatusNotifierHost host(dir.path());
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.start_watcher()) << host.output();
  setenv("DBUS_SESSION_BUS_ADDRESS", host.bus_env().second.c_str(), 1);

  auto context = framework::build_context({"tray-test", {}, "", {}, {}});
  ASSERT_TRUE(context.ok());
  Seen seen;
  framework::AppBuilder builder;
  builder.setup([&](framework::App& app) -> Status {
    auto update = app.create_menu_item("update", "Check for Updates (v0.1.3)");
    if (!update) return std::move(update).error();
    auto close_item = app.create_check_item("close_to_tray", "Close to Tray", true);
    if (!close_item) return std::move(close_item).error();
    auto exit_item = app.create_menu_item("exit", "Exit Vornell");
    if (!exit_item) return std::move(exit_item).error();
    auto menu = app.create_menu({*update, *close_item, framework::MenuSeparator{}, *exit_item});
    if (!menu) return std::move(menu).error();

    framework::TrayOptions tray;
    tray.id = "test-tray";
    tray.tooltip = "Tray Test";
    tray.menu = *menu;
    tray.menu_on_left_click = false;
    // Two pixels, RGBA: a translucent dark one and an opaque light one.
    tray.icon = framework::Icon{{0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xff}, 2, 1};
    tray.on_icon_event = [&](framework::App&, const framework::TrayIconEvent& e) {
      seen.add(seen.icon_events, describe(e));
    };
    tray.on_menu_event = [&, check = *close_item](framework::App&, const framework::MenuEvent& e) {
      auto checked = check->is_checked();
      seen.add(seen.menu_events, e.id + (checked && *checked ? " checked" : " unchecked"));
    };
    auto built = app.build_tray(std::move(tray));
    if (!built) return std::move(built).error();

    // A host's side, off the main loop: every step waits for the one before.
    std::thread([&, handle = app.handle(), update = update->get()] {
      auto fail = [&](std::string what) {
        {
          std::lock_guard lock(seen.mutex);
          seen.driver_failure = std::move(what) + host.output();
        }
        handle->exit(1);
      };
      const std::optional<json> first = host.item(1);
      {
        std::lock_guard lock(seen.mutex);
        seen.first_item = first;
      }
      if (!first) return fail("no item registered");
      // The update entry's text changes from a worker at run time.
      (void)update->set_text("Restart to Update (v0.1.4 Ready)");
      if (!testing::wait_until([&] {
            auto updates = host.records("menu");
            return !updates.empty() && testing::shown_menu(updates.back()["menu"]).at(0) ==
                                           "Restart to Update (v0.1.4 Ready)";
          }, 60s)) {
        return fail("the new text never reached the host");
      }
      if (!host.activate(*first)) return fail("Activate failed");
      if (!testing::wait_until([&] { return seen.count(seen.icon_events) == 2; }, 60s)) {
        return fail("no icon events");
      }
      if (!host.click_menu(*first, "Close to Tray")) return fail("the click on Close to Tray failed");
      if (!testing::wait_until([&] {
            auto updates = host.records("menu");
            return seen.count(seen.menu_events) == 1 && !updates.empty() &&
                   testing::shown_menu(updates.back()["menu"]).at(1) == "Close to Tray [ ]";
          }, 60s)) {
        return fail("the check item's click went unseen");
      }
      if (!host.click_menu(*first, "Exit Vornell")) return fail("the click on Exit Vornell failed");
      if (!testing::wait_until([&] { return seen.count(seen.menu_events) == 2; }, 60s)) {
        return fail("the exit click went unseen");
      }
      handle->exit(0);
    }).detach();
    return {};
  });
  auto run = builder.run(std::move(*context));
  ASSERT_TRUE(run.ok()) << run.error().render();
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(*run, 0) << seen.driver_failure;
  ASSERT_TRUE(seen.first_item);
  const json& first = *seen.first_item;

  const json& props = first["props"];
  EXPECT_EQ(props["Id"], "test-tray");
  EXPECT_EQ(props["Title"], "Tray Test");
  EXPECT_EQ(props["ToolTipTitle"], "Tray Test");
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ItemIsMenu"], false);
  // ARGB in network byte order; no smaller copies of an icon this small.
  EXPECT_EQ(props["IconPixmap"], (json::array({{{"width", 2}, {"height", 1}, {"argb", "44112233ffaabbcc"}}})));
  EXPECT_EQ(testing::shown_menu(first["menu"]),
            (std::vector<std::string>{"Check for Updates (v0.1.3)", "Close to Tray [x]", "-", "Exit Vornell"}));
  // The host's primary click is a left click, pressed then released.
  EXPECT_EQ(seen.icon_events, (std::vector<std::string>{"left pressed", "left released"}));
  // The mark read in the handler is the one after the click.
  EXPECT_EQ(seen.menu_events, (std::vector<std::string>{"close_to_tray unchecked", "exit unchecked"}));
}

// A watcher on the bus is not a tray on the screen: the item counts as shown
// only while a host that draws it is registered with the watcher.
class FrameworkTrayHosts : public ::testing::TestWithParam<testing::WatcherHosts> {};

TEST_P(FrameworkTrayHosts, TheTrayCountsAsShownOnlyWhileTheWatcherHasAHost) {
  testing::ScratchDir dir;
  testing::StatusNotifierHost host(dir.path());
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(host.start_watcher(GetParam())) << host.output();
  setenv("DBUS_SESSION_BUS_ADDRESS", host.bus_env().second.c_str(), 1);

  auto context = framework::build_context({"tray-test", {}, "", {}, {}});
  ASSERT_TRUE(context.ok());
  std::mutex mutex;
  std::vector<std::string> steps;  // what the host's side saw, in order
  framework::AppBuilder builder;
  builder.setup([&](framework::App& app) -> Status {
    auto exit_item = app.create_menu_item("exit", "Exit Vornell");
    if (!exit_item) return std::move(exit_item).error();
    auto menu = app.create_menu({*exit_item});
    if (!menu) return std::move(menu).error();
    framework::TrayOptions tray;
    tray.id = "test-tray";
    tray.tooltip = "Tray Test";
    tray.menu = *menu;
    auto built = app.build_tray(std::move(tray));
    if (!built) return std::move(built).error();

    std::thread([&, app = &app, handle = app.handle()] {
      const auto shown = [&] {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        framework::run_on_main_loop([app, answer] { answer->set_value(app->tray_is_shown()); });
        return future.get();
      };
      const auto step = [&](std::string what) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(what));
      };
      // The item is logged once the watcher has read it, after its
      // registration has been answered.
      if (!host.item(1)) return step("no item registered"), handle->exit(1);
      step(shown() ? "registered: shown" : "registered: not shown");
      if (!host.start_host()) return step("the host did not register"), handle->exit(1);
      step(testing::wait_until(shown, 60s) ? "host came: shown" : "host came: not shown");
      if (!host.stop_host()) return step("the host did not go"), handle->exit(1);
      step(testing::wait_until([&] { return !shown(); }, 60s) ? "host went: not shown" : "host went: shown");
      if (!host.start_host()) return step("the host did not come back"), handle->exit(1);
      step(testing::wait_until(shown, 60s) ? "host came back: shown" : "host came back: not shown");
      handle->exit(0);
    }).detach();
    return {};
  });
  auto run = builder.run(std::move(*context));
  ASSERT_TRUE(run.ok()) << run.error().render();
  std::lock_guard lock(mutex);
  EXPECT_EQ(*run, 0) << host.output();
  EXPECT_EQ(steps, (std::vector<std::string>{"registered: not shown", "host came: shown", "host went: not shown",
                                             "host came back: shown"}))
      << host.output();
}

INSTANTIATE_TEST_SUITE_P(Announcements, FrameworkTrayHosts,
                         ::testing::Values(testing::WatcherHosts::registered_by_signal,
                                           testing::WatcherHosts::registered_by_property),
                         [](const ::testing::TestParamInfo<testing::WatcherHosts>& info) {
                           return std::string(info.param == testing::WatcherHosts::registered_by_signal
                                                  ? "BySignal"
                                                  : "ByPropertiesChanged");
                         });

}  // namespace
}  // namespace vornell

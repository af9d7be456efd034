// The tray (notification area) icon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/icon.h"
#include "framework/menu.h"

namespace vornell::framework {

class App;

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };
enum class TrayIconEventKind { click, double_click, enter, move, leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;
};

struct TrayOptions {
  // Identifies the icon to the desktop; never shown.
  std::string id;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  // When false, a left click only raises the icon event; the menu opens on
  // the desktop's other menu gesture (right click).
  bool menu_on_left_click = true;
  // No icon: the tray entry is built without an image.
  std::optional<Icon> icon;
  // Both run on the main thread.
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
  std::function<void(App&, const MenuEvent&)> on_menu_event;
};

// The framework keeps every built tray icon for the life of the application;
// releasing this handle does not remove it.
class TrayIcon {
 public:
  struct Impl;
  explicit TrayIcon(std::shared_ptr<Impl> impl);
  ~TrayIcon();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vornell::framework

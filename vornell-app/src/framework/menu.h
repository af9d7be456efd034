// Native menus: plain items, check items and separators.
//
// Items are made on the main thread. set_text may be called from any thread:
// the change is carried to the main loop and applied there.
//
// The tray's menu for StatusNotifierItem hosts copies each entry kind and
// item property (framework/gtk/dbus_menu.cpp): one added here goes there too.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/ui_handles.h"
#include "support/result.h"

namespace vornell::framework {

class MenuItem : public MenuItemHandle {
 public:
  struct Impl;
  explicit MenuItem(std::unique_ptr<Impl> impl);
  ~MenuItem() override;

  const std::string& id() const;
  Status set_text(const std::string& text) override;  // any thread
  // Main thread: the text shown now.
  std::string text() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class CheckMenuItem : public MenuItemHandle {
 public:
  struct Impl;
  explicit CheckMenuItem(std::unique_ptr<Impl> impl);
  ~CheckMenuItem() override;

  const std::string& id() const;
  Status set_text(const std::string& text) override;  // any thread
  // Main thread. Read inside a menu event, it is the mark after this click.
  [[nodiscard]] Result<bool> is_checked() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct MenuSeparator {};

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, std::shared_ptr<CheckMenuItem>, MenuSeparator>;

class Menu {
 public:
  struct Impl;
  explicit Menu(std::unique_ptr<Impl> impl);
  ~Menu();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The id of the chosen entry.
struct MenuEvent {
  std::string id;
};

}  // namespace vornell::framework

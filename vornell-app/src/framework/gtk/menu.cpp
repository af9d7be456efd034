// Native menus on GtkMenu; text changes from other threads go through the main loop.
#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {
namespace {

// Can be called from any thread: only the reference is taken on the caller's thread and the label
// change is posted to the main loop, so the returned Status is success before the text has been
// applied.
Status set_label_from_any_thread(GtkWidget* widget, const std::string& text) {
  // The reference keeps the widget alive until the main loop has applied the text.
  g_object_ref(widget);
  // The text is captured by value, so the caller's string may go away before the loop runs the
  // change.
  run_on_main_loop([widget, text] {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
    g_object_unref(widget);
  });
  return {};
}

// One per connected item, deleted by free_activation when the connection goes. It points at the
// Menu::Impl rather than copying the handler, so an on_event set or cleared after create_menu is
// the one read at activation.
struct Activation {
  Menu::Impl* menu;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  // When on_event is empty, as after a tray's remove(), the activation sends nothing.
  auto* activation = static_cast<Activation*>(data);
  // Delivered from the loop once the menu has closed: a handler may block
  // (stopping services) or end the loop, which must not happen mid-teardown
  // of the popup.
  if (auto handler = activation->menu->on_event) {
    // The posted call holds its own copy of the handler, so clearing on_event meanwhile does not
    // drop an event already queued.
    run_on_main_loop([handler = std::move(handler), id = activation->id] { handler(MenuEvent{id}); });
  }
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// A separator (an entry that is neither item type) gives nullptr, which create_menu takes as the
// cue to make a separator widget.
GtkWidget* widget_of(const MenuEntry& entry) {
  if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) return (*item)->impl().widget;
  if (auto* check = std::get_if<std::shared_ptr<CheckMenuItem>>(&entry)) return (*check)->impl().widget;
  return nullptr;
}

std::string id_of(const MenuEntry& entry) {
  if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) return (*item)->id();
  if (auto* check = std::get_if<std::shared_ptr<CheckMenuItem>>(&entry)) return (*check)->id();
  return {};
}

}  // namespace

// Releases the reference taken by g_object_ref_sink at creation; a menu that appended the widget
// keeps its own.
MenuItem::Impl::~Impl() {
  if (widget) g_object_unref(widget);
}
CheckMenuItem::Impl::~Impl() {
  if (widget) g_object_unref(widget);
}
Menu::Impl::~Impl() {
  if (menu) g_object_unref(menu);
}

MenuItem::MenuItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MenuItem::~MenuItem() = default;
const std::string& MenuItem::id() const { return impl_->id; }
Status MenuItem::set_text(const std::string& text) { return set_label_from_any_thread(impl_->widget, text); }

CheckMenuItem::CheckMenuItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CheckMenuItem::~CheckMenuItem() = default;
const std::string& CheckMenuItem::id() const { return impl_->id; }
Status CheckMenuItem::set_text(const std::string& text) { return set_label_from_any_thread(impl_->widget, text); }
Result<bool> CheckMenuItem::is_checked() const {
  // Reads GTK's live state, so a toggle made by the user shows here.
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(impl_->widget)) != FALSE;
}

Menu::Menu(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Menu::~Menu() = default;

Result<std::shared_ptr<MenuItem>> App::create_menu_item(std::string id, std::string text) {
  auto impl = std::make_unique<MenuItem::Impl>();
  impl->id = std::move(id);
  // ref_sink turns the floating reference into the Impl's own, so the widget outlives removal from
  // any menu until ~Impl.
  impl->widget = GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_label(text.c_str())));
  gtk_widget_show(impl->widget);
  return std::make_shared<MenuItem>(std::move(impl));
}

Result<std::shared_ptr<CheckMenuItem>> App::create_check_item(std::string id, std::string text, bool checked) {
  auto impl = std::make_unique<CheckMenuItem::Impl>();
  impl->id = std::move(id);
  impl->widget = GTK_WIDGET(g_object_ref_sink(gtk_check_menu_item_new_with_label(text.c_str())));
  // set_active emits "activate" on a change, but no on_activate is connected yet, so the initial
  // mark sends no MenuEvent.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(impl->widget), checked);
  gtk_widget_show(impl->widget);
  return std::make_shared<CheckMenuItem>(std::move(impl));
}

Result<std::shared_ptr<Menu>> App::create_menu(const std::vector<MenuEntry>& entries) {
  // Every entry is checked before anything is built, so a failure leaves no widget appended and no
  // handler connected.
  for (const auto& entry : entries) {
    GtkWidget* widget = widget_of(entry);
    if (widget && gtk_widget_get_parent(widget)) return Error("menu item " + id_of(entry) + " is in a menu already");
  }
  auto impl = std::make_unique<Menu::Impl>();
  impl->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  // The copied shared_ptrs keep each item alive as long as the menu.
  impl->entries = entries;
  for (const auto& entry : entries) {
    GtkWidget* widget = widget_of(entry);
    if (!widget) {
      // A separator is created fresh for each position and is owned by the menu shell once
      // appended.
      widget = gtk_separator_menu_item_new();
      gtk_widget_show(widget);
    } else {
      // After the check item's own handler, so the mark read here is the new one.
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation{impl.get(), id_of(entry)},
                            free_activation, G_CONNECT_AFTER);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
  }
  return std::make_shared<Menu>(std::move(impl));
}

}  // namespace vornell::framework

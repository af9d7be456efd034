// The tray menu over com.canonical.dbusmenu, on libdbusmenu-glib's server.
//
// What a host sees of each entry of framework/menu.h, copied here and kept
// in step: a plain or check item's text (label), a check item's mark
// (toggle-type "checkmark", toggle-state), and a separator (type
// "separator"). A menu entry kind or item property added to menu.h reaches
// StatusNotifierItem hosts only once it is copied below as well; the
// entries' ids stay ours (a host's click activates the widget, which carries
// the id to the menu's handler).
#include "framework/gtk/dbus_menu.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <vector>

namespace vornell::framework {

// One exported entry and the widget it mirrors.
struct Mirror {
  GtkWidget* widget = nullptr;  // null for a separator
  DbusmenuMenuitem* item = nullptr;
};

struct DbusMenuExport::Impl {
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::vector<std::unique_ptr<Mirror>> mirrors;
};

namespace {

void copy_label(Mirror& mirror) {
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(mirror.widget));
  dbusmenu_menuitem_property_set(mirror.item, DBUSMENU_MENUITEM_PROP_LABEL, label ? label : "");
}

void copy_mark(Mirror& mirror) {
  const bool checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mirror.widget)) != FALSE;
  dbusmenu_menuitem_property_set_int(mirror.item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                     checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                             : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

void on_label_changed(GObject*, GParamSpec*, gpointer data) { copy_label(*static_cast<Mirror*>(data)); }

void on_toggled(GtkCheckMenuItem*, gpointer data) { copy_mark(*static_cast<Mirror*>(data)); }

void on_host_click(DbusmenuMenuitem*, guint, gpointer data) {
  // Activating the widget flips a check item's mark first, then runs the
  // handler the GtkMenu runs: one road for both menus.
  gtk_menu_item_activate(GTK_MENU_ITEM(static_cast<Mirror*>(data)->widget));
}

GtkWidget* widget_of(const MenuEntry& entry) {
  if (auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) return (*item)->impl().widget;
  if (auto* check = std::get_if<std::shared_ptr<CheckMenuItem>>(&entry)) return (*check)->impl().widget;
  return nullptr;
}

}  // namespace

DbusMenuExport::DbusMenuExport(Menu::Impl& menu, const std::string& object_path) : impl_(std::make_unique<Impl>()) {
  impl_->root = dbusmenu_menuitem_new();
  for (const auto& entry : menu.entries) {
    auto mirror = std::make_unique<Mirror>();
    mirror->widget = widget_of(entry);
    mirror->item = dbusmenu_menuitem_new();
    if (!mirror->widget) {
      dbusmenu_menuitem_property_set(mirror->item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      copy_label(*mirror);
      g_signal_connect(mirror->widget, "notify::label", G_CALLBACK(on_label_changed), mirror.get());
      if (GTK_IS_CHECK_MENU_ITEM(mirror->widget)) {
        dbusmenu_menuitem_property_set(mirror->item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        copy_mark(*mirror);
        g_signal_connect(mirror->widget, "toggled", G_CALLBACK(on_toggled), mirror.get());
      }
      g_signal_connect(mirror->item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_host_click),
                       mirror.get());
    }
    dbusmenu_menuitem_child_append(impl_->root, mirror->item);
    impl_->mirrors.push_back(std::move(mirror));
  }
  impl_->server = dbusmenu_server_new(object_path.c_str());
  dbusmenu_server_set_root(impl_->server, impl_->root);
}

DbusMenuExport::~DbusMenuExport() {
  for (auto& mirror : impl_->mirrors) {
    if (mirror->widget) g_signal_handlers_disconnect_by_data(mirror->widget, mirror.get());
    g_signal_handlers_disconnect_by_data(mirror->item, mirror.get());
  }
  // The server drops its object from the bus when it goes.
  g_object_unref(impl_->server);
  for (auto& mirror : impl_->mirrors) g_object_unref(mirror->item);
  g_object_unref(impl_->root);
}

}  // namespace vornell::framework

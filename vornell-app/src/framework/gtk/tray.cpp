// The tray icon: a StatusNotifierItem where a watcher takes it, else the
// XEmbed icon on GtkStatusIcon. On the XEmbed road, left-button press and
// release come from its button events, "popup-menu" is the desktop's menu
// gesture. Its "activate" signal is not used: GTK emits it on the press, and
// a click counts when the button is released.
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/status_notifier_item.h"

// Last: Xlib's macros (Status among them) would break our own headers.
#include <gdk/gdkx.h>

namespace vornell::framework {
namespace {

// GtkStatusIcon is deprecated in GTK 3 but is the one GTK 3 API for the
// XEmbed tray; the warnings are fenced to this file.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup(TrayIcon::Impl& tray, guint button, guint32 time) {
  if (!tray.options.menu) return;
  gtk_menu_popup(GTK_MENU(tray.options.menu->impl().menu), nullptr, nullptr, gtk_status_icon_position_menu,
                 tray.status_icon, button, time);
}

void left_click(TrayIcon::Impl& tray, ButtonState state) {
  if (tray.options.on_icon_event) {
    tray.options.on_icon_event(*tray.app, TrayIconEvent{TrayIconEventKind::click, MouseButton::left, state});
  }
}

gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  // Double and triple clicks arrive as extra events after the presses; each press counts once.
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    left_click(*static_cast<TrayIcon::Impl*>(data), ButtonState::pressed);
  }
  return FALSE;
}

gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  if (event->button != 1) return FALSE;
  auto& tray = *static_cast<TrayIcon::Impl*>(data);
  left_click(tray, ButtonState::released);
  if (tray.options.menu_on_left_click) popup(tray, 1, event->time);
  return FALSE;
}

void on_popup_menu(GtkStatusIcon*, guint button, guint32 time, gpointer data) {
  auto& tray = *static_cast<TrayIcon::Impl*>(data);
  if (tray.options.on_icon_event) {
    tray.options.on_icon_event(*tray.app, TrayIconEvent{TrayIconEventKind::click, MouseButton::right,
                                                        ButtonState::released});
  }
  popup(tray, button, time);
}

}  // namespace

TrayIcon::TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

TrayIcon::Impl::~Impl() = default;

namespace {

// The icon's name is the WM_CLASS of its window. gtk_status_icon_set_name()
// would re-create that window, which gtk_status_icon_new() has already made,
// and GDK then meets the old window's pending configure request on the new
// one ("Gdk-CRITICAL: gdk_window_thaw_toplevel_updates"). Naming the live
// window changes one property and nothing else. Workaround seen with GTK
// 3.24.38 (Debian 12); no upstream report known. GtkStatusIcon is gone in GTK
// 4, so this goes with the XEmbed icon when the backend moves there.
void name_icon_window(GtkStatusIcon* status_icon, const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  const guint32 xid = gtk_status_icon_get_x11_window_id(status_icon);
  GdkWindow* window = xid ? gdk_x11_window_lookup_for_display(GDK_X11_DISPLAY(display), xid) : nullptr;
  if (!window) return;
  const std::string wm_class = name + '\0' + name + '\0';  // instance, then class
  gdk_property_change(window, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 8,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(wm_class.data()),
                      static_cast<gint>(wm_class.size()));
}

// A tray host that starts later may embed a window made anew.
void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
  name_icon_window(icon, static_cast<TrayIcon::Impl*>(data)->options.id);
}

// Made only when it is to be shown, and dropped rather than hidden: hiding
// and showing it again trips the same GDK complaint as renaming it.
void show_xembed_icon(TrayIcon::Impl& tray) {
  if (tray.status_icon) return;
  // XEmbed is an X11 protocol: elsewhere (Wayland) the icon would have no
  // window at all, and GTK complains about every call on it.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  tray.status_icon = gtk_status_icon_new();
  name_icon_window(tray.status_icon, tray.options.id);
  if (tray.options.icon) {
    GdkPixbuf* pixbuf = pixbuf_from_icon(*tray.options.icon);
    gtk_status_icon_set_from_pixbuf(tray.status_icon, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_status_icon_set_title(tray.status_icon, tray.options.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(tray.status_icon, tray.options.tooltip.c_str());
  g_signal_connect(tray.status_icon, "button-press-event", G_CALLBACK(on_button_press), &tray);
  g_signal_connect(tray.status_icon, "button-release-event", G_CALLBACK(on_button_release), &tray);
  g_signal_connect(tray.status_icon, "popup-menu", G_CALLBACK(on_popup_menu), &tray);
  g_signal_connect(tray.status_icon, "notify::embedded", G_CALLBACK(on_embedded_changed), &tray);
}

void drop_xembed_icon(TrayIcon::Impl& tray) {
  if (!tray.status_icon) return;
  g_signal_handlers_disconnect_by_data(tray.status_icon, &tray);
  g_object_unref(tray.status_icon);
  tray.status_icon = nullptr;
}

}  // namespace

bool TrayIcon::Impl::shown() const {
  if (item && item->hosted()) return true;
  // A tray icon nobody embedded is shown nowhere.
  return status_icon && gtk_status_icon_is_embedded(status_icon);
}

void TrayIcon::Impl::remove() {
  item.reset();
  drop_xembed_icon(*this);
  if (options.menu) options.menu->impl().on_event = nullptr;
}

bool App::tray_is_shown() const {
  for (const auto& tray : impl_->trays) {
    if (tray->shown()) return true;
  }
  return false;
}

Result<std::shared_ptr<TrayIcon>> App::build_tray(TrayOptions options) {
  if (options.icon && (options.icon->width == 0 || options.icon->height == 0 ||
                       options.icon->rgba.size() != std::size_t{options.icon->width} * options.icon->height * 4)) {
    return Error("invalid tray icon pixels");
  }
  auto impl = std::make_shared<TrayIcon::Impl>();
  impl->app = this;
  impl->options = std::move(options);
  if (impl->options.menu) {
    impl->options.menu->impl().on_event = [app = this, handler = impl->options.on_menu_event](const MenuEvent& e) {
      if (handler) handler(*app, e);
    };
  }
  // No XEmbed icon until the session bus has answered: one icon, never two.
  impl->item = std::make_unique<StatusNotifierItem>(*impl, [tray = impl.get()](bool hosted) {
    if (hosted) {
      drop_xembed_icon(*tray);
    } else {
      show_xembed_icon(*tray);
    }
  });
  impl_->trays.push_back(impl);
  return std::make_shared<TrayIcon>(impl);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace vornell::framework

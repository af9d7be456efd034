// The tray icon: a StatusNotifierItem where a watcher takes it, else the
// XEmbed icon on GtkStatusIcon. On the XEmbed road, left-button press and
// release come from its button events, "popup-menu" is the desktop's menu
// gesture. Its "activate" signal is not used: GTK emits it on the press, and
// a click counts when the button is released.
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/status_notifier_item.h"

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

bool TrayIcon::Impl::shown() const {
  if (item && item->hosted()) return true;
  // A tray icon nobody embedded is shown nowhere.
  return status_icon && gtk_status_icon_get_visible(status_icon) && gtk_status_icon_is_embedded(status_icon);
}

void TrayIcon::Impl::remove() {
  item.reset();
  if (status_icon) {
    g_signal_handlers_disconnect_by_data(status_icon, this);
    gtk_status_icon_set_visible(status_icon, FALSE);
    g_object_unref(status_icon);
    status_icon = nullptr;
  }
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
  impl->status_icon = gtk_status_icon_new();
  gtk_status_icon_set_visible(impl->status_icon, FALSE);
  if (impl->options.icon) {
    GdkPixbuf* pixbuf = pixbuf_from_icon(*impl->options.icon);
    gtk_status_icon_set_from_pixbuf(impl->status_icon, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_status_icon_set_name(impl->status_icon, impl->options.id.c_str());
  gtk_status_icon_set_title(impl->status_icon, impl->options.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(impl->status_icon, impl->options.tooltip.c_str());
  g_signal_connect(impl->status_icon, "button-press-event", G_CALLBACK(on_button_press), impl.get());
  g_signal_connect(impl->status_icon, "button-release-event", G_CALLBACK(on_button_release), impl.get());
  g_signal_connect(impl->status_icon, "popup-menu", G_CALLBACK(on_popup_menu), impl.get());
  if (impl->options.menu) {
    impl->options.menu->impl().on_event = [app = this, handler = impl->options.on_menu_event](const MenuEvent& e) {
      if (handler) handler(*app, e);
    };
  }
  // The XEmbed icon stays hidden until the session bus has answered: one icon, never two.
  impl->item = std::make_unique<StatusNotifierItem>(*impl, [tray = impl.get()](bool hosted) {
    gtk_status_icon_set_visible(tray->status_icon, !hosted);
  });
  impl_->trays.push_back(impl);
  return std::make_shared<TrayIcon>(impl);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace vornell::framework

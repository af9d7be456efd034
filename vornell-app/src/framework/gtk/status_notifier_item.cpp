// org.kde.StatusNotifierItem over GDBus, with the menu over dbusmenu.
#include "framework/gtk/status_notifier_item.h"

#include <unistd.h>

#include <string>

#include "framework/gtk/dbus_menu.h"

// Last: Xlib's macros (Status among them) would break our own headers.
#include <gdk/gdkx.h>

namespace vornell::framework {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

// Sizes offered besides the image's own; hosts pick the nearest to their panel.
constexpr int kPixmapSizes[] = {16, 22, 24, 32, 48, 64};

void append_pixmap(GVariantBuilder& pixmaps, GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // ARGB32 in network byte order, as the protocol fixes it.
  std::string argb(static_cast<std::size_t>(width) * height * 4, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      char* out = argb.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      out[0] = static_cast<char>(channels == 4 ? p[3] : 0xff);
      out[1] = static_cast<char>(p[0]);
      out[2] = static_cast<char>(p[1]);
      out[3] = static_cast<char>(p[2]);
    }
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(&pixmaps, "(ii@ay)", width, height, bytes);
}

// Every offered size of the icon; an empty array without one.
GVariant* icon_pixmaps(const std::optional<Icon>& icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    GdkPixbuf* full = pixbuf_from_icon(*icon);
    for (const int size : kPixmapSizes) {
      if (size >= static_cast<int>(icon->width) && size >= static_cast<int>(icon->height)) break;
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR);
      append_pixmap(pixmaps, scaled);
      g_object_unref(scaled);
    }
    append_pixmap(pixmaps, full);
    g_object_unref(full);
  }
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// A host asking us to show the menu gives no window or input event to hang
// it from. X11 lets such a menu grab the pointer, so a click elsewhere
// closes it; on Wayland it would open as a window of its own that stays.
bool menu_pops_up_alone() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

}  // namespace

struct StatusNotifierItem::Impl {
  TrayIcon::Impl* tray = nullptr;
  std::function<void(bool)> on_hosted;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* introspection = nullptr;
  GVariant* pixmaps = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  std::unique_ptr<DbusMenuExport> menu;
  // The name the watcher is given: our own well-known one when we got it,
  // else the connection's unique name.
  std::string bus_name;
  bool name_settled = false;
  bool watcher_present = false;
  bool registered = false;
  // A watcher may hold items with no host to draw them: a panel that
  // crashed while its watcher stays, a watcher daemon with no bar.
  bool host_registered = false;
  bool hosted = false;
  guint watcher_signals = 0;  // a signal subscription, 0 for none
  // libdbusmenu puts the menu on the bus when its own bus lookup returns,
  // which may be after ours; a host reads the menu as soon as it takes the
  // item, so the item waits until the menu answers.
  bool menu_on_bus = false;
  bool menu_check_pending = false;
  guint menu_retry = 0;  // a timeout source, 0 for none

  void report(bool now_hosted) {
    hosted = now_hosted;
    if (on_hosted) on_hosted(now_hosted);
  }

  void try_register();
  void read_host();
  void check_menu();
  void deliver(TrayIconEvent event);
  void popup_menu();
};

namespace {

enum class CallOutcome { cancelled, failed, answered };

// How a call made with the item's cancellable ended; once cancelled, the
// item is gone and must not be touched.
CallOutcome finish_call(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (!error) return CallOutcome::answered;
  const bool was_cancelled = cancelled(error);
  g_error_free(error);
  return was_cancelled ? CallOutcome::cancelled : CallOutcome::failed;
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  const CallOutcome outcome = finish_call(source, result);
  if (outcome == CallOutcome::cancelled) return;
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  // A watcher that vanished meanwhile has been reported already.
  if (!impl.watcher_present) return;
  impl.registered = outcome == CallOutcome::answered;
  if (impl.registered) return impl.read_host();
  impl.report(false);
}

void on_host_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  // A watcher that cannot say whether a host draws its items counts as one without.
  bool host = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  if (!impl.watcher_present || !impl.registered) return;
  impl.host_registered = host;
  impl.report(host);
}

// Watchers announce a host's coming and going by their own signals, some
// only by PropertiesChanged: either way the property is read again.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
                       GVariant*, gpointer data) {
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  const std::string name = signal;
  const bool about_hosts = std::string(interface) == "org.freedesktop.DBus.Properties"
                               ? name == "PropertiesChanged"
                               : name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered";
  if (about_hosts && impl.watcher_present && impl.registered) impl.read_host();
}

void on_menu_checked(GObject* source, GAsyncResult* result, gpointer data) {
  const CallOutcome outcome = finish_call(source, result);
  if (outcome == CallOutcome::cancelled) return;
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  impl.menu_check_pending = false;
  if (outcome == CallOutcome::failed) {
    impl.menu_retry = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
          impl.menu_retry = 0;
          impl.check_menu();
          return G_SOURCE_REMOVE;
        },
        &impl);
    return;
  }
  impl.menu_on_bus = true;
  impl.try_register();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  impl.watcher_present = true;
  impl.try_register();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  impl.watcher_present = false;
  impl.registered = false;
  impl.host_registered = false;
  impl.report(false);
}

void on_name_acquired(GDBusConnection*, const gchar* name, gpointer data) {
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  if (impl.name_settled) return;
  impl.bus_name = name;
  impl.name_settled = true;
  impl.try_register();
}

void on_name_lost(GDBusConnection* bus, const gchar*, gpointer data) {
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  if (impl.name_settled || !bus) return;
  // Watchers also take an item by the connection's unique name.
  impl.bus_name = g_dbus_connection_get_unique_name(bus);
  impl.name_settled = true;
  impl.try_register();
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  const std::string name = method;
  if (name == "ContextMenu" && impl.tray->options.menu && !menu_pops_up_alone()) {
    // Hosts that are told so draw the exported menu themselves.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "the item's menu is the exported dbusmenu");
    return;
  }
  // Answer first: a handler may stop services for seconds or end the loop.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    // The host's primary click, pressed and released: it stands for the left button.
    impl.deliver({TrayIconEventKind::click, MouseButton::left, ButtonState::pressed});
    impl.deliver({TrayIconEventKind::click, MouseButton::left, ButtonState::released});
    if (impl.tray->options.menu_on_left_click) impl.popup_menu();
  } else if (name == "SecondaryActivate") {
    impl.deliver({TrayIconEventKind::click, MouseButton::middle, ButtonState::released});
  } else if (name == "ContextMenu") {
    impl.deliver({TrayIconEventKind::click, MouseButton::right, ButtonState::released});
    impl.popup_menu();
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  const TrayOptions& options = impl.tray->options;
  const std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(options.id.c_str());
  if (name == "Title") return g_variant_new_string(options.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return g_variant_ref(impl.pixmaps);
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), options.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(options.menu_on_left_click);
  if (name == "Menu") return g_variant_new_object_path(options.menu ? kMenuPath : "/");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

const GDBusInterfaceVTable kItemVTable = {on_method_call, on_get_property, nullptr, {}};

void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto& impl = *static_cast<StatusNotifierItem::Impl*>(data);
  if (!bus) {
    g_error_free(error);
    impl.report(false);
    return;
  }
  impl.bus = bus;
  // GLib's default for the shared session bus raises SIGTERM when the bus
  // goes; losing the bus only takes the tray back to the XEmbed icon.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  impl.object_id = g_dbus_connection_register_object(bus, kItemPath, impl.introspection->interfaces[0],
                                                     &kItemVTable, &impl, nullptr, nullptr);
  if (impl.object_id == 0) {
    impl.report(false);
    return;
  }
  if (impl.tray->options.menu) impl.menu = std::make_unique<DbusMenuExport>(impl.tray->options.menu->impl(), kMenuPath);
  static int serial = 0;
  const std::string well_known =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  impl.owner_id = g_bus_own_name_on_connection(bus, well_known.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               on_name_acquired, on_name_lost, &impl, nullptr);
  // Subscribed before the watcher is looked for, so that no change of its
  // hosts falls between reading them and hearing of the next.
  impl.watcher_signals = g_dbus_connection_signal_subscribe(bus, kWatcherName, nullptr, nullptr, kWatcherPath,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal,
                                                            &impl, nullptr);
  impl.watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, on_watcher_vanished, &impl, nullptr);
}

}  // namespace

void StatusNotifierItem::Impl::try_register() {
  if (!name_settled || !watcher_present) return;
  if (menu && !menu_on_bus) return check_menu();
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                         on_registered, this);
}

void StatusNotifierItem::Impl::read_host() {
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_host_read, this);
}

void StatusNotifierItem::Impl::check_menu() {
  if (menu_check_pending || menu_retry) return;
  menu_check_pending = true;
  // A call to ourselves through the bus: it succeeds once the menu is there.
  g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), kMenuPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_menu_checked, this);
}

void StatusNotifierItem::Impl::deliver(TrayIconEvent event) {
  if (tray->options.on_icon_event) tray->options.on_icon_event(*tray->app, event);
}

void StatusNotifierItem::Impl::popup_menu() {
  if (!tray->options.menu || !menu_pops_up_alone()) return;
  // Hosts that ask us to show the menu give no input event to anchor it to:
  // it opens at the pointer.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(tray->options.menu->impl().menu), nullptr, nullptr, nullptr, nullptr, 0,
                 GDK_CURRENT_TIME);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

StatusNotifierItem::StatusNotifierItem(TrayIcon::Impl& tray, std::function<void(bool)> on_hosted)
    : impl_(std::make_unique<Impl>()) {
  impl_->tray = &tray;
  impl_->on_hosted = std::move(on_hosted);
  impl_->introspection = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  impl_->pixmaps = icon_pixmaps(tray.options.icon);
  g_bus_get(G_BUS_TYPE_SESSION, impl_->cancellable, on_bus_ready, impl_.get());
}

StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(impl_->cancellable);
  if (impl_->menu_retry) g_source_remove(impl_->menu_retry);
  if (impl_->watch_id) g_bus_unwatch_name(impl_->watch_id);
  if (impl_->watcher_signals) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->watcher_signals);
  if (impl_->owner_id) g_bus_unown_name(impl_->owner_id);
  impl_->menu.reset();
  if (impl_->object_id) g_dbus_connection_unregister_object(impl_->bus, impl_->object_id);
  if (impl_->bus) g_object_unref(impl_->bus);
  g_variant_unref(impl_->pixmaps);
  g_dbus_node_info_unref(impl_->introspection);
  g_object_unref(impl_->cancellable);
}

bool StatusNotifierItem::hosted() const { return impl_->hosted; }

}  // namespace vornell::framework

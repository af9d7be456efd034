// org.kde.StatusNotifierItem over GDBus, with the menu over dbusmenu.
#include "framework/gtk/status_notifier_item.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "framework/gtk/dbus_menu.h"

// The item's interface, org.kde.StatusNotifierItem.xml beside this file.
extern const unsigned char vornell_status_notifier_item_xml[];

// Last: Xlib's macros (Status among them) would break our own headers.
#include <gdk/gdkx.h>

namespace vornell::framework {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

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

// The item's road to a host, in order. A watcher that goes takes the item
// back to no_watcher; a lost bus ends the road at off.
enum class ItemStage {
  connecting,       // waiting for the session bus
  publishing_menu,  // the menu is exported; waiting until it answers on the bus
  naming,           // asking for a well-known name of our own
  finding_watcher,  // asking the bus whether a watcher is there
  no_watcher,       // none is; the item registers when one appears
  registering,      // the watcher was asked to take the item
  reading_hosts,    // it took it; asking whether a host is registered with it
  registered,       // the watcher holds the item; host_registered says whether a host draws it
  refused,          // the watcher turned the item down; waits for a watcher anew
  off,              // no session bus, no object on it, or the bus went: for good
};

// The stages where the item knows whether it is shown, and says so.
bool settled(ItemStage stage) {
  return stage == ItemStage::no_watcher || stage == ItemStage::registered || stage == ItemStage::refused ||
         stage == ItemStage::off;
}

}  // namespace

struct StatusNotifierItem::Impl {
  TrayIcon::Impl* tray = nullptr;
  std::function<void(bool)> on_hosted;
  ItemStage stage = ItemStage::connecting;
  // What the watcher last said, read in reading_hosts and again whenever it
  // announces a change. A watcher may hold items with no host to draw them:
  // a panel that crashed while its watcher stays, a watcher daemon with no bar.
  bool host_registered = false;
  std::optional<bool> reported;

  // Cancelled when the item goes; watcher_calls also when the watcher does,
  // so that no answer of a watcher that went is taken for the next one's.
  GCancellable* cancellable = g_cancellable_new();
  GCancellable* watcher_calls = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* introspection = nullptr;
  GVariant* pixmaps = nullptr;
  std::unique_ptr<DbusMenuExport> menu;
  // The name the watcher is given: our own well-known one when we got it,
  // else the connection's unique name.
  std::string bus_name;
  // Registrations on the bus and main-loop sources; 0 for none.
  gulong closed_handler = 0;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  guint watcher_signals = 0;
  guint menu_retry = 0;

  bool hosted() const { return stage == ItemStage::registered && host_registered; }

  // Moves on to next and tells the tray when that settles whether it is shown.
  void enter(ItemStage next) {
    stage = next;
    if (!settled(stage) || reported == hosted()) return;
    reported = hosted();
    if (on_hosted) on_hosted(*reported);
  }

  void start(GDBusConnection* connection);
  void check_menu();
  void ask_for_name();
  void find_watcher();
  void register_with_watcher();
  void read_hosts();
  void drop_watcher(ItemStage next);
  void deliver(TrayIconEvent event);
  void popup_menu();
};

namespace {

// unanswered: no reply within the call's wait. A watcher that is busy, as
// when it reads the item we just gave it, has not said no by that.
enum class CallOutcome { cancelled, unanswered, failed, answered };

// How a call made with one of the item's cancellables ended; once
// cancelled, the item or the watcher it was for is gone: nothing is touched.
CallOutcome finish_call(GObject* source, GAsyncResult* result, GVariant** reply_out = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply_out) {
    *reply_out = reply;
  } else if (reply) {
    g_variant_unref(reply);
  }
  if (!error) return CallOutcome::answered;
  const CallOutcome outcome = cancelled(error)                                         ? CallOutcome::cancelled
                              : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ? CallOutcome::unanswered
                                                                                          : CallOutcome::failed;
  g_error_free(error);
  return outcome;
}

StatusNotifierItem::Impl& item_of(gpointer data) { return *static_cast<StatusNotifierItem::Impl*>(data); }

void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto& impl = item_of(data);
  if (!bus) {
    g_error_free(error);
    return impl.enter(ItemStage::off);
  }
  impl.start(bus);
}

void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto& impl = item_of(data);
  impl.drop_watcher(ItemStage::off);
}

void on_menu_checked(GObject* source, GAsyncResult* result, gpointer data) {
  const CallOutcome outcome = finish_call(source, result);
  if (outcome == CallOutcome::cancelled) return;
  auto& impl = item_of(data);
  if (impl.stage != ItemStage::publishing_menu) return;
  if (outcome == CallOutcome::answered) return impl.ask_for_name();
  impl.menu_retry = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto& impl = item_of(data);
        impl.menu_retry = 0;
        impl.check_menu();
        return G_SOURCE_REMOVE;
      },
      &impl);
}

void on_name_acquired(GDBusConnection*, const gchar* name, gpointer data) {
  auto& impl = item_of(data);
  if (impl.stage != ItemStage::naming) return;
  impl.bus_name = name;
  impl.find_watcher();
}

void on_name_lost(GDBusConnection* bus, const gchar*, gpointer data) {
  auto& impl = item_of(data);
  if (impl.stage != ItemStage::naming || !bus) return;
  // Watchers also take an item by the connection's unique name.
  impl.bus_name = g_dbus_connection_get_unique_name(bus);
  impl.find_watcher();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& impl = item_of(data);
  if (impl.stage == ItemStage::off) return;
  impl.drop_watcher(ItemStage::registering);
  impl.register_with_watcher();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& impl = item_of(data);
  if (impl.stage == ItemStage::off) return;
  impl.drop_watcher(ItemStage::no_watcher);
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  const CallOutcome outcome = finish_call(source, result);
  if (outcome == CallOutcome::cancelled) return;
  auto& impl = item_of(data);
  if (impl.stage != ItemStage::registering) return;
  if (outcome == CallOutcome::unanswered) return impl.register_with_watcher();
  if (outcome == CallOutcome::failed) return impl.enter(ItemStage::refused);
  impl.enter(ItemStage::reading_hosts);
  impl.read_hosts();
}

void on_hosts_read(GObject* source, GAsyncResult* result, gpointer data) {
  GVariant* reply = nullptr;
  const CallOutcome outcome = finish_call(source, result, &reply);
  if (outcome == CallOutcome::cancelled) return;
  auto& impl = item_of(data);
  if (impl.stage != ItemStage::reading_hosts && impl.stage != ItemStage::registered) {
    if (reply) g_variant_unref(reply);
    return;
  }
  if (outcome == CallOutcome::unanswered) {
    // What we knew stands (no host, when this was the first read), so the
    // XEmbed icon shows meanwhile; the watcher is asked until it answers.
    impl.enter(ItemStage::registered);
    return impl.read_hosts();
  }
  // A watcher that cannot say whether a host draws its items counts as one without.
  impl.host_registered = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    impl.host_registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  impl.enter(ItemStage::registered);
}

// Watchers announce a host's coming and going by their own signals, some
// only by PropertiesChanged: either way the property is read again.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
                       GVariant*, gpointer data) {
  auto& impl = item_of(data);
  const std::string name = signal;
  const bool about_hosts = std::string(interface) == "org.freedesktop.DBus.Properties"
                               ? name == "PropertiesChanged"
                               : name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered";
  if (about_hosts && (impl.stage == ItemStage::reading_hosts || impl.stage == ItemStage::registered)) {
    impl.read_hosts();
  }
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  auto& impl = item_of(data);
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
  auto& impl = item_of(data);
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

}  // namespace

void StatusNotifierItem::Impl::start(GDBusConnection* connection) {
  bus = connection;
  // GLib's default for the shared session bus raises SIGTERM when the bus
  // goes; losing the bus only takes the tray back to the XEmbed icon.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), this);
  object_id = g_dbus_connection_register_object(bus, kItemPath, introspection->interfaces[0], &kItemVTable, this,
                                                nullptr, nullptr);
  if (object_id == 0) return enter(ItemStage::off);
  if (!tray->options.menu) return ask_for_name();
  menu = std::make_unique<DbusMenuExport>(tray->options.menu->impl(), kMenuPath);
  enter(ItemStage::publishing_menu);
  check_menu();
}

// Workaround: libdbusmenu puts the menu on the bus when its own bus lookup
// returns, which may be after ours; a host reads the menu as soon as it takes
// the item, so the item waits until the menu answers. Seen with libdbusmenu
// 18.10.20180917 (Debian 12); no upstream report known. It can go if the
// menu is ever exported on our own connection, where it is there at once.
void StatusNotifierItem::Impl::check_menu() {
  // A call to ourselves through the bus: it succeeds once the menu is there.
  g_dbus_connection_call(bus, g_dbus_connection_get_unique_name(bus), kMenuPath, "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_menu_checked, this);
}

void StatusNotifierItem::Impl::ask_for_name() {
  enter(ItemStage::naming);
  static int serial = 0;
  const std::string well_known =
      "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  owner_id = g_bus_own_name_on_connection(bus, well_known.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          on_name_acquired, on_name_lost, this, nullptr);
}

void StatusNotifierItem::Impl::find_watcher() {
  enter(ItemStage::finding_watcher);
  // Subscribed before the watcher is looked for, so that no change of its
  // hosts falls between reading them and hearing of the next.
  watcher_signals = g_dbus_connection_signal_subscribe(bus, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
  watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                            on_watcher_vanished, this, nullptr);
}

void StatusNotifierItem::Impl::register_with_watcher() {
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, watcher_calls,
                         on_registered, this);
}

void StatusNotifierItem::Impl::read_hosts() {
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, watcher_calls, on_hosts_read, this);
}

// Forgets the watcher there was (its pending calls, what it said) and moves
// on to next; a new set of watcher calls starts unless next is off.
void StatusNotifierItem::Impl::drop_watcher(ItemStage next) {
  if (watcher_calls) {
    g_cancellable_cancel(watcher_calls);
    g_object_unref(watcher_calls);
    watcher_calls = nullptr;
  }
  if (next != ItemStage::off) watcher_calls = g_cancellable_new();
  host_registered = false;
  enter(next);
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
  impl_->introspection =
      g_dbus_node_info_new_for_xml(reinterpret_cast<const char*>(vornell_status_notifier_item_xml), nullptr);
  impl_->pixmaps = icon_pixmaps(tray.options.icon);
  g_bus_get(G_BUS_TYPE_SESSION, impl_->cancellable, on_bus_ready, impl_.get());
}

StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(impl_->cancellable);
  if (impl_->watcher_calls) {
    g_cancellable_cancel(impl_->watcher_calls);
    g_object_unref(impl_->watcher_calls);
  }
  if (impl_->menu_retry) g_source_remove(impl_->menu_retry);
  if (impl_->watch_id) g_bus_unwatch_name(impl_->watch_id);
  if (impl_->watcher_signals) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->watcher_signals);
  if (impl_->owner_id) g_bus_unown_name(impl_->owner_id);
  impl_->menu.reset();
  if (impl_->object_id) g_dbus_connection_unregister_object(impl_->bus, impl_->object_id);
  if (impl_->closed_handler) g_signal_handler_disconnect(impl_->bus, impl_->closed_handler);
  if (impl_->bus) g_object_unref(impl_->bus);
  g_variant_unref(impl_->pixmaps);
  g_dbus_node_info_unref(impl_->introspection);
  g_object_unref(impl_->cancellable);
}

bool StatusNotifierItem::hosted() const { return impl_->hosted(); }

}  // namespace vornell::framework

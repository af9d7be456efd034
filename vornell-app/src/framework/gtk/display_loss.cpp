#include "framework/gtk/display_loss.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace vornell::framework {
namespace {

// Above GDK's event source (GDK_PRIORITY_EVENTS, the default priority): in a
// loop iteration where both are ready, only ours is dispatched.
constexpr int kWatchPriority = G_PRIORITY_HIGH;
// A server that went away: the socket hangs up (or, over TCP, the peer
// stops sending).
constexpr short kGoneEvents = POLLHUP | POLLERR | POLLRDHUP;

struct Watch {
  std::function<void()> on_lost;
  GdkDisplay* display = nullptr;
  gulong closed_handler = 0;
  GSource* source = nullptr;
#ifdef GDK_WINDOWING_X11
  XIOErrorHandler previous_io_handler = nullptr;
  bool io_handler_set = false;
#endif
};

Watch* g_watch = nullptr;  // main thread only
std::atomic<bool> g_lost{false};

[[noreturn]] void display_lost() {
  // A second loss seen while the first one is handled (it cannot be handled
  // twice) ends the process as GDK would have.
  if (g_lost.exchange(true) || !g_watch) ::_exit(1);
  g_watch->on_lost();
  ::_exit(1);  // on_lost ends the process; this is only a backstop
}

struct LossSource {
  GSource source;
  int fd;
  gpointer tag;
};

bool hung_up(int fd) {
  pollfd probe{fd, 0, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & kGoneEvents) != 0;
}

// Asked before GDK's own prepare of the same iteration, which would read the
// socket and meet the end of it.
gboolean loss_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return hung_up(reinterpret_cast<LossSource*>(source)->fd);
}

gboolean loss_check(GSource* source) {
  auto* loss = reinterpret_cast<LossSource*>(source);
  return (g_source_query_unix_fd(source, loss->tag) & (G_IO_HUP | G_IO_ERR)) != 0 || hung_up(loss->fd);
}

gboolean loss_dispatch(GSource*, GSourceFunc, gpointer) { display_lost(); }

GSourceFuncs kLossFuncs = {loss_prepare, loss_check, loss_dispatch, nullptr, nullptr, nullptr};

#ifdef GDK_WINDOWING_X11
// Workaround: GDK's own X I/O error handler calls exit(1) from whatever call
// met the dead connection, so the stack would be left running. Ours runs the
// quit hook first. Seen with GTK 3.24.38 (Debian 12); no upstream report
// known. It can go once GDK reports a lost X display through the display's
// "closed" signal (as its Wayland backend does) instead of exiting.
int on_x_io_error(Display*) { display_lost(); }
#endif

void on_display_closed(GdkDisplay*, gboolean is_error, gpointer) {
  if (is_error) display_lost();
}

// The socket to the display server, or -1 for a backend we cannot look into.
int connection_fd(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return ConnectionNumber(gdk_x11_display_get_xdisplay(display));
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
#endif
  return -1;
}

}  // namespace

void watch_display_loss(GdkDisplay* display, std::function<void()> on_lost) {
  stop_watching_display_loss();
  if (!display) return;
  auto* watch = new Watch;
  watch->on_lost = std::move(on_lost);
  watch->display = GDK_DISPLAY(g_object_ref(display));
  watch->closed_handler = g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
  if (const int fd = connection_fd(display); fd >= 0) {
    GSource* source = g_source_new(&kLossFuncs, sizeof(LossSource));
    auto* loss = reinterpret_cast<LossSource*>(source);
    loss->fd = fd;
    loss->tag = g_source_add_unix_fd(source, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    g_source_set_priority(source, kWatchPriority);
    g_source_set_name(source, "display loss");
    g_source_attach(source, nullptr);
    watch->source = source;
  }
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    watch->previous_io_handler = XSetIOErrorHandler(on_x_io_error);
    watch->io_handler_set = true;
  }
#endif
  g_watch = watch;
}

void stop_watching_display_loss() {
  Watch* watch = std::exchange(g_watch, nullptr);
  if (!watch) return;
#ifdef GDK_WINDOWING_X11
  if (watch->io_handler_set) XSetIOErrorHandler(watch->previous_io_handler);
#endif
  if (watch->source) {
    g_source_destroy(watch->source);
    g_source_unref(watch->source);
  }
  g_signal_handler_disconnect(watch->display, watch->closed_handler);
  g_object_unref(watch->display);
  delete watch;
}

}  // namespace vornell::framework

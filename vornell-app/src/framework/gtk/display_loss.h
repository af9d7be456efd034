// Seeing the connection to the display server break before GDK does.
//
// GDK ends the process with status 1 when that connection breaks: on X11 from
// its Xlib I/O error handler, on Wayland from its event source. Nothing that
// the loop would run later gets a turn. So the loss is watched for here, at a
// priority above GDK's events, and on X11 an I/O error handler of ours stands
// in for GDK's, for a loss that first shows inside an X call; GDK's own
// "closed" signal counts too. Whichever sees it first runs on_lost on the main
// thread, once; on_lost must end the process (the display cannot be used
// again), and must not touch GTK.
#pragma once

#include <gdk/gdk.h>

#include <functional>

namespace vornell::framework {

// Watches display until stop_watching_display_loss. One display at a time.
void watch_display_loss(GdkDisplay* display, std::function<void()> on_lost);
void stop_watching_display_loss();

}  // namespace vornell::framework

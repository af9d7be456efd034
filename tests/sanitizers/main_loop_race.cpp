// A data race of ours that ThreadSanitizer must report under every
// suppression file we give it: a plain global written by a std::thread and
// read by a callback that the GLib main loop runs. Every callback of ours on
// the loop runs above GLib's dispatch frames, so a rule that matches any frame
// inside GLib silences exactly this kind of race.
#include <glib.h>

#include <atomic>
#include <thread>

namespace {

int racy_count = 0;  // deliberately plain: the race under test

// Says when the write has happened without ordering anything: relaxed
// accesses give ThreadSanitizer no happens-before edge.
std::atomic<bool> written{false};

gboolean read_once_written(gpointer loop) {
  if (!written.load(std::memory_order_relaxed)) return G_SOURCE_CONTINUE;
  const int seen = racy_count;
  if (seen != 1) g_printerr("read %d before the write\n", seen);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(1, read_once_written, loop);
  std::thread writer([] {
    racy_count = 1;
    written.store(true, std::memory_order_relaxed);
  });
  g_main_loop_run(loop);
  writer.join();
  g_main_loop_unref(loop);
  return 0;
}

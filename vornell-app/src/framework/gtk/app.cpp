// The application object, the builder and the GTK main loop.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <vector>

#include <glib-unix.h>

#include "framework/gtk/display_loss.h"
#include "framework/gtk/gtk_backend.h"
#include "platform/private_files.h"
#include "platform/quit_signals.h"
#include "support/locked.h"

namespace vornell::framework {
namespace {

// Work posted to the main loop, oldest first, one idle source per item.
// GLib's idle queue alone would carry the work across threads under GLib's own
// locks, which ThreadSanitizer cannot see; passing it through our lock lets it
// check everything the work touches. Never destroyed: detached threads may
// still post while the process ends. push_back and pop_front leave the queue
// whole when they throw, so a poisoned mark never means a broken queue.
Locked<std::deque<std::function<void()>>>& posted_work() {
  static auto* const queue = new Locked<std::deque<std::function<void()>>>();
  return *queue;
}

gboolean run_posted(gpointer) {
  std::function<void()> fn;
  {
    auto queue = posted_work().lock();
    if (queue->empty()) return G_SOURCE_REMOVE;
    fn = std::move(queue->front());
    queue->pop_front();
  }
  fn();
  return G_SOURCE_REMOVE;
}

// The signals by which a session logout or a terminal asks a program to quit.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct QuitRequest {
  std::shared_ptr<App> app;
  QuitRequestHook* hook;
};

// GLib's own handler only wakes the loop (async-signal-safe); this runs on
// the main thread as an ordinary source.
gboolean on_quit_signal(gpointer data) {
  auto* request = static_cast<QuitRequest*>(data);
  (*request->hook)(*request->app);
  return G_SOURCE_CONTINUE;
}

struct SetupRun {
  std::shared_ptr<App> app;
  SetupHook* hook;
  std::optional<Error>* failure;
};

// Pages keep their storage and cookies in website_data_dir; without one
// nothing of them (cookies, caches, storage) is kept on disk.
WebKitWebContext* new_web_context(const std::filesystem::path& website_data_dir) {
  if (website_data_dir.empty()) return webkit_web_context_new_ephemeral();
  // WebKit's processes give what they make the usual modes (0755, 0644); a
  // folder only this user may enter keeps everything below it from others.
  // One we cannot hold private keeps nothing rather than share it.
  if (Status private_folder = platform::make_folder_private(website_data_dir, platform::PrivateReach::contents);
      !private_folder) {
    std::fprintf(stderr, "website data kept in memory only: %s\n",
                 private_folder.error().context("making " + website_data_dir.string() + " private").render().c_str());
    return webkit_web_context_new_ephemeral();
  }
  const std::string data = website_data_dir.string();
  const std::string cache = (website_data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
      nullptr));
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // WebKit keeps cookies in memory unless told where to store them.
  const std::string cookies = (website_data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(web_context), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return web_context;
}

}  // namespace

void run_on_main_loop(std::function<void()> fn) {
  posted_work().lock()->push_back(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, nullptr, nullptr);
}

App::Impl::~Impl() {
  auto doomed = std::move(windows);
  windows.clear();
  for (auto& [label, window] : doomed) {
    auto& w = window->impl();
    if (w.destroyed) continue;
    if (w.manager && w.message_handler) g_signal_handler_disconnect(w.manager, w.message_handler);
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_signal_handlers_disconnect_by_data(w.window, &w);
    remove_navigation_policy(w);
    w.life.reset();
    gtk_widget_destroy(w.window);
    w.destroyed = true;
  }
  for (auto& tray : trays) tray->remove();
  if (web_context) g_object_unref(web_context);
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  // Another thread may hold the last handle (an exit request from a worker).
  // GTK objects may only be torn down on the main thread: hand them over.
  if (impl_ && std::this_thread::get_id() != impl_->main_thread) {
    Impl* impl = impl_.release();
    run_on_main_loop([impl] { delete impl; });
  }
}

const std::optional<Icon>& App::default_window_icon() const { return impl_->context.default_window_icon(); }

std::shared_ptr<Window> App::get_window(const std::string& label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

void App::exit(int code) {
  // Noted at once for an end that cannot wait for the loop (the display lost).
  int none = Impl::kNoExitRequest;
  impl_->exit_requested.compare_exchange_strong(none, code);
  // The loop may not be running this very moment; the request waits in its queue.
  run_on_main_loop([self = shared_from_this(), code] {
    if (self->impl_->exit_code) return;
    self->impl_->exit_code = code;
    gtk_main_quit();
  });
}

void App::post(std::function<void(App&)> task) {
  run_on_main_loop([self = shared_from_this(), task = std::move(task)] {
    if (!self->impl_->exit_code) task(*self);
  });
}

AppBuilder& AppBuilder::single_instance(std::string instance_key, SecondInstanceHook second_instance) {
  instance_key_ = std::move(instance_key);
  second_instance_ = std::move(second_instance);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::on_instance_held(std::function<void()> hook) {
  instance_held_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_quit_request(QuitRequestHook hook) {
  quit_request_ = std::move(hook);
  return *this;
}

Result<int> AppBuilder::run(Context context) {
  InstanceLock instance;
  if (second_instance_) {
    // Before the display is opened: a second start needs none.
    instance = claim_single_instance(instance_key_);
    if (instance.claim == InstanceClaim::handed_over) return 0;
    if (instance.claim == InstanceClaim::first && instance_held_) instance_held_();
  }

  // Before the display is opened: GDK names its group leader window then, and
  // the desktop matches it with the program's windows by WM_CLASS. GLib keeps
  // the first names for the life of the process.
  static const bool named = [&] {
    g_set_prgname(context.app_name().c_str());
    g_set_application_name(context.app_name().c_str());
    gdk_set_program_class(context.app_name().c_str());
    return true;
  }();
  (void)named;
  if (!gtk_init_check(nullptr, nullptr)) return Error("failed to open the display");

  auto impl = std::make_unique<App::Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->context = std::move(context);
  impl->state = state_;
  impl->window_event = window_event_;
  impl->invoke = invoke_;
  impl->web_context = new_web_context(impl->context.website_data_dir());
  register_asset_scheme(impl->web_context, impl->context);
  auto app = std::make_shared<App>(std::move(impl));

  if (instance.claim == InstanceClaim::first) {
    serve_second_instances(instance.listen_handle,
                           [app, hook = second_instance_](std::vector<std::string> args, std::string cwd,
                                                          std::string startup_id) {
                             app->impl().pending_startup_id = std::move(startup_id);
                             hook(*app, std::move(args), std::move(cwd));
                           });
  }

  QuitRequest quit_request{app, &quit_request_};
  std::vector<guint> signal_sources;
  bool quit_before_loop = false;
  if (quit_request_) {
    for (const int signal_number : kQuitSignals) {
      signal_sources.push_back(g_unix_signal_add(signal_number, on_quit_signal, &quit_request));
    }
    // GLib has the signals now; one that came before (while main held them)
    // is answered first thing, and nothing is set up for a program that is
    // asked to end.
    quit_before_loop = platform::take_held_quit_request();
    if (quit_before_loop) {
      g_idle_add_full(
          G_PRIORITY_HIGH,
          [](gpointer data) -> gboolean {
            on_quit_signal(data);
            return G_SOURCE_REMOVE;
          },
          &quit_request, nullptr);
    }
    watch_display_loss(gdk_display_get_default(), [app, hook = &quit_request_] {
      // The same orderly end as any other quit request, but here and now:
      // the loop would run GDK's own end of the program first.
      (*hook)(*app);
      std::fflush(nullptr);
      const int requested = app->impl().exit_requested.load();
      ::_exit(requested == App::Impl::kNoExitRequest ? 1 : requested);
    });
  }

  std::optional<Error> setup_failure;
  SetupRun setup_run{app, &setup_, &setup_failure};
  if (setup_ && !quit_before_loop) {
    // An idle source first runs once the loop is iterating: setup sees a live loop.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* run = static_cast<SetupRun*>(data);
          Status status = (*run->hook)(*run->app);
          if (!status) {
            *run->failure = std::move(status).error();
            if (!run->app->impl().exit_code) run->app->impl().exit_code = 101;
            gtk_main_quit();
          }
          return G_SOURCE_REMOVE;
        },
        &setup_run, nullptr);
  }

  gtk_main();

  if (quit_request_) {
    stop_watching_display_loss();
    // Removing the last source of a signal gives it back its default action;
    // the program is ending anyway, so a late one is only noted.
    for (const guint source : signal_sources) g_source_remove(source);
    platform::hold_quit_signals();
  }
  if (setup_failure) return std::move(*setup_failure).context("application setup failed");
  return app->impl().exit_code.value_or(0);
}

}  // namespace vornell::framework

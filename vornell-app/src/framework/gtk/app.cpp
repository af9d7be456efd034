// The application object, the builder and the GTK main loop.
#include <csignal>
#include <cstdio>
#include <vector>

#include <glib-unix.h>

#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {
namespace {

gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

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

}  // namespace

void run_on_main_loop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)), free_queued);
}

App::Impl::~Impl() {
  auto doomed = std::move(windows);
  windows.clear();
  for (auto& [label, window] : doomed) {
    auto& w = window->impl();
    if (w.destroyed) continue;
    if (w.manager && w.message_handler) g_signal_handler_disconnect(w.manager, w.message_handler);
    g_signal_handlers_disconnect_by_data(w.window, &w);
    gtk_widget_destroy(w.window);
    w.destroyed = true;
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (auto& tray : trays) {
    g_signal_handlers_disconnect_by_data(tray->status_icon, tray.get());
    gtk_status_icon_set_visible(tray->status_icon, FALSE);
    g_object_unref(tray->status_icon);
    if (tray->options.menu) tray->options.menu->impl().on_event = nullptr;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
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
  // The loop may not be running this very moment; the request waits in its queue.
  run_on_main_loop([self = shared_from_this(), code] {
    if (self->impl_->exit_code) return;
    self->impl_->exit_code = code;
    gtk_main_quit();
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
  }

  if (!gtk_init_check(nullptr, nullptr)) return Error("failed to open the display");
  // GLib keeps the first names for the life of the process.
  static const bool named = [&] {
    g_set_prgname(context.app_name().c_str());
    g_set_application_name(context.app_name().c_str());
    return true;
  }();
  (void)named;

  auto impl = std::make_unique<App::Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->context = std::move(context);
  impl->state = state_;
  impl->window_event = window_event_;
  impl->invoke = invoke_;
  // Nothing of the pages (cookies, caches, storage) is kept on disk.
  impl->web_context = webkit_web_context_new_ephemeral();
  register_asset_scheme(impl->web_context, impl->context);
  auto app = std::make_shared<App>(std::move(impl));

  if (instance.claim == InstanceClaim::first) {
    serve_second_instances(instance.listen_fd,
                           [app, hook = second_instance_](std::vector<std::string> args, std::string cwd,
                                                          std::string startup_id) {
                             app->impl().pending_startup_id = std::move(startup_id);
                             hook(*app, std::move(args), std::move(cwd));
                           });
  }

  std::optional<Error> setup_failure;
  SetupRun setup_run{app, &setup_, &setup_failure};
  if (setup_) {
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

  QuitRequest quit_request{app, &quit_request_};
  std::vector<guint> signal_sources;
  if (quit_request_) {
    for (const int signal_number : kQuitSignals) {
      signal_sources.push_back(g_unix_signal_add(signal_number, on_quit_signal, &quit_request));
    }
  }

  gtk_main();

  // Removing the last source of a signal gives it back its default action.
  for (const guint source : signal_sources) g_source_remove(source);
  if (setup_failure) return std::move(*setup_failure).context("application setup failed");
  return app->impl().exit_code.value_or(0);
}

}  // namespace vornell::framework

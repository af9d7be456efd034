// The application: builder, managed state, hooks and the main loop.
//
// Threads: the builder and run() belong to the thread that becomes the main
// thread. Hooks, the command dispatcher, window and tray events all run on
// that thread, inside the loop. App's methods belong on the main thread,
// except exit(), which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ui_handles.h"
#include "framework/context.h"
#include "framework/invoke.h"
#include "framework/menu.h"
#include "framework/tray.h"
#include "framework/window.h"
#include "support/result.h"

namespace vornell::framework {

class App;

// Runs once on the main thread when the loop has started, before any window
// or tray event. An error ends run() with that error.
using SetupHook = std::function<Status(App&)>;
// Every event of every window.
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
// Runs in the first instance when the program is started again; gets the
// second start's arguments (without the program name) and working folder.
using SecondInstanceHook =
    std::function<void(App&, std::vector<std::string> args, std::string working_dir)>;

// Runs on the main thread when the session or the terminal asks the program
// to quit (on Linux: SIGTERM, SIGINT or SIGHUP, including one held by
// platform::hold_quit_signals before the loop ran: setup is then skipped), and
// when the connection to the display is lost. After a lost display the
// process ends right after the hook, with the code it passed to exit() (1
// if none): neither the loop nor GTK can go on. Without this hook all of
// these end the program at once, as the system's and GDK's defaults do.
using QuitRequestHook = std::function<void(App&)>;

class App final : public AppHandle, public std::enable_shared_from_this<App> {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App() override;

  // A handle other threads may keep (for exit()).
  std::shared_ptr<AppHandle> handle() { return shared_from_this(); }
  const std::optional<Icon>& default_window_icon() const;

  [[nodiscard]] Result<std::shared_ptr<Window>> create_window(const WindowOptions& options);
  // The window with this label, or null.
  std::shared_ptr<Window> get_window(const std::string& label) const;

  [[nodiscard]] Result<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text);
  [[nodiscard]] Result<std::shared_ptr<CheckMenuItem>> create_check_item(std::string id, std::string text,
                                                                         bool checked);
  [[nodiscard]] Result<std::shared_ptr<Menu>> create_menu(const std::vector<MenuEntry>& entries);
  [[nodiscard]] Result<std::shared_ptr<TrayIcon>> build_tray(TrayOptions options);
  // Whether a tray icon is on show now: a StatusNotifierItem host took it,
  // or an XEmbed tray embedded it. False when neither has, and at first,
  // until the desktop has answered.
  bool tray_is_shown() const;

  // Any thread: ends the loop; run() then returns this code.
  void exit(int code) override;
  // Any thread: runs task on the main loop with this application, unless
  // the loop has ended by then.
  void post(std::function<void(App&)> task);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class AppBuilder {
 public:
  // Makes this the only running instance for instance_key (per user). A later
  // start with the same key hands its arguments to second_instance here and
  // its run() returns 0 without opening anything.
  AppBuilder& single_instance(std::string instance_key, SecondInstanceHook second_instance);
  // Runs once this start holds the single instance, before the display is
  // opened (which may take long, or never end); not at all for a start that
  // hands over to another.
  AppBuilder& on_instance_held(std::function<void()> hook);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_.put(std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& on_quit_request(QuitRequestHook hook);

  // Starts the loop and blocks until exit(). Returns the exit code; an error
  // when the display cannot be opened or the setup hook fails.
  [[nodiscard]] Result<int> run(Context context);

 private:
  std::string instance_key_;
  SecondInstanceHook second_instance_;
  std::function<void()> instance_held_;
  ManagedState state_;
  SetupHook setup_;
  WindowEventHook window_event_;
  InvokeHandler invoke_;
  QuitRequestHook quit_request_;
};

}  // namespace vornell::framework

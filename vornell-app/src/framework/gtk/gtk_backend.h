// Shared by the GTK backend's files only: the private state behind the
// portable framework classes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "platform/native_handles.h"

namespace vornell::framework {

struct App::Impl {
  Context context;
  ManagedState state;
  WindowEventHook window_event;
  InvokeHandler invoke;
  WebKitWebContext* web_context = nullptr;  // owned; shared by every window
  std::map<std::string, std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<TrayIcon::Impl>> trays;  // kept for the life of the app
  std::optional<int> exit_code;
  // The first code asked of exit(), from any thread, before the loop acts on it.
  static constexpr int kNoExitRequest = -1;
  std::atomic<int> exit_requested{kNoExitRequest};
  std::thread::id main_thread;  // the thread running the loop
  // The launch token of the latest second start, for the next focus request:
  // desktops raise a window only for a start the user made.
  std::string pending_startup_id;
  // Tears down every window and tray icon: their signal handlers point here.
  ~Impl();
};

struct Window::Impl {
  App* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;  // owned by the view
  gulong message_handler = 0;                  // disconnected when the window goes
  bool destroyed = false;
  bool composite_asset_pages = true;
  // WebKit's own policy, which pages outside the asset origin keep.
  WebKitHardwareAccelerationPolicy default_acceleration = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  std::optional<std::uint32_t> background_rgb;  // also the fill of our load-error page
  // Where the window was when it was last hidden: window managers place a
  // window that is mapped again as if it were new.
  std::optional<std::pair<int, int>> hidden_at;
  std::optional<NavigationPolicy> navigation;
  gulong download_handler = 0;  // on the web context; disconnected when the window goes
  // Held only here: answers that arrive after the window has gone find it expired.
  std::shared_ptr<int> life = std::make_shared<int>(0);
};

struct MenuItem::Impl {
  std::string id;
  GtkWidget* widget = nullptr;  // one reference held
  ~Impl();
};

struct CheckMenuItem::Impl {
  std::string id;
  GtkWidget* widget = nullptr;  // one reference held
  ~Impl();
};

struct Menu::Impl {
  GtkWidget* menu = nullptr;  // one reference held
  std::vector<MenuEntry> entries;
  // Set by the tray that shows this menu; called with the chosen item's id.
  std::function<void(const MenuEvent&)> on_event;
  ~Impl();
};

class StatusNotifierItem;

struct TrayIcon::Impl {
  App* app = nullptr;
  TrayOptions options;
  // The XEmbed icon; exists only while no StatusNotifierItem host has the tray.
  GtkStatusIcon* status_icon = nullptr;
  std::unique_ptr<StatusNotifierItem> item;
  // Whether the user can see the icon now, on either road.
  bool shown() const;
  // Takes the icon off the desktop and the bus; no callback reaches the app after.
  void remove();
  ~Impl();
};

// Runs fn on the main loop; safe from any thread.
void run_on_main_loop(std::function<void()> fn);

// A pixbuf of the icon's pixels (a copy); the caller owns the reference.
GdkPixbuf* pixbuf_from_icon(const Icon& icon);

// The embedded assets under the asset origin's scheme, on this web context.
void register_asset_scheme(WebKitWebContext* web_context, const Context& context);

// "scheme://host[:port]" of a URL, lower-cased; empty when it has none.
std::string url_origin(const std::string& url);

// The window's navigation policy and its refusal of downloads, on its view.
void install_navigation_policy(Window::Impl& window);
// Decides what the policy says of one decision of WebKit's "decide-policy";
// false leaves it to WebKit.
bool decide_by_policy(Window::Impl& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
// A main-frame load failed: true when the policy takes the failure (an
// address it hands elsewhere), so no error page is shown.
bool policy_takes_failed_load(Window::Impl& window, const std::string& failing_uri);
// Undoes what install_navigation_policy connected outside the view.
void remove_navigation_policy(Window::Impl& window);
// The asset origin for a relative URL; full URLs stay as they are.
std::string resolve_window_url(const std::string& url);

// Gives the window's pages of admitted origins the invoke API.
void install_invoke_bridge(Window::Impl& window, WebKitUserContentManager* manager);

// Single instance over an abstract Unix socket, per user and key.
enum class InstanceClaim { first, handed_over, unavailable };
struct InstanceLock {
  InstanceClaim claim = InstanceClaim::unavailable;
  platform::NativeSocket listen_handle = platform::kNoSocket;
};
// Either becomes the listening first instance or hands this process's
// arguments and working folder to the one that listens.
InstanceLock claim_single_instance(const std::string& key);
// Accepts hand-overs on a thread of its own and delivers each on the main loop.
// deliver gets the arguments, the working folder and the launch token.
void serve_second_instances(platform::NativeSocket listen_handle,
                            std::function<void(std::vector<std::string>, std::string, std::string)> deliver);

}  // namespace vornell::framework

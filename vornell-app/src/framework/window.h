// Web-view windows.
//
// Every call here belongs on the main thread (the framework's loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/icon.h"
#include "support/result.h"

namespace vornell::framework {

// Where a window's pages may come from. The window shows pages of the asset
// origin and of `origins` only. An http or https address of any other origin,
// and a mailto address, goes to `open_elsewhere` instead, whether a link, a
// form, a server's redirect, a refresh, a script or a new window asks for it;
// the window stays on the page it shows (its request may reach the other
// server first: only the response tells a main frame's load from a frame's).
// Addresses of any other scheme are refused. Frames inside a page keep
// WebKit's rules.
struct NavigationPolicy {
  // Written as a page's location.origin reads (scheme://host:port).
  std::vector<std::string> origins;
  // Asked on the main thread before the window loads anything of `origins`.
  // The load waits until `answer` is called, once, from any thread: true lets
  // it go on; false refuses it and loads `refused_url` instead. Empty: no check.
  std::function<void(const std::string& url, std::function<void(bool)> answer)> check;
  // Relative to the asset origin, as WindowOptions::url.
  std::string refused_url;
  // Gets the addresses handed elsewhere, on the main thread. Empty: refused.
  std::function<void(const std::string& url)> open_elsewhere;
};

struct WindowOptions {
  // Unique among the application's windows; how the window is looked up.
  std::string label;
  // Relative to the asset origin ("index.html"), or a full http(s) URL.
  std::string url;
  std::string title;
  // Inner (content) size in logical pixels.
  double width = 800;
  double height = 600;
  bool resizable = true;
  // Runs in the main frame only, at the start of every document loaded into
  // the window, before the document's own scripts. Empty for none.
  std::string initialization_script;
  // 0xRRGGBB shown from the window's first frame until the page paints, and
  // wherever the page leaves its background transparent. None: the toolkit's.
  // With a colour, a page that fails to load is replaced by a page of ours in
  // that colour (WebKit's own would be dark text on a transparent page).
  std::optional<std::uint32_t> background_rgb;
  // False: pages of the asset origin paint without a compositor. Where
  // rendering is done in software (virtual machines, remote desktops) a small
  // animation then repaints its own area instead of recompositing the whole
  // window every frame. Pages of every other origin keep WebKit's default,
  // which draws 3D transforms and backdrop filters.
  bool composite_asset_pages = true;
  // The least inner size the user can shrink the window to; 0 for the toolkit's.
  double min_width = 0;
  double min_height = 0;
  // None: the window goes wherever its pages lead, as a browser would.
  std::optional<NavigationPolicy> navigation;
};

class App;

// A window refuses every download its pages start: nothing reaches the disk
// that the user did not save through another program.
class Window {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  // The application the window belongs to.
  App& app() const;
  // Shows the window where it was last hidden, when it was.
  Status show();
  Status hide();
  Status unminimize();
  Status set_focus();
  [[nodiscard]] Result<bool> is_visible() const;
  Status set_icon(const Icon& icon);
  // Loads url (relative to the asset origin, or a full URL) in place of the
  // page shown, under the window's navigation policy.
  Status navigate(const std::string& url);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for close_requested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

}  // namespace vornell::framework

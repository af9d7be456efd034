// Web-view windows: a GtkWindow holding one WebKitWebView.
#include "framework/gtk/gtk_backend.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdio>
#include <utility>

#include "framework/load_error_page.h"

namespace vornell::framework {
namespace {

// The window is looked up by label in the App's map on every event, so once on_destroy has erased
// it, no further event reaches window_event. The destroyed event is raised before that erase so it
// still arrives.
void raise_event(Window::Impl& impl, WindowEvent& event) {
  auto window = impl.app->get_window(impl.label);
  if (window && impl.app->impl().window_event) impl.app->impl().window_event(*window, event);
}

// If a window_event handler prevents the close, TRUE stops GTK's default handling, which would
// destroy the window. FALSE lets destruction go on to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = *static_cast<Window::Impl*>(data);
  WindowEvent event(WindowEventKind::close_requested);
  raise_event(impl, event);
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event(WindowEventKind::focused);
  raise_event(*static_cast<Window::Impl*>(data), event);
  // FALSE lets GTK and any other handlers go on with the focus change.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event(WindowEventKind::unfocused);
  raise_event(*static_cast<Window::Impl*>(data), event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& impl = *static_cast<Window::Impl*>(data);
  WindowEvent event(WindowEventKind::destroyed);
  raise_event(impl, event);
  // From here every Window method returns gone(). Resetting life expires the weak_ptr each
  // PendingCheck holds, so a late answer only ignores its decision and leaves the view alone.
  impl.destroyed = true;
  impl.life.reset();
  // The download handler sits on the App's shared web context, which stays after this window.
  // Disconnecting it keeps it from calling with this Impl.
  remove_navigation_policy(impl);
  if (impl.manager && impl.message_handler) g_signal_handler_disconnect(impl.manager, impl.message_handler);
  impl.manager = nullptr;
  impl.window = nullptr;
  impl.view = nullptr;
  // Keep the Window alive until this signal has fully unwound.
  auto& windows = impl.app->impl().windows;
  // The map's shared_ptr owns the Window, which owns the Impl this handler is using. The copy
  // captured by the queued empty task holds the Window until the main loop runs that task.
  auto it = windows.find(impl.label);
  if (it != windows.end()) {
    std::shared_ptr<Window> keep = it->second;
    windows.erase(it);
    run_on_main_loop([keep] {});
  }
}

// The error every Window method returns once the window is destroyed.
Status gone() { return Error("window destroyed"); }

// Needs kAssetOrigin followed by a slash at the start: the bare origin with no path does not
// match, and a null uri gives false.
bool on_asset_origin(const char* uri) {
  return uri && std::string_view(uri).rfind(std::string(kAssetOrigin) + "/", 0) == 0;
}

// The policy is read when a page is set up, so it is switched before the
// navigation that brings the next page.
void choose_compositing(Window::Impl& impl, const char* uri) {
  // With composite_asset_pages set, the policy is never touched. Otherwise asset pages get NEVER,
  // and every other page goes back to the policy the view had when it was created.
  if (impl.composite_asset_pages) return;
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  const auto wanted = on_asset_origin(uri) ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : impl.default_acceleration;
  // Written only when it differs, so a navigation that keeps the policy leaves the setting alone.
  if (webkit_settings_get_hardware_acceleration_policy(settings) != wanted) {
    webkit_settings_set_hardware_acceleration_policy(settings, wanted);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& impl = *static_cast<Window::Impl*>(data);
  // Only navigation actions change compositing. New-window and response decisions go straight to
  // the policy.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    choose_compositing(impl, webkit_uri_request_get_uri(request));
  }
  // Otherwise the decision stays WebKit's.
  return decide_by_policy(impl, decision, type) ? TRUE : FALSE;
}

// WebKit's own error page is dark text on a transparent page: over a dark
// window fill it cannot be read.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto& impl = *static_cast<Window::Impl*>(data);
  // Without an address there is nothing to show or retry, so WebKit handles it.
  if (!failing_uri) return FALSE;
  // Not failures the user needs to see: a load given up for another, or handed elsewhere.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return FALSE;
  }
  // An address the window may not show gets no page at all. TRUE keeps WebKit's page away too.
  if (policy_takes_failed_load(impl, failing_uri)) return TRUE;
  // Without a background colour, WebKit shows its own error page.
  if (!impl.background_rgb) return FALSE;
  const std::string page = load_error_page(*impl.background_rgb, failing_uri, error ? error->message : "");
  // The failing address serves as both content and base URI, so the page stands in for that
  // address and its retry link loads it again. TRUE stops WebKit's own page.
  webkit_web_view_load_alternate_html(view, page.c_str(), failing_uri, failing_uri);
  return TRUE;
}

// The web view paints this until its page has a frame of its own, and GTK
// paints the window with it before the view has any.
void paint_background(GtkWidget* window, WebKitWebView* view, std::uint32_t rgb) {
  // The top byte is ignored. For example, 0x336699 gives red 0x33/255 = 0.2, green 0x66/255 = 0.4
  // and blue 0x99/255 = 0.6, fully opaque.
  const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &colour);
  char css[64];
  // Masking to 24 bits keeps the colour at six hex digits, so the rule fits well inside 64 bytes.
  std::snprintf(css, sizeof css, "window { background-color: #%06x; }", static_cast<unsigned>(rgb & 0xffffff));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->label; }
App& Window::app() const { return *impl_->app; }

Status Window::show() {
  if (impl_->destroyed) return gone();
  // The position is restored only when the window goes from hidden to shown and hide() saved one.
  const bool was_hidden = !gtk_widget_get_visible(impl_->window);
  gtk_widget_show(impl_->window);
  // Asked for again once mapped: a window manager places a window it maps as
  // it likes, but follows a move asked for after that.
  if (was_hidden && impl_->hidden_at) {
    gtk_window_move(GTK_WINDOW(impl_->window), impl_->hidden_at->first, impl_->hidden_at->second);
  }
  return {};
}

Status Window::hide() {
  if (impl_->destroyed) return gone();
  // The position is read only while visible, so hiding an already hidden window keeps the last
  // saved one.
  if (gtk_widget_get_visible(impl_->window)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    impl_->hidden_at = {x, y};
  }
  gtk_widget_hide(impl_->window);
  return {};
}

Status Window::unminimize() {
  if (impl_->destroyed) return gone();
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return {};
}

Status Window::set_focus() {
  if (impl_->destroyed) return gone();
  std::string& startup_id = impl_->app->impl().pending_startup_id;
  if (!startup_id.empty()) {
    // Spent on this request: a token is good for one activation only.
    const std::string id = std::exchange(startup_id, {});
    gtk_window_set_startup_id(GTK_WINDOW(impl_->window), id.c_str());
#ifdef GDK_WINDOWING_WAYLAND
    // Set last: ending the start-up notice above may use up the display's
    // token, and the focus request of present takes it from there.
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id.c_str());
#endif
  }
  gtk_window_present(GTK_WINDOW(impl_->window));
  return {};
}

Status Window::navigate(const std::string& url) {
  if (impl_->destroyed) return gone();
  // http(s) and asset URLs pass through. Anything else becomes an asset path, with leading slashes
  // dropped: "/index.html" becomes kAssetOrigin + "/index.html".
  const std::string full = resolve_window_url(url);
  choose_compositing(*impl_, full.c_str());
  webkit_web_view_load_uri(impl_->view, full.c_str());
  return {};
}

Result<bool> Window::is_visible() const {
  if (impl_->destroyed) return gone().error();
  return gtk_widget_get_visible(impl_->window) != FALSE;
}

Status Window::set_icon(const Icon& icon) {
  if (impl_->destroyed) return gone();
  // The size is computed in size_t, so a 16 by 16 icon must have exactly 1024 bytes. Zero sides
  // are refused before any pixbuf is made.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return Error("invalid icon pixels");
  }
  GdkPixbuf* pixbuf = pixbuf_from_icon(icon);
  gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf);
  // The window keeps its own reference to the icon, so this one is dropped.
  g_object_unref(pixbuf);
  return {};
}

Result<std::shared_ptr<Window>> App::create_window(const WindowOptions& options) {
  if (options.label.empty()) return Error("a window needs a label");
  // Labels are unique because the windows map and every event lookup are keyed by them.
  if (impl_->windows.count(options.label)) return Error("a window labelled " + options.label + " exists already");
  if (options.width <= 0 || options.height <= 0) return Error("invalid window size");

  auto impl = std::make_unique<Window::Impl>();
  impl->app = this;
  impl->label = options.label;

  // The bridge and the start-up script go into the content manager before the view exists, so they
  // are in place for its first page.
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  impl->manager = manager;
  install_invoke_bridge(*impl, manager);
  if (!options.initialization_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                            "user-content-manager", manager, nullptr));
  // The view holds the manager from here. impl->manager keeps only a plain pointer for
  // disconnecting in on_destroy.
  g_object_unref(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  // Sizes are rounded to the nearest pixel: 800.4 gives 800 and 800.5 gives 801.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(options.width + 0.5),
                              static_cast<int>(options.height + 0.5));
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (options.background_rgb) paint_background(window, WEBKIT_WEB_VIEW(view), *options.background_rgb);
  // A minimum is hinted only when either side asks for one. The other side then stays 0.
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(options.min_width + 0.5);
    geometry.min_height = static_cast<int>(options.min_height + 0.5);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_widget_show(view);

  impl->window = window;
  impl->view = WEBKIT_WEB_VIEW(view);
  impl->composite_asset_pages = options.composite_asset_pages;
  // Read before any choose_compositing call, so it is the view's starting policy that non-asset
  // pages return to.
  impl->default_acceleration =
      webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(impl->view));
  impl->background_rgb = options.background_rgb;
  impl->navigation = options.navigation;
  // Moving the unique_ptr into the Window keeps this address, so it stays valid as signal data
  // until on_destroy.
  Window::Impl* raw = impl.get();
  install_navigation_policy(*raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);

  auto result = std::make_shared<Window>(std::move(impl));
  // The map holds the Window from here until on_destroy erases it.
  impl_->windows[options.label] = result;
  const std::string first_url = resolve_window_url(options.url);
  // The first load comes after every handler is connected, so it passes through decide-policy.
  // Compositing is chosen before it starts.
  choose_compositing(*raw, first_url.c_str());
  webkit_web_view_load_uri(raw->view, first_url.c_str());
  return result;
}

}  // namespace vornell::framework

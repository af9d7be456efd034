// Where a window's pages may come from (NavigationPolicy), and downloads,
// which every window refuses.
//
// WebKit asks about navigations of every frame alike and cannot say whether
// one is for the main frame, while a response can. So navigations to another
// http(s) origin are let through at first and stopped at their response when
// they are the main frame's: no page of theirs is ever shown in the window,
// frames keep WebKit's rules, and a redirect ends up stopped the same way.
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {
namespace {

std::string scheme_of(const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(u));
  }
  return scheme;
}

bool is_asset(const std::string& url) { return url.rfind(std::string(kAssetOrigin) + "/", 0) == 0; }

bool in_origins(const NavigationPolicy& policy, const std::string& url) {
  const std::string origin = url_origin(url);
  return !origin.empty() && std::find(policy.origins.begin(), policy.origins.end(), origin) != policy.origins.end();
}

bool may_show(const NavigationPolicy& policy, const std::string& url) {
  return is_asset(url) || in_origins(policy, url);
}

bool is_web(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

void hand_over(const Window::Impl& window, const std::string& url) {
  if (window.navigation->open_elsewhere) window.navigation->open_elsewhere(url);
}

// A decision that waits for the policy's check. Whoever drops the last
// reference without an answer refuses the load: a check that never answers
// must not hold a navigation for good.
class PendingCheck {
 public:
  PendingCheck(Window::Impl& window, WebKitPolicyDecision* decision)
      : window_(&window), life_(window.life), decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))) {}
  PendingCheck(const PendingCheck&) = delete;
  PendingCheck& operator=(const PendingCheck&) = delete;
  ~PendingCheck() { answer(false); }

  // Any thread; only the first answer counts.
  void answer(bool allowed) {
    if (answered_.exchange(true)) return;
    run_on_main_loop([window = window_, life = life_, decision = decision_, allowed] {
      const bool alive = !life.expired() && !window->destroyed;
      if (allowed && alive) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
        if (alive && !window->navigation->refused_url.empty()) {
          webkit_web_view_load_uri(window->view, resolve_window_url(window->navigation->refused_url).c_str());
        }
      }
      g_object_unref(decision);
    });
  }

 private:
  Window::Impl* window_;
  std::weak_ptr<int> life_;
  WebKitPolicyDecision* decision_;
  std::atomic<bool> answered_{false};
};

bool decide_navigation(Window::Impl& window, WebKitPolicyDecision* decision) {
  const NavigationPolicy& policy = *window.navigation;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (is_asset(url)) return false;
  if (in_origins(policy, url)) {
    if (!policy.check) return false;
    auto pending = std::make_shared<PendingCheck>(window, decision);
    policy.check(url, [pending](bool allowed) { pending->answer(allowed); });
    return true;
  }
  const std::string scheme = scheme_of(url);
  // Stopped at the response when they turn out to be the main frame's.
  if (is_web(scheme)) return false;
  // What frames are made of; no page of another origin.
  if (scheme == "about" || scheme == "data" || scheme == "blob") return false;
  webkit_policy_decision_ignore(decision);
  if (scheme == "mailto") hand_over(window, url);
  return true;
}

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  if (!disposition) return false;
  std::string kind(disposition);
  kind = kind.substr(0, kind.find(';'));
  kind.erase(std::remove_if(kind.begin(), kind.end(), [](unsigned char c) { return std::isspace(c); }), kind.end());
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  return kind == "attachment";
}

bool decide_response(Window::Impl& window, WebKitPolicyDecision* decision) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  // WebKit would save what it cannot show.
  if (!webkit_response_policy_decision_is_mime_type_supported(response_decision) || is_attachment(response)) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (!window.navigation || !webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
    return false;
  }
  const char* uri = webkit_uri_response_get_uri(response);
  const std::string url = uri ? uri : "";
  if (may_show(*window.navigation, url)) return false;
  webkit_policy_decision_ignore(decision);
  if (is_web(scheme_of(url))) hand_over(window, url);
  return true;
}

// Links with target=_blank, window.open: there is no second window. Our own
// pages open in this one; other addresses go where navigations to them go.
void route_new_window(Window::Impl& window, const std::string& url) {
  if (!window.navigation) return;
  if (may_show(*window.navigation, url)) {
    webkit_web_view_load_uri(window.view, url.c_str());
    return;
  }
  const std::string scheme = scheme_of(url);
  if (is_web(scheme) || scheme == "mailto") hand_over(window, url);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) route_new_window(*static_cast<Window::Impl*>(data), uri);
  return nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto& window = *static_cast<Window::Impl*>(data);
  if (window.view && webkit_download_get_web_view(download) == window.view) webkit_download_cancel(download);
}

}  // namespace

std::string resolve_window_url(const std::string& url) {
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 || is_asset(url)) return url;
  std::string relative = url;
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  return std::string(kAssetOrigin) + "/" + relative;
}

void install_navigation_policy(Window::Impl& window) {
  window.download_handler = g_signal_connect(window.app->impl().web_context, "download-started",
                                             G_CALLBACK(on_download_started), &window);
  if (window.navigation) g_signal_connect(window.view, "create", G_CALLBACK(on_create), &window);
}

void remove_navigation_policy(Window::Impl& window) {
  if (window.download_handler) g_signal_handler_disconnect(window.app->impl().web_context, window.download_handler);
  window.download_handler = 0;
}

bool decide_by_policy(Window::Impl& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return window.navigation && decide_navigation(window, decision);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      if (!window.navigation) return false;
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (uri) route_new_window(window, uri);
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      return decide_response(window, decision);
  }
  return false;
}

bool policy_takes_failed_load(Window::Impl& window, const std::string& failing_uri) {
  if (!window.navigation || may_show(*window.navigation, failing_uri)) return false;
  // Another origin that could not be reached: where it goes, it fails there.
  if (is_web(scheme_of(failing_uri))) hand_over(window, failing_uri);
  return true;
}

}  // namespace vornell::framework

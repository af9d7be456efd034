// The invoke API of our pages: window.vornellHost.invoke(command, args).
//
// The message handler lives in a script world of its own, reachable only by
// the bridge script that we put into the top frame of each document. Page
// code (main world, and every sub-frame) cannot post to it directly; it asks
// through a DOM event on its own document. Both the bridge script and this
// side check the origin on every message, so a page of another origin, or
// one that navigated away, gets no answer from the dispatcher.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "framework/gtk/gtk_backend.h"

namespace vornell::framework {
namespace {

// The private script world that holds both the native handler and the bridge script; the page
// global runs in the main world, where this handler is not visible.
constexpr const char* kWorld = "vornell-host";
constexpr const char* kHandler = "vornellHost";

// Main world, top frame: the page global. The origin list replaces @ORIGINS@.
constexpr const char* kPageGlobal = R"JS((() => {
  const admitted = @ORIGINS@;
  if (!admitted.includes(window.location.origin)) return;
  const doc = document;
  const listen = EventTarget.prototype.addEventListener.bind(doc);
  const dispatch = EventTarget.prototype.dispatchEvent.bind(doc);
  const parse = JSON.parse, stringify = JSON.stringify;
  const pending = new Map();
  let next = 0;
  listen('vornell-host-reply', (event) => {
    let reply;
    try { reply = parse(event.detail); } catch (_) { return; }
    const call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(reply.error);
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = ++next;
    let detail;
    try {
      detail = stringify({ id, command: String(command), args: args === undefined ? null : args });
    } catch (error) {
      reject(String(error));
      return;
    }
    pending.set(id, { resolve, reject });
    dispatch(new CustomEvent('vornell-host-request', { detail }));
  });
  Object.defineProperty(window, 'vornellHost', {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();)JS";

// Private world, top frame: carries requests to the native handler.
constexpr const char* kBridge = R"JS((() => {
  const admitted = @ORIGINS@;
  const handler = window.webkit.messageHandlers.vornellHost;
  document.addEventListener('vornell-host-request', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (_) { return; }
    if (!request || typeof request.id !== 'number') return;
    const send = (reply) => {
      reply.id = request.id;
      document.dispatchEvent(new CustomEvent('vornell-host-reply', { detail: JSON.stringify(reply) }));
    };
    if (!admitted.includes(window.location.origin)) {
      send({ ok: false, error: 'origin not admitted' });
      return;
    }
    handler.postMessage(JSON.stringify({ command: request.command, args: request.args, url: window.location.href }))
      .then((text) => {
        let reply;
        try { reply = JSON.parse(text); } catch (_) { reply = { ok: false, error: 'invalid reply' }; }
        send(reply);
      }, (error) => send({ ok: false, error: String((error && error.message) || error) }));
  });
})();)JS";

std::string with_origins(const char* script, const std::vector<std::string>& origins) {
  std::string text = script;
  const std::string list = nlohmann::json(origins).dump();
  for (std::size_t at; (at = text.find("@ORIGINS@")) != std::string::npos;) text.replace(at, 9, list);
  return text;
}

// An exact match against the normalised origin, so the admitted list must be in url_origin's
// lower-case form; a URL with no origin is never admitted.
bool admitted(const std::vector<std::string>& origins, const std::string& url) {
  const std::string origin = url_origin(url);
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// The reply shape the bridge script hands back to the page: ok false, with the text as a JSON
// string.
std::string rejection(std::string_view text) {
  return "{\"ok\":false,\"error\":" + nlohmann::json(std::string(text)).dump() + "}";
}

// Returns the JSON text of the reply. Malformed, unadmitted and unknown-command messages each get
// a rejection rather than no answer.
std::string dispatch(Window::Impl& window, const std::string& message) {
  auto& app = window.app->impl();
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so falls
  // into the malformed case.
  const nlohmann::json request = nlohmann::json::parse(message, nullptr, false);
  if (!request.is_object() || !request.contains("command") || !request["command"].is_string() ||
      !request.contains("url") || !request["url"].is_string()) {
    return rejection("malformed invoke message");
  }
  // The sender's own word and the view's current document must both be admitted.
  const auto origins = app.context.admitted_origins();
  const char* view_uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
  // Both the URL the bridge script reported and the view's current document must be admitted; a
  // view with no URI is refused.
  if (!admitted(origins, request["url"].get<std::string>()) || !view_uri || !admitted(origins, view_uri)) {
    return rejection("origin not admitted");
  }
  const std::string command = request["command"].get<std::string>();
  // Args are serialised again as JSON text; when they are absent this gives "null", the same value
  // the page global sends for undefined.
  const std::string args = request.contains("args") ? request["args"].dump() : "null";
  Invoke invoke(command, args, app.state);
  // A missing invoke hook, or a hook that returns false, means the command is unknown; otherwise
  // the answer the hook left in invoke is returned.
  if (!app.invoke || !app.invoke(invoke)) return rejection(unknown_command_text(command));
  return invoke.take_answer_json();
}

// Every message gets a reply, so the bridge script's postMessage promise always settles; returning
// TRUE tells WebKit the reply has been handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& window = *static_cast<Window::Impl*>(data);
  std::string answer;
  if (!jsc_value_is_string(value)) {
    answer = rejection("malformed invoke message");
  } else {
    char* text = jsc_value_to_string(value);
    answer = dispatch(window, text);
    g_free(text);
  }
  // The answer goes back as a JS string in the sender's context, and the bridge script parses it.
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

}  // namespace

std::string url_origin(const std::string& url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  const std::size_t start = colon + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string origin = url.substr(0, end == std::string::npos ? url.size() : end);
  if (origin.size() == start) return {};
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

void install_invoke_bridge(Window::Impl& window, WebKitUserContentManager* manager) {
  const auto origins = window.app->impl().context.admitted_origins();
  // The handler is registered only in the private world, so main-world page code cannot post to
  // it.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, kWorld);
  // The handler holds a raw pointer to window, so it must be disconnected through message_handler
  // before the window's state goes away.
  window.message_handler =
      g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                       G_CALLBACK(on_message), &window);

  // The bridge runs at document start in the top frame of the private world, so its listener is in
  // place before page scripts can send requests.
  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(with_origins(kBridge, origins).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, bridge);
  webkit_user_script_unref(bridge);
  // The page global has no world name, so it runs in the main world beside the page's own scripts.
  WebKitUserScript* global =
      webkit_user_script_new(with_origins(kPageGlobal, origins).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, global);
  webkit_user_script_unref(global);
}

}  // namespace vornell::framework

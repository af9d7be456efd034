/*
 * Builds the page script by copying a fixed JavaScript template and substituting the dashboard
 * port and UI token for its placeholders. The script returns at once unless the page's origin is
 * the loopback dashboard, and it installs each of its two objects only where the page has none.
 * Every request sends the token in the X-Vornell-Token header and resolves to an object. When the
 * body is not a JSON object, that object carries a message naming the HTTP status.
 */
#include "shell/page_script.h"

namespace vornell {
namespace {

// The texts of this script are read by the dashboard's pages and its
// routes; keep the paths, headers and messages exactly as they are.
constexpr std::string_view kTemplate = R"JS((function () {
  if (window.location.origin !== "http://127.0.0.1:@PORT@") return;
  const TOKEN = "@TOKEN@";

  async function req(method, path, payload) {
    const options = { method: method, headers: { "X-Vornell-Token": TOKEN } };
    if (payload !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(payload);
    }
    const response = await fetch(path, options);
    let value = null;
    try {
      value = await response.json();
    } catch (_) {
      value = null;
    }
    if (typeof value === "object" && value !== null) return value;
    return { message: "Nav server returned HTTP " + response.status + "." };
  }

  async function post(path, payload) {
    const reply = await req("POST", path, payload);
    if (typeof reply.message === "string") return reply;
    return { message: "Nav server request failed." };
  }

  if (!window.pywebview || !window.pywebview.api) {
    window.pywebview = {
      api: {
        goto: function (target) {
          return post("/api/desktop/goto", { target: target });
        },
        route_control: function (kind, target) {
          return post("/api/desktop/route_control", { kind: kind, target: target ?? null });
        },
      },
    };
  }

  if (!window.vornellUpdater) {
    window.vornellUpdater = {
      state: function () { return req("GET", "/api/desktop/update"); },
      check: function () { return req("POST", "/api/desktop/update/check", {}); },
      install: function () { return req("POST", "/api/desktop/update/install", {}); },
      dismiss: function () { return req("POST", "/api/desktop/update/dismiss", {}); },
      open_changelog: function () { return req("POST", "/api/desktop/update/changelog", {}); },
    };
  }
})();
)JS";

// Replaces every occurrence from left to right. The search resumes just past the inserted text, so
// text inside a replacement is never scanned again; for example, "@PORT@" at index 40 replaced by
// "8765" resumes the search at index 44.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string page_script(std::uint16_t dashboard_port, std::string_view ui_token) {
  std::string script(kTemplate);
  replace_all(script, "@PORT@", std::to_string(dashboard_port));
  replace_all(script, "@TOKEN@", ui_token);
  return script;
}

}  // namespace vornell

"""Demo stand-in for the Vornell dashboard.

    nav_web.py --port N

Serves a small page on http://127.0.0.1:N/ with Python's standard library,
and relays the window's update requests to the program's updater bridge:

    GET  /api/desktop/update             ->  GET  /update
    POST /api/desktop/update/check       ->  POST /update/check
    POST /api/desktop/update/install     ->  POST /update/install
    POST /api/desktop/update/dismiss     ->  POST /update/dismiss
    POST /api/desktop/update/changelog   ->  POST /update/changelog

The program gives this process the bridge's port (VORNELL_UPDATER_PORT) and
the UI token (VORNELL_UI_TOKEN). A request is relayed only when it carries
that token in X-Vornell-Token, as the page script injected into the window
sends it; the token itself is never logged or written anywhere.
"""

import argparse
import hmac
import html
import http.client
import http.server
import json
import os

PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vornell dashboard</title>
<style>
  body {{ font-family: sans-serif; background: #15181d; color: #e6e6e6; margin: 2em; }}
  h1 {{ font-weight: 500; }}
  .ok {{ color: #6fcf97; }}
  button {{ margin-right: 0.5em; }}
</style>
</head>
<body>
<h1>Vornell</h1>
<p class="ok" id="status">Demo stack running.</p>
<p>Data folder: <code>{data_dir}</code></p>
<p>
  <button id="check" type="button">Check for updates</button>
  <button id="install" type="button" hidden>Install update</button>
  <span id="update"></span>
</p>
<script>
(function () {{
  const updater = window.vornellUpdater;
  const line = document.getElementById("update");
  const install = document.getElementById("install");
  if (!updater) {{
    document.getElementById("check").hidden = true;
    return;
  }}
  function show(state) {{
    if (!state || typeof state.status !== "string") {{
      line.textContent = (state && state.message) || "";
      return;
    }}
    let text = "Version " + state.current_version + ": " + state.status;
    if (state.available) text += " (" + state.available.version + " available)";
    if (state.error) text += " - " + state.error;
    line.textContent = text;
    install.hidden = !(state.status === "available" || state.status === "ready");
  }}
  document.getElementById("check").onclick = function () {{ updater.check().then(show); }};
  install.onclick = function () {{ updater.install().then(show); }};
  updater.state().then(show);
}})();
</script>
</body>
</html>
"""

# Dashboard route -> (method, bridge route).
UPDATE_ROUTES = {
    ("GET", "/api/desktop/update"): "/update",
    ("POST", "/api/desktop/update/check"): "/update/check",
    ("POST", "/api/desktop/update/install"): "/update/install",
    ("POST", "/api/desktop/update/dismiss"): "/update/dismiss",
    ("POST", "/api/desktop/update/changelog"): "/update/changelog",
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if (self.command, self.path) in UPDATE_ROUTES:
            self.relay_update()
        elif self.path == "/health":
            self.reply(200, "application/json", json.dumps({"ok": True}))
        elif self.path in ("/", "/index.html"):
            data_dir = html.escape(os.environ.get("VORNELL_DATA_DIR", ""))
            self.reply(200, "text/html; charset=utf-8", PAGE.format(data_dir=data_dir))
        else:
            self.reply(404, "text/plain; charset=utf-8", "not found\n")

    def do_POST(self):
        # The bridge reads no body; this one is read only to keep the
        # connection's bytes in order.
        length = int(self.headers.get("Content-Length") or 0)
        if 0 < length <= 65536:
            self.rfile.read(length)
        if (self.command, self.path) in UPDATE_ROUTES:
            self.relay_update()
        else:
            self.reply(404, "application/json", json.dumps({"message": "not found"}))

    def relay_update(self):
        token = os.environ.get("VORNELL_UI_TOKEN", "")
        offered = self.headers.get("X-Vornell-Token", "")
        if not token or not hmac.compare_digest(offered.encode("utf-8"), token.encode("utf-8")):
            self.reply(403, "application/json", json.dumps({"message": "forbidden"}))
            return
        port = os.environ.get("VORNELL_UPDATER_PORT")
        if not port:
            self.reply(503, "application/json", json.dumps({"message": "The updater is not available."}))
            return
        route = UPDATE_ROUTES[(self.command, self.path)]
        try:
            connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
            connection.request(self.command, route, headers={"X-Vornell-Token": token})
            answer = connection.getresponse()
            body = answer.read()
            connection.close()
        except (OSError, http.client.HTTPException, ValueError):
            self.reply(502, "application/json", json.dumps({"message": "The updater did not answer."}))
            return
        self.reply(answer.status, "application/json", body)

    def reply(self, status, content_type, body):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        pass


def main(handler=Handler):
    """Serves with handler, which dashboards built on this one may extend."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()

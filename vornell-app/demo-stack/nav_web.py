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

Any page in the user's browser can reach a loopback port, and a name of the
page's own that it points at 127.0.0.1 makes the browser send it there: only
requests addressed to a loopback name with this port (Host) are answered.
Each request must arrive whole (head and body) within REQUEST_SECONDS, and
at most WORKERS connections are served at once; beyond that a connection
gets 503 at once and is closed, so idle connections cannot pile up threads.
"""

import argparse
import hmac
import html
import http.client
import http.server
import io
import json
import os
import socket
import sys
import threading
import time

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


# How long one request may take to arrive, head and body, counted from the
# moment the connection waits for it (an idle kept-alive one included).
REQUEST_SECONDS = 10
# Connections served at the same time, each on a thread of its own.
WORKERS = 16
# The largest request body read; the dashboard's own requests carry none.
MAX_BODY = 65536
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


class Deadlines:
    """Shuts a connection whose request has not arrived in time.

    The thread reading it then sees the end of the stream and moves on, however
    slowly the bytes drip. One thread watches every connection."""

    def __init__(self):
        self._changed = threading.Condition()
        self._due = {}
        threading.Thread(target=self._run, name="nav-web-deadlines", daemon=True).start()

    def arm(self, connection, seconds):
        with self._changed:
            self._due[connection] = time.monotonic() + seconds
            self._changed.notify()

    def disarm(self, connection):
        """False when the time had run out (the connection is shut)."""
        with self._changed:
            return self._due.pop(connection, None) is not None

    def _run(self):
        with self._changed:
            while True:
                now = time.monotonic()
                for connection, due in list(self._due.items()):
                    if due <= now:
                        del self._due[connection]
                        try:
                            connection.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                soonest = min(self._due.values(), default=None)
                self._changed.wait(None if soonest is None else max(soonest - now, 0))


class BoundedServer(http.server.HTTPServer):
    """Serves each connection on one of at most WORKERS threads, made as needed
    and kept; a connection that finds them all busy is refused."""

    # Connections wait to be accepted (and refused) here rather than in the
    # clients' SYN retries.
    request_queue_size = 128

    def __init__(self, address, handler):
        super().__init__(address, handler)
        self.deadlines = Deadlines()
        self._lock = threading.Lock()
        self._waiting = []
        self._work = threading.Condition(self._lock)
        self._threads = 0
        self._busy = 0

    def process_request(self, request, client_address):
        with self._lock:
            if self._busy >= WORKERS:
                refused = True
            else:
                refused = False
                self._busy += 1
                self._waiting.append((request, client_address))
                if self._threads < self._busy:
                    self._threads += 1
                    threading.Thread(target=self._serve, name="nav-web-worker", daemon=True).start()
                self._work.notify()
        if refused:
            try:
                request.send(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n", socket.MSG_DONTWAIT)
            except OSError:
                pass
            self.shutdown_request(request)

    def handle_error(self, request, client_address):
        # A client that went away is no fault of ours.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def _serve(self):
        while True:
            with self._lock:
                while not self._waiting:
                    self._work.wait()
                request, client_address = self._waiting.pop(0)
            try:
                self.finish_request(request, client_address)
            except Exception:
                self.handle_error(request, client_address)
            finally:
                self.shutdown_request(request)
                with self._lock:
                    self._busy -= 1


class Handler(http.server.BaseHTTPRequestHandler):
    # A backstop for a reply that the client never reads.
    timeout = 60

    def handle_one_request(self):
        self.server.deadlines.arm(self.connection, REQUEST_SECONDS)
        stream = self.rfile
        try:
            super().handle_one_request()
        finally:
            self.server.deadlines.disarm(self.connection)
            self.rfile = stream

    def parse_request(self):
        """Refuses a request for another host, and reads its body whole while
        its time runs; the handlers then read the body from memory."""
        if not super().parse_request():
            return False
        if not self.addressed_to_us():
            self.send_error(421, "Misdirected Request")
            return False
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            self.send_error(411, "Length Required")
            return False
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            self.send_error(413 if length > MAX_BODY else 400)
            return False
        body = self.rfile.read(length) if length else b""
        # A stream cut short, by the client or by the request's time, may still
        # read as a whole head.
        if not self.server.deadlines.disarm(self.connection) or len(body) != length:
            self.close_connection = True
            return False
        self.rfile = io.BytesIO(body)
        return True

    def addressed_to_us(self):
        hosts = self.headers.get_all("Host") or []
        port = self.server.server_address[1]
        return len(hosts) == 1 and hosts[0].strip().lower() in (f"{name}:{port}" for name in LOOPBACK_NAMES)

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
        # The bridge reads no body, nor does the relay.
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
    server = BoundedServer(("127.0.0.1", args.port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()

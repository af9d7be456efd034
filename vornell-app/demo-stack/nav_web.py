"""Demo stand-in for the Vornell dashboard.

    nav_web.py --port N

Serves a small page on http://127.0.0.1:N/ with Python's standard library.
"""

import argparse
import html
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
</style>
</head>
<body>
<h1>Vornell</h1>
<p class="ok" id="status">Demo stack running.</p>
<p>Data folder: <code>{data_dir}</code></p>
</body>
</html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/health":
            self.reply(200, "application/json", json.dumps({"ok": True}))
        elif self.path in ("/", "/index.html"):
            data_dir = html.escape(os.environ.get("VORNELL_DATA_DIR", ""))
            self.reply(200, "text/html; charset=utf-8", PAGE.format(data_dir=data_dir))
        else:
            self.reply(404, "text/plain; charset=utf-8", "not found\n")

    def reply(self, status, content_type, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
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

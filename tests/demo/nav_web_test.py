"""The demo dashboard against hostile loopback clients: other hosts' names,
stalled requests and a flood of idle connections, while the window's own
requests (pages, health, the relay to the updater bridge) go on working.

    nav_web_test.py DEMO_STACK_FOLDER
"""

import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

DEMO = os.path.abspath(sys.argv[1])
TOKEN = "0123456789abcdef0123456789abcdef"
# The demo's own bounds are far below these; these only catch a hang.
GENEROUS = 120
FLOOD = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, bound=GENEROUS):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.02)
    return done()


def thread_count(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def exchange(port, raw, bound=GENEROUS):
    """Sends raw bytes and returns all the server answers before it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=bound) as s:
        s.sendall(raw)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        return answer


def status_of(answer):
    parts = answer.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


class Bridge(http.server.ThreadingHTTPServer):
    """Stands in for the program's updater bridge: notes what it was asked."""

    def __init__(self):
        self.asked = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(handler):
                self.asked.append((handler.command, handler.path, handler.headers.get("X-Vornell-Token")))
                body = json.dumps({"status": "idle"}).encode()
                handler.send_response(200)
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class DemoDashboardTest(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge()
        self.port = free_port()
        env = dict(os.environ, VORNELL_UI_TOKEN=TOKEN, VORNELL_UPDATER_PORT=str(self.bridge.server_address[1]))
        self.dashboard = subprocess.Popen([sys.executable, os.path.join(DEMO, "nav_web.py"), "--port",
                                           str(self.port)], env=env)
        self.assertTrue(wait_until(self.answers), "the dashboard never answered")

    def tearDown(self):
        self.dashboard.kill()
        self.dashboard.wait()
        self.bridge.shutdown()
        self.bridge.server_close()

    def get(self, path, headers=None, method="GET"):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=GENEROUS)
        try:
            connection.request(method, path, headers=headers or {})
            reply = connection.getresponse()
            return reply.status, reply.read()
        finally:
            connection.close()

    def answers(self):
        try:
            return self.get("/health")[0] == 200
        except OSError:
            return False

    def test_answers_only_requests_addressed_to_a_loopback_name_with_its_port(self):
        port = self.port
        cases = [
            ("127.0.0.1 with the port", [f"127.0.0.1:{port}"], 200),
            ("localhost with the port", [f"localhost:{port}"], 200),
            ("localhost in capitals", [f"LOCALHOST:{port}"], 200),
            ("the IPv6 loopback", [f"[::1]:{port}"], 200),
            ("a rebound name", [f"attacker.example:{port}"], 421),
            ("a loopback name with another port", [f"127.0.0.1:{port + 1}"], 421),
            ("a loopback name without the port", ["127.0.0.1"], 421),
            ("a name that ends in a loopback name", [f"evil127.0.0.1:{port}"], 421),
            ("no Host", [], 421),
            ("two Hosts", [f"127.0.0.1:{port}", "attacker.example"], 421),
        ]
        for name, hosts, expected in cases:
            for path in ("/", "/health", "/api/desktop/update"):
                with self.subTest(name, path=path):
                    head = f"GET {path} HTTP/1.1\r\n" + "".join(f"Host: {h}\r\n" for h in hosts)
                    head += f"X-Vornell-Token: {TOKEN}\r\nConnection: close\r\n\r\n"
                    answer = exchange(self.port, head.encode())
                    self.assertEqual(status_of(answer), expected, answer[:200])
                    if expected != 200:
                        self.assertNotIn(b"Vornell", answer)
                        self.assertNotIn(b'"ok"', answer)
        # Only the requests addressed to us reached the bridge.
        self.assertEqual(len(self.bridge.asked), 4)

    def test_relays_update_requests_with_the_token_and_refuses_them_without(self):
        for method, path, route in [("GET", "/api/desktop/update", "/update"),
                                    ("POST", "/api/desktop/update/check", "/update/check"),
                                    ("POST", "/api/desktop/update/install", "/update/install")]:
            with self.subTest(path):
                self.assertEqual(self.get(path, {"X-Vornell-Token": "f" * 32}, method)[0], 403)
                status, body = self.get(path, {"X-Vornell-Token": TOKEN}, method)
                self.assertEqual((status, json.loads(body)), (200, {"status": "idle"}))
                self.assertEqual(self.bridge.asked[-1], (method, route, TOKEN))
        status, page = self.get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"Check for updates", page)

    def test_a_request_that_stalls_is_dropped_and_the_next_is_served(self):
        stalls = {
            "a body announced and never sent": b"POST /api/desktop/update/check HTTP/1.1\r\n"
                                               b"Host: 127.0.0.1:%d\r\nContent-Length: 10\r\n\r\n",
            "a head never finished": b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n",
            "nothing at all": b"",
        }
        connections = {}
        for name, raw in stalls.items():
            connections[name] = socket.create_connection(("127.0.0.1", self.port), timeout=GENEROUS)
            connections[name].sendall(raw.replace(b"%d", str(self.port).encode()))
        for name, s in connections.items():
            with self.subTest(name), s:
                # Dropped: the end of the stream (or a reset), with nothing answered.
                try:
                    self.assertEqual(s.recv(65536), b"")
                except ConnectionResetError:
                    pass
                except TimeoutError:
                    self.fail("held for good")
        self.assertEqual(self.get("/health")[0], 200)
        self.assertEqual(self.bridge.asked, [])

    def test_idle_connections_do_not_grow_its_threads_and_it_serves_again_when_they_go(self):
        before = thread_count(self.dashboard.pid)
        idle = [socket.create_connection(("127.0.0.1", self.port), timeout=GENEROUS) for _ in range(FLOOD)]
        try:
            # Either its threads grow with the connections, or it turns away the
            # ones beyond its bound: wait for whichever comes.
            refused = 0
            for s in idle:
                s.setblocking(False)

            def settled():
                nonlocal refused
                if thread_count(self.dashboard.pid) > before + FLOOD // 4:
                    return True
                for s in idle:
                    try:
                        if s.recv(65536, socket.MSG_PEEK).startswith(b"HTTP/1.1 503"):
                            refused += 1
                            s.recv(65536)
                    except (BlockingIOError, ConnectionError):
                        pass
                return refused >= FLOOD - FLOOD // 4

            self.assertTrue(wait_until(settled))
            self.assertLessEqual(thread_count(self.dashboard.pid), before + FLOOD // 4)
        finally:
            for s in idle:
                s.close()
        # With the idle ones gone, it serves again.
        self.assertTrue(wait_until(self.answers))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

"""Follows docs/publishing-a-release.md with its own commands.

    publishing_doc_test.py SOURCE_DIR WORK_PARENT TEST_KEY [DOC]

Runs the doc's steps as a new user would (settings, key, build version A,
install it, build version B on a runtime of its own, publish B), with the
settings pointed at a local HTTPS host and a scratch install root, all in a
fresh folder of its own under WORK_PARENT (another run of the suite may be at
work beside it), removed at the end. Then starts A from the install root on a
private X display and updates it to B through the demo dashboard's relay, as
the dashboard's page would (so B's runtime is downloaded too), waits for B to
prune A and A's runtime, and runs B's full installer as the installer road
would. Last it publishes C on B's runtime, which must leave the runtime bundle
that B's manifest signed as it was. The desktop entries of both install roots
must name their own root's launcher and pass desktop-file-validate. Fails as
soon as the doc and the product part ways.

DOC defaults to the repository's docs/publishing-a-release.md.
"""

import hashlib
import http.client
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SOURCE, WORK_PARENT, TEST_KEY = (os.path.abspath(arg) for arg in sys.argv[1:4])
DOC = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(SOURCE, "docs", "publishing-a-release.md")
VERSION_A = "1.0.0"
VERSION_B = "1.1.0"
VERSION_C = "1.2.0"
# A's runtime id is the install rule's own; B and C share one chosen here.
RUNTIME_B = "runtime-b0b0b0b0b0b1"
BASE_PATH = "/drops/vornell/"


def doc_steps():
    """The doc's commands: each `<!-- step: NAME -->` and the sh block after it."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    steps = {}
    for name, body in re.findall(r"<!-- step: ([a-z-]+) -->\s*```sh\n(.*?)```", text, re.S):
        if name in steps:
            raise AssertionError(f"the doc has two '{name}' steps")
        steps[name] = body
    return steps


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def desktop_exec_program(entry_path):
    """The program an entry's Exec starts, read as a desktop reads it: the
    string's escapes, then the quoted argument's backslashes, then %%."""
    lines = [line[len("Exec="):] for line in read_text(entry_path).splitlines() if line.startswith("Exec=")]
    if len(lines) != 1:
        raise AssertionError(f"{entry_path} holds {len(lines)} Exec lines")
    value = re.sub(r"\\([sntr\\])", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[m.group(1)],
                   lines[0])
    quoted = re.fullmatch(r'"((?:[^"`$\\]|\\["`$\\])*)"', value)
    if not quoted:
        raise AssertionError(f"Exec is not one quoted program: {lines[0]}")
    return re.sub(r'\\(["`$\\])', r"\1", quoted.group(1)).replace("%%", "%")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.2)


def run(args, log, **kwargs):
    with open(log, "ab") as out:
        done = subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        with open(log, "rb") as f:
            tail = f.read()[-6000:].decode("utf-8", "replace")
        raise AssertionError(f"{args[:3]} exited {done.returncode}; log {log} ends:\n{tail}")


def make_tls_files(folder):
    """A private CA and a certificate for 127.0.0.1 signed by it."""
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "openssl.log")
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("host.key", "host.csr", "host.pem"))
    ext = os.path.join(folder, "host.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
         "-days", "2", "-subj", "/CN=publishing doc test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"], log)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=127.0.0.1"], log)
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-out", pem, "-days", "2", "-extfile", ext], log)
    return ca_pem, pem, key


class UpdateHost:
    """Serves a folder over HTTPS at https://127.0.0.1:<port>/drops/vornell/."""

    def __init__(self, folder, cert, key):
        served = folder

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=served, **kwargs)

            def translate_path(self, path):
                path = urllib.parse.urlsplit(path).path
                if not path.startswith(BASE_PATH):
                    return os.path.join(served, "\0missing")
                return super().translate_path("/" + path[len(BASE_PATH):])

            def log_message(self, format, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Xvfb:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait()


def processes():
    """(pid, executable, command line) of every process we may read."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{name}/exe")
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")
        except OSError:
            continue
        found.append((int(name), exe, [part.decode("utf-8", "replace") for part in cmdline if part]))
    return found


def running_from(folder):
    prefix = folder.rstrip("/") + "/"
    return [pid for pid, exe, _ in processes() if exe.startswith(prefix)]


def dashboard_token(app_dir):
    """The UI token in the environment of the dashboard that app_dir started.

    The page gets it injected; a test that stands in for the page reads it
    where the dashboard got it."""
    script = os.path.join(app_dir, "app", "nav_web.py")
    for pid, _, cmdline in processes():
        if script in cmdline:
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
            except OSError:
                continue
            token = env.get(b"VORNELL_UI_TOKEN")
            if token:
                return token.decode()
    return None


class PublishingDocTest(unittest.TestCase):
    def setUp(self):
        os.makedirs(WORK_PARENT, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="run.", dir=WORK_PARENT)
        # Registered first, so it runs after the programs and the host are gone.
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.scratch = os.path.join(self.work, "run")
        os.makedirs(self.scratch)
        self.logs = os.path.join(self.scratch, "logs")
        os.makedirs(self.logs)
        ca, cert, key = make_tls_files(os.path.join(self.scratch, "tls"))
        self.host_dir = os.path.join(self.scratch, "host")
        os.makedirs(self.host_dir)
        self.host = UpdateHost(self.host_dir, cert, key)
        self.addCleanup(self.host.close)
        self.dashboard_port = free_port()
        self.root = os.path.join(self.scratch, "root")
        # What a user puts in their settings file.
        self.settings = {
            "VORNELL_SRC": SOURCE,
            "WORK": self.work,
            "RELEASE_KEY": TEST_KEY,
            "BASE_URL": f"https://127.0.0.1:{self.host.port}{BASE_PATH}",
            "CA_BUNDLE": ca,
            "DASHBOARD_PORT": str(self.dashboard_port),
            "STACK_DIR": os.path.join(SOURCE, "vornell-app", "demo-stack"),
            "ROOT": self.root,
            "HOST_DIR": self.host_dir,
            "RUNTIME_ID": "",
        }
        self.steps = doc_steps()

    def run_step(self, name, version=None, **settings):
        self.assertIn(name, self.steps, f"the doc has no '{name}' step")
        overrides = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in dict(self.settings, **settings).items())
        if version:
            overrides += f"export VERSION={version}\n"
        script = self.steps["settings"] + overrides + self.steps[name]
        env = dict(os.environ)
        if shutil.which("ccache"):
            env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
            env.setdefault("CMAKE_C_COMPILER_LAUNCHER", "ccache")
            # Each run builds in a new folder; paths taken relative to the
            # folder that holds both it and the sources let it reuse what an
            # earlier run compiled.
            shared = os.path.commonpath([SOURCE, WORK_PARENT])
            if shared != os.path.sep:
                env.setdefault("CCACHE_BASEDIR", shared)
        run(["sh", "-eu", "-c", script], os.path.join(self.logs, f"{name}-{version or ''}.log"),
            cwd=self.work, env=env)

    def relay(self, method, path, token):
        connection = http.client.HTTPConnection("127.0.0.1", self.dashboard_port, timeout=60)
        headers = {"X-Vornell-Token": token} if token else {}
        body = b"{}" if method == "POST" else None
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, data

    def dashboard_answers(self):
        try:
            connection = http.client.HTTPConnection("127.0.0.1", self.dashboard_port, timeout=5)
            connection.request("GET", "/")
            ok = connection.getresponse().status == 200
            connection.close()
            return ok
        except OSError:
            return False

    def expect_desktop_entry(self, root):
        """The root's desktop entry starts that root's launcher and validates."""
        entry = os.path.join(root, "share", "applications", "Vornell.desktop")
        self.assertEqual(desktop_exec_program(entry), os.path.join(root, "vornell"))
        validated = subprocess.run(["desktop-file-validate", entry], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.assertEqual((validated.returncode, validated.stdout), (0, ""), entry)

    def manifest(self):
        with open(os.path.join(self.host_dir, "latest.json"), encoding="utf-8") as f:
            return json.load(f)

    def end_programs(self):
        pids = running_from(self.root)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            wait_for("the programs to end", lambda: not running_from(self.root), 60)
        finally:
            for pid in running_from(self.root):
                os.kill(pid, signal.SIGKILL)

    def test_a_release_built_and_published_as_the_doc_says_updates_an_installed_one(self):
        for name in self.settings:
            self.assertRegex(self.steps.get("settings", ""), rf"(?m)^export {name}=",
                             f"the doc's settings no longer name {name}")
        self.run_step("key")
        self.run_step("build", VERSION_A)
        self.run_step("install")
        with open(os.path.join(self.root, "current.txt")) as f:
            self.assertEqual(f.read(), f"app-{VERSION_A}\n")
        runtime_a = read_text(os.path.join(self.root, f"app-{VERSION_A}", "runtime.txt")).strip()
        self.assertNotEqual(runtime_a, RUNTIME_B)
        self.assertTrue(os.access(os.path.join(self.root, runtime_a, "bin", "python3"), os.X_OK))
        self.expect_desktop_entry(self.root)
        self.run_step("build", VERSION_B, RUNTIME_ID=RUNTIME_B)
        self.run_step("publish", VERSION_B, RUNTIME_ID=RUNTIME_B)
        for name in ("latest.json", f"app-{VERSION_B}.zip", f"Vornell-{VERSION_B}-Setup", f"{RUNTIME_B}.zip"):
            self.assertTrue(os.path.isfile(os.path.join(self.host_dir, name)), name)
        manifest_b = self.manifest()
        self.assertEqual(manifest_b["stage"]["runtime_id"], RUNTIME_B)

        display = Xvfb()
        self.addCleanup(display.close)
        env = dict(os.environ, DISPLAY=display.display, VORNELL_DATA_DIR=os.path.join(self.scratch, "data"))
        env.pop("WAYLAND_DISPLAY", None)
        self.addCleanup(self.end_programs)
        with open(os.path.join(self.logs, "program.log"), "ab") as log:
            started = subprocess.run([os.path.join(self.root, "vornell")], env=env, stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.assertEqual(started.returncode, 0)
        app_a = os.path.join(self.root, f"app-{VERSION_A}")
        wait_for("A's dashboard", self.dashboard_answers, 120)
        token = wait_for("A's dashboard token", lambda: dashboard_token(app_a), 30)

        status, _ = self.relay("GET", "/api/desktop/update", None)
        self.assertEqual(status, 403, "the demo relay must refuse a request without the token")
        status, body = self.relay("POST", "/api/desktop/update/check", token)
        self.assertEqual(status, 200, body)

        def staged():
            status, body = self.relay("GET", "/api/desktop/update", token)
            self.assertEqual(status, 200, body)
            state = json.loads(body)
            self.assertNotEqual(state["status"], "error", state)
            return state if state["status"] == "ready" else None

        state = wait_for(f"{VERSION_B} to be staged", staged, 240)
        self.assertEqual(state["current_version"], VERSION_A)
        self.assertEqual(state["available"]["version"], VERSION_B)
        status, body = self.relay("POST", "/api/desktop/update/install", token)
        self.assertEqual(status, 200, body)

        app_b = os.path.join(self.root, f"app-{VERSION_B}")
        wait_for("B to run", lambda: running_from(app_b) and not running_from(app_a), 120)
        with open(os.path.join(self.root, "current.txt")) as f:
            self.assertEqual(f.read(), f"app-{VERSION_B}\n")
        wait_for("B's dashboard", self.dashboard_answers, 120)
        token_b = wait_for("B's dashboard token", lambda: dashboard_token(app_b), 30)
        status, body = self.relay("GET", "/api/desktop/update", token_b)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["current_version"], VERSION_B)
        self.assertTrue(os.access(os.path.join(self.root, RUNTIME_B, "bin", "python3"), os.X_OK))
        self.assertEqual(read_text(os.path.join(app_b, "runtime.txt")), f"{RUNTIME_B}\n")

        # B prunes what only A needed, and keeps what it runs on.
        wait_for("A and its runtime to be pruned",
                 lambda: not os.path.exists(app_a) and not os.path.exists(os.path.join(self.root, runtime_a)), 120)
        left = sorted(name for name in os.listdir(self.root) if name.startswith(("app-", "runtime-")))
        self.assertEqual(left, [f"app-{VERSION_B}", RUNTIME_B])
        self.expect_desktop_entry(self.root)

        # The installer road: B's full installer run as the program runs it.
        installed = os.path.join(self.scratch, "installed")
        run([os.path.join(self.host_dir, f"Vornell-{VERSION_B}-Setup"), "/S", f"/D={installed}"],
            os.path.join(self.logs, "installer.log"))
        with open(os.path.join(installed, "current.txt")) as f:
            self.assertEqual(f.read(), f"app-{VERSION_B}\n")
        with open(os.path.join(installed, f"app-{VERSION_B}", "runtime.txt")) as f:
            runtime = f.read().strip()
        for program in ("vornell", f"app-{VERSION_B}/vornell-app", f"{runtime}/bin/python3"):
            self.assertTrue(os.access(os.path.join(installed, program), os.X_OK), program)
        self.assertTrue(os.path.isfile(os.path.join(installed, f"app-{VERSION_B}", "app", "stack.py")))
        self.expect_desktop_entry(installed)

        # C runs on B's runtime. A client that still holds B's manifest (a
        # Retry reuses it) downloads the runtime by B's digest, so publishing
        # C must leave that bundle's bytes as they were.
        runtime_zip = os.path.join(self.host_dir, f"{RUNTIME_B}.zip")
        self.assertEqual(sha256_of(runtime_zip), manifest_b["stage"]["runtime_sha256"])
        self.run_step("build", VERSION_C, RUNTIME_ID=RUNTIME_B)
        self.run_step("publish", VERSION_C, RUNTIME_ID=RUNTIME_B)
        manifest_c = self.manifest()
        self.assertEqual(manifest_c["version"], VERSION_C)
        self.assertEqual(manifest_c["stage"]["runtime_url"], manifest_b["stage"]["runtime_url"])
        self.assertEqual(sha256_of(runtime_zip), manifest_b["stage"]["runtime_sha256"],
                         "publishing C changed the runtime bundle that B's manifest signed")
        self.assertEqual(manifest_c["stage"]["runtime_sha256"], manifest_b["stage"]["runtime_sha256"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

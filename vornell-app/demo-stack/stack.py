"""Demo stand-in for the Vornell service stack.

    stack.py start   start the services, report each one ready, exit 0
    stack.py stop    stop the services started by "start"

"start" leaves one long-running process behind (the "services"), which writes
its process id to stack-services.pid in VORNELL_DATA_DIR and removes it again
when it ends. The launcher reads one ready line per service on standard
output: the service id, a colon, and any text.
"""

import os
import select
import signal
import subprocess
import sys
import time

SERVICES = ["ingress", "sensing", "sensing_ui", "world", "core"]
PID_FILE = "stack-services.pid"


def data_dir():
    path = os.environ.get("VORNELL_DATA_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
    os.makedirs(path, exist_ok=True)
    return path


def pid_path():
    return os.path.join(data_dir(), PID_FILE)


def run_services(ready_fd):
    """The long-running part: idles until it is told to stop. Closing
    ready_fd tells "start" that the pid file is there."""
    path = pid_path()

    def finish(signum, frame):
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{os.getpid()}\n")
    os.close(ready_fd)
    while True:
        time.sleep(1)


def start():
    # The services stay in our process group, so the launcher's job ends them
    # with us. Their output goes nowhere: a copy of our standard output would
    # keep the launcher from ever seeing its end.
    ready_read, ready_write = os.pipe()
    subprocess.Popen(
        [sys.executable, "-u", os.path.abspath(__file__), "run-services", str(ready_write)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        close_fds=True,
        pass_fds=(ready_write,),
    )
    os.close(ready_write)
    for service in SERVICES:
        time.sleep(0.05)
        print(f"{service}: ready")
    # Report success only once the services can be found by "stop". The pipe
    # ends when they have written their pid file or died, however long their
    # interpreter takes to start.
    os.read(ready_read, 1)
    os.close(ready_read)
    if os.path.exists(pid_path()):
        return 0
    print("services did not start", file=sys.stderr)
    return 1


def wait_for_end(pid):
    """Returns once process pid has ended. The launcher bounds how long "stop"
    may take, so this sets no bound of its own."""
    try:
        handle = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    except OSError:
        # No process handles here: look for it now and then.
        while True:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
    try:
        select.select([handle], [], [])
    finally:
        os.close(handle)


def stop():
    try:
        with open(pid_path(), encoding="utf-8") as f:
            pid = int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    wait_for_end(pid)
    return 0


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "start":
        return start()
    if command == "stop":
        return stop()
    if command == "run-services" and len(argv) > 2:
        run_services(int(argv[2]))
        return 0
    print(f"usage: {argv[0]} start|stop", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

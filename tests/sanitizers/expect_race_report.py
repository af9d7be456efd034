#!/usr/bin/env python3
"""Runs the main-loop race program under each suppression file given and
fails unless ThreadSanitizer reports the race, naming the program's source,
under every one of them.

usage: expect_race_report.py PROGRAM SUPPRESSIONS...
"""
import os
import subprocess
import sys

SOURCE = "main_loop_race.cpp"


def main() -> int:
    program, files = sys.argv[1], sys.argv[2:]
    failed = False
    for suppressions in files:
        env = dict(os.environ, TSAN_OPTIONS=f"suppressions={suppressions}")
        run = subprocess.run([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True, timeout=120)
        report = run.stderr
        missing = [text for text in ("ThreadSanitizer: data race", SOURCE) if text not in report]
        if missing:
            failed = True
            print(f"{suppressions}: the race went unreported (no {', no '.join(missing)}); "
                  f"exit status {run.returncode}, standard error:\n{report}")
        else:
            print(f"{suppressions}: reported")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

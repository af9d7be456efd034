"""The demo stack (copied beside this file as demo_stack.py), holding back
"start" for VORNELL_BENCH_STACK_HOLD seconds (default 0) so that the splash
page stays in view while it is measured."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_stack  # noqa: E402


def main(argv):
    if len(argv) > 1 and argv[1] == "start":
        time.sleep(float(os.environ.get("VORNELL_BENCH_STACK_HOLD", "0")))
    return demo_stack.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

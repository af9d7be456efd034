"""The layer check on the real tree, and on copies of it with one planted fault each.

    check_layers_test.py REPOSITORY
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(sys.argv[1])
CHECK = os.path.join(REPO, "scripts", "check_layers.py")

# (file to plant in, the line planted, a text the failure must name)
PLANTED = [
    ("vornell-app/src/update/update_check.cpp", "#include <unistd.h>", "<unistd.h>"),
    ("vornell-app/src/update/update_check.cpp", "#include <sys/socket.h>", "<sys/socket.h>"),
    ("vornell-app/src/core/supervisor.cpp", "#include <gtk/gtk.h>", "<gtk/gtk.h>"),
    ("vornell-app/src/shell/shell_setup.cpp", '#include "framework/gtk/gtk_backend.h"', "framework/gtk/gtk_backend.h"),
    ("vornell-app/src/core/supervisor.cpp", '#include "../update/update_check.h"', "update/update_check.h"),
    ("vornell-app/src/core/supervisor.cpp", "#include <update/update_check.h>", "update/update_check.h"),
    ("vornell-app/src/core/supervisor.cpp", '#include "update/update_check.h"', "update/update_check.h"),
    ("vornell-app/src/framework/window.h", '#include "install/install_layout.h"', "install/install_layout.h"),
    ("vornell-app/src/platform/process.h", "#include <unistd.h>", "<unistd.h>"),
    ("vornell/main.cpp", '#include "core/supervisor.h"', "core/supervisor.h"),
]


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class LayerCheckTest(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        done = run_check(REPO)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_each_planted_fault_is_named(self):
        with tempfile.TemporaryDirectory() as scratch:
            for folder in ("vornell-app/src", "vornell"):
                shutil.copytree(os.path.join(REPO, folder), os.path.join(scratch, folder))
            for relative, line, named in PLANTED:
                with self.subTest(planted=line, into=relative):
                    path = os.path.join(scratch, relative)
                    with open(path, encoding="utf-8") as f:
                        original = f.read()
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(line + "\n" + original)
                    try:
                        done = run_check(scratch)
                    finally:
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(original)
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(named, done.stderr)
                    self.assertIn(relative + ":1", done.stderr)
            # Put back, the copy passes again: the faults were the plants alone.
            self.assertEqual(run_check(scratch).returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

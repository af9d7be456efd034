"""The layer check on the real tree, and on copies of it with one planted fault each.

    check_layers_test.py REPOSITORY INCLUDE_FOLDERS

INCLUDE_FOLDERS: the include folders of each layer's library, as CMake writes
them at configure time.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(sys.argv[1])
FOLDERS = os.path.abspath(sys.argv[2])
CHECK = os.path.join(REPO, "scripts", "check_layers.py")
SRC = "vornell-app/src/"

# (file to plant in, the text planted at its start, a text the failure must
# name, the line it must name or None for a failure of the whole file or
# folder). A file that is not there is made with the text alone.
PLANTED = [
    (SRC + "update/update_check.cpp", "#include <unistd.h>\n", "<unistd.h>", 1),
    (SRC + "update/update_check.cpp", "#include <sys/socket.h>\n", "<sys/socket.h>", 1),
    (SRC + "core/supervisor.cpp", "#include <gtk/gtk.h>\n", "<gtk/gtk.h>", 1),
    (SRC + "shell/shell_setup.cpp", '#include "framework/gtk/gtk_backend.h"\n', "framework/gtk/gtk_backend.h", 1),
    (SRC + "core/supervisor.cpp", '#include "../update/update_check.h"\n', "update/update_check.h", 1),
    (SRC + "core/supervisor.cpp", "#include <update/update_check.h>\n", "update/update_check.h", 1),
    (SRC + "core/supervisor.cpp", '#include "update/update_check.h"\n', "update/update_check.h", 1),
    (SRC + "framework/window.h", '#include "install/install_layout.h"\n', "install/install_layout.h", 1),
    (SRC + "platform/process.h", "#include <unistd.h>\n", "<unistd.h>", 1),
    ("vornell/main.cpp", '#include "core/supervisor.h"\n', "core/supervisor.h", 1),
    # Found by the compiler through the OS folder's include path.
    (SRC + "core/supervisor.cpp", '#include "../../update/update_check.h"\n', "update/update_check.h", 1),
    (SRC + "core/supervisor.cpp", '#include "unique_fd.h"\n', "platform/linux/unique_fd.h", 1),
    (SRC + "core/supervisor.cpp", "#include <native_handle_types.h>\n", "platform/linux/native_handle_types.h", 1),
    (SRC + "update/update_check.cpp", '#include "../platform/linux/unique_fd.h"\n', "platform/linux/unique_fd.h", 1),
    ("vornell/main.cpp", '#include "unique_fd.h"\n', "platform/linux/unique_fd.h", 1),
    (SRC + "platform/job.h", '#include "linux/job_tag.h"\n', "platform/linux/job_tag.h", 1),
    # System headers, however they are written.
    (SRC + "core/supervisor.cpp", '#include "unistd.h"\n', "unistd.h", 1),
    (SRC + "shell/shell_setup.cpp", '#include "gtk/gtk.h"\n', "gtk/gtk.h", 1),
    (SRC + "core/supervisor.cpp", "#  include \\\n  <gtk/gtk.h>\n", "<gtk/gtk.h>", 1),
    (SRC + "core/supervisor.cpp", "/* the toolkit */ #include <gtk/gtk.h>\n", "<gtk/gtk.h>", 1),
    (SRC + "core/supervisor.cpp", "%:include <unistd.h>\n", "<unistd.h>", 1),
    (SRC + "core/supervisor.cpp", "#if __has_include(<unistd.h>)\n#endif\n", "<unistd.h>", 1),
    # Toolkit headers belong to the desktop backend alone.
    (SRC + "platform/linux/process.cpp", "#include <gtk/gtk.h>\n", "<gtk/gtk.h>", 1),
    (SRC + "platform/linux/process.cpp", "#include <glib.h>\n", "<glib.h>", 1),
    (SRC + "framework/context.cpp", '#include "gtk/gtk_backend.h"\n', "framework/gtk/gtk_backend.h", 1),
    # Of core, framework takes only the handle interfaces.
    (SRC + "framework/window.h", '#include "core/supervisor.h"\n', "core/supervisor.h", 1),
    # Which OS it is, only the OS folders and the backends ask.
    (SRC + "core/supervisor.cpp", "#ifdef __linux__\n#endif\n", "__linux__", 1),
    (SRC + "update/update_check.cpp", "#if defined(_WIN32) || defined(__APPLE__)\n#endif\n", "_WIN32", 1),
    # What the check cannot read.
    (SRC + "core/supervisor.cpp", "#define VORNELL_TOOLKIT <gtk/gtk.h>\n#include VORNELL_TOOLKIT\n",
     "VORNELL_TOOLKIT", 2),
    (SRC + "core/supervisor.cpp", "#include_next <string>\n", "#include_next", 1),
    (SRC + "core/supervisor.cpp", "#import <string>\n", "#import", 1),
    (SRC + "core/supervisor.cpp", "\ufeff", "byte-order mark", 1),
    (SRC + "net/socket_probe.cpp", "#include <sys/socket.h>\n", SRC + "net/", None),
    (SRC + "core/ui_tables.inc", "#include <gtk/gtk.h>\n", "<gtk/gtk.h>", 1),
    (SRC + "helpers.cpp", "int helper();\n", "only main.cpp", None),
]

# Text that looks like a fault and is none: the check must pass with it.
ACCEPTED = [
    (SRC + "core/supervisor.cpp", "// #include <gtk/gtk.h> was here once\n"),
    (SRC + "core/supervisor.cpp", "/*\n#include <gtk/gtk.h>\n*/\n"),
    (SRC + "core/supervisor.cpp", 'const char* kPage = R"html(\n#include <gtk/gtk.h>\n)html";\n'),
    (SRC + "core/supervisor.cpp", "constexpr long kMany = 1'000'000;\n#include <string>\n"),
    (SRC + "platform/linux/process.cpp", '#include "unique_fd.h"\n#ifdef __linux__\n#endif\n'),
    (SRC + "framework/gtk/app.cpp", "#include <gtk/gtk.h>\n#include <sys/socket.h>\n"),
    (SRC + "update/update_check.cpp", '#include "zip.h"\n#include <openssl/evp.h>\n'),
]


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root, "--include-folders", FOLDERS], capture_output=True,
                          text=True)


def check_with(scratch, relative, text):
    """The check's run on scratch with text put at the start of the file (made
    when missing), which is put back afterwards."""
    path = os.path.join(scratch, relative)
    original = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            original = f.read()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + (original or ""))
    try:
        return run_check(scratch)
    finally:
        if original is None:
            os.remove(path)
            if not os.listdir(os.path.dirname(path)):
                os.rmdir(os.path.dirname(path))
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)


class LayerCheckTest(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        done = run_check(REPO)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_each_planted_fault_is_named(self):
        with tempfile.TemporaryDirectory() as scratch:
            for folder in ("vornell-app/src", "vornell"):
                shutil.copytree(os.path.join(REPO, folder), os.path.join(scratch, folder))
            for relative, planted, named, line in PLANTED:
                with self.subTest(planted=planted, into=relative):
                    done = check_with(scratch, relative, planted)
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(named, done.stderr)
                    if line is not None:
                        self.assertIn(f"{relative}:{line}:", done.stderr)
            for relative, planted in ACCEPTED:
                with self.subTest(accepted=planted, into=relative):
                    done = check_with(scratch, relative, planted)
                    self.assertEqual(done.returncode, 0, done.stderr)
            # Put back, the copy passes again: the faults were the plants alone.
            done = run_check(scratch)
            self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

"""The full installer that scripts/make-installer.sh makes, run as the program runs it.

    installer_test.py SOURCE_DIR SCRATCH_DIR CMAKE

In a fresh folder of its own under SCRATCH_DIR, removed at the end, lays out
a small install tree with the install rule's own desktop entry (the tree
stands for the publisher's `cmake --install` folder), makes the installer from
it, removes the tree, and runs the installer with /S /D=<root> into roots of
awkward names, as absolute and relative paths, fresh and over an earlier
install.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE, SCRATCH, CMAKE = sys.argv[1:4]
SCRATCH = os.path.abspath(SCRATCH)
VERSION = "1.2.0"
RUNTIME = "runtime-0123456789ab"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def desktop_string(value):
    """A desktop entry's string value with its escapes read."""
    out, i = [], 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            out.append(escapes[value[i + 1]])
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def exec_program(entry_path):
    """The program an entry's Exec starts, read as a desktop reads it: the
    string's escapes, then the argument's quoting, then %%."""
    with open(entry_path, encoding="utf-8") as f:
        lines = [line[len("Exec="):].rstrip("\n") for line in f if line.startswith("Exec=")]
    if len(lines) != 1:
        raise AssertionError(f"{entry_path} holds {len(lines)} Exec lines")
    value = desktop_string(lines[0])
    if not (len(value) >= 2 and value[0] == '"' and value[-1] == '"'):
        raise AssertionError(f"Exec does not quote its program: {lines[0]}")
    out, i, inner = [], 0, value[1:-1]
    while i < len(inner):
        ch = inner[i]
        if ch == "\\" and i + 1 < len(inner) and inner[i + 1] in '"`$\\':
            out.append(inner[i + 1])
            i += 2
        elif ch in '"`$\\':
            raise AssertionError(f"unescaped {ch!r} inside Exec's quotes: {lines[0]}")
        else:
            out.append(ch)
            i += 1
    return "".join(out).replace("%%", "%")


class InstallerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A folder of this run's own: another run of the suite may be at work
        # beside it in the same build folder.
        os.makedirs(SCRATCH, exist_ok=True)
        cls.work = tempfile.mkdtemp(prefix="installer-test.", dir=SCRATCH)
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        tree = os.path.join(cls.work, f"tree-{VERSION}")
        write(os.path.join(tree, "vornell"), "#!/bin/sh\nexit 0\n", 0o755)
        write(os.path.join(tree, "current.txt"), f"app-{VERSION}\n")
        write(os.path.join(tree, f"app-{VERSION}", "vornell-app"), "#!/bin/sh\nexit 0\n", 0o755)
        write(os.path.join(tree, f"app-{VERSION}", "runtime.txt"), f"{RUNTIME}\n")
        write(os.path.join(tree, f"app-{VERSION}", "app", "stack.py"), "print('stack')\n")
        write(os.path.join(tree, RUNTIME, "bin", "python3"), "#!/bin/sh\nexit 0\n", 0o755)
        # The desktop entry as the install rule writes it into the tree.
        subprocess.run([CMAKE, f"-DCMAKE_INSTALL_PREFIX={tree}",
                        f"-Dvornell_desktop_template={SOURCE}/vornell-app/Vornell.desktop.in",
                        f"-Dvornell_desktop_icon={SOURCE}/vornell-app/ui/icon.png",
                        f"-Dvornell_desktop_work={cls.work}/entry-work",
                        "-P", f"{SOURCE}/cmake/InstallDesktopEntry.cmake"],
                       check=True, env=dict(os.environ, DESTDIR="", VORNELL_DESKTOP_FOR_USER="0"),
                       stdout=subprocess.DEVNULL)
        cls.installer = os.path.join(cls.work, f"Vornell-{VERSION}-Setup")
        subprocess.run(["sh", os.path.join(SOURCE, "scripts", "make-installer.sh"), tree, cls.installer],
                       check=True)
        # The user's machine has no publisher's tree.
        shutil.rmtree(tree)

    def install(self, root_arg, cwd):
        os.makedirs(cwd, exist_ok=True)
        return subprocess.run([self.installer, "/S", f"/D={root_arg}"], cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_the_desktop_entry_names_the_installed_roots_launcher(self):
        # (root as given to /D=, folder the installer runs in, the root it names)
        base = os.path.join(self.work, "roots")
        cases = [
            ("plain", os.path.join(base, "plain"), base, os.path.join(base, "plain")),
            ("spaces and percent", os.path.join(base, "my apps", "100% vornell"), base,
             os.path.join(base, "my apps", "100% vornell")),
            ("shell characters", os.path.join(base, "$HOME`x`\\y"), base, os.path.join(base, "$HOME`x`\\y")),
            ("quotes", os.path.join(base, "a\"b'c"), base, os.path.join(base, "a\"b'c")),
            ("trailing slash", os.path.join(base, "slash") + "/", base, os.path.join(base, "slash")),
            ("relative", "rel root/opt", os.path.join(base, "cwd"),
             os.path.join(base, "cwd", "rel root", "opt")),
        ]
        for label, root_arg, cwd, root in cases:
            with self.subTest(label):
                done = self.install(root_arg, cwd)
                self.assertEqual(done.returncode, 0, done.stdout)
                with open(os.path.join(root, "current.txt")) as f:
                    self.assertEqual(f.read(), f"app-{VERSION}\n")
                entry = os.path.join(root, "share", "applications", "Vornell.desktop")
                self.assertEqual(exec_program(entry), os.path.join(root, "vornell"))
                self.assertTrue(os.access(exec_program(entry), os.X_OK))
                validated = subprocess.run(["desktop-file-validate", entry], stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, text=True)
                self.assertEqual((validated.returncode, validated.stdout), (0, ""))
                self.assertFalse(os.path.exists(entry + ".tmp"))

    def test_an_install_over_an_earlier_one_keeps_the_data_and_other_versions(self):
        root = os.path.join(self.work, "existing root")
        write(os.path.join(root, "data", "settings.json"), '{"close_to_tray": false}\n')
        write(os.path.join(root, "app-1.0.0", "vornell-app"), "old\n", 0o755)
        write(os.path.join(root, "current.txt"), "app-1.0.0\n")
        write(os.path.join(root, "share", "applications", "Vornell.desktop"),
              "[Desktop Entry]\nType=Application\nName=Vornell\nExec=/elsewhere/vornell\n")
        done = self.install(root, self.work)
        self.assertEqual(done.returncode, 0, done.stdout)
        with open(os.path.join(root, "current.txt")) as f:
            self.assertEqual(f.read(), f"app-{VERSION}\n")
        with open(os.path.join(root, "data", "settings.json")) as f:
            self.assertEqual(f.read(), '{"close_to_tray": false}\n')
        self.assertTrue(os.path.isfile(os.path.join(root, "app-1.0.0", "vornell-app")))
        self.assertTrue(stat.S_IMODE(os.stat(os.path.join(root, RUNTIME, "bin", "python3")).st_mode) & 0o100)
        self.assertEqual(exec_program(os.path.join(root, "share", "applications", "Vornell.desktop")),
                         os.path.join(root, "vornell"))

    def test_a_root_whose_name_no_desktop_entry_can_hold_is_refused_before_anything_is_written(self):
        root = os.path.join(self.work, "line\nfeed")
        done = self.install(root, self.work)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("install root", done.stdout)
        self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

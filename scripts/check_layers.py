#!/usr/bin/env python3
"""Fails when vornell-app's code breaks its layer map.

    check_layers.py [ROOT] [--include-folders FILE]

ROOT: the repository (default: this script's). FILE: the include folders of
each layer's library as the build hands them to the compiler, written by
CMake at configure time (default: ROOT/build/default/layer_include_folders.json).

The layers, lowest first: support < platform < install < core < update <
framework < shell, and main.cpp above them all. framework sits beside install
and update rather than above them: it links support, platform and core, and
of core it includes only the handle interfaces it implements. The version
launcher (vornell/) links support, platform and install, so it ranks as
install. A file may include headers of its own layer and of the layers below.

Every include is resolved as the compiler does: a quoted one beside the
including file first, then through the library's include folders in order;
an angle one through the include folders alone. So "../../update/x.h" found
through the OS folder's include path, or "unique_fd.h" found there from
core, is seen for what it is. Whatever resolves outside the source tree (or
nowhere) is a system header.

Two kinds of folder are the only homes of system headers: platform/<os> (the
OS's bodies of the portable platform headers) and framework/<backend> (the
desktop backend, the only home of toolkit headers such as GTK's). Elsewhere
a system header must be a C++ standard header or one of the libraries the
layers link (OpenSSL, libcurl, libzip, ISA-L, nlohmann json), and no
conditional may test which OS it is built for. An OS folder's headers are
its own (platform/native_handles.h takes the handle types from it), and a
backend's headers are its own.

What the check cannot read fails too: a folder the map does not know, an
include through a macro, #include_next and #import, a byte-order mark, text
that is not UTF-8.
"""

import json
import os
import re
import sys

RANK = {"support": 1, "platform": 2, "install": 3, "core": 4, "update": 5, "framework": 6, "shell": 7, "main": 8}
LAYERS_ORDER = "support < platform < install < core < update < framework < shell"
# The folders for each OS's platform bodies and each desktop backend.
OS_FOLDERS = ("linux", "windows", "macos")
BACKEND_FOLDERS = ("gtk", "win32", "cocoa")
# The library each layer's files are compiled in.
TARGET = {"support": "vornell_support", "platform": "vornell_platform", "install": "vornell_install",
          "core": "vornell_core", "update": "vornell_update", "framework": "vornell_framework",
          "shell": "vornell_shell", "main": "vornell-app", "launcher": "vornell"}
# What framework may take from core: the handle interfaces it implements.
FRAMEWORK_CORE_HEADERS = {"core/ui_handles.h"}
# The one portable header that takes a type header from the OS folder.
OS_TYPES_HEADER = "native_handle_types.h"
OS_TYPES_INCLUDER = "platform/native_handles.h"
# Libraries a portable layer may include by their own names.
LIBRARY_PREFIXES = ("openssl/", "curl/", "isa-l/", "nlohmann/")
LIBRARY_HEADERS = {"zip.h"}
# Toolkit headers that live straight in the system's include folder, where no
# include folder of the toolkit's own tells them from the OS's.
TOOLKIT_PREFIXES = ("gtk/", "gdk/", "gdkx.h", "gdk-pixbuf/", "glib", "gio/", "gobject/", "gmodule", "webkit",
                    "jsc/", "JavaScriptCore/", "libdbusmenu", "X11/", "wayland-", "xkbcommon/", "pango", "cairo",
                    "atk/", "libsoup/", "dbus/")
# Macros that tell which OS (or OS toolkit) the code is built for.
OS_MACRO = re.compile(r"_*(linux|gnu_linux|unix|WIN32|WIN64|WINDOWS|APPLE|MACH|CYGWIN|MINGW32|MINGW64|FreeBSD|"
                      r"NetBSD|OpenBSD|DragonFly|sun|ANDROID|GLIBC|GLIBC_MINOR|POSIX_VERSION|gnu_hurd|EMSCRIPTEN|"
                      r"HAIKU)_*|G_OS_\w+|GDK_WINDOWING_\w+")
# Files that are never compiled, so never included.
NOT_CODE = ("CMakeLists.txt",)
NOT_CODE_SUFFIXES = (".md", ".cmake")

DIRECTIVE = re.compile(r"^\s*(?:#|%:)\s*([A-Za-z_]\w*)(.*)$")
INCLUDE_OPERAND = re.compile(r'^\s*(?:<([^<>]+)>|"([^"]+)")\s*$')
HAS_INCLUDE = re.compile(r'__has_include(?:_next)?\s*\(\s*(?:<([^<>]+)>|"([^"]+)")\s*\)')
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
CONDITIONALS = {"if", "ifdef", "ifndef", "elif", "elifdef", "elifndef"}


def is_standard_header(name):
    # The C++ library's headers have no extension and no folder.
    return re.fullmatch(r"[a-z_]+", name) is not None


def folder_kind(folder):
    """(layer, system folder or None) for a folder below src; None when the map does not know it."""
    parts = folder.split("/") if folder else []
    if not parts:
        return ("main", None)
    if parts[0] not in RANK or parts[0] == "main":
        return None
    if len(parts) == 1:
        return (parts[0], None)
    if len(parts) == 2 and parts[0] == "platform" and parts[1] in OS_FOLDERS:
        return ("platform", folder)
    if len(parts) == 2 and parts[0] == "framework" and parts[1] in BACKEND_FOLDERS:
        return ("framework", folder)
    return None


def logical_lines(text):
    """(line number, text) of each line as the preprocessor sees it: continued
    lines joined, comments gone, raw string contents blanked."""
    # Continued lines, each joined line numbered by its first.
    joined = []
    pending, start = "", 0
    for number, line in enumerate(text.split("\n"), 1):
        if not pending:
            start = number
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        joined.append((start, pending + line))
        pending = ""
    if pending:
        joined.append((start, pending))
    source = "\n".join(line for _, line in joined)

    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
            out.append(" ")
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(" " + "\n" * source.count("\n", i, end))
            i = end
        elif c == '"' or (c == "'" and not digit_separator(source, i)):
            if c == '"' and word_before(source, i) in ("R", "u8R", "uR", "UR", "LR"):
                opening = re.match(r'"([^()\\\s]{0,16})\(', source[i:])
                if opening:
                    close = ")" + opening.group(1) + '"'
                    end = source.find(close, i + len(opening.group()))
                    end = n if end < 0 else end + len(close)
                    out.append(re.sub(r"[^\n]", " ", source[i:end]))
                    i = end
                    continue
            # An ordinary literal ends on its line.
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            out.append(source[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    stripped = "".join(out).split("\n")
    return [(joined[k][0], stripped[k]) for k in range(min(len(joined), len(stripped)))]


def word_before(source, i):
    """The identifier or number that ends right before i."""
    j = i
    while j > 0 and (source[j - 1].isalnum() or source[j - 1] == "_"):
        j -= 1
    return source[j:i]


def digit_separator(source, i):
    """Whether the quote at i separates digits (1'000) rather than opening a literal."""
    j = i
    while j > 0 and (source[j - 1].isalnum() or source[j - 1] in "_.'"):
        j -= 1
    return j < i and source[j].isdigit()


class Layout:
    """Where the tree and the build put things, and how the compiler finds headers."""

    def __init__(self, root, folders_file):
        self.root = os.path.realpath(root)
        self.src = os.path.join(self.root, "vornell-app", "src")
        self.launcher = os.path.join(self.root, "vornell")
        with open(folders_file, encoding="utf-8") as f:
            folders = json.load(f)
        built_from = os.path.realpath(folders["source_dir"])
        self.binary_dir = os.path.realpath(folders["binary_dir"])
        self.include_folders = {}
        for target, dirs in folders["targets"].items():
            mapped = []
            for d in dirs:
                d = os.path.realpath(d)
                # The include folders of the tree the build was made from stand
                # for the same folders of the tree checked; the build's own
                # (generated headers) stay where they are.
                in_build = d == self.binary_dir or d.startswith(self.binary_dir + os.sep)
                if not in_build and (d == built_from or d.startswith(built_from + os.sep)):
                    d = os.path.join(self.root, os.path.relpath(d, built_from))
                mapped.append(d)
            self.include_folders[target] = mapped
        # Include folders that the backend's library has and the portable
        # ones lack: the toolkits' own.
        portable = set(self.include_folders.get(TARGET["update"], []))
        self.toolkit_folders = [d for d in self.include_folders.get(TARGET["framework"], []) if d not in portable]

    def ours(self, path):
        """('src', relative) or ('launcher', relative) for a file of the tree
        (generated headers count as the source folder's), else None."""
        real = os.path.realpath(path)
        if real.startswith(self.src + os.sep):
            return ("src", os.path.relpath(real, self.src).replace(os.sep, "/"))
        if real.startswith(self.launcher + os.sep):
            return ("launcher", os.path.relpath(real, self.launcher).replace(os.sep, "/"))
        if real.startswith(self.binary_dir + os.sep):
            for d in self.include_folders.get(TARGET["core"], []):
                if d.startswith(self.binary_dir + os.sep) and real.startswith(d + os.sep):
                    return ("src", os.path.relpath(real, d).replace(os.sep, "/"))
        return None

    def resolve(self, target, including_dir, quoted, name):
        """The file an include reaches, as the compiler searches, or None."""
        if os.path.isabs(name):
            return name if os.path.isfile(name) else None
        search = ([including_dir] if quoted else []) + self.include_folders[target]
        for folder in search:
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                return candidate
        return None

    def is_toolkit(self, resolved, name):
        if name.startswith(TOOLKIT_PREFIXES):
            return True
        if resolved is None:
            return False
        real = os.path.realpath(resolved)
        return any(real.startswith(os.path.realpath(d) + os.sep) for d in self.toolkit_folders)


class Checker:
    def __init__(self, layout):
        self.layout = layout
        self.problems = []

    def fail(self, where, text):
        self.problems.append(f"{where}: {text}")

    def check_tree(self):
        for base, kind in ((self.layout.src, "src"), (self.layout.launcher, "launcher")):
            for folder, dirs, files in os.walk(base):
                dirs.sort()
                relative_folder = os.path.relpath(folder, base).replace(os.sep, "/")
                relative_folder = "" if relative_folder == "." else relative_folder
                shown_folder = os.path.relpath(folder, self.layout.root).replace(os.sep, "/")
                if kind == "src":
                    known = folder_kind(relative_folder)
                else:
                    known = ("install", None) if relative_folder == "" else None
                if known is None:
                    self.fail(shown_folder + "/", "a folder the layer map does not know; give its files a layer "
                              "folder, or teach scripts/check_layers.py its rules")
                    continue
                for file in sorted(files):
                    if file in NOT_CODE or file.endswith(NOT_CODE_SUFFIXES):
                        continue
                    relative = f"{relative_folder}/{file}" if relative_folder else file
                    if kind == "src" and known[0] == "main" and file != "main.cpp":
                        self.fail(f"{shown_folder}/{file}", "only main.cpp lives at the top of src")
                        continue
                    self.check_file(os.path.join(folder, file), kind, relative, known)

    def check_file(self, path, kind, relative, known):
        layer, system_folder = known
        own = relative if kind == "src" else "vornell/" + relative
        target = TARGET["launcher"] if kind == "launcher" else TARGET[layer]
        shown = os.path.relpath(path, self.layout.root).replace(os.sep, "/")
        if target not in self.layout.include_folders:
            self.fail(shown, f"the build gives no include folders for {target}")
            return
        with open(path, "rb") as f:
            data = f.read()
        if data.startswith(b"\xef\xbb\xbf"):
            self.fail(f"{shown}:1", "starts with a byte-order mark, which hides its first line from this check")
            return
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            self.fail(shown, "is not UTF-8 text, so this check cannot read it")
            return
        including_dir = os.path.dirname(path)
        for number, line in logical_lines(text.replace("\r\n", "\n")):
            match = DIRECTIVE.match(line)
            if not match:
                continue
            where = f"{shown}:{number}"
            directive, rest = match.groups()
            if directive in ("include_next", "import"):
                self.fail(where, f"#{directive} cannot be checked; use #include")
            elif directive == "include":
                operand = INCLUDE_OPERAND.match(rest)
                if not operand:
                    self.fail(where, f"#include{rest} names its header through a macro or in a form this "
                              "check cannot read; write the header's name")
                    continue
                angle, quote = operand.groups()
                self.check_include(where, target, layer, system_folder, own, including_dir,
                                   quote is not None, angle or quote)
            elif directive in CONDITIONALS and system_folder is None:
                for name in (m.group() for m in IDENTIFIER.finditer(rest)):
                    if OS_MACRO.fullmatch(name):
                        self.fail(where, f"tests {name}: which OS it is built for is known only in "
                                  "platform/<os> and framework/<backend>")
                for m in HAS_INCLUDE.finditer(rest):
                    self.check_include(where, target, layer, system_folder, own, including_dir,
                                       m.group(2) is not None, m.group(1) or m.group(2))

    def check_include(self, where, target, layer, system_folder, own, including_dir, quoted, name):
        resolved = self.layout.resolve(target, including_dir, quoted, name)
        mine = self.layout.ours(resolved) if resolved else None
        if mine is None:
            self.check_system_header(where, layer, system_folder, name, resolved)
            return
        kind, theirs = mine
        if kind == "launcher":
            if not own.startswith("vornell/"):
                self.fail(where, f"includes vornell/{theirs}, the version launcher's own")
            return
        their_folder = theirs.rsplit("/", 1)[0] if "/" in theirs else ""
        their_known = folder_kind(their_folder)
        if their_known is None:
            self.fail(where, f"includes {theirs}, from a folder the layer map does not know")
            return
        their_layer, their_system_folder = their_known
        if RANK[their_layer] > RANK[layer]:
            self.fail(where, f"{layer} includes {theirs}, a layer above it")
        elif layer == "framework" and their_layer in ("install", "update"):
            self.fail(where, f"framework includes {theirs}; it links neither install nor update")
        elif layer == "framework" and their_layer == "core" and theirs not in FRAMEWORK_CORE_HEADERS:
            self.fail(where, f"framework includes {theirs}; of core it takes only "
                      f"{', '.join(sorted(FRAMEWORK_CORE_HEADERS))}")
        elif their_system_folder and their_system_folder != system_folder:
            os_types = (theirs == f"{their_system_folder}/{OS_TYPES_HEADER}" and own == OS_TYPES_INCLUDER)
            if not os_types:
                self.fail(where, f"includes {theirs}, a header of {their_system_folder} that only its own "
                          "folder includes; include the portable header")

    def check_system_header(self, where, layer, system_folder, name, resolved):
        if system_folder and system_folder.startswith("framework/"):
            return
        if system_folder:
            if self.layout.is_toolkit(resolved, name):
                self.fail(where, f"<{name}> is a toolkit header; only framework/<backend> includes those")
            return
        allowed = (is_standard_header(name) or name in LIBRARY_HEADERS or name.startswith(LIBRARY_PREFIXES))
        if not allowed:
            self.fail(where, f"<{name}> is a system or toolkit header; only platform/<os> and "
                      "framework/<backend> include those")


def main():
    args = sys.argv[1:]
    folders_file = None
    if "--include-folders" in args:
        at = args.index("--include-folders")
        if at + 1 >= len(args):
            print("--include-folders needs a file", file=sys.stderr)
            return 2
        folders_file = args[at + 1]
        del args[at:at + 2]
    root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folders_file = folders_file or os.path.join(root, "build", "default", "layer_include_folders.json")
    if not os.path.isfile(folders_file):
        print(f"no include folders at {folders_file}: configure the build first "
              "(cmake --preset default) or pass --include-folders", file=sys.stderr)
        return 2
    checker = Checker(Layout(root, folders_file))
    checker.check_tree()
    for problem in checker.problems:
        print(problem, file=sys.stderr)
    if checker.problems:
        print(f"layer check failed: the order is {LAYERS_ORDER}; framework includes neither install nor "
              f"update, and of core only {', '.join(sorted(FRAMEWORK_CORE_HEADERS))}; system headers and OS "
              "tests only in platform/<os> and framework/<backend>, toolkit headers only in the latter",
              file=sys.stderr)
        return 1
    print("layer check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when vornell-app's code breaks its layer map.

    check_layers.py [ROOT]      ROOT: the repository (default: this script's)

The layers, lowest first: support < platform < install < core < update <
framework < shell, and main.cpp above them all. framework sits beside install
and update rather than above them: it links support, platform and core only.
The version launcher (vornell/) links support, platform and install, so it
ranks as install. A file may include headers of its own layer and of the
layers below it, whatever the spelling ("core/x.h", <core/x.h>, "../core/x.h").

Two folders are the only homes of system and toolkit headers: platform/<os>
(the OS's bodies of the portable platform headers) and framework/gtk (the
desktop backend). Elsewhere an angle include must be a C++ standard header or
one of the libraries the layers link (OpenSSL, libcurl, libzip, ISA-L,
nlohmann json); and only framework/gtk itself includes framework/gtk's headers.
"""

import os
import re
import sys

RANK = {"support": 1, "platform": 2, "install": 3, "core": 4, "update": 5, "framework": 6, "shell": 7}
LAYERS_ORDER = "support < platform < install < core < update < framework < shell"
# The folders whose files may include system headers.
SYSTEM_FOLDERS = ("platform/linux", "platform/windows", "framework/gtk", "framework/win32")
# Libraries a portable layer may include by their own names.
LIBRARY_PREFIXES = ("openssl/", "curl/", "isa-l/", "nlohmann/")
LIBRARY_HEADERS = {"zip.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def is_standard_header(name):
    # The C++ library's headers have no extension and no folder.
    return re.fullmatch(r"[a-z_]+", name) is not None


def layer_of(relative):
    """('core', 'core/x.cpp') for a path below vornell-app/src; main.cpp ranks top."""
    first = relative.split("/", 1)[0]
    if first in RANK:
        return first
    if relative == "main.cpp":
        return "main"
    return None


def resolve(src, including_dir, quote, name):
    """The path below src that an include names, if it names one of ours."""
    # Beside the including file first (quotes only, and only a file that is
    # there), then below src, where a generated header may not exist yet.
    candidates = []
    if quote == '"':
        candidates.append((os.path.normpath(os.path.join(including_dir, name)), True))
    candidates.append((os.path.normpath(os.path.join(src, name)), False))
    for path, must_exist in candidates:
        relative = os.path.relpath(path, src).replace(os.sep, "/")
        if relative.startswith("..") or not layer_of(relative):
            continue
        if os.path.exists(path) or (not must_exist and relative.split("/", 1)[0] in RANK):
            return relative
    return None


def in_system_folder(relative):
    return any(relative == f or relative.startswith(f + "/") for f in SYSTEM_FOLDERS)


def check_file(src, path, own_layer, own_relative, problems):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    including_dir = os.path.dirname(path)
    for number, line in enumerate(lines, 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        quote, name = match.groups()
        where = f"{os.path.relpath(path, os.path.dirname(os.path.dirname(src)))}:{number}"
        target = resolve(src, including_dir, quote, name)
        if target is not None:
            their_layer = layer_of(target)
            own_rank = 8 if own_layer == "main" else RANK[own_layer]
            if RANK.get(their_layer, 0) > own_rank:
                problems.append(f"{where}: {own_layer} includes {target}, a layer above it")
            elif own_layer == "framework" and their_layer in ("install", "update"):
                problems.append(f"{where}: framework includes {target}; it links neither install nor update")
            elif target.startswith("framework/gtk/") and not own_relative.startswith("framework/gtk/"):
                problems.append(f"{where}: {target} is the GTK backend's own header; include framework/*.h")
            continue
        if quote == "<" and not in_system_folder(own_relative):
            allowed = (is_standard_header(name) or name in LIBRARY_HEADERS
                       or name.startswith(LIBRARY_PREFIXES))
            if not allowed:
                problems.append(f"{where}: <{name}> is a system or toolkit header; "
                                f"only {', '.join(SYSTEM_FOLDERS)} include those")


def check(root):
    src = os.path.join(root, "vornell-app", "src")
    problems = []
    for folder, _, files in os.walk(src):
        for file in sorted(files):
            if not file.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, file)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            layer = layer_of(relative)
            if layer:
                check_file(src, path, layer, relative, problems)
    launcher = os.path.join(root, "vornell")
    for folder, _, files in os.walk(launcher):
        for file in sorted(files):
            if file.endswith((".h", ".cpp")):
                # The launcher ranks as install and is no system folder.
                check_file(src, os.path.join(folder, file), "install", "vornell/" + file, problems)
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"layer check failed: the order is {LAYERS_ORDER}; framework includes neither install nor "
              f"update; system and toolkit headers only in {', '.join(SYSTEM_FOLDERS)}", file=sys.stderr)
        return 1
    print("layer check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

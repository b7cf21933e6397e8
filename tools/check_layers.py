#!/usr/bin/python3
"""Fails, naming each offending include, when the driver's stack or the virtual PC's floors do
not read straight down.

  check_layers.py [ROOT]     (default: the repository this script is in)

The driver's stack, lowest first: platform/pc.h, port/, link/, modem/, zorlnet/, control/. A
file of the driver may include a file of its own folder or of a folder below it, never one
above it, and nothing outside the stack (the virtual PC, the DOS platform, tests, tools).

The virtual PC's floors, lowest first: board/, console/, wires/, hayes/, devices/, then the
start-up (boot.*, wiring.*), services/, entry.cpp, all under platform/host/. A file there may
include a file of its own floor or one below, and the driver it runs (the stack above), never
a floor above its own nor anything else (tests, tools, the DOS platform). Only quoted includes
are project files; <...> names the compiler's headers.
"""

import os
import re
import sys

STACK = ["platform/pc.h", "port", "link", "modem", "zorlnet", "control"]
HOST = "platform/host/"
FLOORS = ["board", "console", "wires", "hayes", "devices", "boot", "services", "entry.cpp"]
STARTUP = ("boot.h", "boot.cpp", "wiring.h", "wiring.cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rank_of(path):
    """The place of a repository-relative path in the stack, or None when it is outside."""
    if path == STACK[0]:
        return 0
    folder = path.split("/", 1)[0] if "/" in path else None
    if folder in STACK[1:]:
        return STACK.index(folder)
    return None


def floor_of(path):
    """The floor of a repository-relative path in the virtual PC, or None when it is outside."""
    if not path.startswith(HOST):
        return None
    rest = path[len(HOST):]
    if rest in STARTUP:
        return FLOORS.index("boot")
    if rest == "entry.cpp":
        return FLOORS.index("entry.cpp")
    folder = rest.split("/", 1)[0] if "/" in rest else None
    return FLOORS.index(folder) if folder in FLOORS else None


def floor_name(rank):
    name = FLOORS[rank]
    if name == "boot":
        return HOST + "boot and wiring"
    return HOST + name + ("" if name.endswith(".cpp") else "/")


def host_files(root):
    files = []
    where = os.path.join(root, HOST)
    if not os.path.isdir(where):
        return files
    for folder, _, names in sorted(os.walk(where)):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if floor_of(rel) is not None:
                    files.append(rel)
    return files


def includes(root, rel):
    """(line number, as written, the repository-relative path) of each quoted include."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if "/" not in target:  # beside the including file
                target = os.path.dirname(rel) + "/" + target
            yield number, m.group(1), os.path.normpath(target)


def offences_by(root, files, level_of, level_name, outside):
    """Each include of files that reaches a level above the including file's own, or (outside
    says what is wrong with it, or None) one at no level."""
    found = []
    for rel in files:
        own = level_of(rel)
        for number, written, target in includes(root, rel):
            level = level_of(target)
            if level is None:
                wrong = outside(target)
                if wrong:
                    found.append(f"{rel}:{number}: includes \"{written}\", {wrong}")
            elif level > own:
                found.append(f"{rel}:{number}: includes \"{written}\": "
                             f"{level_name(level)} is above {level_name(own)}")
    return found


def host_offences(root):
    return offences_by(root, host_files(root), floor_of, floor_name,
                       lambda target: None if rank_of(target) is not None
                       else "which is neither the virtual PC nor the driver")


def layer_name(rank):
    return STACK[rank] if rank == 0 else STACK[rank] + "/"


def driver_files(root):
    files = []
    if os.path.isfile(os.path.join(root, STACK[0])):
        files.append(STACK[0])
    for folder in STACK[1:]:
        where = os.path.join(root, folder)
        if not os.path.isdir(where):
            continue
        for name in sorted(os.listdir(where)):
            if name.endswith((".cpp", ".h")):
                files.append(folder + "/" + name)
    return files


def offences(root):
    return offences_by(root, driver_files(root), rank_of, layer_name,
                       lambda target: "which is outside the driver's stack")


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    files = driver_files(root)
    if not files:
        print(f"check_layers: no driver files under {root}", file=sys.stderr)
        return 2
    found = offences(root)
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print("check_layers: the stack must read straight down (lowest first: "
              + ", ".join(layer_name(r) for r in range(len(STACK))) + ")", file=sys.stderr)
    host = host_offences(root)
    for line in host:
        print(line, file=sys.stderr)
    if host:
        print("check_layers: the virtual PC's floors must read straight down (lowest first: "
              + ", ".join(floor_name(r) for r in range(len(FLOORS))) + ")", file=sys.stderr)
    if found or host:
        return 1
    print(f"check_layers: {len(files)} driver files and {len(host_files(root))} of the virtual "
          f"PC's include nothing above their own layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

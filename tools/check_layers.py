#!/usr/bin/python3
"""Fails, naming each offending include, when the driver's stack does not read straight down.

  check_layers.py [ROOT]     (default: the repository this script is in)

The stack, lowest first: platform/pc.h, port/, link/, modem/, zorlnet/, control/. A file of
the driver may include a file of its own folder or of a folder below it, never one above it,
and nothing outside the stack (the virtual PC, the DOS platform, tests, tools). Only quoted
includes are project files; <...> names the compiler's headers.
"""

import os
import re
import sys

STACK = ["platform/pc.h", "port", "link", "modem", "zorlnet", "control"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def rank_of(path):
    """The place of a repository-relative path in the stack, or None when it is outside."""
    if path == STACK[0]:
        return 0
    folder = path.split("/", 1)[0] if "/" in path else None
    if folder in STACK[1:]:
        return STACK.index(folder)
    return None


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
    found = []
    for rel in driver_files(root):
        own = rank_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if "/" not in target:  # beside the including file
                    target = os.path.dirname(rel) + "/" + target
                target = os.path.normpath(target)
                rank = rank_of(target)
                if rank is None:
                    found.append(f"{rel}:{number}: includes \"{m.group(1)}\", "
                                 f"which is outside the driver's stack")
                elif rank > own:
                    found.append(f"{rel}:{number}: includes \"{m.group(1)}\": "
                                 f"{layer_name(rank)} is above {layer_name(own)}")
    return found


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
        return 1
    print(f"check_layers: {len(files)} driver files include nothing above their own layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Where every byte KIVO.EXE holds while the game runs goes, from the link map.

  resident_table.py MAP [--kept STACK DATA ENVIRONMENT]

The resident part (dos.ld) is the PSP, the resident code and data of each object file, the
padding between them and the two resident stacks. With --kept (the figures a DOSBox run prints:
"kept while the game ran: stack N, data N, environment N bytes") the rows of the save area
follow: the environment's copy, the live part of the main stack, and the path, name, command
tail, vector records and packed kept data; then the block's rounding to a paragraph and the
memory-block header, so that the total is what DOS counts as KIVO's. Prints a Markdown table.
"""

import argparse
import os
import re
import sys

INPUT = re.compile(r"^ (\.(?:text|data)\.resident\S*)\s*$")
PLACED = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+\.o)\s*$")
SAME_LINE = re.compile(r"^ (\.(?:text|data)\.resident\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+\.o)\s*$")
SYMBOL = re.compile(r"^\s+0x([0-9a-f]+)\s+([A-Za-z_][\w:]*)\s*$")
FILL = re.compile(r"^ \*fill\*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
OUTPUT = re.compile(r"^(\.\w+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
ASSIGN = re.compile(r"^\s+0x([0-9a-f]+)\s+(__\w+) = ")


def read_map(path):
    """The resident part's pieces: (kind, object, size, symbols) in address order, the fill,
    and the linker's symbols."""
    pieces, fill, symbols = [], 0, {}
    section, pending, current = None, None, None
    with open(path, errors="replace") as f:
        for line in f:
            out = OUTPUT.match(line)
            if out:
                section = out.group(1)
                current = None
                continue
            assign = ASSIGN.match(line)
            if assign:
                symbols[assign.group(2)] = int(assign.group(1), 16)
                continue
            if section not in (".rtext", ".rdata"):
                continue
            m = SAME_LINE.match(line)
            if m:
                pending = None
                current = [section, os.path.basename(m.group(4)), int(m.group(3), 16), []]
                pieces.append(current)
                continue
            m = INPUT.match(line)
            if m:
                pending = m.group(1)
                continue
            m = PLACED.match(line)
            if m and pending:
                current = [section, os.path.basename(m.group(3)), int(m.group(2), 16), []]
                pieces.append(current)
                pending = None
                continue
            m = FILL.match(line)
            if m:
                fill += int(m.group(2), 16)
                continue
            m = SYMBOL.match(line)
            if m and current is not None:
                current[3].append(m.group(2))
    return pieces, fill, symbols


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("map")
    parser.add_argument("--kept", nargs=3, type=int, metavar=("STACK", "DATA", "ENVIRONMENT"))
    args = parser.parse_args()
    pieces, fill, symbols = read_map(args.map)
    rows = [("PSP", 256)]
    merged = {}
    for section, obj, size, names in pieces:
        kind = "code" if section == ".rtext" else "data"
        key = (kind, obj.replace(".cpp.o", ".cpp").replace(".S.o", ".S"))
        entry = merged.setdefault(key, [0, []])
        entry[0] += size
        entry[1] += names
    for (kind, obj), (size, names) in merged.items():
        what = ", ".join(names[:4]) + (", ..." if len(names) > 4 else "")
        rows.append(("%s %s%s" % (kind, obj, " (%s)" % what if what and kind == "data" else ""),
                     size))
    isr = symbols["__isr_stack_top"] - symbols["__isr_stack_bottom"]
    execs = symbols["__exec_stack_top"] - symbols["__exec_stack_bottom"]
    rows.append(("interrupt stack", isr))
    rows.append(("exec stack", execs))
    resident = symbols["__resident_end"]
    # Alignment between the pieces and before the part's end: the map shows most of it as
    # *fill*, the step between the two output sections not at all.
    padding = resident - sum(size for _, size in rows)
    if not fill <= padding < 64:
        sys.exit("resident_table: the rows leave %d bytes of the resident part (%d of them "
                 "fill in the map) unaccounted for" % (padding, fill))
    rows.insert(len(rows) - 2, ("padding", padding))
    print("| held while the game runs | bytes |")
    print("| --- | ---: |")
    for name, size in rows:
        print("| %s | %d |" % (name, size))
    code = sum(size for name, size in rows if name.startswith("code "))
    print("| **resident part** (code %d) | **%d** |" % (code, resident))
    if args.kept:
        stack, data, environment = args.kept
        block = (resident + environment + stack + data + 15) // 16 * 16
        print("| environment's copy | %d |" % environment)
        print("| live main stack | %d |" % stack)
        print("| path, name, command tail, vector records, packed kept data | %d |" % data)
        print("| rounding to a paragraph | %d |" % (block - resident - environment - stack - data))
        print("| memory-block header | 16 |")
        print("| **held** | **%d** |" % (block + 16))


if __name__ == "__main__":
    main()

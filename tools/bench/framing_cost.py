#!/usr/bin/python3
"""Instructions per payload byte of WritePacket and ReadPacket, counted by callgrind.

Usage: framing_cost.py FRAMING_COST_BINARY
Prints the figures and the commands that reproduce them. Asserts nothing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile


def inclusive_costs(out_file):
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                          capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+\S*:(\S.*)$", line) or \
            re.match(r"\s*([\d,]+)\s+\S*:(\S.*)$", line)
        if not m:
            continue
        value = int(m.group(1).replace(",", ""))
        name = m.group(2)
        for fn in ("WritePacket", "ReadPacket"):
            if re.match(fn + r"\(", name) and fn not in costs:
                costs[fn] = value
    return costs


def main():
    binary = os.path.abspath(sys.argv[1])
    if not shutil.which("valgrind"):
        print("valgrind is not installed: no figures")
        return 0
    print("Framing cost (instructions per payload byte, inclusive of the queue operations)")
    for mode in ("random", "escapes"):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "callgrind.out")
            cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary, mode]
            run = subprocess.run(cmd, capture_output=True, text=True)
            m = re.search(r"payload_bytes=(\d+) wrong=(\d+)", run.stdout)
            if run.returncode != 0 or not m:
                print("  %s: run failed\n%s%s" % (mode, run.stdout, run.stderr))
                continue
            payload, wrong = int(m.group(1)), int(m.group(2))
            costs = inclusive_costs(out)
            label = "1 MiB of random packets (1..512 bytes)" if mode == "random" else \
                "1 MiB of 512-byte packets of 0x70"
            print("  %s:" % label)
            for fn in ("WritePacket", "ReadPacket"):
                if fn in costs:
                    print("    %-12s %8.2f instructions/byte  (%d instructions)" %
                          (fn, costs[fn] / payload, costs[fn]))
                else:
                    print("    %-12s not found in the profile" % fn)
            if wrong:
                print("    note: %d packets did not come back whole" % wrong)
            print("    reproduce: %s; callgrind_annotate --inclusive=yes %s" %
                  (" ".join(cmd[:2] + ["--callgrind-out-file=callgrind.out"] + cmd[3:]),
                   "callgrind.out"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

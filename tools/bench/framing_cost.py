#!/usr/bin/python3
"""Instructions per payload byte of KIVO's framing against a per-byte SLIP-style codec, both
counted by callgrind in the same harness on the same packets.

Usage: framing_cost.py FRAMING_COST_BINARY
Prints the figures, the ratios beside their goals, and the commands that reproduce them.
Asserts nothing.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FUNCTIONS = {"kivo": ("WritePacket", "ReadPacket"),
             "slip": ("slip_write_packet", "slip_read_packet")}
KINDS = (("random", "random packets, 1..512 bytes", 1.0),
         ("plain", "random packets without 0x70", 0.5),
         ("escapes", "512-byte packets of 0x70", 1.5))


def inclusive_costs(out_file, names):
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                          capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+\S*:(\S.*)$", line) or \
            re.match(r"\s*([\d,]+)\s+\S*:(\S.*)$", line)
        if not m:
            continue
        value = int(m.group(1).replace(",", ""))
        for fn in names:
            if re.match(fn + r"\(", m.group(2)) and fn not in costs:
                costs[fn] = value
    return costs


def measure(binary, codec, kind):
    """(write, read) instructions per payload byte, or None with the reason printed."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary, codec, kind]
        run = subprocess.run(cmd, capture_output=True, text=True)
        m = re.search(r"payload_bytes=(\d+) wrong=(\d+)", run.stdout)
        if run.returncode != 0 or not m:
            print("  %s %s: run failed\n%s%s" % (codec, kind, run.stdout, run.stderr))
            return None
        payload, wrong = int(m.group(1)), int(m.group(2))
        if wrong:
            print("  %s %s: %d packets did not come back whole" % (codec, kind, wrong))
        costs = inclusive_costs(out, FUNCTIONS[codec])
        if len(costs) != 2:
            print("  %s %s: functions not found in the profile (%s)" % (codec, kind, costs))
            return None
        return tuple(costs[fn] / payload for fn in FUNCTIONS[codec])


def main():
    binary = os.path.abspath(sys.argv[1])
    if not shutil.which("valgrind"):
        print("valgrind is not installed: no figures")
        return 0
    print("Framing cost: instructions per payload byte, write + read, queue operations included")
    print("  %-30s %21s %21s %7s %6s" % ("packets", "KIVO (write+read)", "SLIP-style (w+r)",
                                         "ratio", "goal"))
    for kind, label, goal in KINDS:
        kivo = measure(binary, "kivo", kind)
        slip = measure(binary, "slip", kind)
        if kivo is None or slip is None:
            continue
        k, s = sum(kivo), sum(slip)
        print("  %-30s %6.2f (%5.2f+%5.2f) %6.2f (%5.2f+%5.2f) %6.2fx %5s" %
              (label, k, kivo[0], kivo[1], s, slip[0], slip[1], k / s, "<=%.1f" % goal))
    print("  reproduce: valgrind --tool=callgrind %s kivo|slip random|plain|escapes; "
          "callgrind_annotate --inclusive=yes callgrind.out.<pid>" % binary)
    return 0


if __name__ == "__main__":
    sys.exit(main())

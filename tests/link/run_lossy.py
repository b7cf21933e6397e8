#!/usr/bin/python3
"""Link test on a faulty line: side 1 receives through dropped, corrupted and inserted bytes
and through framing, parity, break and overrun reports; side 0's line is clean.

Usage: run_lossy.py PEER CHIP BAUD PACKETS
Passes when nothing crashes or hangs, the clean direction delivers everything, the faulty one
resynchronises after every fault (most packets intact, the last ones among them) and the
8250's handler counted every kind of line error it was given.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linkpair  # noqa: E402

# Positions are byte counts of what side 1 receives, all well inside the data exchange.
FAULTS = ("seed=5,drop=0.0002,corrupt=0.0002,insert=0.0002,"
          "framing@3000,parity@6000,break@9000,overrun@12000,drop@15000,corrupt@18000")


def main():
    peer, chip, baud, packets = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    results, problems = run_once(peer, chip, baud, packets)
    retried = False
    if problems and results[0] is not None and results[0]["numOverrunError"] > 0:
        # Side 0's line is clean: an overrun its UART reported is the host holding its driver
        # off (as in run_link.py), so the same run is tried once more, and says so.
        for p in problems:
            print("note:", p)
        print("RETRY: %s at %d: UART overruns on the clean side (host stall); running it again"
              % (chip, baud))
        retried = True
        results, problems = run_once(peer, chip, baud, packets)
    for p in problems:
        print("FAIL:", p)
    summary = "%s: %s at %d on a faulty line%s%s" % (
        "FAIL" if problems else "PASS", chip, baud,
        "" if problems else ", %d of %d packets intact" % (results[1]["intact"], packets),
        ", after a retry (UART overruns on the first run)" if retried else "")
    print(summary)
    if retried:
        linkpair.note_retry(summary)
    return 1 if problems else 0


def run_once(peer, chip, baud, packets):
    results, outputs = linkpair.run_pair(peer, chip, baud, packets, 11, mode="lossy",
                                         side_env=({}, {"VPC_COM1_FAULT": FAULTS}))
    for side, (status, out) in enumerate(outputs):
        print("--- side %d (status %s) ---" % (side, status))
        print(out.strip())
    problems = []
    for side, (r, (status, out)) in enumerate(zip(results, outputs)):
        if r is None:
            problems.append("side %d printed no result (status %s)" % (side, status))
    if not problems:
        clean, faulty = results
        if status_of(outputs, 0) != 0 or status_of(outputs, 1) != 0:
            problems.append("a side ended with a failure status")
        if clean["intact"] != packets or clean["damaged"] != 0:
            problems.append("the clean direction lost packets: %d intact, %d damaged" %
                            (clean["intact"], clean["damaged"]))
        if faulty["intact"] < packets * 3 // 4:
            problems.append("too few packets survived the faults: %d of %d" %
                            (faulty["intact"], packets))
        if faulty["lost"] + faulty["intact"] != packets:
            problems.append("lost and intact do not add up: %d + %d" %
                            (faulty["lost"], faulty["intact"]))
        # A fault may hit the very last packets; one of the last four must come through.
        if faulty["received"] < packets - 3:
            problems.append("no packet came through at the end: resynchronised up to %d" %
                            faulty["received"])
        if chip == "8250":
            for counter in ("numFramingError", "numParityError", "numBreak", "numOverrunError"):
                if faulty[counter] < 1:
                    problems.append("side 1 counted no %s" % counter)
    return results, problems


def status_of(outputs, side):
    return outputs[side][0]


if __name__ == "__main__":
    sys.exit(main())

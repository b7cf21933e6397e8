#!/usr/bin/python3
"""The soak: two soak_peer programs on two virtual PCs joined by a loopback TCP cable, the line
unpaced, numbered packets both ways. Prints the figures and exits 0 when nothing was lost or
corrupted, the two ends' counters agree and the resident size stayed flat.

Usage: soak.py SOAK_PEER [PACKETS] [--seed N] [--maxlen N] [--summary FILE]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))
from kivopty import parse_result, run_peer_pair, side_problems  # noqa: E402

# Memory is flat when the end is within this of the start: the exchange allocates nothing,
# so only page-ins of code and buffers already touched could add to it.
RSS_SLACK_KB = 1024


def check(results, count):
    def check_side(expect, fail, r, other):
        expect("ok", r["ok"], 1)
        expect("received", r["received"], count)
        for k in ("lost", "corrupted", "duplicates", "stalled", "writeBufferOverruns",
                  "readBufferOverruns", "oversizeReadPackets", "numOverrunError",
                  "numFramingError", "numParityError", "numBreak"):
            expect(k, r[k], 0)
        # What one end wrote, the other read: sync packets that came late are one byte each.
        expect("packetsRead - foreign", r["packetsRead"] - r["foreign"], other["packetsWrite"])
        expect("totalReadPacketBytes - foreign", r["totalReadPacketBytes"] - r["foreign"],
               other["totalWritePacketBytes"])
        expect("packetsWrite", r["packetsWrite"], count)
        if r["rss_end_kb"] - r["rss_start_kb"] > RSS_SLACK_KB:
            fail("resident size grew from %d to %d kB" % (r["rss_start_kb"], r["rss_end_kb"]))
    return side_problems(results, check_side)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("peer")
    ap.add_argument("packets", type=int, nargs="?", default=1000000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--maxlen", type=int, default=64)
    ap.add_argument("--summary")
    a = ap.parse_args()
    # Bounded: a generous rate floor of 500 packets a second each way, plus start-up.
    timeout = 60 + a.packets / 500.0
    outputs = run_peer_pair(lambda side: [a.peer, str(side), str(a.packets), str(a.seed),
                                          str(a.maxlen)],
                            lambda side: {"VPC_PACING": "off", "VPC_COM1_UART": "16550"},
                            timeout)
    results = [parse_result(out, "SOAK") for _, out in outputs]
    for side, (status, out) in enumerate(outputs):
        print("--- side %d (status %s) ---" % (side, status))
        print(out.strip())
    if any(r is None for r in results):
        print("FAIL: a side printed no result")
        return 1
    problems = check(results, a.packets)
    line = ("SOAK packets_each_way=%d lost=%d corrupted=%d counters_equal=%s seconds=%.1f "
            "packets_per_second=%.0f rss_kb=%d->%d,%d->%d result=%s" % (
                a.packets, sum(r["lost"] for r in results),
                sum(r["corrupted"] for r in results),
                "yes" if not any("foreign" in p or "packetsWrite" in p for p in problems)
                else "no",
                max(r["seconds"] for r in results),
                min(r["packets_per_second"] for r in results),
                results[0]["rss_start_kb"], results[0]["rss_end_kb"],
                results[1]["rss_start_kb"], results[1]["rss_end_kb"],
                "pass" if not problems else "FAIL"))
    print(line)
    if a.summary:
        with open(a.summary, "w") as f:
            f.write(line + "\n")
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("PASS: %d packets each way" % a.packets)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Handshake and game times of two Linux KIVOs against the delay of the link between them:
the cable runs through tools/relay, which holds each direction back by a delay with jitter.
For each delay, one handshake and one game of 512-byte packets both ways, and the line test;
then how many handshakes complete when both players enter at the same moment. Prints the
figures and asserts nothing beyond what the game itself checks.

Usage: slow_link.py KIVO_BINARY ZORL_BINARY [PACKETS]
"""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))


def main():
    os.environ["KIVO_BIN"] = os.path.abspath(sys.argv[1])
    os.environ["ZORL_BIN"] = os.path.abspath(sys.argv[2])
    packets = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    import test_slow_link  # reads the binaries from the environment

    print("Two Linux KIVOs at 115200 bit/s through a relay; times in seconds")
    print("  reproduce: %s %s %s %d" % (sys.argv[0], sys.argv[1], sys.argv[2], packets))
    print("%-16s %-10s %10s %10s %12s %10s %12s" % ("delay each way", "first", "handshake",
                                                  "game", "payload B/s", "line test",
                                                  "payload B/s"))
    for delay, jitter in ((0, 0), (40, 10), (150, 40), (300, 60)):
        for first in ("listening", "calling"):
            with tempfile.TemporaryDirectory(prefix="kivo-slow-") as d:
                g = test_slow_link.game_over_a_slow_link(
                    d, delay, jitter, first, "count=%d size=504 seed=7 idle=20" % packets,
                    packets)
            line = {"game_s": 0.0, "payload": 0}
            if first == "listening":
                with tempfile.TemporaryDirectory(prefix="kivo-slow-") as d:
                    line = test_slow_link.game_over_a_slow_link(d, delay, jitter, first,
                                                                "linetest idle=20", 1010)
            print("%-16s %-10s %10.2f %10.2f %12d %10s %12s" % (
                "%d +- %d ms" % (delay, jitter), first, g["handshake_s"], g["game_s"],
                g["payload"], "%.2f" % line["game_s"] if line["payload"] else "",
                line["payload"] or ""), flush=True)
    # Both players pressing Z at the same moment: their first packets cross on the link.
    tries = 20
    for delay, jitter in ((0, 0), (40, 10), (150, 40)):
        done = 0
        for seed in range(tries):
            with tempfile.TemporaryDirectory(prefix="kivo-slow-") as d:
                done += test_slow_link.both_enter_at_once(d, delay, jitter, seed)
        print("both enter at once, %d +- %d ms each way: %d of %d handshakes complete within "
              "10 s" % (delay, jitter, done, tries), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""How often the handshake settles when both players press Z at the same moment: two Linux
KIVOs on a direct cable (keys written in one instant), a KIVO against a peer of the old rules
(tests/system/handshake_peer.py) at the same moment across the 150 +- 40 ms relay, and against
that peer in both entry orders. Prints the tallies and asserts nothing.

Usage: handshake_at_once.py KIVO_BINARY ZORL_BINARY [CABLE_RUNS RELAY_RUNS ORDER_RUNS]
"""

import os
import pathlib
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "system"))


def tally(what, runs, one):
    settled, times = 0, []
    for n in range(runs):
        ok, took = one(n)
        settled += ok
        times.append(took)
    times.sort()
    print("%-58s %3d of %3d settle; median %.3f s, longest %.3f s"
          % (what, settled, runs, times[len(times) // 2], times[-1]), flush=True)


def main():
    os.environ["KIVO_BIN"] = os.path.abspath(sys.argv[1])
    os.environ["ZORL_BIN"] = os.path.abspath(sys.argv[2])
    counts = [int(a) for a in sys.argv[3:6]] or [50, 60, 80]
    import test_handshake_at_once as t  # reads the binaries from the environment

    with tempfile.TemporaryDirectory() as d:
        base = pathlib.Path(d)
        tally("direct cable, both Z in one instant (within 3 s)", counts[0],
              lambda n: t.two_kivos_at_once(base / ("c%d" % n), 3))
        tally("old-rules peer across 150 +- 40 ms, at the same moment", counts[1],
              lambda n: t.kivo_and_old_peer_at_once(base / ("r%d" % n), 150, 40, n, 12))
        tally("old-rules peer across 150 +- 40 ms, each order in turn", counts[2],
              lambda n: t.kivo_and_old_peer_at_once(base / ("o%d" % n), 150, 40, n, 12,
                                                    0.6 if n % 2 else -0.6))


if __name__ == "__main__":
    main()

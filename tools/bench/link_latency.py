#!/usr/bin/python3
"""Link latency: how long a 64-byte random packet takes from WritePacket on one virtual PC to
ReadPacket on the other, beyond its own wire time, with the line otherwise idle.

link_peer's latency mode sends one packet at a time and the other end sends each one back;
each receiver takes arrival minus the sender's stamp (both ends read the host's monotonic
clock) minus the packet's framed bytes x 10 bits / baud. What is left is what the driver, the
UART's interrupts and FIFO time-out, the virtual PC and the loopback cable add. Prints the
percentiles for each direction in microseconds; asserts nothing.

Usage: link_latency.py LINK_PEER_BINARY [PACKETS] [BAUD]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "link"))
import linkpair  # noqa: E402
from kivopty import parse_result  # noqa: E402


def main():
    peer = os.path.abspath(sys.argv[1])
    packets = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    baud = int(sys.argv[3]) if len(sys.argv) > 3 else 115200
    print("Link latency at %d baud: %d packets of 64 random bytes, one on the line at a time, "
          "beyond their wire time" % (baud, packets))
    print("  reproduce: %s %s %d %d" % (sys.argv[0], peer, packets, baud))
    for chip in ("16550", "8250"):
        _, outputs = linkpair.run_pair(peer, chip, baud, packets, 5, mode="latency")
        for side, (status, out) in enumerate(outputs):
            r = parse_result(out, "LATENCY")
            if r is None or "p50_us" not in r:
                print("  %-5s into side %d: no figure (%s)" % (chip, side, out.strip()[-300:]))
                continue
            print("  %-5s into side %d: min %6.1f  p50 %6.1f  p90 %6.1f  p99 %6.1f  max %6.1f us"
                  "  (%d samples%s)" % (
                      chip, side, r["min_us"], r["p50_us"], r["p90_us"], r["p99_us"], r["max_us"],
                      r["received"], "" if r["ok"] else ", the run was not clean: " +
                      " ".join("%s=%s" % (k, r[k]) for k in (
                          "mismatched", "lost", "timed_out", "numOverrunError"))))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Link latency: how long a 64-byte random packet takes from WritePacket on one virtual PC to
ReadPacket on the other, beyond its own wire time, with the line otherwise idle.

link_peer's latency mode sends one packet at a time and the other end sends each one back;
each receiver takes arrival minus the sender's stamp (both ends read the host's monotonic
clock) minus the packet's framed bytes x 10 bits / baud. What is left is what the driver, the
UART's interrupts and FIFO time-out, the virtual PC and the loopback cable add. Prints the
percentiles for each direction in microseconds; asserts nothing.

Each chip runs twice: paced as a player runs (VPC_PACING=on), where both machines may run up
to 2 ms ahead of real time and a packet can arrive before a real line would bring it, so the
figure may fall below the chip's floor; and VPC_PACING=strict, where nothing runs ahead, so
the figure is what the driver, the chip and the virtual PC add, to compare with the floor
(16550: the receiver's four-character time-out; 8250: none).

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
    floor_us = {"16550": 4 * 10 * 1e6 / baud, "8250": 0.0}
    for chip in ("16550", "8250"):
        for pacing in ("on", "strict"):
            env = {"VPC_PACING": pacing}
            _, outputs = linkpair.run_pair(peer, chip, baud, packets, 5, mode="latency",
                                           side_env=(env, env))
            show(chip, pacing, floor_us[chip], outputs)
    return 0


def show(chip, pacing, floor_us, outputs):
    for side, (status, out) in enumerate(outputs):
        r = parse_result(out, "LATENCY")
        label = "%-5s %-6s into side %d" % (chip, pacing, side)
        if r is None or "p50_us" not in r:
            print("  %s: no figure (%s)" % (label, out.strip()[-300:]))
            continue
        print("  %s: min %6.1f  p50 %6.1f  p90 %6.1f  p99 %6.1f  max %6.1f us, p90 over the "
              "chip's floor %+6.1f us  (%d samples%s)" % (
                  label, r["min_us"], r["p50_us"], r["p90_us"], r["p99_us"], r["max_us"],
                  r["p90_us"] - floor_us, r["received"], "" if r["ok"] else
                  ", the run was not clean: " + " ".join("%s=%s" % (k, r[k]) for k in (
                      "mismatched", "lost", "timed_out", "numOverrunError"))))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Link throughput: payload bytes per second of 512-byte random packets, both ways at once,
between two virtual PCs on a loopback cable, against the most the line can carry.

The most is baud / 10 bytes per second (start, 8 data and stop bits) times the share of the
wire bytes that are payload (escapes and terminators are not). Prints ratios; asserts nothing.

Usage: link_throughput.py LINK_PEER_BINARY [PACKETS] [BAUD]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "link"))
import linkpair  # noqa: E402


def main():
    peer = os.path.abspath(sys.argv[1])
    packets = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    baud = int(sys.argv[3]) if len(sys.argv) > 3 else 115200
    print("Link throughput at %d baud, %d packets of 512 random bytes each way at once" %
          (baud, packets))
    print("  reproduce: %s %s %d %d" % (sys.argv[0], peer, packets, baud))
    for chip in ("16550", "8250"):
        results, outputs = linkpair.run_pair(peer, chip, baud, packets, 7, mode="full")
        problems = linkpair.check_pair(results, outputs, chip)
        for side, r in enumerate(results):
            if r is None or not r.get("receive_seconds"):
                print("  %-5s side %d: no figure (%s)" % (chip, side, outputs[side][1].strip()[-300:]))
                continue
            rate = r["payload_bytes"] / r["receive_seconds"]
            line_max = baud / 10.0 * r["payload_bytes"] / r["their_wire_bytes"]
            per_irq = r["totalReadPacketBytes"] / max(1, r["numRxInterrupts"])
            print("  %-5s side %d: %8.0f payload B/s of %8.0f possible: ratio %.3f  "
                  "(%.1f bytes per receive interrupt, %d transmit interrupts)" %
                  (chip, side, rate, line_max, rate / line_max, per_irq, r["numTxInterrupts"]))
        if problems:
            print("  %-5s note: the run was not clean: %s" % (chip, "; ".join(problems)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Runs two link_peer programs on two virtual PCs joined by a loopback TCP cable."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "system"))
import kivopty  # noqa: E402
from kivopty import parse_result, run_peer_pair, side_problems  # noqa: E402,F401


def run_pair(peer, chip, baud, packets, seed, mode="random", timeout=120, side_env=None):
    """Starts the listening side, then the connecting side; returns both results and outputs.

    side_env: optional pair of dicts, extra environment (machine settings) for each side."""
    def env_for_side(side):
        env = {"VPC_COM1_UART": chip, "VPC_PACING": "on", "VPC_BUS": "isa"}
        if side_env:
            env.update(side_env[side])
        return env
    outputs = run_peer_pair(
        lambda side: [peer, str(side), str(baud), str(packets), str(seed), mode],
        env_for_side, timeout)
    results = [parse_result(out) for _, out in outputs]
    return results, outputs


def check_pair(results, outputs, chip):
    """Returns a list of problems; empty when every packet arrived and the counters agree."""
    problems = []
    for side, (r, (status, out)) in enumerate(zip(results, outputs)):
        if r is None:
            problems.append("side %d printed no result (status %s):\n%s" % (side, status, out))
    if problems:
        return problems
    want_type = 1 if chip.startswith("16550") else 0

    def check_side(expect, fail, r, other):
        expect("ok", r["ok"], 1)
        expect("uart_type", r["uart_type"], want_type)
        expect("mismatched", r["mismatched"], 0)
        expect("extra", r["extra"], 0)
        expect("received", r["received"], other["sent"])
        # Leftover one-byte sync packets are counted by the framing but are not data.
        expect("packetsRead - skipped", r["packetsRead"] - r["skipped"], other["packetsWrite"])
        expect("totalReadPacketBytes - skipped", r["totalReadPacketBytes"] - r["skipped"],
               other["totalWritePacketBytes"])
        expect("packetsWrite", r["packetsWrite"], r["sent"])
        for counter in ("writeBufferOverruns", "readBufferOverruns", "oversizeReadPackets",
                        "oversizeWritePackets", "numOverrunError", "numFramingError",
                        "numParityError", "numBreak"):
            expect(counter, r[counter], 0)
        if r["numRxInterrupts"] == 0 or r["numTxInterrupts"] == 0:
            fail("no interrupts counted")
    return side_problems(results, check_side)


def note_retry(summary):
    kivopty.note_retry("link " + summary)
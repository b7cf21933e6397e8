#!/usr/bin/python3
"""Link test: random packets both ways at once between two virtual PCs on a loopback cable.

Usage: run_link.py PEER CHIP BAUD PACKETS [SEED] [VPC_NAME=VALUE ...]
Machine settings given after the seed apply to both sides (COM1 moved elsewhere, say).
Exits 0 when every packet arrived whole and in order on both sides and the counters agree.

A run whose only faults are receiver overruns that the UART itself reported (the driver thread
was held off by the host for longer than a character time, which a busy shared machine does
now and then at 115200 with an interrupt per byte) is run once more with the same seed, so the
same packets are tried again; a second such run, or any other fault, fails. A retry is never
silent: it is named in the output as it happens and in the last line, pass or fail.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linkpair  # noqa: E402


def explained_by_overruns(results):
    """True when the receiving UARTs reported lost bytes and nothing else went wrong first.

    One lost byte can take a terminator with it and join two packets, after which every later
    packet is compared with the wrong one; so the damage is not bounded, only its cause."""
    if any(r is None or r["timed_out"] for r in results):
        return False
    return sum(r["numOverrunError"] for r in results) > 0 and all(
        r["readBufferOverruns"] == 0 and r["writeBufferOverruns"] == 0 for r in results)


def run_once(peer, chip, baud, packets, seed, machine):
    results, outputs = linkpair.run_pair(peer, chip, baud, packets, seed,
                                         side_env=(machine, machine))
    for side, (status, out) in enumerate(outputs):
        print("--- side %d (status %s), seed %d ---" % (side, status, seed))
        print(out.strip())
    return results, linkpair.check_pair(results, outputs, chip)


def main():
    peer, chip, baud, packets = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    machine = dict(arg.split("=", 1) for arg in sys.argv[6:])
    results, problems = run_once(peer, chip, baud, packets, seed, machine)
    if problems and explained_by_overruns(results):
        for p in problems:
            print("note:", p)
        print("RETRY: %s at %d, seed %d: only UART overruns (host stall); running it again"
              % (chip, baud, seed))
        retried = True
        results, problems = run_once(peer, chip, baud, packets, seed, machine)
    else:
        retried = False
    for p in problems:
        print("FAIL:", p)
    verdict = "FAIL" if problems else "PASS"
    summary = "%s: %s at %d, %d packets each way, seed %d%s%s" % (
        verdict, chip, baud, packets, seed,
        "".join(" " + k + "=" + v for k, v in machine.items()),
        ", after a retry (UART overruns on the first run)" if retried else "")
    print(summary)
    if retried:
        linkpair.note_retry(summary)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

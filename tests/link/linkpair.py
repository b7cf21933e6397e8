"""Runs two link_peer programs on two virtual PCs joined by a loopback TCP cable."""

import os
import re
import socket
import subprocess
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_result(text, tag="RESULT"):
    """The key=value fields of the first line that starts with tag, numbers as numbers."""
    for line in text.splitlines():
        if line.startswith(tag + " "):
            fields = {}
            for key, value in re.findall(r"(\w+)=(\S+)", line):
                try:
                    fields[key] = float(value) if "." in value else int(value)
                except ValueError:
                    fields[key] = value
            return fields
    return None


def run_pair(peer, chip, baud, packets, seed, mode="random", timeout=120, side_env=None):
    """Starts the listening side, then the connecting side; returns both results and outputs.

    side_env: optional pair of dicts, extra environment (machine settings) for each side."""
    port = free_port()
    base_env = dict(os.environ)
    base_env.update({"VPC_COM1_UART": chip, "VPC_PACING": "on", "VPC_BUS": "isa"})
    wires = ["tcp-listen:127.0.0.1:%d" % port, "tcp:127.0.0.1:%d" % port]
    procs = []
    for side, wire in enumerate(wires):
        env = dict(base_env, VPC_COM1=wire)
        if side_env:
            env.update(side_env[side])
        procs.append(subprocess.Popen(
            [peer, str(side), str(baud), str(packets), str(seed), mode],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True))
        if side == 0:
            time.sleep(0.2)  # let the listener open its socket first
    outputs = []
    deadline = time.time() + timeout
    for p in procs:
        try:
            out, _ = p.communicate(timeout=max(1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            out += "\n(killed after %d s)" % timeout
        outputs.append((p.returncode, out))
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
    for side, r in enumerate(results):
        other = results[1 - side]
        def expect(name, got, want):
            if got != want:
                problems.append("side %d: %s is %s, expected %s" % (side, name, got, want))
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
            problems.append("side %d: no interrupts counted" % side)
    return problems

#!/usr/bin/python3
"""DOSBox cycles sweep: for each setting, a game of 512-byte packets both ways over the null-modem
cable at 115200 bit/s (16550, FIFOs on), and for each way its payload as a share of what the line
can carry, what was lost or corrupted, and what KIVO counted.

  cycles_sweep.py --bin DIR [--cycles 400,800,...] [--count N] [--jobs J] [--game-args WORDS]

Every setting is run (no bisection: more cycles need not mean fewer losses), a few at a time,
each pair on a port from the free-port helper. Prints a table and the lowest setting at which
nothing was lost, and every setting above it that lost something. A figure, not a test: the
exit status is 0 whatever was measured.

The line ceiling: 115200 bit/s at ten bits a byte is 11520 bytes/s; a packet of 512 bytes of
random data takes 512 + 2 (terminator) + about 2 (each 0x70 doubled, one byte in 256) bytes on
the wire, so at most 11520 * 512 / 516 payload bytes/s each way.

The games are given unread=4096 unless --game-args says otherwise: by default the stand-in
keeps at most 2040 of its framed bytes unread by the other game, which it can only reckon from
the packets it hears back, so on a slow machine it waits with far less than that on the line
and the figure would be the game's caution, not what KIVO carries. The two packets each way
that fill the line then stay in flight; a receive queue that overran all the same shows as
packets lost.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import types

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "system"))
import dosbox_run  # noqa: E402
from kivopty import free_port  # noqa: E402

PACKET = 512          # the game's header (8) and 504 data bytes
LINE_BYTES = 11520.0  # bytes/s at 115200 bit/s, 8N1
CEILING = LINE_BYTES * PACKET / (PACKET + 2 + 2)
DEFAULT_CYCLES = "400,600,800,1000,1500,2000,3000,4000,6000"

ELAPSED = re.compile(r"zorl: elapsed (\d+)\.(\d+) s")
COUNTERS = {
    "read overruns": re.compile(r"Read statistics:\n(?:.*\n)*?\s*\d+ Total packets\s+(\d+) Buffer overruns"),
    "write overruns": re.compile(r"Write statistics:\n(?:.*\n)*?\s*\d+ Total packets\s+(\d+) Buffer overruns"),
    "breaks": re.compile(r"(\d+) Breaks detected"),
    "framing": re.compile(r"(\d+) Framing errors"),
    "parity": re.compile(r"(\d+) Parity errors"),
    "overrun": re.compile(r"(\d+) Overrun errors"),
}
RX_PER_IRQ = re.compile(r"(\d+) Receive interrupts\s+([\d.]+) Average bytes/interrupt")


def side_figures(text):
    r = dosbox_run.game_results(text) or {}
    m = ELAPSED.search(text)
    r["elapsed"] = int(m.group(1)) + int(m.group(2)) / 1000.0 if m else None
    # The stats screen is shown once, after the game.
    at = text.rfind("Read statistics:")
    stats = text[at:] if at >= 0 else ""
    r["counted"] = {}
    for name, pattern in COUNTERS.items():
        found = pattern.search(stats)
        r["counted"][name] = int(found.group(1)) if found else None
    found = RX_PER_IRQ.search(stats)
    r["bytes_per_rx_irq"] = float(found.group(2)) if found else None
    return r


def run_setting(bin_dir, cycles, count, game_args):
    port = free_port()
    args = types.SimpleNamespace(bin=bin_dir, cycles=str(cycles), port=port)
    serial_a = f"nullmodem port:{port} transparent:1 txdelay:0"
    serial_b = f"nullmodem server:127.0.0.1 port:{port} transparent:1 txdelay:0"
    keys = "SPACE c z SPACE 36:s 18:q"
    cfg = dosbox_run.modem_cfg(count, str(PACKET - 8), game_args=game_args)
    root, a, b = dosbox_run.run_pair(args, serial_a, serial_b, keys, keys, cfg, cfg)
    fa, fb = side_figures(a.transcript()), side_figures(b.transcript())
    shutil.rmtree(root, ignore_errors=True)
    return cycles, fa, fb


def way(receiver, count):
    """Payload share of the way into this receiver, and what it lost."""
    got = receiver.get("received")
    if got is None or not receiver.get("elapsed"):
        return None, count, None
    share = got * PACKET / receiver["elapsed"] / CEILING
    return share, receiver.get("lost", count) + receiver.get("corrupted", 0), receiver.get("corrupted", 0)


def counted_total(side):
    values = [v for v in side["counted"].values() if v is not None]
    return sum(values) if values else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--cycles", default=DEFAULT_CYCLES)
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--game-args", default="unread=4096")
    args = p.parse_args()
    if shutil.which("dosbox") is None:
        print("dosbox is not installed: no figures")
        return 0
    settings = [int(c) for c in args.cycles.split(",")]
    bin_dir = os.path.abspath(args.bin)
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_setting, bin_dir, c, args.count, args.game_args) for c in settings]
        for f in concurrent.futures.as_completed(futures):
            cycles, fa, fb = f.result()
            results[cycles] = (fa, fb)

    print(f"DOSBox cable, 115200 bit/s, 16550, {args.count} packets of {PACKET} bytes each way"
          f"{', ' + args.game_args if args.game_args else ''}; share = payload / {CEILING:.0f} bytes/s")
    print(f"  {'cycles':>6}  {'a->b':>5} {'b->a':>5}  {'lost a->b':>9} {'lost b->a':>9}"
          f"  {'counted a':>9} {'counted b':>9}  {'bytes/rx irq':>12}  KIVO's counters (a | b)")
    clean = []
    for cycles in settings:
        fa, fb = results[cycles]
        share_ab, lost_ab, _ = way(fb, args.count)
        share_ba, lost_ba, _ = way(fa, args.count)
        ca, cb = counted_total(fa), counted_total(fb)
        if lost_ab == 0 and lost_ba == 0:
            clean.append(cycles)

        def fmt(v):
            return f"{v:5.2f}" if v is not None else "  n/a"

        def counts(side):
            return " ".join(f"{k.split()[0][:5]}={v}" for k, v in side["counted"].items() if v)

        irq = "/".join(f"{s['bytes_per_rx_irq']:.1f}" if s.get("bytes_per_rx_irq") else "n/a"
                       for s in (fa, fb))
        print(f"  {cycles:>6}  {fmt(share_ab)} {fmt(share_ba)}  {lost_ab:>9} {lost_ba:>9}"
              f"  {ca if ca is not None else 'n/a':>9} {cb if cb is not None else 'n/a':>9}"
              f"  {irq:>12}  {counts(fa) or '-'} | {counts(fb) or '-'}")
        for name, r in (("a", fa), ("b", fb)):
            lost = (r.get("lost") or 0) + (r.get("corrupted") or 0)
            if r.get("received") is None:
                print(f"          {name}: no game summary (the run did not finish)")
            elif lost and not counted_total(r) and not counted_total(fb if r is fa else fa):
                print(f"          {name}: {lost} packets lost or corrupted and nothing counted")
    if clean:
        lowest = min(clean)
        above = [c for c in settings if c > lowest and c not in clean]
        print(f"lowest cycles with nothing lost at 115200 (of {args.cycles}): {lowest}"
              + (f"; losses again at {', '.join(map(str, above))}" if above else ""))
    else:
        print(f"no setting of {args.cycles} lost nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Probe: what a program running in DOSBox writes to a redirected file (KIVO.EXE > OUT.TXT) is
not seen on the host until the program ends: DOSBox holds it until the file is closed.

  output_held.py --bin DIR [--cycles N] [--quiet]

So the runner cannot wait on a text KIVO prints while it still runs: it waits on what the
host can see (a listening port, a connection, the process's end). KIVO runs alone on the
null-modem cable's server end, shows its first screens and waits two seconds in the main
menu before Quit; the host watches OUT.TXT the whole time. Exit status 0 when the output was
held until the end and then complete; 1 otherwise (with the moment the text was first seen),
which means DOSBox now writes through and the runner's remaining delays can become waits on
the screen text.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "system"))
import dosbox_run  # noqa: E402
from kivopty import free_port  # noqa: E402

PROMPTS = ("Press any key to continue", "'C'onnected already", "'Z'orl, 'S'tats")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--cycles", default="3000")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    root = tempfile.mkdtemp(prefix="kivo-held-")
    port = free_port()
    side = dosbox_run.Side(root, "a", args.bin, f"nullmodem port:{port} transparent:1 txdelay:0",
                           "SPACE c 36:q", dosbox_run.modem_cfg(1, "16-16"), args.cycles)
    started = time.monotonic()
    side.start()
    seen_running = {}
    # Polled, not timed: the loop ends with the process (DOSBox itself runs under `timeout`).
    while side.proc.poll() is None:
        # The exit status file is written by the batch line after KIVO: looked at first, so
        # that a text read while it is still absent was written while KIVO ran.
        kivo_running = not any(os.path.exists(os.path.join(side.dir, f"STATUS{v}.TXT")) for v in "01")
        text = side.transcript()
        if not kivo_running:
            continue
        for prompt in PROMPTS:
            if prompt in text and prompt not in seen_running:
                seen_running[prompt] = time.monotonic() - started
        time.sleep(0.02)
    ran = time.monotonic() - started
    text = side.transcript()
    missing = [prompt for prompt in PROMPTS if prompt not in text]
    failures = []
    if missing:
        failures.append(f"after the end OUT.TXT lacks {missing} (did KIVO run?)")
    if side.status() != "0":
        failures.append(f"exit status {side.status()!r}, not 0 after Quit")
    for prompt, at in seen_running.items():
        failures.append(f"{prompt!r} seen {at:.2f} s into a run of {ran:.2f} s, before KIVO ended")
    if failures or not args.quiet:
        print(f"DOSBox ran {ran:.2f} s; prompts seen while it ran: {len(seen_running)} of {len(PROMPTS)}")
        for f in failures:
            print("FAIL: " + f)
        if failures:
            print(text)
    shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

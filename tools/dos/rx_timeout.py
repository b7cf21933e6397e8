#!/usr/bin/python3
"""Does DOSBox's 16550 deliver bytes below the receive trigger level by its character time-out?

Runs RXPROBE.EXE in DOSBox with COM1 on a null-modem cable (transparent, txdelay 0) to a
listener of this script on 127.0.0.1. After the probe's ready byte, sends bursts of 1, 2, 3 and
4 bytes, each after a pause of silence, and waits for the probe's answer before the next. The
probe reports for each burst how many bytes it found and how long after the first one the
UART raised its interrupt (trigger at 4 bytes).

  rx_timeout.py --bin DIR [--cycles N] [--quiet]
Exit status 0 when every burst was delivered by an interrupt within the probe's 200 ms.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run  # noqa: E402

BURSTS = (1, 2, 3, 4)
TIMEOUT = 60


def conf(directory, port, cycles):
    serial = f"nullmodem server:127.0.0.1 port:{port} transparent:1 txdelay:0"
    return dosbox_run.dosbox_conf(directory, serial, None, cycles, f"RXPROBE.EXE {len(BURSTS)}",
                                  stacks=False)


def read_byte(conn, deadline):
    while time.time() < deadline:
        conn.settimeout(max(0.05, deadline - time.time()))
        try:
            b = conn.recv(1)
        except socket.timeout:
            continue
        return b[0] if b else None
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True, help="folder with RXPROBE.EXE")
    p.add_argument("--cycles", default="3000")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    if shutil.which("dosbox") is None:
        print("dosbox is not installed (tools/setup.sh installs it)")
        return 1
    root = tempfile.mkdtemp(prefix="kivo-rxprobe-")
    shutil.copy(os.path.join(os.path.abspath(args.bin), "RXPROBE.EXE"), root)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))  # a free port, chosen by the system
    listener.listen(1)
    port = listener.getsockname()[1]
    path = os.path.join(root, "dosbox.conf")
    with open(path, "w") as f:
        f.write(conf(root, port, args.cycles))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    env.pop("DISPLAY", None)
    dosbox = subprocess.Popen(["timeout", str(TIMEOUT), "dosbox", "-conf", path, "-noconsole"],
                              cwd=root, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    listener.settimeout(30)
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        conn = None
        failures.append("DOSBox never connected")
    if conn is not None:
        deadline = time.time() + 30
        while True:  # anything before the ready byte is line noise from the set-up
            b = read_byte(conn, deadline)
            if b is None or b == ord("R"):
                break
        if b is None:
            failures.append("no ready byte from the probe")
        else:
            for n in BURSTS:
                time.sleep(0.3)  # silence before the burst
                conn.sendall(bytes(range(0x41, 0x41 + n)))
                if read_byte(conn, time.time() + 10) != ord("A"):
                    failures.append(f"no answer after the burst of {n}")
                    break
        conn.close()
    dosbox.wait()
    listener.close()
    try:
        with open(os.path.join(root, "OUT.TXT"), "rb") as f:
            text = f.read().decode("latin-1").replace("\r\n", "\n")
    except FileNotFoundError:
        text = ""
    for i, n in enumerate(BURSTS, 1):
        m = re.search(rf"burst {i}: (\d+) bytes, iir 0x([0-9a-f]+) after (\d+) us", text)
        if not m:
            failures.append(f"burst {i} of {n} bytes: not delivered by an interrupt")
        elif int(m.group(1)) != n:
            failures.append(f"burst {i}: {m.group(1)} bytes, {n} sent")
    if failures or not args.quiet:
        print(text, end="")
    for line in re.findall(r"burst \d+: .*", text):
        print("  " + line)
    for f in failures:
        print("FAILED:", f)
    if not failures:
        print("all checks passed")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

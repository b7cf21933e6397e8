#!/usr/bin/python3
"""What DOSBox's null-modem client does when it starts before anything listens (a friend who
starts DOSBox before the host): does it connect once the host listens, while KIVO runs, or when
KIVO is run again in the same DOSBox? And does a DOSBox started afresh connect?

The friend's DOSBox (serial1=nullmodem server:127.0.0.1 port:N) starts with nothing on port N.
Once its shell has run the first line of [autoexec] (the serial port is set up by then), the
host starts listening. KIVO then runs twice in that DOSBox, each time into the handshake for
about two seconds and out again. Measured with DOSBox 0.74: no connection ever arrives; a
second DOSBox started while the host listens connects at once. So a friend who started first
must close DOSBox and start it again: PLAYING.md says so.

  client_first.py --bin DIR [--quiet]
Exit status 0 when DOSBox behaved so.
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run  # noqa: E402

ROUND = "SPACE c z !36:ESC q"  # any key, connected, into the handshake, ESC after 2 s, Quit


class Host:
    """A listener on loopback that counts the connections it is offered."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.taken = []
        self.came = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.taken.append(conn)
            self.came.set()

    def close(self):
        self.sock.close()
        for c in self.taken:
            c.close()


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--cycles", default="20000")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    port = dosbox_run.free_port_pair()
    root = tempfile.mkdtemp(prefix="kivo-client-first-")
    serial = f"nullmodem server:127.0.0.1 port:{port} transparent:1 txdelay:0"
    cfg = "BAUD=115200\nCOM=1\n"
    c = dosbox_run.Checks()
    friend = dosbox_run.Side(root, "friend", args.bin, serial, f"{ROUND} {ROUND}", cfg,
                             args.cycles, before="echo up > UP.TXT\n",
                             after="KIVO.EXE > OUT2.TXT\n")
    friend.start()
    up = os.path.join(friend.dir, "UP.TXT")
    deadline = time.monotonic() + dosbox_run.DOSBOX_TIMEOUT
    while not os.path.exists(up) and friend.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    c.expect(os.path.exists(up), "the friend's DOSBox ran its [autoexec]")
    host = Host(port)
    try:
        friend.wait()
        first, second = friend.transcript(), friend.text_of("OUT2.TXT")
        for n, text in ((1, first), (2, second)):
            c.expect("Attempting to connect across serial link" in text and
                     "Network game synchronization aborted." in text,
                     f"KIVO run {n}: into the handshake and out with ESC")
            c.expect("read: 'PLAY" not in text, f"KIVO run {n}: nothing came from the host")
        c.expect(not host.taken, f"the DOSBox that started first connected "
                 f"({len(host.taken)} connections): the pages' advice is out of date")
        # The remedy: DOSBox started again, with the host listening.
        again = dosbox_run.Side(root, "again", args.bin, serial, "SPACE !36:q", cfg, args.cycles)
        again.start()
        c.expect(host.came.wait(dosbox_run.DOSBOX_TIMEOUT),
                 "a DOSBox started once the host listened connected")
        again.wait()
    finally:
        host.close()
    sides = [friend]
    rc = dosbox_run.report(c, sides, args.quiet)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())

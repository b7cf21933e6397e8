#!/usr/bin/python3
"""A slow link on one machine: a TCP relay that holds each direction back by a set delay with
jitter, and keeps the bytes in order as TCP does (a chunk never overtakes the one before it,
however the jitter falls). It stands for the internet between two players' emulated cables.

  relay.py --to 127.0.0.1:PORT [--listen 127.0.0.1:0] [--delay MS] [--jitter MS] [--seed N]

It listens (on loopback unless told otherwise), prints "relay: listening on ADDR:PORT", and
for each connection that comes opens one to --to and carries both directions, each chunk
delivered delay +- jitter ms (uniformly drawn) after it arrived, or right after the chunk
before it, whichever is later. A side that closes is closed on the other side once what it
sent has been delivered. One connection pair after another; it runs until it is ended.

Nothing must listen where the relay itself listens: it refuses a --to that is its own
address. When nothing listens at --to, the connection that came in is closed at once (a
port in the ephemeral range can even answer a connection with itself, which the relay
would then take for the far side: it refuses that too, and says so on stderr).

As a module: Relay(target, delay_ms, jitter_ms, seed).start() listens on 127.0.0.1 in a
thread of its own; .port is where; .stop() ends it and every connection.
"""

import argparse
import collections
import random
import socket
import sys
import threading
import time


class _Direction:
    """Bytes from src to dst, each chunk due at its own time."""

    def __init__(self, src, dst, delay_s, jitter_s, rng, on_end):
        self.src, self.dst = src, dst
        self.delay_s, self.jitter_s, self.rng = delay_s, jitter_s, rng
        self.queue = collections.deque()  # (due, chunk); chunk None: the sender closed
        self.cond = threading.Condition()
        self.last_due = 0.0
        self.on_end = on_end
        self.carried = 0

    def start(self):
        for body in (self._read, self._write):
            threading.Thread(target=body, daemon=True).start()

    def _push(self, chunk):
        with self.cond:
            jitter = self.rng.uniform(-self.jitter_s, self.jitter_s)
            # In order: never before the chunk ahead of it.
            due = max(time.monotonic() + max(0.0, self.delay_s + jitter), self.last_due)
            self.last_due = due
            self.queue.append((due, chunk))
            self.cond.notify()

    def _read(self):
        while True:
            try:
                chunk = self.src.recv(65536)
            except OSError:
                chunk = b""
            self._push(chunk or None)
            if not chunk:
                return

    def _write(self):
        while True:
            with self.cond:
                while not self.queue:
                    self.cond.wait()
                due, chunk = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self.cond.wait(wait)
                    continue
                self.queue.popleft()
            if chunk is None:
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                self.on_end()
                return
            try:
                self.dst.sendall(chunk)
                self.carried += len(chunk)
            except OSError:
                self.on_end(broken=True)
                return


class _Pair:
    def __init__(self, a, b, delay_s, jitter_s, rng):
        self.sockets = (a, b)
        self.lock = threading.Lock()
        self.ended = 0
        self.directions = [_Direction(a, b, delay_s, jitter_s, rng, self._end),
                           _Direction(b, a, delay_s, jitter_s, rng, self._end)]

    def start(self):
        for d in self.directions:
            d.start()

    def _end(self, broken=False):
        with self.lock:
            self.ended += 1
            done = broken or self.ended == 2
        if done:
            self.close()

    def close(self):
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class Relay:
    def __init__(self, target, delay_ms=40.0, jitter_ms=10.0, seed=1, listen=("127.0.0.1", 0)):
        if jitter_ms > delay_ms:
            raise ValueError("the jitter cannot be larger than the delay")
        self.target = target
        self.delay_s, self.jitter_s = delay_ms / 1000.0, jitter_ms / 1000.0
        self.rng = random.Random(seed)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(listen)
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        if self.target[1] == self.port and _is_local(self.target[0]):
            self.listener.close()
            raise ValueError("the relay listens on port %d itself: --to must name another"
                             % self.port)
        self.pairs = []
        self.stopped = False

    def start(self):
        threading.Thread(target=self.serve, daemon=True).start()
        return self

    def serve(self):
        while not self.stopped:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = self._connect()
            if upstream is None:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pair = _Pair(client, upstream, self.delay_s, self.jitter_s, self.rng)
            self.pairs.append(pair)
            pair.start()

    def _connect(self):
        try:
            upstream = socket.create_connection(self.target, timeout=10)
        except OSError:
            return None
        # With nothing listening on a local port of the ephemeral range, the kernel can pick
        # that very port as the source and join the connection to itself: the friend would
        # then read its own packets back.
        if upstream.getsockname() == upstream.getpeername():
            print("relay: nothing listens at %s:%d (the connection came back to itself)"
                  % self.target, file=sys.stderr, flush=True)
            upstream.close()
            return None
        upstream.settimeout(None)
        return upstream

    def stop(self):
        self.stopped = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for pair in self.pairs:
            pair.close()


def _is_local(host):
    try:
        address = socket.gethostbyname(host)
    except OSError:
        return False
    return address.startswith("127.") or address == "0.0.0.0"


def endpoint(text):
    host, _, port = text.rpartition(":")
    return (host or "127.0.0.1", int(port))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--to", required=True, type=endpoint, help="HOST:PORT to carry to")
    p.add_argument("--listen", default="127.0.0.1:0", type=endpoint,
                   help="[ADDR:]PORT to listen on (default 127.0.0.1:0, a free port)")
    p.add_argument("--delay", type=float, default=40.0, help="ms each way (default 40)")
    p.add_argument("--jitter", type=float, default=10.0, help="+- ms each way (default 10)")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    try:
        relay = Relay(args.to, args.delay, args.jitter, args.seed, args.listen)
    except (ValueError, OSError) as e:
        sys.exit("relay: %s" % e)
    print("relay: listening on %s:%d, to %s:%d, %g +- %g ms each way"
          % (args.listen[0], relay.port, args.to[0], args.to[1], args.delay, args.jitter),
          flush=True)
    try:
        relay.serve()
    except KeyboardInterrupt:
        pass
    relay.stop()


if __name__ == "__main__":
    main()

"""A TCP cable whose far end goes away and comes back is a blink, not a break: what the old
connection still held is lost with it (a pulled cable loses the bytes in flight), the title
says so, and the listening side takes the next connection at once, so that the handshake on
the new connection is not held up by a backlog of old bytes at line speed."""

import random
import re
import socket
import time

import pytest

from handshake_peer import handshake
from kivopty import ATTEMPT, LAUNCH_PROMPT, Kivo, LISTEN_ANY, crlf, listening_port, player_dir

# What a player saw: a peer sent this much, went away and connected again. At 115200
# bit/s the old bytes alone take over five seconds on the line.
OLD_BYTES = 60000
# The handshake sends once a second on each side: a second or two is what it takes on a clean
# line. Three seconds is what a player may be kept waiting after the far end is back.
HANDSHAKE_BOUND_S = 3.0


def hostile_bytes(count, seed=21):
    """Bytes a third of which are the framing's escape byte, never a whole handshake packet."""
    rng = random.Random(seed)
    data = bytes(0x70 if rng.random() < 0.34 else rng.randrange(256) for _ in range(count))
    assert b"PLAY" not in data
    return data


def listening_kivo(tmp_path, baud):
    d = player_dir(tmp_path, "a", ["BAUD=%d" % baud])
    k = Kivo(d, {"VPC_COM1": LISTEN_ANY}, stderr="terminal")
    port = listening_port(k)
    return k, port


def title(text):
    return r"\x1b\]2;KIVO  COM1: " + text + r"\x07"


@pytest.mark.parametrize("how", ["closes", "comes back while connected"])
@pytest.mark.parametrize("baud", [115200, 9600])
def test_next_handshake_is_not_held_up_by_what_the_old_peer_sent(tmp_path, baud, how):
    k, port = listening_kivo(tmp_path, baud)
    try:
        k.to_main_menu("c")
        k.key("z")
        k.expect(ATTEMPT)
        old = socket.create_connection(("127.0.0.1", port))
        k.expect_re(title(r"connected, peer 127\.0\.0\.1:%d" % old.getsockname()[1]))
        old.sendall(hostile_bytes(OLD_BYTES))
        if how == "closes":
            old.close()
            # Everything it sent is gone with it: at most a line queue's worth had reached
            # the port, so most of it is counted as dropped.
            m = k.expect_re(title(r"peer gone; listening on 127\.0\.0\.1:%d; (\d+) bytes it "
                                  r"sent were dropped" % port))
            assert 0 < int(m.group(1)) <= OLD_BYTES
        start = time.monotonic()
        new = socket.create_connection(("127.0.0.1", port))
        try:
            k.expect_re(title(r"connected, peer 127\.0\.0\.1:%d" % new.getsockname()[1]))
            taken = time.monotonic() - start
            assert handshake(new, 1, timeout=30) is not None, "the handshake never completed"
            m = k.expect_re(r"  player = (\d+)\r\n  extratics = 1\r\n" +
                            re.escape(crlf(LAUNCH_PROMPT)))
            done = time.monotonic() - start
            assert int(m.group(1)) == 0
        finally:
            new.close()
            if how != "closes":
                old.close()
        print("figures: %d bit/s, old peer %s: new connection taken after %.3f s, handshake "
              "done %.3f s after it" % (baud, how, taken, done))
        assert done < HANDSHAKE_BOUND_S, "the handshake took %.1f s on the new connection" % done
        k.key("\x1b")
        k.key("q")
        assert k.wait_exit() == 0
    finally:
        k.close()

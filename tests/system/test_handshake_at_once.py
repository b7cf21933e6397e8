"""Both players press Z in the same instant (the two keys written back to back, no pexpect
delay between them): two Linux KIVOs on a direct cable, which read one clock, and a KIVO
against a peer of the old rules (handshake_peer: the handshake exactly as first described,
which takes the other number whenever a packet claims its own) across the slow relay. Every
handshake settles, with different numbers. tools/bench/handshake_at_once.py runs the same
cases many times and prints the tallies."""

import os
import re
import socket
import sys
import threading
import time

import pytest

from kivopty import (LAUNCH_PROMPT, LISTEN_ANY, Kivo, cable, crlf, listening_port, player_dir,
                     press_at_once)
import handshake_peer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "relay"))
from relay import Relay  # noqa: E402

LISTING = re.compile(r"  player = (\d+)\r\n  extratics = 1\r\n" + re.escape(crlf(LAUNCH_PROMPT)))


def launch_player(k, timeout):
    """The number k shows at its launch prompt, or None when it shows none within timeout."""
    try:
        return int(k.expect_re(LISTING.pattern, timeout=timeout).group(1))
    except AssertionError:
        return None


def two_kivos_at_once(base, bound_s):
    """Two KIVOs with PLAYER 0 on a direct cable press Z at once. Returns (settled, seconds):
    settled when both show different numbers within bound_s."""
    a, b = cable(base, ["BAUD=115200"], ["BAUD=115200"])
    try:
        for k in (a, b):
            k.to_main_menu("c")
        start = time.monotonic()
        press_at_once((a, b), "z")
        players = [launch_player(k, max(0.1, bound_s - (time.monotonic() - start)))
                   for k in (a, b)]
        took = time.monotonic() - start
        return None not in players and players[0] != players[1], took
    finally:
        for k in (a, b):
            k.close()


def kivo_and_old_peer_at_once(base, delay_ms, jitter_ms, seed, bound_s, lead_s=0.0):
    """A KIVO with PLAYER 0 and a peer of the old rules with player 0 enter the handshake at the
    same moment across a relay of delay_ms +- jitter_ms each way (or KIVO lead_s before the
    peer; a negative lead_s: the peer first). Returns (settled, seconds)."""
    k = Kivo(player_dir(base, "a", ["BAUD=115200"]), {"VPC_COM1": LISTEN_ANY}, name="A")
    relay = None
    sock = None
    try:
        port = listening_port(k)
        relay = Relay(("127.0.0.1", port), delay_ms, jitter_ms, seed).start()
        sock = socket.create_connection(("127.0.0.1", relay.port))
        k.to_main_menu("c")
        result = {}

        def peer():
            result["player"] = handshake_peer.handshake(sock, 0, timeout=bound_s)

        thread = threading.Thread(target=peer)
        start = time.monotonic()
        if lead_s < 0:
            thread.start()
            time.sleep(-lead_s)
        press_at_once((k,), "z")
        if lead_s > 0:
            time.sleep(lead_s)
        if not thread.is_alive() and "player" not in result:
            thread.start()
        mine = launch_player(k, bound_s)
        thread.join()
        took = time.monotonic() - start
        theirs = result.get("player")
        return mine is not None and theirs is not None and mine != theirs, took
    finally:
        k.close()
        if sock is not None:
            sock.close()
        if relay is not None:
            relay.stop()


# (what, the peer of side B, delay and jitter each way in ms, tries, the bound in s)
CASES = [
    ("kivo_pair_direct_cable", "kivo", 0, 0, 6, 3),
    ("old_peer_direct", "old", 0, 0, 4, 10),
    ("old_peer_across_the_relay", "old", 150, 40, 6, 12),
]


def run_case(base, peer, delay_ms, jitter_ms, tries, bound_s):
    """Returns the tries that did not settle, and the seconds each took."""
    failed, times = [], []
    for n in range(tries):
        if peer == "kivo":
            ok, took = two_kivos_at_once(base / str(n), bound_s)
        else:
            ok, took = kivo_and_old_peer_at_once(base / str(n), delay_ms, jitter_ms, n, bound_s)
        times.append(took)
        if not ok:
            failed.append(n)
    return failed, times


@pytest.mark.parametrize("what,peer,delay_ms,jitter_ms,tries,bound_s", CASES,
                         ids=[c[0] for c in CASES])
def test_both_press_z_in_one_instant(tmp_path, what, peer, delay_ms, jitter_ms, tries, bound_s):
    failed, times = run_case(tmp_path, peer, delay_ms, jitter_ms, tries, bound_s)
    print("figures: %s: %d of %d settle within %g s, the longest %.2f s"
          % (what, tries - len(failed), tries, bound_s, max(times)))
    assert failed == [], "tries that did not settle with different numbers"

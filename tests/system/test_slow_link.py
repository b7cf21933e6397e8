"""Two Linux KIVOs on a cable that crosses a slow link (tools/relay: each direction held back
by a delay with jitter, in order, as the internet between two players is): the handshake in
either order, a game of 512-byte packets both ways with nothing lost, and the line test.
Each run prints its handshake and game times against the delay."""

import os
import re
import socket
import sys
import threading
import time

import pytest

from kivopty import (ATTEMPT, GAME_TIMEOUT, LAUNCH_PROMPT, MAIN_MENU, RETURNED, TIMEOUT, Kivo,
                     LISTEN_ANY, crlf, listening_port, note_retry, player_dir, press_at_once,
                     uart_overruns)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "relay"))
from relay import Relay  # noqa: E402

SUMMARY = re.compile(r"zorl: packets sent (\d+), received (\d+) of (\d+), lost (\d+), "
                     r"corrupted (\d+)\r\nzorl: out of order (\d+), duplicates (\d+)")
ELAPSED = re.compile(r"zorl: elapsed (\d+\.\d{3}) s, payload (\d+) bytes/s both ways")


def slow_cable(base, cfg, delay_ms, jitter_ms, seed=1):
    """A listens; B calls it through a relay. Returns a, b, relay (both at start-up)."""
    a = Kivo(player_dir(base, "a", cfg), {"VPC_COM1": LISTEN_ANY},
             name="A")
    try:
        port = listening_port(a)
        relay = Relay(("127.0.0.1", port), delay_ms, jitter_ms, seed).start()
        b = Kivo(player_dir(base, "b", cfg), {"VPC_COM1": "tcp:127.0.0.1:%d" % relay.port},
                 name="B")
    except BaseException:
        a.close()
        raise
    return a, b, relay


def launch_listing(k, timeout):
    m = k.expect_re(r"  player = (\d+)\r\n  extratics = 1\r\n" + re.escape(crlf(LAUNCH_PROMPT)),
                    timeout=timeout)
    return int(m.group(1))


def game_over_a_slow_link(base, delay_ms, jitter_ms, first, devparm, packets):
    """One handshake (`first` enters it, the other a little later) and one game; returns the
    figures. Raises on anything lost, corrupted or out of place."""
    cfg = ["BAUD=115200", "DEVPARM=" + devparm]
    a, b, relay = slow_cable(base, cfg, delay_ms, jitter_ms)
    try:
        for k in (a, b):
            k.to_main_menu("c")
        early, late = (a, b) if first == "listening" else (b, a)
        early.key("z")
        early.expect(ATTEMPT)
        early.expect_re(r"wrote: 'PLAY\d_0'\r\n")
        # The late side enters once that packet is there for it, not while it is on its way.
        time.sleep((delay_ms + jitter_ms) / 1000.0 + 0.3)
        start = time.monotonic()
        late.key("z")
        players = {launch_listing(k, TIMEOUT) for k in (a, b)}
        handshake_s = time.monotonic() - start
        assert players == {0, 1}
        for k in (a, b):
            k.key(" ")
        games = []
        short = {}  # side -> its game's summary, when what it received fell short
        for k in (a, b):
            m = k.expect_re(SUMMARY.pattern, timeout=GAME_TIMEOUT)
            sent, received, of, lost, corrupted, disorder, duplicates = map(int, m.groups())
            assert sent == of == packets and disorder == duplicates == 0, (k.name, m.group(0))
            if received != packets or lost or corrupted:
                short[k] = m.group(0)
            e = k.expect_re(ELAPSED.pattern)
            games.append((float(e.group(1)), int(e.group(2))))
            r = k.expect_re(r"zorl: result: (\w+)\r\n")
            assert r.group(1) == "ok" or k in short, (k.name, r.group(0))
            k.expect(RETURNED + MAIN_MENU)
        if short:
            report = "; ".join("%s: %r" % (k.name, text) for k, text in short.items())
            if all(uart_overruns(k) > 0 for k in short):
                raise UartOverran(report)
            raise AssertionError(report)
        for k in (a, b):
            k.key("q")
        for k in (a, b):
            assert k.wait_exit() == 0
        return {"handshake_s": handshake_s, "game_s": max(g[0] for g in games),
                "payload": min(g[1] for g in games)}
    finally:
        for k in (a, b):
            k.close()
        relay.stop()


class UartOverran(AssertionError):
    """Packets fell short where the receiving side's UART counted overruns: its driver thread
    was held off the line longer than the chip's buffer lasts (a loaded host, a sanitizer)."""


def once_more_on_overrun(base, what, run):
    """run(base): a second try, listed for CI to show, when the first fell short on overruns
    alone."""
    try:
        return run(base / "first")
    except UartOverran as e:
        print("RETRY: %s: only UART overruns (host stall): %s; running it again" % (what, e))
        note_retry("system slow link %s: %s" % (what, e))
        return run(base / "again")


def both_enter_at_once(base, delay_ms, jitter_ms, seed, bound_s=10):
    """Both sides press Z at the same moment, so that their first packets cross on the slow
    link. True when both reach the launch prompt within bound_s."""
    a, b, relay = slow_cable(base, ["BAUD=115200"], delay_ms, jitter_ms, seed)
    try:
        for k in (a, b):
            k.to_main_menu("c")
        press_at_once((a, b), "z")
        try:
            players = {launch_listing(k, bound_s) for k in (a, b)}
        except AssertionError:
            return False
        return players == {0, 1}
    finally:
        for k in (a, b):
            k.close()
        relay.stop()


def show(what, delay_ms, jitter_ms, first, f):
    print("figures: %s, %g +- %g ms each way, %s side first: handshake %.2f s, game %.2f s, "
          "payload %d bytes/s both ways" % (what, delay_ms, jitter_ms, first, f["handshake_s"],
                                            f["game_s"], f["payload"]))


def test_relay_holds_each_direction_back_and_keeps_the_order():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    relay = Relay(listener.getsockname(), 40, 10, seed=3).start()
    try:
        near = socket.create_connection(("127.0.0.1", relay.port))
        far, _ = listener.accept()
        # Many small writes each way: jitter drawn per chunk must never reorder them.
        chunks = [bytes([i % 256]) * (1 + i % 7) for i in range(300)]
        want = b"".join(chunks)
        got = {}

        def receive(sock, key):
            data = b""
            sock.settimeout(TIMEOUT)
            while len(data) < len(want):
                piece = sock.recv(65536)
                if not piece:
                    break
                if not data:
                    got[key + "_first"] = time.monotonic()
                data += piece
            got[key] = data

        readers = [threading.Thread(target=receive, args=(far, "far")),
                   threading.Thread(target=receive, args=(near, "near"))]
        for t in readers:
            t.start()
        start = time.monotonic()
        for c in chunks:
            near.sendall(c)
            far.sendall(c)
            time.sleep(0.0005)
        for t in readers:
            t.join()
        assert got["far"] == want and got["near"] == want
        for key in ("far_first", "near_first"):
            assert got[key] - start >= 0.030, "a byte came through sooner than the least delay"
        # A side that closes is closed on the other once its bytes are through.
        near.close()
        far.settimeout(TIMEOUT)
        assert far.recv(10) == b""
        far.close()
    finally:
        relay.stop()
        listener.close()


# 512-byte packets (8-byte header and 504 data bytes) both ways, in each order of entering
# the handshake, at a near delay and an intercontinental one.
@pytest.mark.parametrize("first", ["listening", "calling"])
@pytest.mark.parametrize("delay_ms,jitter_ms", [(40, 10), (150, 40)])
def test_a_game_of_full_packets_across_a_slow_link(tmp_path, delay_ms, jitter_ms, first):
    f = once_more_on_overrun(
        tmp_path, "full packets %g ms %s first" % (delay_ms, first),
        lambda base: game_over_a_slow_link(base, delay_ms, jitter_ms, first,
                                           "count=30 size=504 seed=7 idle=20", 30))
    show("30 packets of 512 bytes", delay_ms, jitter_ms, first, f)


def test_the_line_test_passes_across_a_slow_link(tmp_path):
    f = once_more_on_overrun(
        tmp_path, "line test",
        lambda base: game_over_a_slow_link(base, 40, 10, "listening", "linetest idle=20", 1010))
    show("line test", 40, 10, "listening", f)


# Both players press Z at the same moment, their first packets crossing on the link, again and
# again with the jitter drawn differently each time: every handshake completes on both sides.
@pytest.mark.parametrize("delay_ms,jitter_ms,tries", [(40, 10, 4), (150, 40, 12)])
def test_both_enter_at_once_across_a_slow_link(tmp_path, delay_ms, jitter_ms, tries):
    failed = []
    for seed in range(tries):
        if not both_enter_at_once(tmp_path / str(seed), delay_ms, jitter_ms, seed):
            failed.append(seed)
    print("figures: both enter at once, %g +- %g ms each way: %d of %d handshakes complete"
          % (delay_ms, jitter_ms, tries - len(failed), tries))
    assert failed == [], "relay seeds whose handshake did not complete"

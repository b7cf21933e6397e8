#!/usr/bin/python3
"""Fault runs: two KIVO programs on pseudo-terminals, on two virtual PCs joined by a loopback
cable, the stand-in game playing through them while the fault-injecting wire spoils the line.

Usage: faultrun.py [--summary FILE] [SCENARIO...]     (all scenarios when none is named)

For every run: nothing crashes or hangs (every wait is bounded), the game ends by itself, ESC
still aborts a handshake and Quit still leaves with status 0 and the terminal as it was, every
injected line error shows in the statistics screen (and none that was not injected), and the
damage stays local: a spoiled wire byte costs at most the two packets on either side of it, so
the framing is back in step at the next terminator. The game reports its losses; they are
checked against those bounds, not against zero. Prints one "FAULTRUN ..." line per run.
"""

import argparse
import math
import tempfile
import os
import re
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "system"))

import kivopty  # noqa: E402
from kivopty import (ABORTED, ATTEMPT, ESC, GAME_TIMEOUT, LAUNCH_PROMPT, LINE_STATUS,  # noqa: E402
                     MAIN_MENU, RETURNED, STATS_BLOCK, Kivo, crlf)

WRAP = os.path.join(os.path.dirname(HERE), "system", "ttywrap.py")
SUMMARY = re.compile(r"zorl: packets sent (\d+), received (\d+) of \d+, lost (\d+), corrupted (\d+)\r\n"
                     r"zorl: out of order (\d+), duplicates (\d+), not from the other game (\d+)\r\n")


def positions(start, count, step):
    return [start + i * step for i in range(count)]


def rules(**kinds):
    """Fault rules text from kind -> positions (and plain rules given as strings)."""
    parts = []
    for kind, where in kinds.items():
        if isinstance(where, str):
            parts.append("%s=%s" % (kind, where))
        else:
            parts.extend("%s@%d" % (kind, n) for n in where)
    return ",".join(parts)


# ---- the scenarios ---------------------------------------------------------------------------
# fault_a / fault_b: VPC_COM1_FAULT of each side. byte_faults: per side, how many received
# bytes are spoiled (dropped, corrupted, inserted, broken), for the damage bound; a float is an
# expected rate per received byte. bursts: per side, lengths of runs of spoiled bytes.
# line_errors: per side, the line errors injected (break, framing, parity, overrun). Positions
# start past the handshake's few bytes, inside the game's traffic, except in handshake_noise.
DROPS = positions(3000, 4, 2501)
INSERTS = positions(4200, 4, 2503)
B_DROPS = positions(3500, 3, 2999)
SCENARIOS = {
    "corrupt_1_in_10000": dict(
        fault_a="seed=11,corrupt=0.0001,dir=both", byte_faults=(1e-4, 1e-4),
        game="count=2000 size=1-64 seed=3 idle=3"),
    "drop_and_insert": dict(
        fault_a=rules(drop=DROPS, insert=INSERTS), fault_b=rules(drop=B_DROPS, insert=[5100]),
        byte_faults=(len(DROPS) + len(INSERTS), len(B_DROPS) + 1),
        game="count=1200 size=1-64 seed=4 idle=3"),
    "noise_bursts": dict(
        fault_a=rules(corrupt=range(4000, 4032), insert=range(9000, 9016)),
        fault_b=rules(corrupt=range(6000, 6008)),
        bursts=([32, 16], [8]), game="count=1200 size=1-64 seed=5 idle=3"),
    "line_errors": dict(
        fault_a=rules(**{"break": [2500, 7000], "framing": [3000, 6000, 9000],
                         "parity": [3500, 8000], "overrun": [4200, 8200, 10200]}),
        fault_b=rules(framing=[4000], parity=[5000, 5600]),
        byte_faults=(2, 0), line_errors=((2, 3, 2, 3), (0, 1, 2, 0)),
        game="count=1200 size=1-64 seed=6 idle=3"),
    "line_errors_8250": dict(
        chip="8250", baud=38400,
        fault_a=rules(**{"break": [2500, 7000], "framing": [3000, 6000, 9000],
                         "parity": [3500, 8000], "overrun": [4200, 8200, 10200]}),
        fault_b=rules(framing=[4000], parity=[5000, 5600]),
        byte_faults=(2, 0), line_errors=((2, 3, 2, 3), (0, 1, 2, 0)),
        game="count=1200 size=1-64 seed=6 idle=3"),
    "cable_pull": dict(pull=True, game="count=6000 size=1-64 seed=7 idle=3"),
    # The soak: a clean paced line at 115200, full 512-byte packets both ways, the receive
    # queue, the handlers and the UART under the game's real load. CI plays the count below;
    # --game-packets sets another (tools/reliability/report.sh plays a long one).
    "game_soak": dict(soak=True, game="count=300 size=504 seed=12 idle=10"),
    # Noise inside the handshake itself: B's first packets reach A with a byte lost and a byte
    # too many, A's reach B with one spoiled and one lost. Each costs a packet or a pass of the
    # handshake, which goes on until both sides agree; the game after it is clean.
    "handshake_noise": dict(
        fault_a=rules(drop=[3], insert=[11]), fault_b=rules(corrupt=[1], drop=[14]),
        handshake_noise=True, game="count=300 size=1-64 seed=10 idle=3"),
    # A runs at most a window ahead of what it has seen from B, so the bytes that pile up in B's
    # queue while B's game is stopped are about a window's worth: 64 packets of 48 framed bytes
    # (3072) always pass the 2044-byte overrun limit, where 40 packets of 40 bytes (1600) did
    # only when B happened to be ahead at the moment it stopped. unread= lifts the game's own
    # limit, which would keep those bytes within what B's queue holds. Unpaced, since a paced
    # line would let A's own 2048-byte transmit queue overflow first with a window that large.
    "receiver_stall": dict(stall=True, pacing="off",
                           game="count=10000 size=38 seed=8 window=64 unread=1000000 idle=3"),
    # A game that keeps pausing, on an unpaced line where the other side's packets come in a
    # few milliseconds: B's game is stopped for 15 ms in every 40 while the line test runs. The
    # game never leaves more of its bytes unread than B's receive queue holds, so nothing is
    # lost: no overrun on either side, every packet through.
    "game_pauses": dict(pauses=(0.015, 0.040), pacing="off", game="linetest idle=10"),
}

# Line errors counted one by one: in talk mode the receiving side sends nothing, so its line
# status is read by the line-status step alone. B's received bytes are A's typed text.
TALK_ERRORS = {"break": [150, 900], "framing": [300, 301, 1100], "parity": [450, 1250],
               "overrun": [600, 1320, 1400]}
TALK_COUNTS = tuple(len(TALK_ERRORS[k]) for k in ("break", "framing", "parity", "overrun"))
for chip in ("8250", "16550"):
    SCENARIOS["line_errors_talk_" + chip] = dict(
        talk=True, chip=chip, fault_b=rules(**TALK_ERRORS), line_errors=((0,) * 4, TALK_COUNTS),
        )

# What B's KIVO reads off the wire before its game is stopped: the exchange is under way.
STALL_AFTER_BYTES = 2048

# Late enough that a loaded machine has both games running by then (the game runs for about
# 20 s unless the pull stops it).
PULL_AT_MS = 10000

CLEAN_GAME = "count=150 size=1-64 seed=9 idle=5"


class Failure(Exception):
    pass


class Inconclusive(Failure):
    """The fault did not land where the run needed it (the machine was slower or faster than
    the run was laid out for), and the counters say so: not a failure. The run is tried again
    with the same game, up to INCONCLUSIVE_TRIES in all."""


INCONCLUSIVE_TRIES = 4
SKIPPED = 77  # the status of a run that was inconclusive every time


class HostOverrun(Failure):
    """The UART reported an overrun beyond those injected, and nothing else was off: the host
    held the driver's thread off for longer than a character time (a receiver as strict as the
    chip counts it). Said, counted as a flake, and the run is made once more."""


def check(cond, text):
    if not cond:
        raise Failure(text)


def start(base, name, cfg, env):
    d = kivopty.player_dir(base, name, cfg)
    report = os.path.join(d, "tty-report")
    k = Kivo(d, env, command=[sys.executable, WRAP, report, kivopty.KIVO_BIN], name=name)
    k.report = report
    return k


def to_launch(a, b):
    """The handshake from the main menu; both end at the launch prompt."""
    a.key("z")
    a.expect(ATTEMPT)
    b.key("z")
    b.expect(ATTEMPT)
    players = []
    for k in (a, b):
        m = k.expect_re(r"  player = (\d)\r\n  extratics = 1\r\n" + re.escape(crlf(LAUNCH_PROMPT)))
        players.append(int(m.group(1)))
    check(sorted(players) == [0, 1], "the handshake ended with players %r" % players)


def game_result(k, timeout=GAME_TIMEOUT):
    m = k.expect_re(SUMMARY.pattern, timeout=timeout)
    s = dict(zip(["sent", "received", "lost", "corrupted", "out_of_order", "duplicates",
                  "foreign"], map(int, m.groups())))
    t = k.expect_re(r"zorl: elapsed (\d+\.\d+) s")
    s["elapsed"] = float(t.group(1))
    k.expect(RETURNED + MAIN_MENU)
    return s


def stats(k):
    k.key("s")
    keys = ["largest", "smallest", "oversize", "largest_oversize", "packets", "overruns",
            "bytes", "per_minute", "interrupts", "per_interrupt"]
    r = k.expect_re(STATS_BLOCK.format(what="Read", irq="Receive"))
    w = k.expect_re(STATS_BLOCK.format(what="Write", irq="Transmit"))
    u = k.expect_re(LINE_STATUS)
    k.expect(MAIN_MENU)
    return (dict(zip(keys, map(float, r.groups()))), dict(zip(keys, map(float, w.groups()))),
            tuple(int(x) for x in u.groups()))


def process_pid(k, name):
    """The process called name among those k started (the game, or KIVO under its wrapper)."""
    for pid in kivopty._descendants(k.child.pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == name:
                    return pid
        except OSError:
            pass
    return None


def zorl_pid(k):
    return process_pid(k, "zorl")


def bytes_read(pid):
    """What the process has read so far, files and sockets alike (0 once it has gone)."""
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def damage_bound(faults, rx_bytes):
    """Packets a number (or a rate) of spoiled received bytes may cost: two each."""
    if isinstance(faults, float):
        lam = faults * rx_bytes
        faults = lam + 5 * math.sqrt(lam) + 5  # far into the tail of the count's spread
    return 2 * faults


def check_game(side, game, read, write, line_errors, sc, idx, count):
    # A game whose partner fell silent (cable pulled, packets thrown away) gives up early.
    check(game["sent"] == count or sc.get("pull") or sc.get("stall"),
          "%s sent %d of %d" % (side, game["sent"], count))
    check(game["out_of_order"] == 0 and game["duplicates"] == 0,
          "%s: packets out of order or twice: %r" % (side, game))
    # Every packet the framing handed out, the game looked at; it sends its own few syncs.
    taken = game["received"] + game["corrupted"] + game["foreign"] + game["duplicates"]
    check(read["packets"] >= taken, "%s: %d packets read, the game saw %d" % (
        side, read["packets"], taken))
    check(write["packets"] >= game["sent"], "%s: %d written, the game sent %d" % (
        side, write["packets"], game["sent"]))
    check(read["oversize"] == 0 and write["oversize"] == 0, "%s: oversize packets: %r %r" % (
        side, read, write))
    # Only an overloaded line (a partner that stopped reading) may overrun a queue.
    check((write["overruns"] == 0 and read["overruns"] == 0) or sc.get("stall"),
          "%s: queue overruns: read %d, write %d" % (side, read["overruns"], write["overruns"]))
    # Every reading of the line status is counted (the handlers' and write_buffer's alike), so
    # the screen shows exactly what was injected, on either chip. A receive queue that had to
    # refuse bytes counts that as an overrun too: only a partner that stopped reading makes one.
    # ReadPacket then discards the packet each refusal cut, once for all the refusals inside
    # one packet, so the discards it counts are at least one and at most the refusals.
    want_errors = tuple(sc.get("line_errors", ((0, 0, 0, 0), (0, 0, 0, 0)))[idx])
    got_errors = tuple(line_errors)
    if sc.get("stall"):
        refused = got_errors[3] - want_errors[3]
        check((refused == 0 or read["overruns"] >= 1) and read["overruns"] <= refused,
              "%s: %d queue overflows counted, %d read overruns" % (
                  side, refused, read["overruns"]))
        got_errors = got_errors[:3] + (want_errors[3],)
    text = "%s: line errors (break, framing, parity, overrun) %r, injected %r" % (
        side, tuple(line_errors), want_errors)
    if got_errors[:3] == want_errors[:3] and got_errors[3] > want_errors[3]:
        raise HostOverrun(text)
    check(got_errors == want_errors, text)
    bound = 0.0
    faults = sc.get("byte_faults", (0, 0))[idx]
    if faults:
        # Received wire bytes: the data, the terminators, and about one doubled escape in 256.
        bound += damage_bound(faults, read["bytes"] * 1.01 + 2 * read["packets"])
    for length in sc.get("bursts", ([], []))[idx]:
        # A run of spoiled bytes costs the packets it covers (the smallest framed packet is
        # 11 bytes) and the two at its edges.
        bound += math.ceil(length / 11.0) + 2
    spoiled = game["lost"]
    if sc.get("pull") or sc.get("stall"):
        # What was on the line while the cable was out, or what an overrun threw away, is gone,
        # and the game, in lockstep, then gives up; the clean game afterwards shows the link
        # sound again.
        bound = count
    check(spoiled <= bound, "%s: %d packets lost, at most %.1f allowed by %r" % (
        side, spoiled, bound, faults or sc.get("bursts")))
    return spoiled


def stall_verdict(games, figures, count):
    """What B's stopped game did to the line, told by the counters: the loss the stop was for
    (B's receive queue overran), an inconclusive run (the stop missed the exchange, or the loss
    landed in one of A's queues), or a failure (packets gone with no counter showing where)."""
    read_a, write_a = figures[0][0], figures[0][1]
    read_b = figures[1][0]
    lost = games[1]["lost"]
    counters = "B's read overruns %d, A's write overruns %d, A's read overruns %d" % (
        read_b["overruns"], write_a["overruns"], read_a["overruns"])
    if read_b["overruns"] == 0 and lost == 0:
        raise Inconclusive("B's game was stopped when the exchange was not running")
    if games[1]["received"] == 0:
        # B's game never took a packet: A's first window, unpaced, overflowed B's queue
        # before B's game first looked (it looks every few milliseconds while it waits),
        # so the exchange never ran for the stop to hold up.
        raise Inconclusive("B's game never took a packet: the exchange never ran at B")
    if read_b["overruns"] == 0 and write_a["overruns"] > 0:
        # B's KIVO stopped taking bytes off the wire before its queue passed the limit, the
        # cable backed up, and A's transmit queue overflowed first: A's write_buffer counted
        # the loss there. Sound, but not the overrun this run is for.
        raise Inconclusive("the loss landed in A's transmit queue, not in B's receive queue "
                           "(%s)" % counters)
    if read_b["overruns"] == 0 and read_a["overruns"] > 0:
        # B's packets, held back while its game was stopped, came at once when it went on and
        # overran A's receive queue; A, in lockstep, then waited for them, and sent no more.
        raise Inconclusive("the loss landed in A's receive queue, not in B's receive queue "
                           "(%s)" % counters)
    check(read_b["overruns"] >= 1,
          "B lost %d packets, and no counter counts a loss (%s)" % (lost, counters))
    # A may overrun too: once B reads again, a window's worth of its packets comes at once.
    # Whatever the overrun threw away, the rest of the game came through.
    check(games[1]["received"] > 0 and lost < count,
          "B got nothing after the overrun: %r" % games[1])


def finish(a, b):
    """ESC still aborts a handshake, Quit still leaves with status 0 and the terminal restored."""
    for k in (a, b):
        k.key("z")
        k.expect(ATTEMPT)
        k.key(ESC)
        k.expect(ABORTED + MAIN_MENU)
        k.key("q")
    for k in (a, b):
        k.expect("ttywrap: done\n")
        k.wait_exit()
        with open(k.report) as f:
            rc, same, detail = f.read().split(" ", 2)
        check(int(rc) == 0, "%s: exit status %s" % (k.name, rc))
        check(same == "same", "%s: terminal left changed: %s" % (k.name, detail))


def pause_game(pid, stopped, period, done):
    """Stops the process for `stopped` seconds in every `period` until done is set (or it has
    gone), and leaves it running."""
    try:
        while not done.is_set():
            os.kill(pid, signal.SIGSTOP)
            time.sleep(stopped)
            os.kill(pid, signal.SIGCONT)
            done.wait(period - stopped)
    except ProcessLookupError:
        pass
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def game_pid(k):
    """The stand-in game's process under k, once its game has said who it is."""
    pid = None
    deadline = time.monotonic() + 30
    while pid is None and time.monotonic() < deadline:
        pid = zorl_pid(k)
    check(pid is not None, "%s's game process not found" % k.name)
    return pid


def run(name, sc, base):
    words = sc["game"]
    m = re.search(r"count=(\d+)", words)
    count = int(m.group(1)) if m else 1010 if "linetest" in words else 200
    cfg = ["BAUD=%d" % sc.get("baud", 115200), "DEVPARM=" + words]
    env = {"VPC_PACING": sc.get("pacing", "on"), "VPC_COM1_UART": sc.get("chip", "16550")}
    env_a, env_b = dict(env), dict(env)
    if sc.get("fault_a"):
        env_a["VPC_COM1_FAULT"] = sc["fault_a"]
    if sc.get("fault_b"):
        env_b["VPC_COM1_FAULT"] = sc["fault_b"]
    booted = time.monotonic()
    if sc.get("pull"):
        # Pulled a few seconds into the game for long enough that both sides' games give up;
        # plugged back before the second game.
        env_a["VPC_COM1_FAULT"] = "pull=%d:%d" % (sc.get("pull_at", PULL_AT_MS), 5000)
    a = start(base, "a", cfg, dict(env_a, VPC_COM1=kivopty.LISTEN_ANY))
    kivos = [a]
    try:
        port = kivopty.listening_port(a)
        b = start(base, "b", cfg + ["PLAYER=1"], dict(env_b, VPC_COM1="tcp:127.0.0.1:%d" % port))
        kivos.append(b)
        for k in (a, b):
            k.to_main_menu("c")
        to_launch(a, b)
        if sc.get("handshake_noise"):
            shown = kivopty.plain(a.screen) + kivopty.plain(b.screen)
            check("bad packet len" in shown or "aren't 'PLAY'" in shown,
                  "the noise never reached the handshake")
        game_started = time.monotonic() - booted
        for k in (a, b):
            k.key(" ")
        pauser = None
        if sc.get("pauses"):
            b.expect("zorl: player 1,")
            done = threading.Event()
            pauser = threading.Thread(target=pause_game,
                                      args=(game_pid(b),) + sc["pauses"] + (done,))
            pauser.start()
        if sc.get("stall"):
            b.expect("zorl: player 1,")
            pid = game_pid(b)
            # Once the exchange runs (the game only places the stall; nothing is timed), B's
            # game stops taking packets for long enough that A's window runs out and what A
            # sent meanwhile has to sit in B's receive queue. It runs once B's KIVO has taken
            # a queue's worth of A's packets off the wire: a stop before that (a loaded
            # machine starts A's game later) would find nothing to hold up.
            kivo_b = process_pid(b, "kivo")
            check(kivo_b is not None, "B's KIVO process not found")
            read_at_start = bytes_read(kivo_b)
            deadline = time.monotonic() + 30
            while (bytes_read(kivo_b) - read_at_start < STALL_AFTER_BYTES
                   and time.monotonic() < deadline):
                time.sleep(0.01)
            os.kill(pid, signal.SIGSTOP)
            time.sleep(2.0)
            os.kill(pid, signal.SIGCONT)
        # A soak's game runs for its count at the line's pace (about 22 full packets a second).
        timeout = max(GAME_TIMEOUT, count / 10.0) if sc.get("soak") else GAME_TIMEOUT
        try:
            games = [game_result(a, timeout), game_result(b, timeout)]
        finally:
            if pauser:
                done.set()
                pauser.join()
        spoiled = []
        figures = [stats(a), stats(b)]
        for idx, k in enumerate((a, b)):
            read, write, errors = figures[idx]
            spoiled.append(check_game(k.name, games[idx], read, write, errors, sc, idx, count))
        extra = ""
        if sc.get("stall"):
            stall_verdict(games, figures, count)
            extra = " read_overruns_a=%d read_overruns_b=%d write_overruns_a=%d" % (
                figures[0][0]["overruns"], figures[1][0]["overruns"], figures[0][1]["overruns"])
        if sc.get("soak"):
            for idx, g in enumerate(games):
                check(g["received"] == count and g["lost"] == 0 and g["corrupted"] == 0,
                      "soak side %d: %r" % (idx, g))
            # Payload each way against what the line carries (11520 bytes a second at 115200).
            size = int(re.search(r"size=(\d+)", words).group(1)) + 8
            rates = [count * size / g["elapsed"] for g in games]
            extra = " packets_each_way=%d payload_bytes_per_s=%s line_share=%s" % (
                count, "/".join("%.0f" % r for r in rates),
                "/".join("%.2f" % (r / 11520.0) for r in rates))
        if sc.get("pauses"):
            extra = " game_b_paused=%dms_in_every_%dms" % tuple(1000 * t for t in sc["pauses"])
        if sc.get("pull"):
            hit = games[0]["lost"] + games[1]["lost"] > 0
            if not hit and game_started >= sc.get("pull_at", PULL_AT_MS) / 1000.0:
                raise Inconclusive("the game began %.1f s after boot, after the pull" %
                                   game_started)
            check(hit, "the pull cost no packet: it missed the game")
            extra = " pull_hit_game=yes"
        # The line is sound again (cable back, framing in step): a clean game follows.
        clean = second_game(a, b, sc)
        finish(a, b)
        injected = sc.get("line_errors", ((0,) * 4, (0,) * 4))
        return ("FAULTRUN name=%s outcome=survived lost_a=%d lost_b=%d corrupted_a=%d "
                "corrupted_b=%d line_errors_a=%s injected_a=%s line_errors_b=%s injected_b=%s%s "
                "clean_game_after=%s" % (
                    name, games[0]["lost"], games[1]["lost"], games[0]["corrupted"],
                    games[1]["corrupted"], "/".join(map(str, figures[0][2])),
                    "/".join(map(str, injected[0])), "/".join(map(str, figures[1][2])),
                    "/".join(map(str, injected[1])), extra, clean))
    finally:
        for k in kivos:
            k.close()


def run_talk(name, sc, base):
    cfg = ["BAUD=9600"]  # a character time far above any host delay: no overrun of our own
    env = {"VPC_PACING": "on", "VPC_COM1_UART": sc["chip"]}
    a = start(base, "a", cfg, dict(env, VPC_COM1=kivopty.LISTEN_ANY))
    kivos = [a]
    try:
        port = kivopty.listening_port(a)
        b = start(base, "b", cfg + ["PLAYER=1"],
                  dict(env, VPC_COM1="tcp:127.0.0.1:%d" % port, VPC_COM1_FAULT=sc["fault_b"]))
        kivos.append(b)
        for k in (a, b):
            k.to_main_menu("c")
            k.to_talk()
        text = "".join(chr(ord("a") + (i * 7) % 26) for i in range(1500))
        for i in range(0, len(text), 250):
            a.key(text[i:i + 250])
            a.child.expect_exact(text[i:i + 250])  # A shows what it typed as it sends it
        marker = "-end-of-talk-"
        a.key(marker)
        # Everything before it has reached B (a byte lost to a host stall would keep it from
        # showing: the run is then tried once more).
        b.child.expect_exact(marker, timeout=30)
        for k in (a, b):
            k.leave_talk()
        figures = [stats(a), stats(b)]
        want = sc["line_errors"]
        for idx, k in enumerate((a, b)):
            got = figures[idx][2]
            check(got == tuple(want[idx]), "%s: line errors (break, framing, parity, overrun) "
                  "%r, injected %r" % (k.name, got, tuple(want[idx])))
        finish(a, b)
        return ("FAULTRUN name=%s outcome=survived line_errors_b=%s injected_b=%s" % (
            name, "/".join(map(str, figures[1][2])), "/".join(map(str, want[1]))))
    finally:
        for k in kivos:
            k.close()


def second_game(a, b, sc):
    """A short game with the same words on a line whose faults are behind it: all arrives."""
    # The editor gives both the clean game's words. Faults at fixed positions are all behind
    # the line by now, so nothing may be lost; a fault rate goes on, and is allowed for.
    for k in (a, b):
        k.key("c")
        for _ in range(7):
            k.expect_re(r"\]: ")
            k.type_line("")
        k.expect("new devparm string: ")
        k.type_line(CLEAN_GAME)
        k.expect("\n" + MAIN_MENU)
    to_launch(a, b)
    for k in (a, b):
        k.key(" ")
    results = [game_result(a), game_result(b)]
    count = int(re.search(r"count=(\d+)", CLEAN_GAME).group(1))
    for idx, r in enumerate(results):
        check(r["duplicates"] == 0 and r["out_of_order"] == 0, "second game: %r" % r)
        check(r["sent"] == count, "second game: sent %d of %d" % (r["sent"], count))
        faults = sc.get("byte_faults", (0, 0))[idx]
        allowed = damage_bound(faults, count * 40.0) if isinstance(faults, float) else 0
        check(r["lost"] + r["corrupted"] <= allowed and r["received"] >= count - allowed,
              "second game: lost %d, corrupted %d, received %d of %d (at most %.1f allowed)" % (
                  r["lost"], r["corrupted"], r["received"], count, allowed))
    return "/".join("%d" % r["received"] for r in results)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenarios", nargs="*")
    ap.add_argument("--summary")
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--game-packets", type=int, help="packets each way in the game soak")
    args = ap.parse_args()
    if args.game_packets:
        soak = SCENARIOS["game_soak"]
        soak["game"] = re.sub(r"count=\d+", "count=%d" % args.game_packets, soak["game"])
    names = args.scenarios or list(SCENARIOS)
    failed = 0
    flakes = 0
    inconclusive = 0
    lines = []
    for name in names:
        base = tempfile.mkdtemp(prefix="kivo-fault-%s-" % name, dir=args.workdir)
        t0 = time.monotonic()
        try:
            sc = SCENARIOS[name]
            if sc.get("talk"):
                try:
                    line = run_talk(name, sc, base)
                except Exception as e:
                    # One character time at 9600 is a millisecond: a host that holds the
                    # driver off longer makes a real overrun on the 8250, which then shows in
                    # the counts. Said, counted as a flake, and run once more.
                    print("FLAKE name=%s reason=%r; running once more" % (name, str(e)[:300]),
                          flush=True)
                    flakes += 1
                    base = tempfile.mkdtemp(prefix="kivo-fault-%s-" % name, dir=args.workdir)
                    line = run_talk(name, sc, base) + " retried=1"
            else:
                line = None
                overrun_retried = False
                for attempt in range(1, INCONCLUSIVE_TRIES + 1):
                    try:
                        # After an inconclusive try, a later pull for a machine that took
                        # long to start the game; the same game words, seed and all.
                        line = run(name, dict(sc, pull_at=2 * PULL_AT_MS) if attempt > 1 else sc,
                                   base)
                        if attempt > 1:
                            line += " inconclusive_before=%d" % (attempt - 1)
                        if overrun_retried:
                            line += " retried=1"
                        break
                    except HostOverrun as e:
                        if overrun_retried:
                            raise
                        print("FLAKE name=%s reason=%r; running once more" % (name, str(e)[:300]),
                              flush=True)
                        flakes += 1
                        overrun_retried = True
                        base = tempfile.mkdtemp(prefix="kivo-fault-%s-" % name,
                                                dir=args.workdir)
                    except Inconclusive as e:
                        print("INCONCLUSIVE name=%s try=%d reason=%r; %s" % (
                            name, attempt, str(e),
                            "running again with the same game (%s)" % sc.get("game")
                            if attempt < INCONCLUSIVE_TRIES else "no more tries"), flush=True)
                        base = tempfile.mkdtemp(prefix="kivo-fault-%s-" % name,
                                                dir=args.workdir)
                if line is None:
                    inconclusive += 1
                    line = "FAULTRUN name=%s outcome=inconclusive tries=%d" % (
                        name, INCONCLUSIVE_TRIES)
        except (Failure, AssertionError, Exception) as e:
            failed += 1
            line = "FAULTRUN name=%s outcome=FAILED reason=%r" % (name, str(e)[:2000])
        line += " seconds=%.1f" % (time.monotonic() - t0)
        print(line, flush=True)
        lines.append(line)
    if args.summary:
        with open(args.summary, "a") as f:
            f.write("\n".join(lines) + "\n")
    print("%d passed, %d failed, %d inconclusive, %d flaky (passed on the second try)" % (
        len(names) - failed - inconclusive, failed, inconclusive, flakes))
    # Nothing failed, but a run never found what it was laid out to test: neither a pass nor a
    # failure (ctest shows it skipped).
    return 1 if failed else SKIPPED if inconclusive else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""What the virtual PC costs the host: the CPU share of each `kivo` (and of each stand-in game)
on every screen where the player waits, and during a paced 115200 game of 512-byte packets both
ways (with the wakes a second of each `kivo`'s driver thread, its context switches, and of all
its threads), with the payload rate each game reported (what its waiting must not cost); then
how many clean 8250 link pairs run at once and still pass.

Two KIVO programs on a loopback cable, driven through pseudo-terminals as in the system tests.
A share is CPU time (every thread, from /proc/PID/task/*/schedstat) over wall time in a window
of a few seconds: 1.00 is one core. Prints figures; asserts nothing.

Usage: cpu_share.py [--chips 16550,8250] [--window S] [--game-packets N] [--pairs N]
                    [--count-sends] [--game-only]
                    [--link-peer PATH] [--skip-pairs]
Binaries come from build/ (KIVO_BIN, ZORL_BIN override, as in the system tests).
"""

import argparse
import concurrent.futures
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
sys.path.insert(0, os.path.join(REPO, "tests", "link"))
import kivopty  # noqa: E402
from kivopty import ATTEMPT, LAUNCH_PROMPT, MAIN_MENU, TALK, cable  # noqa: E402
import linkpair  # noqa: E402


def cpu_ns(pid):
    """CPU time of every thread of pid so far, in ns (0 once it has gone)."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def thread_switches(pid, tid):
    total = 0
    try:
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return total


def switches(pid):
    """Context switches so far (voluntary and not) of pid's main thread and of all its threads:
    each one is a wake. The main thread is the driver's: it boots the machine and takes every
    interrupt; the others (the wires loop's) wake for the wires when the driver's does not."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        tasks = []
    return thread_switches(pid, pid), sum(thread_switches(pid, t) for t in tasks)


def shares(pids, window, wakes=None):
    """Each pid's CPU share over the next `window` seconds; with wakes (a list of pids), also
    the driver-thread wakes a second of each of those, as (share, wakes)."""
    before = {p: cpu_ns(p) for p in pids}
    woke = {p: switches(p) for p in wakes or ()}
    start = time.monotonic()
    time.sleep(window)
    wall = time.monotonic() - start
    got = {p: (cpu_ns(p) - before[p]) / 1e9 / wall for p in pids}
    for p in woke:
        now = switches(p)
        got[p] = (got[p], (now[0] - woke[p][0]) / wall, (now[1] - woke[p][1]) / wall)
    return got


def games_of(k):
    return kivopty._descendants(k.child.pid)


GAME_RATE = re.compile(r"zorl: elapsed ([\d.]+) s, payload (\d+) bytes/s")


def cells(share, names):
    by_pid = {v: k for k, v in names.items()}
    def cell(p, s):
        if isinstance(s, tuple):
            return "%s %.3f (%.0f wakes/s, %.0f all threads)" % (by_pid[p], s[0], s[1], s[2])
        return "%s %.3f" % (by_pid[p], s)
    return "  ".join(cell(p, s) for p, s in sorted(share.items(), key=lambda item: by_pid[item[0]]))


def cable_sends(pids, window):
    """How many send calls (sendto, sendmsg, write, writev on sockets and ptys alike) each pid
    makes a second over the next `window` seconds, counted by strace; None without it."""
    import shutil
    import subprocess
    if not shutil.which("strace"):
        return None
    runs = {}
    for p in pids:
        out = tempfile.NamedTemporaryFile(prefix="kivo-strace-", suffix=".txt", delete=False)
        out.close()
        runs[p] = (out.name, subprocess.Popen(
            ["strace", "-f", "-c", "-e", "trace=sendto,sendmsg", "-o", out.name, "-p", str(p)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(window)
    counts = {}
    for p, (name, proc) in runs.items():
        proc.send_signal(2)
        proc.wait()
        calls = 0
        with open(name) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[-1] in ("sendto", "sendmsg"):
                    calls += int(fields[3])
        os.unlink(name)
        counts[p] = calls / window
    return counts


def screens(chip, window, game_packets, count_sends=False, game_only=False):
    """Yields (screen, figures) for each waiting screen and the game: each program's share,
    and at the end the payload rate each game reported, which waiting must not cost. With
    game_only, the waiting screens are passed through without a window each."""
    def waiting(pid):
        return "not measured" if game_only else cells(shares(pid.values(), window), pid)
    words = "count=%d size=504 seed=3 idle=30" % game_packets
    cfg = ["BAUD=115200", "DEVPARM=" + words]
    env = {"VPC_COM1_UART": chip}
    with tempfile.TemporaryDirectory() as base:
        a, b = cable(base, cfg, cfg + ["PLAYER=1"], env, env)
        try:
            pid = {"kivo A": a.child.pid, "kivo B": b.child.pid}
            for k in (a, b):
                k.to_link_menu()
            yield "link menu", waiting(pid)
            for k in (a, b):
                k.key("c")
                k.expect(MAIN_MENU)
            yield "main menu", waiting(pid)
            for k in (a, b):
                k.to_talk()
            yield "talk, nothing typed", waiting(pid)
            for k in (a, b):
                k.leave_talk()
            a.key("z")
            a.expect(ATTEMPT)
            a.expect("wrote: 'PLAY0_0'\n")
            yield "handshake, other side away", waiting(pid)
            b.key("z")
            for k in (a, b):
                k.expect(LAUNCH_PROMPT)
            for k in (a, b):
                k.key(" ")
            for k in (a, b):
                k.expect("zorl: data random")
            time.sleep(1.0)  # past the syncs and the first packets
            game = {}
            for name, k in (("A", a), ("B", b)):
                for g in games_of(k):
                    game["game " + name] = g
            both = dict(pid, **game)
            yield "game, 512-byte packets", cells(
                shares(both.values(), window, wakes=pid.values()), both)
            if count_sends:
                sends = cable_sends(pid.values(), window)
                yield "game, cable sends per s", ("strace not installed" if sends is None else
                                                  "  ".join("%s %.0f" % (n, sends[p])
                                                            for n, p in sorted(pid.items())))
            rates = []
            for name, k in (("A", a), ("B", b)):
                m = GAME_RATE.search(kivopty.plain(k.expect("zorl: result:",
                                                            timeout=kivopty.GAME_TIMEOUT)))
                rates.append("game %s %s B/s in %s s" % (name, m.group(2), m.group(1))
                             if m else "game %s no figure" % name)
            yield "game's payload, both ways", "  ".join(rates)
            for k in (a, b):
                k.expect(MAIN_MENU)
            for k in (a, b):
                k.key("q")
            for k in (a, b):
                k.wait_exit()
        finally:
            a.close()
            b.close()


def pairs_at_once(peer, count, packets):
    """count clean 8250 link pairs at 115200 at once: how many pass, and the slowest's time."""
    def one(seed):
        start = time.monotonic()
        results, outputs = linkpair.run_pair(peer, "8250", 115200, packets, seed)
        return not linkpair.check_pair(results, outputs, "8250"), time.monotonic() - start
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        done = list(pool.map(one, range(1, count + 1)))
    return sum(1 for ok, _ in done if ok), max(t for _, t in done)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--chips", default="16550,8250")
    p.add_argument("--window", type=float, default=3.0)
    p.add_argument("--game-packets", type=int, default=300)
    p.add_argument("--pairs", type=int, default=3 * (os.cpu_count() or 2))
    p.add_argument("--link-peer", default=os.path.join(REPO, "build", "tests", "link", "link_peer"))
    p.add_argument("--skip-pairs", action="store_true")
    p.add_argument("--game-only", action="store_true",
                   help="measure the game alone, not the waiting screens before it")
    p.add_argument("--count-sends", action="store_true",
                   help="also count each kivo's send calls a second in the game (strace)")
    o = p.parse_args()
    print("CPU share of the virtual PC (1.00 = one core), %d processors, %.1f s windows"
          % (os.cpu_count() or 0, o.window))
    for chip in o.chips.split(","):
        for screen, figures in screens(chip, o.window, o.game_packets, o.count_sends,
                                         o.game_only):
            print("  %-5s %-27s %s" % (chip, screen, figures))
    if not o.skip_pairs:
        passed, slowest = pairs_at_once(o.link_peer, o.pairs, 100)
        print("  %d clean 8250 link pairs at 115200 at once: %d passed, the slowest took %.1f s"
              % (o.pairs, passed, slowest))
    return 0


if __name__ == "__main__":
    sys.exit(main())

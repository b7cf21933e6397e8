#!/usr/bin/python3
"""Runs KIVO.EXE in DOSBox, headless, and checks what both sides printed.

Each player gets a directory of its own (KIVO.EXE, ZORL.EXE, KEYS.EXE, MODEM.CFG) mounted as
C: in its own DOSBox. KEYS.EXE types that side's keys, each one only when KIVO blocks for a
key; KIVO's output goes to OUT.TXT (the game's too: it inherits the handle) and the exit
status to STATUS.TXT.

  dosbox_run.py probe   --bin DIR                    the platform probe, no KIVO
  dosbox_run.py cable   --bin DIR --port N           two DOSBoxes on a null-modem cable
  dosbox_run.py modem   --bin DIR --port N           two DOSBoxes through their modems
  dosbox_run.py cross   --bin DIR --port N --kivo PATH --zorl PATH
                                                     Linux KIVO on the virtual PC against DOS KIVO
  dosbox_run.py session --bin DIR --port N           modems: two games, stats, settings, talk, Quit
  dosbox_run.py lost    --bin DIR --port N --how ROW  the game takes away or leaves behind what
                                                     KIVO meets after it (LOST_ROWS)
  dosbox_run.py flood   --bin DIR --port N           a TCP peer floods DOS KIVO in its menu, talks,
                                                     then does the handshake exactly as described
  dosbox_run.py nouart  --bin DIR                    KIVO pointed at COM ports DOSBox leaves out
  dosbox_run.py redirect --bin DIR                   KIVO > OUT.TXT: what the file and the screen get
  dosbox_run.py relay   --bin DIR --delay MS --jitter MS --first a|b
                                                     the cable through a relay that slows it down
Common options: --cycles (DOSBox cycles, default max), --count/--size (game packets),
--game-args WORDS (more words for both games, e.g. "data=escapes"),
--keep (leave the directories), --quiet. Exit status 0 when every check passed.
"""

import argparse
import os
import threading
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "system"))
import handshake_peer  # noqa: E402

DOSBOX_TIMEOUT = 90  # seconds for one DOSBox run; a hang must not hold CI


def dos_status(directory):
    # The shell creates a redirection's file even when the IF is false: one file per outcome.
    for value in ("0", "1"):
        try:
            with open(os.path.join(directory, f"STATUS{value}.TXT")) as f:
                if f.read().strip() == value:
                    return value
        except FileNotFoundError:
            pass
    return "none"


def write_dos_text(path, text):
    with open(path, "wb") as f:
        f.write(text.replace("\n", "\r\n").encode("ascii"))


def dosbox_conf(directory, serial, keys, cycles, command="KIVO.EXE", after="", stacks=True):
    # KIVOSTACKS makes every program of ours report its stacks' deepest use when it ends.
    report = "set KIVOSTACKS=1\n" if stacks else ""
    if keys is not None:  # None: a program that reads no keys, and no KEYS.EXE
        report += f"KEYS.EXE {keys}\n"
    return f"""[sdl]
fullscreen=false
[dosbox]
memsize=16
[cpu]
core=auto
cycles={cycles}
[mixer]
nosound=true
[speaker]
pcspeaker=false
[serial]
serial1={serial}
serial2=disabled
[autoexec]
mount c "{directory}"
c:
{report}{command} > OUT.TXT
if errorlevel 1 echo 1 > STATUS1.TXT
if not errorlevel 1 echo 0 > STATUS0.TXT
{after}exit
"""


def modem_cfg(count, size, extra="", game_args=""):
    words = f"count={count} size={size} seed=7 idle=20" + (f" {game_args}" if game_args else "")
    return "BAUD=115200\nCOM=1\nPLAYER=0\n" f"DEVPARM={words}\n" + extra


class Side:
    """One player's directory and its DOSBox."""

    def __init__(self, root, name, bin_dir, serial, keys, cfg, cycles, game="ZORL.EXE",
                 before="", after="", kivo_in="", real_game=False):
        self.name = name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        # Only what this run starts: the demo's own build makes no probe.
        programs = ["KIVO.EXE", "KEYS.EXE"]
        if game == "PROBE.EXE" or "PROBE.EXE" in before + after:
            programs.append("PROBE.EXE")
        for exe in programs:
            shutil.copy(os.path.join(bin_dir, exe), self.dir)
        shutil.copy(os.path.join(bin_dir, game), os.path.join(self.dir, "ZORL.EXE"))
        if real_game:  # what the program started as the game starts in its turn
            shutil.copy(os.path.join(bin_dir, "ZORL.EXE"), os.path.join(self.dir, "GAME.EXE"))
        write_dos_text(os.path.join(self.dir, "MODEM.CFG"), cfg)
        self.conf = os.path.join(self.dir, "dosbox.conf")
        command = "KIVO.EXE"
        if kivo_in:  # KIVO.EXE in that subfolder, started from the player's folder through PATH
            os.makedirs(os.path.join(self.dir, kivo_in))
            os.rename(os.path.join(self.dir, "KIVO.EXE"), os.path.join(self.dir, kivo_in, "KIVO.EXE"))
            before = f"set PATH=Z:\\;C:\\{kivo_in}\n" + before
            command = "KIVO"
        conf = dosbox_conf(self.dir, serial, keys, cycles, command=command, after=after)
        if before:
            conf = conf.replace("KEYS.EXE ", before + "KEYS.EXE ", 1)
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def start(self):
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen(
            ["timeout", str(DOSBOX_TIMEOUT), "dosbox", "-conf", self.conf, "-noconsole"],
            cwd=self.dir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait(self):
        return self.proc.wait()

    def transcript(self):
        try:
            with open(os.path.join(self.dir, "OUT.TXT"), "rb") as f:
                return f.read().decode("latin-1").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def status(self):
        return dos_status(self.dir)

    def text_of(self, name):
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read().decode("latin-1").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""


class Folder(Side):
    """A player's directory filled and run by the caller: its transcript and status."""

    def __init__(self, name, directory):  # Side's own would make and fill a new directory
        self.name, self.dir, self.proc = name, directory, None


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok


SUMMARY = re.compile(r"zorl: packets sent (\d+), received (\d+) of \d+, lost (\d+), corrupted (\d+)\s+"
                     r"zorl: out of order (\d+), duplicates (\d+), not from the other game (\d+)")
PAYLOAD = re.compile(r"zorl: elapsed ([\d.]+) s, payload (\d+) bytes/s")
MEMORY = re.compile(r"zorl: memory held by KIVO: (\d+) bytes")
MEMORY_BLOCKS = re.compile(r"zorl: memory held by KIVO: \d+ bytes in (\d+) blocks")


STACKS = re.compile(r"(\S+): deepest stack use: interrupt (\d+) of (\d+) bytes \(margin (\d+)\), "
                    r"exec (\d+) of (\d+) bytes \(margin (\d+)\), main (\d+) of (\d+) bytes \(margin (\d+)\)")
STACK_NAMES = ("interrupt", "exec", "main")
KEPT = re.compile(r"(\S+): kept beside the resident part while the last child ran: stack (\d+) bytes, "
                  r"kept data (\d+) bytes packed, with the path, name and command tail, "
                  r"environment (\d+) bytes")


def stack_figures(text):
    """{program: ((used, size, margin) for each of STACK_NAMES)} from the exit reports."""
    out = {}
    for m in STACKS.finditer(text):
        v = list(map(int, m.groups()[1:]))
        out[m.group(1).upper()] = tuple(tuple(v[i:i + 3]) for i in range(0, 9, 3))
    return out


def check_stacks(c, name, text, programs=("KIVO.EXE", "ZORL.EXE")):
    figures = stack_figures(text)
    for program in programs:
        found = [v for k, v in figures.items() if k.endswith(program)]
        if not c.expect(found, f"{name}: {program} reported its stacks"):
            continue
        for stack, (used, size, margin) in zip(STACK_NAMES, found[0]):
            c.expect(used + margin <= size, f"{name}: {program} {stack} stack used {used} of {size}, margin {margin}")


def game_results(text):
    m = SUMMARY.search(text)
    if not m:
        return None
    keys = ("sent", "received", "lost", "corrupted", "out_of_order", "duplicates", "foreign")
    r = dict(zip(keys, map(int, m.groups())))
    p = PAYLOAD.search(text)
    r["rate"] = int(p.group(2)) if p else 0
    mem = MEMORY.search(text)
    r["kivo_memory"] = int(mem.group(1)) if mem else None
    blocks = MEMORY_BLOCKS.search(text)
    r["kivo_blocks"] = int(blocks.group(1)) if blocks else None
    return r


def check_kivo_side(c, name, text, count, status, expect_quit=True, game_args=""):
    c.expect("ZORL SERIAL DEVICE DRIVER" in text, f"{name}: banner")
    c.expect("UART is a 16550" in text, f"{name}: 16550 found")
    c.expect("Select an option: 'Z'orl, 'S'tats" in text, f"{name}: main menu")
    c.expect("About to launch zorl.exe -- Passing these arguments:" in text, f"{name}: launch listing")
    c.expect(re.search(r"  arg \d+ = -net\n  arg \d+ = \d+\n", text) is not None,
             f"{name}: -net and the record's address in the listing")
    c.expect("Returned from ZORL" in text, f"{name}: returned from the game")
    c.expect("UART line status" in text, f"{name}: stats shown")
    if expect_quit:
        c.expect(status == "0", f"{name}: exit status 0 after Quit (got {status})")
    check_stacks(c, name, text)
    r = game_results(text)
    for word in game_args.split():
        if word.startswith("data="):
            c.expect(f"data {word[5:]}, seed" in text, f"{name}: the game plays {word}")
    if c.expect(r is not None, f"{name}: game summary"):
        c.expect(r["sent"] == count, f"{name}: sent {r['sent']} of {count}")
        c.expect(r["received"] == count, f"{name}: received {r['received']} of {count}")
        c.expect(r["lost"] == 0 and r["corrupted"] == 0 and r["duplicates"] == 0,
                 f"{name}: nothing lost, corrupted or duplicated ({r})")
    return r


SUMMARY_LINES = ("zorl: packets sent", "zorl: out of order", "zorl: elapsed", "zorl: result",
                 "zorl: to try", "zorl: the other", "zorl: nothing arrived")


def print_summaries(sides, rc):
    """The games' own reports, as the demo's --batch shows them: [(name, transcript)]."""
    print("=" * 30 + " the games' summaries " + "=" * 30)
    for name, text in sides:
        print(f"{name}:")
        lines = [line for line in text.splitlines() if line.startswith(SUMMARY_LINES)]
        for line in lines or ["(no summary: the game did not report)"]:
            print("  " + line)
    print("demo: " + ("both games: nothing lost" if rc == 0 else "FAILED"))


def player_of(text):
    m = re.search(r"  player = (\d)\n", text)
    return int(m.group(1)) if m else None


def report(c, sides, quiet):
    if c.failures or not quiet:
        for s in sides:
            print(f"===== {s.name}: status {s.status()} =====")
            print(s.transcript())
    for f in c.failures:
        print("FAILED:", f)
    if not c.failures:
        print("all checks passed")
    return 1 if c.failures else 0


def free_port_pair():
    """A port N such that N and N + 1 are free on every address right now: DOSBox listens on
    all of them, and the modem runs use both. Chosen afresh by each run, so that two suites on
    one machine (two checkouts, say) do not take each other's DOSBox for their peer."""
    for _ in range(200):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("", 0))
            port = s.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as a, \
                    socket.socket(socket.AF_INET, socket.SOCK_STREAM) as b:
                a.bind(("", port))
                b.bind(("", port + 1))
            return port
        except OSError:
            continue
    raise SystemExit("no free pair of TCP ports")


def wait_listening(port, timeout=60):
    """Until something listens on port, on any address (DOSBox binds them all); read from
    /proc, so that no connection is made that the listener would take for its peer."""
    wanted = ":%04X" % port
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            next(f)
            if any(row.split()[1].endswith(wanted) and row.split()[3] == "0A" for row in f):
                return
        time.sleep(0.05)


def check_both_games(c, args, a, b, ta, tb):
    """Each side's game ran to the end with nothing lost, and the handshake gave the two sides
    players 0 and 1. The games' reports, a then b (None where there was none)."""
    ra = check_kivo_side(c, "a", ta, args.count, a.status(), game_args=args.game_args)
    rb = check_kivo_side(c, "b", tb, args.count, b.status(), game_args=args.game_args)
    pa, pb = player_of(ta), player_of(tb)
    c.expect({pa, pb} == {0, 1}, f"handshake settled players 0 and 1 (got {pa}, {pb})")
    return ra, rb


def run_pair(args, serial_a, serial_b, keys_a, keys_b, cfg_a, cfg_b, first_delay=1.0, **side):
    root = tempfile.mkdtemp(prefix="kivo-dos-")
    a = Side(root, "a", args.bin, serial_a, keys_a, cfg_a, args.cycles, **side)
    b = Side(root, "b", args.bin, serial_b, keys_b, cfg_b, args.cycles, **side)
    a.start()
    # The listening side first: its DOSBox takes a while to open the port on a loaded machine.
    wait_listening(args.port)
    # And to reach its first wait: a text on its screen, which the host does not see until the
    # program ends (tools/dos/output_held.py shows it), so this one stays a delay.
    time.sleep(first_delay)
    b.start()
    a.wait()
    b.wait()
    return root, a, b


def cmd_cable(args):
    serial_a, serial_b = cable_serials(args)
    # Any key, link menu "c", main menu "z"; the launch prompt; then stats and Quit.
    keys = f"SPACE c z SPACE {args.linger}:s 18:q"  # time for the last packets before Quit
    irq = f"IRQ={args.irq}\n" if args.irq else ""
    cfg = modem_cfg(args.count, args.size, irq, game_args=args.game_args)
    root, a, b = run_pair(args, serial_a, serial_b, keys, keys, cfg, cfg)
    c = Checks()
    ta, tb = a.transcript(), b.transcript()
    ra, rb = check_both_games(c, args, a, b, ta, tb)
    c.expect("wrote: 'PLAY" in ta and "read: 'PLAY" in tb, "handshake packets both ways")
    rc = report(c, [a, b], args.quiet)
    if args.summary:
        print_summaries([(f"player {player_of(ta)} (DOSBox, listening)", ta),
                         (f"player {player_of(tb)} (DOSBox, connecting)", tb)], rc)
    elif ra and rb:
        print(f"figures: payload {ra['rate']} and {rb['rate']} bytes/s, "
              f"KIVO holds {ra['kivo_memory']} bytes in {ra['kivo_blocks']} blocks while the game runs")
    for side, text in (("a", ta), ("b", tb)) if not args.summary else ():
        for m in KEPT.finditer(text):
            print(f"figures: {side} {m.group(1)} kept while the game ran: stack {m.group(2)}, "
                  f"data {m.group(3)}, environment {m.group(4)} bytes")
        for program, f in stack_figures(text).items():
            print(f"figures: {side} {program} deepest stack use: " +
                  ", ".join(f"{n} {u} of {sz}" for n, (u, sz, _) in zip(STACK_NAMES, f)) + " bytes")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def cmd_modem(args):
    answer_port, dial_port = args.port, args.port + 1
    serial_a = f"modem listenport:{answer_port}"
    serial_b = f"modem listenport:{dial_port}"
    cfg_common = modem_cfg(args.count, args.size, "INIT1=ATZ\nINIT2=ATE0\nHANGUP=ATH0\n",
                           args.game_args)
    cfg_a = cfg_common
    cfg_b = cfg_common + f"DIAL=127.0.0.1:{answer_port}\n"
    # a answers on RING; b dials the number from MODEM.CFG ("y" to the question).
    keys_a = "SPACE a z SPACE 36:s 18:q"
    keys_b = "SPACE d y z SPACE 36:s 18:q"
    root, a, b = run_pair(args, serial_a, serial_b, keys_a, keys_b, cfg_a, cfg_b, 2.0)
    c = Checks()
    ta, tb = a.transcript(), b.transcript()
    c.expect("Waiting for ring..." in ta and "RING" in ta, "a: waited for and got RING")
    c.expect("Modem command : ATA" in ta, "a: answered with ATA")
    c.expect("CONNECT" in ta, "a: CONNECT")
    c.expect(f"Dialing 127.0.0.1:{answer_port}" in tb, "b: dialled the loopback number")
    c.expect(f"ATDT127.0.0.1:{answer_port}" in tb, "b: ATDT command")
    c.expect("CONNECT" in tb, "b: CONNECT")
    for name, t in (("a", ta), ("b", tb)):
        c.expect("Dropping DTR" in t, f"{name}: Quit hung the modem up")
    ra, rb = check_both_games(c, args, a, b, ta, tb)
    rc = report(c, [a, b], args.quiet)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def cable_serials(args):
    """The cable's server end for a, the client end for b."""
    common = f"port:{args.port} transparent:{args.transparent} txdelay:{args.txdelay}"
    if args.irq:
        common += f" irq:{args.irq}"  # COM1's line, and IRQ= in MODEM.CFG to match
    return f"nullmodem {common}", f"nullmodem server:127.0.0.1 {common}"


REREAD_FAILED = ("KIVO stops: it could not read itself again from C:\\KIVO.EXE\n"
                 "(renamed, deleted or changed during the game?)")
# The rows of the lost scenario: what the game does to what KIVO meets after it, and what KIVO
# must make of it. "game": the program started as ZORL.EXE (the probe's words come first in
# DEVPARM, the stand-in's after its usual ones); "stops": why KIVO ends with status 1, the port
# and vectors put back, nothing of its transient part run; "goes_on": the lines KIVO or the
# game must show, after which the session goes on as usual to the statistics and Quit;
# "kivo_in": KIVO.EXE lives in that subfolder and is found through PATH.
LOST_ROWS = {
    "remove-kivo": {"game": "PROBE.EXE", "stops": REREAD_FAILED},
    "rewrite-kivo": {"game": "PROBE.EXE", "stops": REREAD_FAILED},
    "stay-resident": {"game": "PROBE.EXE",
                      "stops": "KIVO stops: DOS kept the memory lent to the game."},
    # A game that ends with the timer, keyboard, clock tick and UART vectors pointing into its
    # own image: KIVO reads itself back over that memory, so each must be put back first.
    "leave-hooked": {"game": "ZORL.EXE", "words": "leave-hooked=08,09,1c,0c",
                     "goes_on": [re.escape(f"ZORL left interrupt {n}h hooked; put back.")
                                 for n in ("08", "09", "0C", "1C")]},
    # A game that writes all the memory it is given and finds it as it left it after the game:
    # KIVO holds nothing in it and writes nothing there while the game runs.
    "fill-memory": {"game": "ZORL.EXE", "words": "fill-memory",
                    "goes_on": [r"zorl: memory filled and checked: [1-9]\d+ bytes, 0 words changed"]},
    # KIVO found through PATH in a subfolder: it must read itself back from there.
    "from-path": {"game": "ZORL.EXE", "kivo_in": "BIN",
                  "goes_on": [re.escape("  arg 0 = C:\\BIN\\KIVO.EXE\n")]},
    # A second KIVO started from inside the game (the probe starts it, then the real game as
    # GAME.EXE): it says so and ends touching nothing, and the first one's game plays whole.
    "nested-kivo": {"game": "PROBE.EXE", "real_game": True,
                    "goes_on": [re.escape("KIVO is already running: this copy was started from "
                                          "inside its game, and ends here.\n"),
                                re.escape("probe: the KIVO started from the game ended with "
                                          "status 1\n")]},
}
# Games that leave the UART's interrupt path shut when they end (the stand-in's leave-port=):
# KIVO puts back what each left, says what it was, and both games of the session play whole,
# the last packets of each included. "irq": COM1's line on both sides.
for what, irq_line, said in (
        ("mask21", 0, ["ZORL left IRQ 4 masked; put back."]),
        ("maskA1", 10, ["ZORL left IRQ 10 masked; put back."]),
        ("ier0", 0, ["ZORL left the UART's interrupt enable at 00h; put back."]),
        ("mcr0", 0, ["ZORL left the UART's modem control at 00h; put back."]),
        ("line", 0, ["ZORL left the UART's line control at 1Ah; put back.",
                     "ZORL left the UART's divisor at 0030h; put back."])):
    LOST_ROWS["leave-port-" + what] = {"game": "ZORL.EXE", "words": f"leave-port={what}",
                                       "games": 2, "irq": irq_line, "put_back": said}


def cmd_lost(args):
    """The game takes away what KIVO needs to come back (its file, the file as it was, the
    memory after its block: KIVO must say so, put the port and every vector back and end with
    status 1), or leaves behind what KIVO must clear up or cope with before the session goes
    on (LOST_ROWS). Either way every vector is as before KIVO once it has ended."""
    row = LOST_ROWS[args.how]
    args.irq = row.get("irq", args.irq)
    serial_a, serial_b = cable_serials(args)
    games = row.get("games", 1)
    keys = "SPACE c " + "z SPACE 36:" * games + "s 18:q"
    irq = f"IRQ={args.irq}\n" if args.irq else ""
    cfg = modem_cfg(args.count, args.size, irq, game_args=row.get("words", ""))
    if row["game"] == "PROBE.EXE":
        cfg = cfg.replace("DEVPARM=", f"DEVPARM={args.how} ")
    look = "PROBE.EXE vectors > {}.TXT\n"
    root, a, b = run_pair(args, serial_a, serial_b, keys, keys, cfg, cfg, game=row["game"],
                          before=look.format("BEFORE"), after=look.format("AFTER"),
                          kivo_in=row.get("kivo_in", ""), real_game=row.get("real_game", False))
    c = Checks()
    for s in (a, b):
        t = s.transcript()
        said = row.get("put_back", [])
        for line in said:
            c.expect(t.count(line + "\n") == games,
                     f"{s.name}: said {games} times (once a game): {line}")
        c.expect(len(re.findall(r"ZORL left (?:IRQ|the) .*; put back\.\n", t)) == games * len(said),
                 f"{s.name}: nothing else of the port put back")
        if games > 1:
            whole = [g for g in SUMMARY.findall(t)
                     if int(g[1]) == args.count and int(g[2]) == 0 and int(g[3]) == 0]
            c.expect(len(whole) == games, f"{s.name}: {games} games, every one whole "
                     f"({SUMMARY.findall(t)})")
        if "stops" in row:
            c.expect(f"-devparm\n  arg 2 = {args.how}" in t.replace("  arg 1 = ", ""), f"{s.name}: the probe started as the game")
            c.expect(row["stops"] in t, f"{s.name}: the player is told why KIVO stops")
            c.expect("Serial port and interrupt vectors restored." in t, f"{s.name}: restored, it says")
            c.expect("Returned from ZORL" not in t and "UART line status" not in t,
                     f"{s.name}: nothing of the lost part ran")
            c.expect(s.status() == "1", f"{s.name}: exit status 1 (got {s.status()})")
        else:
            check_kivo_side(c, s.name, t, args.count, s.status(), game_args=row.get("words", ""))
            for line in row.get("goes_on", []):
                c.expect(re.search(line, t) is not None, f"{s.name}: shows {line}")
            c.expect(t.count("hooked; put back.") == len(
                [x for x in row.get("goes_on", []) if "hooked" in x]),
                f"{s.name}: no other vector put back")
        before, after = s.text_of("BEFORE.TXT"), s.text_of("AFTER.TXT")
        for what in (r"vectors at start: .*", r"machine: .*", r"port: .*", r"system: .*"):
            m0, m1 = re.search(what, before), re.search(what, after)
            c.expect(m0 is not None and m1 is not None and m0.group(0) == m1.group(0),
                     f"{s.name}: as before KIVO: {m0 and m0.group(0)} / {m1 and m1.group(0)}")
    rc = report(c, [a, b], args.quiet)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def cmd_session(args):
    """One run of KIVO over the modems: a game, the statistics, a second game, the game-settings
    editor, talk and Quit with the hang-up, each after the part given away for a game is back."""
    answer_port, dial_port = args.port, args.port + 1
    cfg_common = modem_cfg(args.count, args.size, "INIT1=ATZ\nINIT2=ATE0\nHANGUP=ATH0\n", args.game_args)
    cfg_b = cfg_common + f"DIAL=127.0.0.1:{answer_port}\n"
    after_link = "z SPACE 36:s z SPACE 36:c ENTER ENTER ENTER ENTER ENTER 4 ENTER ENTER ENTER t !9:k !9:ESC 18:q"
    root, a, b = run_pair(args, f"modem listenport:{answer_port}", f"modem listenport:{dial_port}",
                          "SPACE a " + after_link, "SPACE d y " + after_link, cfg_common, cfg_b, 2.0)
    c = Checks()
    for s in (a, b):
        t = s.transcript()
        r = check_kivo_side(c, s.name, t, args.count, s.status(), game_args=args.game_args)
        games = SUMMARY.findall(t)
        c.expect(len(games) == 2, f"{s.name}: two games played (got {len(games)})")
        for g in games:
            c.expect(int(g[1]) == args.count and int(g[2]) == 0 and int(g[3]) == 0,
                     f"{s.name}: every game whole ({g})")
        c.expect(t.count("Returned from ZORL") == 2, f"{s.name}: back from both games")
        at_second = t.find("Returned from ZORL", t.find("Returned from ZORL") + 1)
        rest = t[at_second:]
        c.expect("Configure...  Press ENTER to keep current value shown in []." in rest and
                 "skill (1-5)          [3]: " in rest, f"{s.name}: the settings editor after the second game")
        c.expect("Talk mode...  Press ESC to return" in rest, f"{s.name}: talk after the second game")
        c.expect("Dropping DTR" in rest, f"{s.name}: Quit hung the modem up")
        held = MEMORY.findall(t)
        # The block ends on a paragraph after the packed kept data, which values the first game
        # changes (the play clock among them) can lengthen by a few bytes: the second game may
        # hold one paragraph more, never more than that.
        c.expect(len(held) == 2 and 0 <= int(held[1]) - int(held[0]) <= 16,
                 f"{s.name}: the same memory held in both games, to the paragraph ({held})")
        if r:
            print(f"figures: {s.name} KIVO holds {r['kivo_memory']} bytes while the game runs")
    rc = report(c, [a, b], args.quiet)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


class Relay:
    """The cable between the Linux KIVO and DOSBox's end of it, on loopback: the same bytes both
    ways, and when the Linux side last sent one. While its queue holds bytes the UART sends
    them back to back, so a stream that stays quiet for longer than the wire's batching ever
    leaves a gap means the queue has run dry."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.last_sent = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.listener.settimeout(DOSBOX_TIMEOUT)
        try:
            linux, _ = self.listener.accept()
            dos = socket.create_connection(("127.0.0.1", self.target_port), timeout=DOSBOX_TIMEOUT)
        except OSError:
            return
        finally:
            self.listener.close()
        for s in (linux, dos):
            s.settimeout(None)
        back = threading.Thread(target=self.pump, args=(dos, linux, False), daemon=True)
        back.start()
        self.pump(linux, dos, True)
        back.join(DOSBOX_TIMEOUT)
        linux.close()
        dos.close()

    def pump(self, src, dst, from_linux):
        while True:
            try:
                data = src.recv(4096)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if from_linux:
                with self.lock:
                    self.last_sent = time.monotonic()
            try:
                dst.sendall(data)
            except OSError:
                return

    def wait_quiet(self, quiet, deadline):
        """Until the Linux side has sent nothing for `quiet` seconds; False at the deadline."""
        while time.monotonic() < deadline:
            with self.lock:
                idle = time.monotonic() - self.last_sent
            if idle >= quiet:
                return True
            time.sleep(quiet - idle)
        return False


def cmd_cross(args):
    """The Linux KIVO (virtual PC, COM1 on a TCP client wire) against DOS KIVO (DOSBox as the
    null-modem server), one raw byte stream between them."""
    root = tempfile.mkdtemp(prefix="kivo-cross-")
    cfg = modem_cfg(args.count, args.size, game_args=args.game_args)
    a = Side(root, "dos", args.bin, f"nullmodem port:{args.port} transparent:1 txdelay:0",
             "SPACE c z SPACE 36:s 18:q", cfg, args.cycles)
    linux_dir = os.path.join(root, "linux")
    os.makedirs(linux_dir)
    write_dos_text(os.path.join(linux_dir, "MODEM.CFG"), cfg)
    shutil.copy(args.zorl, os.path.join(linux_dir, "zorl"))
    a.start()
    # The Linux KIVO's wire connects once, at its start, through the relay: DOSBox's cable end
    # must listen by then.
    wait_listening(args.port)
    relay = Relay(args.port)
    env = dict(os.environ, VPC_COM1=f"tcp:127.0.0.1:{relay.port}")
    linux = subprocess.Popen(["timeout", str(DOSBOX_TIMEOUT), args.kivo], cwd=linux_dir, env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    out = bytearray()
    lock = threading.Lock()

    def reader():
        while True:
            chunk = linux.stdout.read1(4096)
            if not chunk:
                return
            with lock:
                out.extend(chunk)

    t = threading.Thread(target=reader)
    t.start()
    # Keys for the Linux KIVO through its pipe, each sent once the prompt that reads it has
    # been printed, so that none lands while KIVO polls the keyboard and swallows keys.
    script = [("Press any key to continue", " "), ("'C'onnected already", "c"),
              ("'Z'orl, 'S'tats", "z"), ("Press ESC to abort", " "), ("Returned from ZORL", None),
              ("'Z'orl, 'S'tats", "s"), ("UART line status", None), ("'Z'orl, 'S'tats", "q")]
    seen_up_to = 0
    deadline = time.time() + DOSBOX_TIMEOUT
    for prompt, key in script:
        while time.time() < deadline and linux.poll() is None:
            with lock:
                at = out.find(prompt.encode(), seen_up_to)
            if at >= 0:
                seen_up_to = at + len(prompt)
                break
            time.sleep(0.05)
        if key is None:
            continue
        if prompt.startswith("'Z'orl") and key == "s":
            # The last packets of the game leave before Stats and Quit: the Linux side's queue
            # has run dry once its stream has been quiet for a while.
            relay.wait_quiet(0.5, time.monotonic() + DOSBOX_TIMEOUT)
        try:
            linux.stdin.write(key.encode())
            linux.stdin.flush()
        except (BrokenPipeError, ValueError):
            break
    rc_linux = linux.wait()
    t.join()
    a.wait()
    out = [bytes(out)]
    text_linux = out[0].decode("latin-1").replace("\r\n", "\n") if out else ""
    c = Checks()
    ta = a.transcript()
    check_kivo_side(c, "dos", ta, args.count, a.status(), game_args=args.game_args)
    c.expect("Returned from ZORL" in text_linux, "linux: returned from the game")
    r = game_results(text_linux)
    if c.expect(r is not None, "linux: game summary"):
        c.expect(r["received"] == args.count and r["lost"] == 0 and r["corrupted"] == 0,
                 f"linux: nothing lost ({r})")
    c.expect(rc_linux == 0, f"linux: exit status 0 (got {rc_linux})")
    c.expect({player_of(ta), player_of(text_linux)} == {0, 1}, "players 0 and 1 across the builds")
    if c.failures or not args.quiet:
        print("===== linux =====")
        print(text_linux)
    rc = report(c, [a], args.quiet)
    if args.summary:
        print_summaries([(f"player {player_of(ta)} (DOSBox, listening)", ta),
                         (f"player {player_of(text_linux)} (Linux build, connecting)",
                          text_linux)], rc)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def cmd_flood(args):
    """DOS KIVO as the cable's server end, a TCP socket as the other side. The other side pastes
    2548 bytes while KIVO shows its main menu; the statistics then show the overflow as one
    overrun; talk mode then shows exactly the 2048 bytes held and after them what the other side
    sends next; and the next handshake, against a peer that follows the described handshake to
    the letter, still completes. There is no game in the directory: the launch says so."""
    root = tempfile.mkdtemp(prefix="kivo-flood-")
    # Any key, link menu "c", then the main menu waits six seconds before Stats, so that the
    # paste has arrived; then talk: six keys typed one a pass, so that talk has shown five held
    # bytes by the time the sixth reaches the peer, and ESC three seconds later, meanwhile talk
    # shows the rest and the peer's answer; then "z", a key at the launch prompt, Stats again,
    # and Quit.
    typed = "kjihgf"
    keys = "SPACE c 110:s 18:t " + " ".join("!" + k for k in typed) + " !54:ESC 9:z SPACE 9:s 9:q"
    a = Side(root, "dos", args.bin, f"nullmodem port:{args.port} transparent:1 txdelay:0",
             keys, "BAUD=115200\nCOM=1\nPLAYER=0\n", args.cycles)
    os.remove(os.path.join(a.dir, "ZORL.EXE"))
    a.start()
    sock = None
    deadline = time.time() + DOSBOX_TIMEOUT
    while sock is None and time.time() < deadline:
        try:
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=1)
        except OSError:
            time.sleep(0.1)
    c = Checks()
    theirs = None
    if c.expect(sock is not None, "connected to DOSBox's null-modem port"):
        # Past KIVO's start-up drain, well before its Stats: its screen is not seen until it
        # ends (tools/dos/output_held.py), and it sends nothing before, so this stays a delay.
        time.sleep(3.0)
        sock.sendall(b"x" * 2548)
        # Talk sends each key typed: once the sixth is here, the queue has room for HELLO.
        got = b""
        while len(got) < len(typed) and time.time() < deadline:
            try:
                chunk = sock.recv(len(typed) - len(got))
            except socket.timeout:
                continue
            if not chunk:
                break
            got += chunk
        if c.expect(got == typed.encode(), f"talk sent the keys typed (got {got!r})"):
            sock.sendall(b"HELLO")
        # KIVO leaves talk by itself and starts the handshake: the peer starts at its first
        # packet, so that none of the peer's packets reaches talk mode.
        while time.time() < deadline:
            try:
                waiting = sock.recv(64, socket.MSG_PEEK)
            except socket.timeout:
                continue
            if not waiting or b"PLAY" in waiting:
                break
            time.sleep(0.05)
        theirs = handshake_peer.handshake(sock, 0, timeout=max(1, deadline - time.time()))
        c.expect(theirs is not None, "the peer's handshake completed")
    a.wait()
    if sock is not None:
        sock.close()
    t = a.transcript()
    m = re.search(r"UART line status\n *(\d+) Breaks detected +(\d+) Framing errors\n"
                  r" *(\d+) Parity errors +(\d+) Overrun errors\n", t)
    if c.expect(m is not None, "dos: stats shown"):
        c.expect(m.group(4) == "1", f"dos: the overflow counted as one overrun (got {m.group(4)})")
    talk = re.search(r"Talk mode\.\.\.  Press ESC to return\n\n(.*?)\n\n", t, re.S)
    if c.expect(talk is not None, "dos: talk shown and left"):
        shown = talk.group(1).translate({ord(k): None for k in typed})
        c.expect(shown == "x" * 2048 + "HELLO",
                 f"dos: talk showed the 2048 bytes held, then HELLO (got {len(shown)} bytes, "
                 f"{shown.count('x')} x, ending {shown[-12:]!r})")
    c.expect("About to launch zorl.exe" in t, "dos: the handshake after the flood completed")
    ours = player_of(t)
    c.expect(theirs is not None and ours == 1 - theirs, f"players differ (dos {ours}, peer {theirs})")
    c.expect("bad packet len" not in t, "dos: no packet of another length")
    c.expect("continue...\nZORL not started: no ZORL, ZORL.COM or ZORL.EXE in the current "
             "directory.\n\nReturned from ZORL\n" in t, "dos: the launch said why it failed")
    after = t.split("Returned from ZORL")[-1]
    c.expect("UART line status" in after and "Start Time:" not in after,
             "dos: the statistics after it show no game")
    c.expect(a.status() == "0", f"dos: exit status 0 after Quit (got {a.status()})")
    rc = report(c, [a], args.quiet)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def cmd_probe(args):
    root = tempfile.mkdtemp(prefix="kivo-probe-")
    d = os.path.join(root, "p")
    os.makedirs(d)
    for exe in ("PROBE.EXE", "KEYS.EXE"):
        shutil.copy(os.path.join(args.bin, exe), d)
    # The probe starts "zorl": an MZ program under the name ZORL.COM (DOS goes by the header).
    shutil.copy(os.path.join(args.bin, "PROBE.EXE"), os.path.join(d, "ZORL.COM"))
    write_dos_text(os.path.join(d, "PROBE.TXT"), "line one\nline two\n\x1aafter the end\n")
    conf = os.path.join(d, "dosbox.conf")
    with open(conf, "w") as f:
        f.write(dosbox_conf(d, "disabled", "ESC 10:q a b BS c ENTER", args.cycles,
                            "PROBE.EXE alpha  beta -net 12345",
                            "PROBE.EXE vectors > AGAIN.TXT\n", stacks=False))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    subprocess.run(["timeout", "30", "dosbox", "-conf", conf, "-noconsole"], cwd=d, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(d, "OUT.TXT"), "rb") as f:
        raw = f.read()
    text = raw.decode("latin-1")
    c = Checks()
    c.expect(b"\r\n" in raw and b"\n" not in raw.replace(b"\r\n", b""), "every line feed as CR LF")
    t = text.replace("\r\n", "\n")
    c.expect("argc=5\n" in t and "argv[1]=alpha\nargv[2]=beta\nargv[3]=-net\nargv[4]=12345\n" in t,
             "arguments from the command tail")
    c.expect(re.search(r"argv\[0\]=C:\\PROBE.EXE\n", t) is not None, "own path from the environment")
    c.expect("fmt: [-32768] [42] [k] [word] [3f8] [4294967295] [07] [   123456] [   1234.5] [     -0.1]" in t,
             "formatted print in real mode")
    c.expect("soft: [   3840.0] [     10.5] [1645]" in t, "soft-float arithmetic in real mode")
    c.expect("scan: 4 -17 4000000000 2e8 modem.cf\n" in t, "scanning in real mode")
    c.expect("bios: feature byte" in t, "INT 15h AH=C0h answered")
    m = re.search(r"delay 500 ms: (\d+) ticks", t)
    c.expect(m is not None and int(m.group(1)) >= 10, "a 500 ms wait lasts at least 500 ms")
    c.expect(re.search(r"time: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n", t) is not None,
             "calendar time in its text form")
    c.expect("int23 hooked: 1" in t, "Ctrl-C vector hooked")
    c.expect("file: [line one\n]file: [line two\n]\n" in t, "text file: CR dropped, Ctrl-Z ends it")
    c.expect("kbhit before reading: 0" in t, "no key waiting")
    c.expect("keys: 0x11b 113 [ac]" in t, "keys, no-echo read and the line read with backspace")
    c.expect(dos_status(d) == "1", "exit status passed to DOS")
    c.expect("child: argc=4 [child] [a] [b]\nspawn: 7\n" in t,
             "program start: ZORL.COM found, tail cut at the empty entry, child's status back")
    c.expect("spawn too long: -3\n" in t, "a command tail over 126 characters starts nothing")
    c.expect(re.search(r"child: argc=3 \[child\] \[x{119}\]\nspawn 126: 7\n", t) is not None,
             "a command tail of exactly 126 characters reaches the child whole")
    c.expect("spawn missing: -1\n" in t, "a program that is not there gives -1")
    c.expect("spawn without room: -2, error 8\n" in t,
             "a save area too full for the child says lack of memory, not the last child's code")
    c.expect("breaks survived, critical error answer 3" in t,
             "Ctrl-Break and Ctrl-C return, a critical error fails the call")
    with open(os.path.join(d, "AGAIN.TXT"), "rb") as f:
        again = f.read().decode("latin-1")
    first = re.search(r"vectors at start: (\S+ \S+ \S+)", t)
    second = re.search(r"vectors at start: (\S+ \S+ \S+)", again)
    c.expect(first is not None and second is not None and first.group(1) == second.group(1),
             "Ctrl-Break, Ctrl-C and critical-error vectors put back on the way out")
    if c.failures or not args.quiet:
        print(t)
    for f in c.failures:
        print("FAILED:", f)
    if not c.failures:
        print("all checks passed")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if c.failures else 0


def cmd_redirect(args):
    """KIVO > OUT.TXT, as a player would keep a record of a session: everything KIVO writes goes
    through DOS, so the menus, the answers typed in the editor and in talk mode (KIVO echoes
    them itself) all land in the file, and the text screen (dumped by the probe after KIVO has
    quit) shows none of it. Prints how much of the file the host saw while KIVO still ran."""
    root = tempfile.mkdtemp(prefix="kivo-redirect-")
    # Talk: "hi" and ESC; the editor: skill 4 typed, the rest kept; then a pause, then Quit.
    keys = "SPACE c t !h !i !9:ESC c ENTER ENTER ENTER ENTER ENTER 4 ENTER ENTER ENTER 90:q"
    a = Side(root, "dos", args.bin, f"nullmodem port:{args.port} transparent:1 txdelay:0", keys,
             "BAUD=115200\nCOM=1\n", args.cycles, after="PROBE.EXE screen > SCREEN.TXT\n")
    out = os.path.join(a.dir, "OUT.TXT")
    a.start()
    seen = []  # the file's size on the host while DOSBox runs
    while a.proc.poll() is None:
        try:
            seen.append(os.path.getsize(out))
        except OSError:
            pass
        time.sleep(0.1)
    c = Checks()
    t = a.transcript()
    screen = "\n".join(line[11:] for line in a.text_of("SCREEN.TXT").split("\n")
                       if line.startswith("screen "))
    c.expect(c.expect(screen.strip() != "", "the screen was dumped") and
             not any(w in screen for w in ("KIVO.EXE", "Select an option", "Talk mode", "skill")),
             "nothing of KIVO's on the screen")
    c.expect("Select an option: 'Z'orl" in t, "the menus in the file")
    c.expect("Talk mode...  Press ESC to return" in t and "hi" in t.split("Talk mode", 1)[1],
             "the text typed in talk mode in the file")
    c.expect(re.search(r"skill \(1-5\) +\[3\]: 4\n", t) is not None,
             "the answer typed in the editor in the file")
    c.expect(a.status() == "0", f"Quit ends with status 0 (got {a.status()})")
    final = os.path.getsize(out) if os.path.exists(out) else 0
    sizes = [n for i, n in enumerate(seen) if i == 0 or n != seen[i - 1]]
    print(f"figures: OUT.TXT on the host while DOSBox ran, every 0.1 s: {len(seen)} looks, "
          f"sizes in turn {sizes}; {final} bytes after it ended")
    rc = report(c, [a], args.quiet)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def cmd_nouart(args):
    """KIVO.EXE pointed at a COM port that DOSBox has (serialN=dummy: a UART with nothing on
    its line) and at ones it leaves out (serialN=disabled): the former names its chip and goes
    on to the link menu; the latter get the line that no UART answers in place of the chip
    line, and KIVO ends there with status 1."""
    root = tempfile.mkdtemp(prefix="kivo-nouart-")
    rows = [("com1 there", "dummy", 1, None),
            ("com1 disabled", "disabled", 1, "0x3f8"),
            ("com2 disabled", "dummy", 2, "0x2f8")]  # the runner's DOSBoxes leave COM2 out
    c = Checks()
    texts = []
    for n, (name, serial1, com, missing) in enumerate(rows):
        d = os.path.join(root, str(n))
        os.makedirs(d)
        for exe in ("KIVO.EXE", "KEYS.EXE"):
            shutil.copy(os.path.join(args.bin, exe), d)
        write_dos_text(os.path.join(d, "MODEM.CFG"), f"BAUD=115200\nCOM={com}\n")
        conf = os.path.join(d, "dosbox.conf")
        with open(conf, "w") as f:
            f.write(dosbox_conf(d, serial1, "SPACE q", args.cycles, stacks=False))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        env.pop("DISPLAY", None)
        subprocess.run(["timeout", "30", "dosbox", "-conf", conf, "-noconsole"], cwd=d, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        side = Folder(name, d)
        t = side.transcript()
        texts.append(side)
        said = re.findall(r"No UART answers at port (0x[0-9a-f]+): check COM= and PORT= in MODEM.CFG.\n\n", t)
        if missing is None:
            c.expect("UART is a 16550\n\n" in t and not said, f"{name}: a 16550, and nothing more said")
            c.expect("Select an option: 'D'ial" in t, f"{name}: start-up went on to the link menu")
            c.expect(side.status() == "0", f"{name}: Quit ends with status 0 (got {side.status()})")
        else:
            c.expect(said == [missing] and "UART is a" not in t,
                     f"{name}: told that no UART answers at {missing}, in place of the chip line")
            c.expect("Select an option" not in t, f"{name}: no menu after it")
            c.expect(side.status() == "1", f"{name}: ends with status 1 (got {side.status()})")
    rc = report(c, texts, args.quiet)
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def cmd_relay(args):
    """The cable runs through tools/relay, which holds each direction back by --delay +-
    --jitter ms and keeps the order, as the internet between two players does. --first says
    which side enters the handshake first (the other presses Z about three seconds later)."""
    global DOSBOX_TIMEOUT
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
    from relay import Relay
    # The slower the link, the longer a game lasts: bounded all the same.
    DOSBOX_TIMEOUT = max(DOSBOX_TIMEOUT, 60 + args.count * (2 * args.delay + 40) // 1000)
    common = f"transparent:{args.transparent} txdelay:{args.txdelay}"
    cfg = modem_cfg(args.count, args.size, game_args=args.game_args)
    late = "54:z"
    keys = {"a": f"SPACE c {'z' if args.first == 'a' else late} SPACE {args.linger}:s 18:q",
            "b": f"SPACE c {'z' if args.first == 'b' else late} SPACE {args.linger}:s 18:q"}
    root = tempfile.mkdtemp(prefix="kivo-dos-")
    a = Side(root, "a", args.bin, f"nullmodem port:{args.port} {common}", keys["a"], cfg,
             args.cycles)
    a.start()
    wait_listening(args.port)
    relay = Relay(("127.0.0.1", args.port), args.delay, args.jitter).start()
    b = Side(root, "b", args.bin, f"nullmodem server:127.0.0.1 port:{relay.port} {common}",
             keys["b"], cfg, args.cycles)
    time.sleep(1.0)  # a reaches its first wait
    b.start()
    a.wait()
    b.wait()
    relay.stop()
    c = Checks()
    ta, tb = a.transcript(), b.transcript()
    ra, rb = check_both_games(c, args, a, b, ta, tb)
    first, second = (ta, tb) if args.first == "a" else (tb, ta)
    # The first side was alone in the handshake for a while, sending once a second.
    c.expect(first.count("wrote: 'PLAY") >= 2,
             f"{args.first} entered the handshake first (wrote {first.count(chr(39) + 'PLAY')})")
    rc = report(c, [a, b], args.quiet)
    if ra and rb:
        elapsed = [float(m.group(1)) for m in (PAYLOAD.search(ta), PAYLOAD.search(tb)) if m]
        print(f"figures: {args.delay} +- {args.jitter} ms each way, {args.first} first: "
              f"handshake packets written {first.count('wrote: ' + chr(39) + 'PLAY')} by the "
              f"first side and {second.count('wrote: ' + chr(39) + 'PLAY')} by the second (one "
              f"a second), game {max(elapsed, default=0):.2f} s, payload {ra['rate']} and "
              f"{rb['rate']} bytes/s")
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    return rc


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenario", choices=["probe", "cable", "modem", "cross", "lost", "session", "flood",
                                           "nouart", "redirect", "relay"])
    p.add_argument("--how", choices=sorted(LOST_ROWS), default="remove-kivo",
                   help="what the game takes away from KIVO or leaves behind (lost)")
    p.add_argument("--bin", required=True, help="folder with KIVO.EXE, ZORL.EXE, KEYS.EXE")
    p.add_argument("--port", type=int, default=0,
                   help="first of the two TCP ports a run may use (default: a free pair)")
    # A fixed setting keeps the emulated machine's speed the same however busy the host is.
    p.add_argument("--cycles", default="20000")
    p.add_argument("--irq", type=int, default=0, help="cable: COM1 on this line (both sides)")
    p.add_argument("--txdelay", default="0", help="null-modem txdelay (ms)")
    p.add_argument("--transparent", default="1", help="null-modem transparent mode (1 or 0)")
    p.add_argument("--linger", type=int, default=36, help="ticks between the game and Stats")
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--size", default="16-400")
    p.add_argument("--game-args", default="", metavar="WORDS",
                   help="more words for both games (after DEVPARM's), e.g. data=escapes")
    p.add_argument("--kivo", help="the Linux kivo program (cross)")
    p.add_argument("--zorl", help="the Linux zorl program (cross)")
    p.add_argument("--delay", type=int, default=40, help="ms each way through the relay (relay)")
    p.add_argument("--jitter", type=int, default=10, help="+- ms each way (relay)")
    p.add_argument("--first", choices=["a", "b"], default="a",
                   help="the side that enters the handshake first (relay; a listens)")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--quiet", action="store_true", help="transcripts only on failure")
    p.add_argument("--summary", action="store_true",
                   help="cable, cross: the games' reports in place of the figures (the demo)")
    args = p.parse_args()
    if args.port == 0:
        args.port = free_port_pair()
    args.bin = os.path.abspath(args.bin)
    if args.kivo:
        args.kivo = os.path.abspath(args.kivo)
    if args.zorl:
        args.zorl = os.path.abspath(args.zorl)
    if shutil.which("dosbox") is None:
        print("dosbox is not installed (tools/setup.sh installs it)")
        return 1
    scenarios = {"probe": cmd_probe, "cable": cmd_cable, "modem": cmd_modem, "cross": cmd_cross,
                 "lost": cmd_lost, "session": cmd_session, "flood": cmd_flood,
                 "nouart": cmd_nouart, "redirect": cmd_redirect,
                 "relay": cmd_relay}
    return scenarios[args.scenario](args)


if __name__ == "__main__":
    sys.exit(main())

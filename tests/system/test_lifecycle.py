"""The Linux build lives the DOS lifecycle: after a game the driver's globals that are marked
neither resident nor kept have their start values back, as KIVO.EXE's have once it has read
itself back from its file. What must outlive a game is marked; a build whose kept marks are
forgotten (the kept sections renamed into the ones the platform gives back, nothing else
changed) loses the settings texts at the first game, and the same check that the real program
passes shows it."""

import os
import re

import pytest

from kivopty import ESC, KIVO_BIN, LISTEN_ANY, MAIN_MENU, ZORL_BIN, Kivo, listening_port, \
    player_dir
from test_cable import handshake, play, to_main_menus

FORGOTTEN_BIN = os.environ.get("KIVO_FORGOTTEN_BIN", "")
ABOUT = "About to launch zorl.exe -- Passing these arguments:"
WORDS = "count=3 size=4 seed=5"


def listings_around_a_game(tmp_path, program):
    """Both sides' launch listings before a game and at the next start (left with ESC)."""
    cfg = ["BAUD=57600", "DEVPARM=" + WORDS, "CONFIG=my.cfg"]
    a = Kivo(player_dir(tmp_path, "a", cfg), {"VPC_COM1": LISTEN_ANY},
             name="A", command=[program])
    sides = [a]
    try:
        port = listening_port(a)
        b = Kivo(player_dir(tmp_path, "b", cfg), {"VPC_COM1": "tcp:127.0.0.1:%d" % port},
                 name="B", command=[program])
        sides.append(b)
        to_main_menus(a, b)
        handshake(a, b)
        before = [listing(k.transcript) for k in (a, b)]
        play(a, b, 3)
        handshake(a, b, ahead=1)
        for k in (a, b):  # handshake() has read up to the launch prompt
            k.key(ESC)
            k.expect(MAIN_MENU)
        after = [listing(k.transcript.rsplit(ABOUT, 1)[1]) for k in (a, b)]
        for k in (a, b):
            k.key("q")
        for k in (a, b):
            assert k.wait_exit() == 0
        return before, after
    finally:
        for k in sides:
            k.close()


def listing(text):
    """The entries of the first launch listing in text, the program's path and the record's
    address left out (both may differ between the builds)."""
    block = text.split(ABOUT, 1)[-1].split("  player = ", 1)[0]
    return [e for e in re.findall(r"  arg \d+ = (.*)\n", block)[1:] if not e.isdigit()]


def test_the_settings_outlive_a_game(tmp_path):
    before, after = listings_around_a_game(tmp_path, KIVO_BIN)
    for side in before:
        assert side == ["-config", "my.cfg", "-devparm"] + WORDS.split() + ["-net"]
    assert after == before


@pytest.mark.skipif(not FORGOTTEN_BIN, reason="no build with the kept marks forgotten")
def test_a_forgotten_mark_is_caught(tmp_path):
    before, after = listings_around_a_game(tmp_path, FORGOTTEN_BIN)
    for side in before:
        assert side == ["-config", "my.cfg", "-devparm"] + WORDS.split() + ["-net"]
    # The check of the test above fails: the texts came back empty, as on DOS without the mark.
    assert after != before
    for side in after:
        assert side == ["-net"]


def test_vectors_the_game_left_hooked_are_put_back(cable):
    # The timer, keyboard and clock-tick vectors and the game's own vector, which holds KIVO's
    # NetISR, left pointing into the game's memory. (The UART's vector is left to the DOS row:
    # here a UART interrupt that came before it is put back would find no handler, and the
    # BIOS catch-all would mask the line, as on a PC.)
    hooked = "count=3 size=4 seed=5 leave-hooked=08,09,1c,60"
    a, b = cable(["BAUD=57600", "DEVPARM=" + hooked], ["BAUD=57600", "DEVPARM=" + hooked])
    to_main_menus(a, b)
    for game in (1, 2):
        handshake(a, b, ahead=2 if game == 1 else 1)
        play(a, b, 3)
        for k in (a, b):
            for n in ("08", "09", "1C", "60"):
                assert k.transcript.count("ZORL left interrupt %sh hooked; put back.\n" % n) == game
            assert k.transcript.count("hooked; put back.") == 4 * game  # and no other vector
    for k in (a, b):
        k.key("q")
    for k in (a, b):
        assert k.wait_exit() == 0


def test_a_kivo_started_from_inside_the_game_refuses(cable):
    """The game on A starts another KIVO before it plays (as a game's own shell could): the
    second one sees the first one's virtual PC in its environment, says so in one line, builds
    no machine of its own (whose wire would call A's peer a second time and cut A's cable) and
    ends with status 1; then A's game plays whole."""
    words = "count=3 size=4 seed=5"
    a, b = cable(["BAUD=57600", "DEVPARM=" + words], ["BAUD=57600", "DEVPARM=" + words])
    game = os.path.join(a.workdir, "zorl")
    os.remove(game)
    with open(game, "w") as f:
        f.write("#!/bin/sh\n"
                "%s < /dev/null > nested.txt 2>&1\n"
                "echo $? > nested-status.txt\n"
                "exec %s \"$@\"\n" % (KIVO_BIN, ZORL_BIN))
    os.chmod(game, 0o755)
    to_main_menus(a, b)
    handshake(a, b)
    play(a, b, 3)
    with open(os.path.join(a.workdir, "nested.txt")) as f:
        said = f.read()
    with open(os.path.join(a.workdir, "nested-status.txt")) as f:
        status = f.read().strip()
    assert said == ("KIVO is already running: this copy was started from inside its game, and "
                    "ends here.\n\n")
    assert status == "1"
    for k in (a, b):
        k.key("q")
    for k in (a, b):
        assert k.wait_exit() == 0


LEAVE_PORT_ROWS = [
    ("mask21", None, ["ZORL left IRQ 4 masked; put back."]),
    ("maskA1", 10, ["ZORL left IRQ 10 masked; put back."]),
    ("ier0", None, ["ZORL left the UART's interrupt enable at 00h; put back."]),
    ("mcr0", None, ["ZORL left the UART's modem control at 00h; put back."]),
    ("line", None, ["ZORL left the UART's line control at 1Ah; put back.",
                    "ZORL left the UART's divisor at 0030h; put back."]),
]


@pytest.mark.parametrize("what,irq,said", LEAVE_PORT_ROWS, ids=[r[0] for r in LEAVE_PORT_ROWS])
def test_what_a_game_left_of_the_port_is_put_back(cable, what, irq, said):
    """Both games end leaving COM1's interrupt path shut (the stand-in's leave-port=, through
    the virtual PC's port channel): each time KIVO names what it found and puts it back, and
    the next game plays whole, the last packets of the one before included."""
    words = "count=5 size=4 seed=5 leave-port=" + what
    cfg = ["BAUD=57600", "DEVPARM=" + words] + (["IRQ=%d" % irq] if irq else [])
    env = {"VPC_COM1_IRQ": str(irq)} if irq else None
    a, b = cable(cfg, cfg, env_a=env, env_b=env)
    to_main_menus(a, b)
    for game in (1, 2):
        handshake(a, b, ahead=2 if game == 1 else 1)
        play(a, b, 5)
        for k in (a, b):
            for line in said:
                assert k.transcript.count(line + "\n") == game, (k.name, line)
            assert len(re.findall(r"ZORL left (?:IRQ|the) .*; put back\.\n", k.transcript)) == \
                game * len(said)
    for k in (a, b):
        k.key("q")
    for k in (a, b):
        assert k.wait_exit() == 0

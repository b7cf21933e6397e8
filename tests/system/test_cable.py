"""Two virtual PCs joined by a loopback null-modem cable, each KIVO in its own directory with its
MODEM.CFG and the stand-in game: the handshake, the launch listing, the game, the statistics."""

import os
import re

import pytest

from kivopty import (ABORTED, ATTEMPT, ESC, GAME_TIMEOUT, KIVO_BIN, LAUNCH_PROMPT, MAIN_MENU,
                     LINE_STATUS, RETURNED, STATS_BLOCK, crlf, plain)

# The big-packet game runs at this speed (KIVO_BIG_BAUD overrides it, to try faster lines).
BIG_BAUD = os.environ.get("KIVO_BIG_BAUD", "57600")

ABOUT = "About to launch zorl.exe -- Passing these arguments:\n"


def to_main_menus(a, b):
    a.to_main_menu("c")
    b.to_main_menu("c")


def handshake(a, b, ahead=2):
    """A enters the handshake first and sends `ahead` packets before B joins; returns the
    player numbers the two launch listings show."""
    a.key("z")
    a.expect(ATTEMPT)
    for _ in range(ahead):
        a.expect_re(r"wrote: 'PLAY\d_0'\r\n")
    b.key("z")
    b.expect(ATTEMPT)
    return launch_player(a), launch_player(b)


def launch_player(k):
    m = k.expect_re(r"  player = (\d+)\r\n  extratics = 1\r\n" + re.escape(crlf(LAUNCH_PROMPT)))
    return int(m.group(1))


def quit_both(a, b):
    for k in (a, b):
        k.key("q")
    for k in (a, b):
        assert k.wait_exit() == 0
        assert "Dropping DTR" not in k.screen


@pytest.mark.parametrize("pa,pb,ends_a,ends_b", [
    (0, 0, 0, 1),   # same proposal: only the side that comes later changes its number
    (1, 1, 1, 0),
    (0, 1, 0, 1),   # different proposals: nobody flips
    (1, 0, 1, 0),
])
def test_handshake_settles_different_players(cable, pa, pb, ends_a, ends_b):
    a, b = cable(["PLAYER=%d" % pa, "BAUD=57600"], ["PLAYER=%d" % pb, "BAUD=57600"])
    to_main_menus(a, b)
    assert handshake(a, b) == (ends_a, ends_b)

    shown_a, shown_b = plain(a.screen), plain(b.screen)
    # B finds A's packets waiting and answers at stage 1 under its settled number; A answers
    # that at stage 2 and is done; B, seeing that A has had its answer, leaves without another
    # word that would only wait in A's queue.
    assert "read: 'PLAY%d_0'\n" % pa in shown_b
    assert "wrote: 'PLAY%d_1'\n" % ends_b in shown_b
    assert "read: 'PLAY%d_1'\n" % ends_b in shown_a
    assert ("wrote: 'PLAY%d_2'\n" % ends_a + ABOUT) in shown_a
    assert ("read: 'PLAY%d_2'\n" % ends_a + ABOUT) in shown_b
    assert "_3'" not in shown_a + shown_b
    # A never took B's number as its own: it never changed.
    assert "wrote: 'PLAY%d_" % (1 - ends_a) not in shown_a

    for k in (a, b):
        k.key(ESC)
        k.expect("\n\n" + MAIN_MENU)
    quit_both(a, b)


def listing_block(args):
    """The launch listing for the given entries after arg 0 (ADDR: the record's address)."""
    lines = ["  arg 0 = %s\n" % KIVO_BIN] + [
        "  arg %d = %s\n" % (i, a) for i, a in enumerate(args, start=1)]
    text = re.escape(crlf(ABOUT + "".join(lines)))
    return text.replace("ADDR", r"(\d+)")


LISTING_CASES = {
    "defaults": ([], ["-net", "ADDR"]),
    "map without episode or devparm": (
        ["MAP=5"], ["-devparm", "-warp", "1", "5", "-net", "ADDR"]),
    "map with episode and devparm": (
        ["MAP=5", "EPISODE=2", "DEVPARM=-x"],
        ["-warp", "2", "5", "-devparm", "-x", "-net", "ADDR"]),
    "episode without map": (["EPISODE=3"], ["-episode", "3", "-net", "ADDR"]),
    "devparm with empty words": (
        ["DEVPARM=a  b "], ["-devparm", "a", "", "b", "", "-net", "ADDR"]),
    "everything": (
        ["DEATHMATCH=1", "NOMONSTERS=2", "RESPAWN=1", "SKILL=4", "LOADGAME=0",
         "CONFIG=my game.cfg", "DEVPARM=count=5"],
        ["-deathmatch", "-nomonsters", "-respawn", "-skill", "4", "-loadgame", "0", "-config",
         "my game.cfg", "-devparm", "count=5", "-net", "ADDR"]),
}
_names = list(LISTING_CASES)


@pytest.mark.parametrize("case_a,case_b", [(_names[i], _names[i + 1])
                                           for i in range(0, len(_names), 2)])
def test_launch_listing_and_escape_at_the_prompt(cable, case_a, case_b):
    cfg_a, args_a = LISTING_CASES[case_a]
    cfg_b, args_b = LISTING_CASES[case_b]
    a, b = cable(cfg_a + ["BAUD=57600"], cfg_b + ["BAUD=57600", "PLAYER=1"])
    to_main_menus(a, b)
    a.key("z")
    b.key("z")
    for k, args in ((a, args_a), (b, args_b)):
        m = k.expect_re(listing_block(args))
        assert 0 < int(m.group(1)) < 0x100000  # a real-mode linear address
        k.expect("  extratics = 1\n")
        if "" in args:
            # An empty word would cut the game's command line before "-net": KIVO says so
            # and does not start the game blind.
            k.expect("ZORL not started")
            k.expect(MAIN_MENU)
            assert LAUNCH_PROMPT not in k.transcript
        else:
            k.expect(LAUNCH_PROMPT)
            # ESC at the prompt: the game is not started, back to the menu.
            k.key(ESC)
            k.expect("\n\n" + MAIN_MENU)
            assert crlf(LAUNCH_PROMPT + "\n\n" + MAIN_MENU) in k.screen
        assert "zorl:" not in k.screen and "Returned from ZORL" not in k.screen
    quit_both(a, b)


SUMMARY = re.compile(r"zorl: packets sent (\d+), received (\d+) of \d+, lost (\d+), corrupted (\d+)\r\n"
                     r"zorl: out of order (\d+), duplicates (\d+), not from the other game (\d+)\r\n")


def play(a, b, count):
    """Both sides at the launch prompt: start the game, wait for both to come back."""
    for k in (a, b):
        k.key(" ")
    results = {}
    for k in (a, b):
        m = k.expect_re(SUMMARY.pattern, timeout=GAME_TIMEOUT)
        s = dict(zip(["sent", "received", "lost", "corrupted", "out_of_order", "duplicates",
                      "foreign"], map(int, m.groups())))
        t = k.expect_re(r"zorl: elapsed (\d+)\.(\d{3}) s")
        s["elapsed_ms"] = int(t.group(1)) * 1000 + int(t.group(2))
        k.expect("zorl: result: ok\n")
        k.expect(RETURNED + MAIN_MENU)
        assert s["sent"] == count and s["received"] == count, s
        assert s["lost"] == s["corrupted"] == s["duplicates"] == 0, s
        results[k.name] = s
    return results


def stats(k):
    k.key("s")
    m = k.expect_re(r"Start Time:    \w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}\r\n"
                    r"Playing Time:  (\d+):(\d\d):(\d\d)\r\n\r\n")
    r = k.expect_re(STATS_BLOCK.format(what="Read", irq="Receive"))
    w = k.expect_re(STATS_BLOCK.format(what="Write", irq="Transmit"))
    k.expect_re(LINE_STATUS)
    k.expect(MAIN_MENU)
    keys = ["largest", "smallest", "oversize", "largest_oversize", "packets", "overruns",
            "bytes", "per_minute", "interrupts", "per_interrupt"]
    read = dict(zip(keys, map(float, r.groups())))
    write = dict(zip(keys, map(float, w.groups())))
    return read, write


def check_stats_against_game(k, game, max_size):
    read, write = stats(k)
    # The game's own counts. Every packet it sent went through WritePacket, and so did the
    # two-byte syncs it sends every 100 ms before it first hears from the other game (at least
    # one; never more than its running time allows). Every packet it took went through
    # ReadPacket: its partner's, a left-over handshake packet (foreign), and late syncs.
    syncs_at_most = 2 + game["elapsed_ms"] // 100
    assert game["sent"] + 1 <= write["packets"] <= game["sent"] + syncs_at_most, (write, game)
    taken = game["received"] + game["foreign"]
    assert taken <= read["packets"] <= taken + syncs_at_most, (read, game)
    for side in (read, write):
        assert side["oversize"] == 0 and side["overruns"] == 0
        assert 2 <= side["smallest"] <= side["largest"] <= max_size + 8
        assert side["interrupts"] > 0


def test_game_over_the_cable_stats_and_a_second_game(cable):
    big = "count=80 size=1-504 seed=7"   # packets up to the record's 512 bytes
    a, b = cable(["BAUD=" + BIG_BAUD, "DEVPARM=" + big], ["BAUD=" + BIG_BAUD, "DEVPARM=" + big])
    to_main_menus(a, b)
    assert handshake(a, b) == (0, 1)
    games = play(a, b, 80)
    for k in (a, b):
        # The game got its words and found its record and player number.
        assert "zorl:   arg 1 = -devparm\n" in k.transcript
        assert "zorl: player %d," % (0 if k is a else 1) in k.transcript
    for k in (a, b):
        check_stats_against_game(k, games[k.name], 504)

    # A second start: a fresh handshake and a whole game again.
    assert handshake(a, b, ahead=1) == (0, 1)
    games = play(a, b, 80)
    for k in (a, b):
        check_stats_against_game(k, games[k.name], 504)
    assert a.transcript.count("Returned from ZORL") == 2
    quit_both(a, b)


# Where a PCI serial card puts its UART: a port far above the ISA ones, and a line of the
# second interrupt controller. Both sides' MODEM.CFG name them; both boards have the card there.
@pytest.mark.parametrize("chip,uart_says", [("16550", "UART is a 16550"),
                                            ("8250", "UART is an 8250")])
def test_game_with_com1_on_a_pci_card_at_irq10(cable, chip, uart_says):
    words = "count=60 size=1-504 seed=11"
    cfg = ["BAUD=" + BIG_BAUD, "PORT=0xd050", "IRQ=10", "DEVPARM=" + words]
    board = {"VPC_COM1_PORT": "0xd050", "VPC_COM1_IRQ": "10", "VPC_COM1_UART": chip}
    a, b = cable(cfg, cfg, env_a=board, env_b=board)
    for k in (a, b):
        k.expect(uart_says)
    to_main_menus(a, b)
    for k in (a, b):
        assert "  IRQ=10\n  PORT=0xd050\n" in k.transcript
    assert handshake(a, b) == (0, 1)
    games = play(a, b, 60)
    for k in (a, b):
        check_stats_against_game(k, games[k.name], 504)
    quit_both(a, b)


def test_escape_in_the_handshake_then_play_at_the_default_speed(cable):
    a, b = cable([], [])  # 9600 baud, the game's default packets
    to_main_menus(a, b)
    a.key("z")
    a.expect(ATTEMPT)
    a.expect("wrote: 'PLAY0_0'\n")
    a.key("k")  # another key is swallowed
    a.key(ESC)
    a.expect(ABORTED + MAIN_MENU)
    # B now finds A's stale packets waiting, and A comes in later: still two players.
    b.key("z")
    b.expect(ATTEMPT)
    b.expect_re(r"wrote: 'PLAY\d_\d'\r\n")
    a.key("z")
    pa, pb = launch_player(a), launch_player(b)
    assert {pa, pb} == {0, 1}
    play(a, b, 200)
    quit_both(a, b)


@pytest.mark.parametrize("pa,pb", [(0, 0), (0, 1)])
def test_ten_escapes_at_the_launch_prompt_then_a_game(cable, pa, pb):
    """Both press z, both leave the launch prompt with ESC, ten times, in turns A first, B
    first, and both at once: every handshake ends on both sides with different numbers and
    no packet of another length, and a real game follows."""
    a, b = cable(["PLAYER=%d" % pa, "BAUD=57600"], ["PLAYER=%d" % pb, "BAUD=57600"])
    to_main_menus(a, b)
    for round_ in range(10):
        first, second = [(a, b), (b, a), (a, b)][round_ % 3]
        first.key("z")
        if round_ % 3 != 2:
            first.expect_re(r"wrote: 'PLAY\d_0'\r\n")
        second.key("z")
        players = {k.name: launch_player(k) for k in (a, b)}
        assert sorted(players.values()) == [0, 1], (round_, players)
        for k in (a, b):
            k.key(ESC)
            k.expect("\n\n" + MAIN_MENU)
    for k in (a, b):
        assert "bad packet len" not in k.transcript
        assert re.search(r"PLAY\d_[4-9]", k.transcript) is None
        k.key("z")
    for k in (a, b):
        launch_player(k)
    games = play(a, b, 200)
    # No leftover handshake packet reached either game.
    assert all(g["foreign"] == 0 for g in games.values()), games
    quit_both(a, b)


def test_a_wrong_com_port_says_where_it_listens_and_the_statistics_show_it(cable):
    """COM=2 with the cable on COM1: a UART answers at 0x2f8 all the same, and the two sides
    would send PLAY for ever. After ten silent seconds each side names where it listens and
    what to check; the statistics screen shows the symptom the pages point to."""
    a, b = cable(["BAUD=115200", "COM=2"], ["BAUD=115200"])
    to_main_menus(a, b)
    for k in (a, b):
        k.key("z")
        k.expect(ATTEMPT)
    check = ": check COM=, PORT=, the cable, the other side's BAUD.\n"
    for k, port in ((a, "0x2f8"), (b, "0x3f8")):
        before = k.expect("Nothing heard at %s" % port + check, timeout=GAME_TIMEOUT)
        assert before.count("wrote: 'PLAY") == 10, before
        assert "read: " not in before, before
        k.key(ESC)
        k.expect(ABORTED + MAIN_MENU)
    a.key("s")
    a.expect_re(r"\r\n +0 Receive interrupts ")
    a.key(" ")
    a.expect(MAIN_MENU)
    quit_both(a, b)

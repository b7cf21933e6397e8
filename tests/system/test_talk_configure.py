"""Talk mode between the two sides of a cable, and the game-settings editor whose changes show in
the next launch listing."""

import re

import handshake_peer
from kivopty import ENTER, ESC, KIVO_BIN, LAUNCH_PROMPT, MAIN_MENU, crlf, talk_lines
UP_ARROW = "\x1b[A"


def test_talk_shows_a_line_typed_on_each_side_on_both_screens(cable):
    a, b = cable(["BAUD=19200"], ["BAUD=19200"])
    a.to_main_menu()
    b.to_main_menu()
    talk_lines(a, b, "hello from A", "and hi from B")
    # A key without a character code goes out, and shows, as the byte 0.
    a.key(UP_ARROW)
    a.key("!")
    for k in (a, b):
        k.expect("\x00!")
    for k in (a, b):
        k.leave_talk()
    assert "\x1b" not in b.transcript  # the ESC itself is never sent
    for k in (a, b):
        k.key("q")
        assert k.wait_exit() == 0


def answer(k, prompt, reply):
    k.expect(prompt)
    k.type_line(reply)


def launch_args(k):
    """The entries after arg 0 of the next launch listing, with the address as ADDR."""
    m = k.expect_re(re.escape(crlf("About to launch zorl.exe -- Passing these arguments:\n"
                                   "  arg 0 = %s\n" % KIVO_BIN))
                    + r"((?:  arg \d+ = [^\r]*\r\n)*)  player = \d\r\n  extratics = 1\r\n"
                    + re.escape(crlf(LAUNCH_PROMPT)))
    args = re.findall(r"  arg (\d+) = ([^\r]*)\r\n", m.group(1))
    assert [int(i) for i, _ in args] == list(range(1, len(args) + 1))
    return [re.sub(r"^\d+$", "ADDR", v) if i == str(len(args)) else v for i, v in args]


def launch_and_escape(a, b):
    """A handshake (A first, so A is done first) up to the launch prompts, then ESC on both.
    Returns A's launch arguments."""
    a.key("z")
    a.expect_re(r"wrote: 'PLAY\d_0'\r\n")
    b.key("z")
    shown = launch_args(a)
    launch_args(b)
    for k in (a, b):
        k.key(ESC)
        k.expect("\n\n" + MAIN_MENU)
    return shown


HEAD = "Configure...  Press ENTER to keep current value shown in [].\n\n"


def test_options_edited_show_in_the_next_launch_listing(cable):
    a, b = cable(["EPISODE=1", "SKILL=3", "DEVPARM=-old", "BAUD=38400"], ["BAUD=38400"])
    a.to_main_menu()
    b.to_main_menu()
    assert launch_and_escape(a, b) == ["-episode", "1", "-skill", "3", "-devparm", "-old",
                                       "-net", "ADDR"]

    a.key("c")
    answer(a, HEAD + "  deathmatch (0/1)     [0]: ", "2")   # any number is stored
    answer(a, "  nomonsters (0/1)     [0]: ", "x")          # no number: kept
    answer(a, "  respawn (0/1)        [0]: ", "")
    answer(a, "  episode (1-3)        [1]: ", "2")
    answer(a, "  map (1-9)            [1]: ", "9")
    answer(a, "  skill (1-5)          [3]: ", "5")
    answer(a, "  loadgame (0-5 or -1) [ ]: ", "0")
    answer(a, "  devparm (args or -1) [-old]\n    new devparm string: ", "-1")  # empties it
    a.expect("\n" + MAIN_MENU)
    assert launch_and_escape(a, b) == ["-deathmatch", "-devparm", "-warp", "2", "9", "-skill",
                                       "5", "-loadgame", "0", "-net", "ADDR"]

    a.key("C")
    answer(a, HEAD + "  deathmatch (0/1)     [2]: ", "")
    answer(a, "  nomonsters (0/1)     [0]: ", "1")
    answer(a, "  respawn (0/1)        [0]: ", "")
    answer(a, "  episode (1-3)        [2]: ", "4")    # out of range: not passed
    answer(a, "  map (1-9)            [9]: ", "")
    answer(a, "  skill (1-5)          [5]: ", "3")    # the shown default: not passed
    answer(a, "  loadgame (0-5 or -1) [0]: ", "-1")
    answer(a, "  devparm (args or -1) [ ]\n    new devparm string: ", "count=3 seed=2")
    a.expect("\n" + MAIN_MENU)
    assert launch_and_escape(a, b) == ["-deathmatch", "-nomonsters", "-warp", "1", "9",
                                       "-devparm", "count=3", "seed=2", "-net", "ADDR"]

    # What the editor shows now, and ENTER keeps everything as it is.
    a.key("c")
    for prompt in ["  deathmatch (0/1)     [2]: ", "  nomonsters (0/1)     [1]: ",
                   "  respawn (0/1)        [0]: ", "  episode (1-3)        [1]: ",
                   "  map (1-9)            [9]: ", "  skill (1-5)          [3]: ",
                   "  loadgame (0-5 or -1) [ ]: ",
                   "  devparm (args or -1) [count=3 seed=2]\n    new devparm string: "]:
        answer(a, prompt, "")
    a.expect("\n" + MAIN_MENU)
    for k in (a, b):
        k.key("q")
        assert k.wait_exit() == 0


def overrun_errors(k):
    k.key("s")
    m = k.expect_re(r"(\d+) Overrun errors\r\n\r\n")
    k.expect(MAIN_MENU)
    return int(m.group(1))


def test_flood_in_the_menu_then_talk_and_a_handshake(tmp_path, kivos):
    """The other side pastes 2548 bytes while this side looks at its statistics: the queue holds
    what fits and counts the rest as one overrun; talk mode then shows exactly the bytes held,
    then what the other side sends next; a flood of escape bytes in talk mode changes nothing;
    and the next handshake completes with a peer that does it to the letter."""
    import socket
    import time
    from kivopty import LISTEN_ANY, Kivo, listening_port, player_dir

    k = kivos(player_dir(tmp_path, "a", ["BAUD=115200"]),
              {"VPC_COM1": LISTEN_ANY}, name="A")
    port = listening_port(k)
    sock = socket.create_connection(("127.0.0.1", port))
    try:
        k.to_main_menu()
        assert overrun_errors(k) == 0
        sock.sendall(b"x" * 2548)
        deadline = time.monotonic() + 30
        while overrun_errors(k) == 0:
            assert time.monotonic() < deadline, "the flood never filled the receive queue"
        assert overrun_errors(k) == 1  # one overflow, counted once

        k.to_talk()
        sock.sendall(b"HELLO")
        shown = k.expect("HELLO")
        assert shown.count("x") == 2048 and shown.endswith("x" * 2048), shown[-80:]
        sock.sendall(b"p" * 3001)
        k.expect("p" * 3001)
        k.leave_talk()

        k.key("z")
        theirs = handshake_peer.handshake(sock, player=0)
        assert theirs is not None, "the peer's handshake did not complete"
        m = k.expect_re(r"  player = (\d+)\r\n  extratics = 1\r\n" + re.escape(crlf(LAUNCH_PROMPT)))
        assert int(m.group(1)) != theirs
        k.key(ESC)
        k.expect("\n\n" + MAIN_MENU)
        k.key("q")
        assert k.wait_exit() == 0
    finally:
        sock.close()

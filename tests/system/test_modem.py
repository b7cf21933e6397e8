"""Two virtual PCs with modems: one answers, the other dials by phone-book name; they play, talk
and hang up, as two people at their keyboards would."""

import pytest

from kivopty import (GAME_TIMEOUT, LAUNCH_PROMPT, MAIN_MENU, RETURNED, listening_port,
                     player_dir, talk_lines)

ANSWER_CFG = ["BAUD=57600", "INIT1=ATZ", "INIT2=ATE1", "HANGUP=ATH0"]
DIAL_CFG = ["BAUD=57600", "INIT1=ATZ", "HANGUP=ATH0",
            "NUMBER=111",            # before any name: passed over
            "NAME=home", "NUMBER=222",
            "NAME=office", "NUMBER=5551234 ext 9",  # only the first word is dialled
            "NAME=officeannex", "NUMBER=333"]


def answering(tmp_path, kivos):
    """A, waiting for a ring on a loopback port; returns A and the port."""
    a = kivos(player_dir(tmp_path, "a", ANSWER_CFG),
              {"VPC_COM1": "modem:listen=127.0.0.1:0"}, name="A")
    port = listening_port(a)
    a.to_link_menu()
    a.key("a")
    a.expect("Modem command : ATZ\nModem response: ")
    a.expect("Modem response: OK\n")
    a.expect("Modem command : ATE1\n")
    a.expect("\nWaiting for ring...\n\nModem response: ")
    return a, port


def dial_up(tmp_path, kivos, dial_cfg, dial_keys):
    """A answers on a loopback port; B's phone book maps 5551234 there and B dials with
    dial_keys(b). Returns both once they saw CONNECT and are at the main menu."""
    a, port = answering(tmp_path, kivos)
    b = kivos(player_dir(tmp_path, "b", dial_cfg),
              {"VPC_COM1": "modem", "VPC_PHONEBOOK": "5551234=127.0.0.1:%d" % port}, name="B")
    b.to_link_menu()
    b.key("D")
    b.expect("Modem command : ATZ\n")
    b.expect("Modem response: OK\n")
    dial_keys(b)

    a.expect("RING\n")
    a.expect("Modem command : ATA\n")
    for k in (a, b):
        k.expect_re(r"Modem response: CONNECT \d+\r\n")
        k.expect("\n" + MAIN_MENU)
    return a, b


@pytest.fixture
def modems(tmp_path, kivos):
    """B dials "off", which begins the phone-book name office."""
    def by_name(b):
        b.expect("\nEnter number to dial or phonebook name: ")
        b.type_line("off")
        b.expect("\nDialing 5551234\n\nModem command : ATDT5551234\n")
    return dial_up(tmp_path, kivos, DIAL_CFG, by_name)


def test_pulse_dialling_of_the_stored_number(tmp_path, kivos):
    def stored(b):
        b.expect("\nDial 5551234? (y/n): ")
        b.key("Y")
        b.expect("\nDialing 5551234\n\nModem command : ATDP5551234\n")
    a, b = dial_up(tmp_path, kivos, ["BAUD=38400", "INIT1=ATZ", "HANGUP=ATH0", "PULSEDIAL=1",
                                     "DIAL=5551234"], stored)
    assert "Enter number to dial" not in b.transcript
    for k in (b, a):
        k.key("q")
        k.expect("\nDropping DTR\n")
        assert k.wait_exit() == 0


def test_answer_dial_play_talk_and_hang_up(modems):
    a, b = modems
    assert "Dialing 222" not in b.transcript and "Dialing 111" not in b.transcript

    # A game over the modem line, nothing lost.
    a.key("z")
    a.expect_re(r"wrote: 'PLAY0_0'\r\n")
    b.key("z")
    for k in (a, b):
        k.expect(LAUNCH_PROMPT)
    for k in (a, b):
        k.key(" ")
    for k in (a, b):
        m = k.expect_re(r"zorl: packets sent (\d+), received (\d+) of 200, lost 0, corrupted 0\r\n"
                        r"zorl: out of order \d+, duplicates 0, not from the other game \d+\r\n",
                        timeout=GAME_TIMEOUT)
        assert m.group(1) == m.group(2) == "200"
        k.expect("zorl: result: ok\n")
        k.expect(RETURNED + MAIN_MENU)

    # Talk: a line typed on each side shows on both screens. A's handshake leftover, if any,
    # was taken by the game.
    talk_lines(a, b, "ring ring from A", "B here")
    for k in (a, b):
        k.leave_talk()

    # B quits: the modem is hung up first, then the program ends with status 0.
    b.key("q")
    b.expect("\n\nDropping DTR\n")
    b.expect("Modem command : +++\n")
    b.expect("Modem command : ATH0\n")
    assert b.wait_exit() == 0
    assert "Warning: No HANGUP=" not in b.transcript

    # A's modem lost its carrier and says so; A sees it in talk mode.
    a.to_talk()
    a.expect("NO CARRIER")
    a.leave_talk()
    a.key("q")
    a.expect("\n\nDropping DTR\n")
    assert a.wait_exit() == 0


def test_escape_while_waiting_for_the_ring_hangs_up_and_shows_the_link_menu(tmp_path, kivos):
    a = kivos(player_dir(tmp_path, "a", ["BAUD=19200"]),
              {"VPC_COM1": "modem:listen=127.0.0.1:0"}, name="A")
    a.to_link_menu()
    a.key("a")
    a.expect("\nWaiting for ring...\n\nModem response: ")
    a.key("x")   # swallowed
    a.key("\x1b")
    a.expect("\nModem response aborted.\n")
    a.expect("\nDropping DTR\n")
    a.expect("Modem command : +++\n")
    # No HANGUP= in this MODEM.CFG: the default, with its warning.
    a.expect("Warning: No HANGUP= string in MODEM.CFG file. Using default.\n"
             "Modem command : ATH0\n")
    a.expect("\nSelect an option: 'D'ial, 'A'nswer, 'C'onnected already, 'Q'uit: ")
    # Quit now hangs up once more, since a modem was used.
    a.key("q")
    a.expect("\nDropping DTR\n")
    assert a.wait_exit() == 0


def test_keyboard_input_that_ends_hangs_up_through_the_one_way_out(tmp_path, kivos):
    """B's keys come from a pipe that is closed once the call is up: B says its input has
    ended, then hangs the modem up and gives the port back, as Quit would, and exits 1."""
    import os
    import pexpect.popen_spawn
    from kivopty import KIVO_BIN, TIMEOUT

    a, port = answering(tmp_path, kivos)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VPC_")}
    env.update({"VPC_COM1": "modem", "VPC_PHONEBOOK": "5551234=127.0.0.1:%d" % port})
    b = pexpect.popen_spawn.PopenSpawn([KIVO_BIN], cwd=player_dir(tmp_path, "b", DIAL_CFG),
                                       env=env, encoding="latin-1", timeout=TIMEOUT)
    try:
        b.send(" ")
        b.expect_exact("'Q'uit: ")
        b.send("d")
        b.expect_exact("Enter number to dial or phonebook name: ")
        b.send("off\r")
        b.expect(r"Modem response: CONNECT \d+\n")
        b.expect_exact(MAIN_MENU)
        # The dialling modem reports CONNECT before the other side has answered.
        a.expect("Modem command : ATA\n")
        a.expect_re(r"Modem response: CONNECT \d+\r\n")
        a.expect("\n" + MAIN_MENU)
        b.sendeof()
        b.expect_exact("\nKeyboard input has ended.\n")
        b.expect_exact("\nDropping DTR\n")
        b.expect_exact("Modem command : ATH0\n")
        b.expect(pexpect.EOF)
        assert b.wait() == 1
        assert "Keyboard input has ended" not in b.before
    finally:
        if b.proc.poll() is None:
            b.kill(9)

    # The call really ended: A's modem says NO CARRIER, which A sees in talk mode.
    a.to_talk()
    a.expect("NO CARRIER")

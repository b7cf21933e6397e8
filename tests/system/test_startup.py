"""Start-up, the settings listing, both menus and the plain Quit, on one virtual PC whose COM1
line is idle."""

import os
import signal
import sys
import time

import pexpect
import pytest

from kivopty import (ENTER, KIVO_BIN, LINK_MENU, MAIN_MENU, PRESS_ANY_KEY, crlf, plain,
                     write_cfg)

BANNER = (" " * 25 + "-" * 29 + "\n"
          + " " * 35 + "KIVO.EXE" + " " * 11 + "\n"
          + " " * 27 + "ZORL SERIAL DEVICE DRIVER" + "  \n"
          + " " * 25 + "-" * 29 + "\n")

READING = "\n\n\n\nReading MODEM.CFG file...\n\n"

USAGE = ("\n\n\n\n\nKIVO.EXE is run without arguments.  Just type \"kivo.exe\"\n\n"
         "To change computer-related settings, edit the MODEM.CFG file,\n"
         "and to change game settings, use the CONFIGURE option while running.\n\n"
         "Yes, this means setup.exe won't work, but don't sweat the small stuff. :-)\n\n"
         "Press a key to continue...\n")

NO_VECTOR = ("Warning: no NULL or iret interrupt vectors were found in the 0x60 to 0x66\n"
             "range.  You can specify a vector with the VECTOR=0x<num> line in modem.cfg.\n"
             "Press a key to continue...\n")

NO_CFG = "Couldn't read MODEM.CFG file.\n\n"

NO_UART = "No UART answers at port %s: check COM= and PORT= in MODEM.CFG.\n\n"


def port_lines(port="0x3f8", irq=4, chip="a 16550"):
    """What the port set-up prints: where it looks (when it had to fill something in and the
    BIOS offers its configuration query), then the chip it found."""
    looking = "Looking for UART at port %s, irq %d...\n\n" % (port, irq) if port else ""
    return looking + "UART is %s\n\n" % chip


START = READING + port_lines() + PRESS_ANY_KEY


def listing(**given):
    """The settings screen as print_config_settings writes it, defaults for COM1 unless given."""
    values = dict(INIT1="", INIT2="", HANGUP="", CONFIG="", DEVPARM="", BAUD="9600", DIAL="",
                  COM="1", IRQ="4", PORT="0x3f8", VECTOR="0x60", LOADGAME=" ", EPISODE="1",
                  MAP="1", SKILL="3", PLAYER="0", PULSEDIAL="0", DEATHMATCH="0",
                  NOMONSTERS="0", RESPAWN="0")
    values.update(given)
    return "\nUsing the following settings:\n" + "".join(
        "  %s=%s\n" % (k, v) for k, v in values.items())


@pytest.fixture
def pc(tmp_path, kivos):
    """One KIVO in tmp_path with the given MODEM.CFG lines (None: no file at all)."""
    def start(cfg_lines=(), env=None, args=(), cfg_name="MODEM.CFG"):
        if cfg_lines is not None:
            write_cfg(str(tmp_path), list(cfg_lines), cfg_name)
        return kivos(str(tmp_path), env=env, args=args)
    return start


def test_banner_and_reading_are_the_first_text_and_exact(pc):
    k = pc()
    before = k.expect(BANNER + START)
    # Only the screen clearing comes before the banner: no other text.
    assert plain(before) == ""
    k.key(" ")
    k.expect(listing() + LINK_MENU)
    k.key("q")
    assert k.wait_exit() == 0


@pytest.mark.parametrize("args", [["x"], ["-h", "two words"]])
def test_usage_when_given_arguments_then_start_up_goes_on_after_a_key(pc, args):
    k = pc(["BAUD=19200"], args=args)
    before = k.expect(USAGE)
    assert plain(before) == ""
    # It waits for the key: the banner must not show on its own.
    assert k.output_while_waiting_for_a_key() == ""
    k.key("k")
    k.expect(BANNER + START)
    k.key(" ")
    k.expect(listing(BAUD="19200") + LINK_MENU)
    k.key("q")
    assert k.wait_exit() == 0


SETTINGS_CASES = {
    "empty file": ([], {}),
    "every key": ([
        "INIT1=AT &F &C1 ",
        "INIT2=ATX4",
        "HANGUP=ATH0",
        "CONFIG=my game.cfg",
        "DEVPARM=-x -y",
        "BAUD=38400",
        "baud=57600",          # lower case: ignored
        "DIAL=5551234",
        "COM=2",
        "  COM=3",             # blank before the key: ignored
        "LOADGAME=3",
        "EPISODE=2",
        "MAP=7",
        "SKILL=5",
        "PLAYER=1",
        "PULSEDIAL=1",
        "DEATHMATCH=1",
        "NOMONSTERS=1",
        "RESPAWN=1",
        "VECTOR=0x65",
        "NAME=office",         # phone book: never a setting
        "NUMBER=999",
    ], dict(INIT1="AT &F &C1 ", INIT2="ATX4", HANGUP="ATH0", CONFIG="my game.cfg",
            DEVPARM="-x -y", BAUD="38400", DIAL="5551234", COM="2", IRQ="3", PORT="0x2f8",
            VECTOR="0x65", LOADGAME="3", EPISODE="2", MAP="7", SKILL="5", PLAYER="1",
            PULSEDIAL="1", DEATHMATCH="1", NOMONSTERS="1", RESPAWN="1")),
    "out of range and last wins": ([
        "BAUD=19200", "BAUD=300", "COM=5", "EPISODE=4", "MAP=0", "SKILL=6", "LOADGAME=6",
        "PLAYER=2", "DIAL=111", "DIAL=222", "PORT=0x3F8", "IRQ=4",
    ], dict(DIAL="222")),
}


@pytest.mark.parametrize("lines,shown", SETTINGS_CASES.values(), ids=SETTINGS_CASES.keys())
def test_settings_listing(pc, lines, shown):
    k = pc(lines)
    k.to_link_menu()
    assert crlf(listing(**shown) + LINK_MENU) in k.screen
    k.key("q")
    assert k.wait_exit() == 0


PORT_CASES = {
    "isa defaults": ([], {}, port_lines(), {}),
    "com2 on isa": (["COM=2"], {}, port_lines("0x2f8", 3), dict(COM="2", IRQ="3", PORT="0x2f8")),
    "com3 on micro channel": (["COM=3"], {"VPC_BUS": "mca"}, port_lines("0x3220", 3),
                              dict(COM="3", IRQ="3", PORT="0x3220")),
    "no bus query: filled in silently": ([], {"VPC_BUS": "none"}, port_lines(None), {}),
    "both given: nothing looked up": (["PORT=0x3f8", "IRQ=4"], {}, port_lines(None), {}),
    "irq given, port filled in": (["IRQ=4"], {}, port_lines(), {}),
    "an 8250": ([], {"VPC_COM1_UART": "8250"}, port_lines(chip="an 8250"), {}),
}


@pytest.mark.parametrize("lines,env,shown,values", PORT_CASES.values(), ids=PORT_CASES.keys())
def test_port_set_up_messages(pc, lines, env, shown, values):
    k = pc(lines, env=env)
    k.expect(BANNER + READING + shown + PRESS_ANY_KEY)
    k.key(" ")
    k.expect(listing(**values) + LINK_MENU)
    k.key("q")
    assert k.wait_exit() == 0


def test_last_line_without_line_feed_gives_its_value_whole(pc, tmp_path):
    with open(os.path.join(str(tmp_path), "MODEM.CFG"), "wb") as f:
        f.write(b"BAUD=57600\r\nHANGUP=ATH0 +")
    k = pc(None)
    k.to_link_menu()
    assert crlf(listing(BAUD="57600", HANGUP="ATH0 +") + LINK_MENU) in k.screen
    k.key("q")
    assert k.wait_exit() == 0


@pytest.mark.parametrize("name", ["modem.cfg", "Modem.Cfg"])
def test_modem_cfg_found_whatever_the_case_of_its_name(pc, name):
    k = pc(["BAUD=115200"], cfg_name=name)
    k.to_link_menu()
    assert crlf(listing(BAUD="115200")) in k.screen
    k.key("q")
    assert k.wait_exit() == 0


PORT_REFUSED = ("PORT=%s cannot be used: a serial port's base is a multiple of 8 from 0x100 up, "
                "written as 0x and hexadecimal digits (PORT= in MODEM.CFG).\n\n")
IRQ_REFUSED = ("IRQ=%s cannot be used: the serial port's IRQ must be 2 to 15, written in "
               "decimal (IRQ= in MODEM.CFG).\n\n")

# Start-ups that cannot give a link end at once with status 1 and one plain line: nothing at
# the port (every register of an empty port reads 0xFF), said in place of the chip line; a
# PORT no PC's UART can have; a value read as other than what was written, named as written.
FATAL_CASES = {
    "no uart at the port": ([], {"VPC_COM1_UART": "none"},
                            "Looking for UART at port 0x3f8, irq 4...\n\n" + NO_UART % "0x3f8"),
    "com2 named, but the pc has none": (["COM=2"], {"VPC_COM2_UART": "none"},
                                        "Looking for UART at port 0x2f8, irq 3...\n\n"
                                        + NO_UART % "0x2f8"),
    "port 0": (["PORT=0x0"], {}, PORT_REFUSED % "0x0"),
    "port not a multiple of 8": (["PORT=0x3f9"], {}, PORT_REFUSED % "0x3f9"),
    "port 0xffff written out": (["PORT=0xffff"], {}, PORT_REFUSED % "0xffff"),
    "irq written in hex": (["IRQ=0x0a"], {}, IRQ_REFUSED % "0x0a"),
}


@pytest.mark.parametrize("lines,env,said", FATAL_CASES.values(), ids=FATAL_CASES.keys())
def test_start_up_that_cannot_give_a_link_says_why_and_ends(pc, lines, env, said):
    k = pc(lines, env=env)
    assert k.wait_exit() == 1
    screen = plain(k.screen)
    assert screen.endswith(BANNER + READING + said), screen[-600:]
    assert "UART is a" not in screen


def test_no_modem_cfg_is_a_fatal_error_with_status_1(pc):
    k = pc(None)
    assert k.wait_exit() == 1
    screen = k.screen
    assert crlf(BANNER + NO_CFG) in screen
    assert plain(screen).endswith(BANNER + NO_CFG)
    assert "Reading MODEM.CFG" not in screen


# Quit from either menu: the link menu's key itself, or any other key there and then the main
# menu's. Keys the main menu does not know just show its prompt again.
QUIT_CASES = {
    "q at the link menu": (None, "q"),
    "Q at the link menu": (None, "Q"),
    "c then q": ("c", "q"),
    "C then Q": ("C", "Q"),
    "x then q": ("x", "q"),
    "enter then Q": (ENTER, "Q"),
    "7 then q": ("7", "q"),
}


@pytest.mark.parametrize("link_key,quit_key", QUIT_CASES.values(), ids=QUIT_CASES.keys())
def test_quit_without_a_modem(pc, link_key, quit_key):
    k = pc()
    k.to_link_menu()
    last_prompt = LINK_MENU
    if link_key is not None:
        k.key(link_key)
        k.expect("\n\n" + MAIN_MENU)
        for other in ["x", "9", ENTER]:
            k.key(other)
            k.expect("\n" + MAIN_MENU)
        last_prompt = MAIN_MENU
    k.key(quit_key)
    assert k.wait_exit() == 0
    # No modem: no hang-up, no message, nothing after the prompt's line feed.
    assert "Dropping DTR" not in k.screen
    assert "Modem command" not in k.screen
    assert plain(k.screen).endswith(last_prompt + "\n")


@pytest.mark.parametrize("key", ["s", "S"])
def test_stats_before_any_game(pc, key):
    k = pc()
    k.to_main_menu()
    k.key(key)
    k.expect("Read statistics:\n")
    m = k.expect_re(
        r"UART line status\r\n( +\d+ Breaks detected +\d+ Framing errors\r\n)"
        r"( +\d+ Parity errors +\d+ Overrun errors\r\n)\r\n")
    shown = plain(k.screen)
    report = shown[shown.rindex("Read statistics:"):]
    # No game yet: no time lines, and both rates per minute are 0.0 whatever was counted.
    assert "Start Time" not in shown and "Playing Time" not in shown
    assert report.count("      0.0 Average bytes/minute\n") == 2
    assert "%9d Largest packet      %9d Smallest packet\n" % (0, 0) in report
    k.expect(MAIN_MENU)
    k.key("q")
    assert k.wait_exit() == 0


@pytest.mark.parametrize("key", ["t", "T"])
def test_talk_entered_and_left_with_escape(pc, key):
    k = pc()
    k.to_main_menu()
    k.to_talk(key)
    k.leave_talk()
    k.key("q")
    assert k.wait_exit() == 0


@pytest.mark.parametrize("key", ["c", "C"])
def test_configure_entered_and_left_with_enter_everywhere(pc, key):
    k = pc()
    k.to_main_menu()
    k.key(key)
    k.expect("Configure...  Press ENTER to keep current value shown in [].\n\n"
             "  deathmatch (0/1)     [0]: ")
    for _ in range(7):
        k.key(ENTER)
    k.expect("  devparm (args or -1) [ ]\n    new devparm string: ")
    k.key(ENTER)
    k.expect("\n" + MAIN_MENU)
    k.key("q")
    assert k.wait_exit() == 0


VECTOR_CASES = {
    "two handlers": ("handler,handler", "0x62"),
    "an iret stub is free": ("iret,handler", "0x60"),
    "iret after a handler": ("handler,iret", "0x61"),
    "only the last is free": ("handler,handler,handler,handler,handler,handler,iret", "0x66"),
    "null after handlers": ("handler,handler,handler,null", "0x63"),
}


@pytest.mark.parametrize("vectors,picked", VECTOR_CASES.values(), ids=VECTOR_CASES.keys())
def test_vector_search(pc, vectors, picked):
    k = pc(env={"VPC_VECTORS": vectors})
    k.expect(START)
    k.key(" ")
    k.expect(listing(VECTOR=picked) + LINK_MENU)
    assert "Warning: no NULL" not in k.screen
    k.key("q")
    assert k.wait_exit() == 0


def test_vector_from_modem_cfg_is_used_without_search(pc):
    k = pc(["VECTOR=0x61"], env={"VPC_VECTORS": "handler,handler"})
    k.to_link_menu()
    assert crlf(listing(VECTOR="0x61")) in k.screen
    k.key("q")
    assert k.wait_exit() == 0


def test_no_free_vector_warns_waits_for_a_key_and_takes_0x66(pc):
    k = pc(env={"VPC_VECTORS": ",".join(["handler"] * 7)})
    k.expect(READING + "Looking for UART at port 0x3f8, irq 4...\n\n" + NO_VECTOR)
    assert k.output_while_waiting_for_a_key() == "", "went on without the key"
    k.key("w")
    k.expect(port_lines("") + PRESS_ANY_KEY)
    assert crlf(NO_VECTOR + port_lines("") + PRESS_ANY_KEY) in k.screen
    k.key(" ")
    k.expect(listing(VECTOR="0x66") + LINK_MENU)
    k.key("q")
    assert k.wait_exit() == 0


# ---- the terminal is given back as it was -------------------------------------------------

WRAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ttywrap.py")


def _wrapped(tmp_path, kivos):
    write_cfg(str(tmp_path), [])
    report = os.path.join(str(tmp_path), "tty-report")
    k = kivos(str(tmp_path), command=[sys.executable, WRAP, report, KIVO_BIN])
    return k, report


def _report(k, report):
    k.expect("ttywrap: done\n")
    k.wait_exit()
    with open(report) as f:
        rc, same, detail = f.read().split(" ", 2)
    return int(rc), same, detail


def test_terminal_restored_after_quit(tmp_path, kivos):
    k, report = _wrapped(tmp_path, kivos)
    k.to_main_menu()
    k.key("q")
    rc, same, detail = _report(k, report)
    assert rc == 0
    assert same == "same", detail


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_terminal_restored_after_a_signal(tmp_path, kivos, sig):
    k, report = _wrapped(tmp_path, kivos)
    k.to_link_menu()  # raw mode is on: the key was taken without echo
    with open(report + ".pid") as f:
        pid = int(f.read())
    os.kill(pid, sig)
    rc, same, detail = _report(k, report)
    assert rc == -sig
    assert same == "same", detail

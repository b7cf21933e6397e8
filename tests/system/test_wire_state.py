"""The virtual PC tells the state of its wires off KIVO's screen: one line on stderr at
start-up and the terminal's window title, set and put back. KIVO's screen bytes stay exactly
those of a run whose stderr is a plain file."""

import os
import re
import select
import signal
import socket
import time

import pexpect
import pytest

from kivopty import (LINK_MENU, LISTEN_ANY, PRESS_ANY_KEY, TIMEOUT, crlf, free_port,
                     listening_port, reported_port, write_cfg)

PUSH = "\x1b[22;0t"
POP = "\x1b]2;\x07\x1b[23;0t"
TITLE = re.compile(r"\x1b\]2;([^\x07]*)\x07")


class StderrTerminal:
    """A pseudo-terminal of its own for the program's stderr, read as it arrives."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.data = ""

    def pump(self, timeout=0.0):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                self.data += os.read(self.master, 4096).decode("latin-1")
            except OSError:  # every writer has gone
                time.sleep(timeout)

    def wait_for(self, pattern, what):
        deadline = time.monotonic() + TIMEOUT
        while not re.search(pattern, self.data):
            if time.monotonic() > deadline:
                raise AssertionError("%s never reached stderr; it holds %r" % (what, self.data))
            self.pump(0.1)

    def titles(self):
        return TITLE.findall(self.data)

    def close(self):
        os.close(self.master)


@pytest.fixture
def station(tmp_path, kivos):
    """Starts KIVO in tmp_path on a line; stderr on its own terminal, on the program's
    terminal ("terminal"), or in a file (None)."""
    write_cfg(str(tmp_path), ["BAUD=9600"])
    opened = []

    def start(wire, stderr):
        term = None
        if stderr == "pty":
            term = StderrTerminal()
            opened.append(term)
            stderr = term.slave
        k = kivos(str(tmp_path), env={"VPC_COM1": wire} if wire else {}, stderr=stderr)
        if term:
            os.close(term.slave)
        return k, term

    yield start
    for term in opened:
        term.close()


def reference_screen(station):
    """KIVO's bytes on a machine with no cable and stderr in a file: start-up, the link menu,
    Quit."""
    k, _ = station(None, None)
    k.expect(PRESS_ANY_KEY)
    k.key(" ")
    k.expect(LINK_MENU)
    at_menu = k.screen
    k.key("q")
    assert k.wait_exit() == 0
    assert "no cable on COM1, COM2, COM3, COM4" in k.stderr_text
    assert "MACHINE.md" in k.stderr_text
    return at_menu, k.screen


def peer_comes_and_goes(port, term=None, k=None):
    """A far end connects to the listening wire and hangs up; waits for both to be reported."""
    with socket.create_connection(("127.0.0.1", port)) as peer:
        if term:
            term.wait_for(r"COM1: connected, peer 127\.0\.0\.1:%d" % peer.getsockname()[1],
                          "the connected peer")
        else:
            k.expect_re(r"\x1b\]2;KIVO  COM1: connected, peer 127\.0\.0\.1:\d+\x07")
    gone = r"COM1: peer gone; listening on 127\.0\.0\.1:%d" % port
    if term:
        term.wait_for(gone, "the peer's leaving")
    else:
        k.expect_re(r"\x1b\]2;KIVO  " + gone + r"\x07")


CASES = {
    "no cable": (None, "no cable on COM1, COM2, COM3, COM4", "COM1: no cable"),
    "pty with a link": ("pty:link={link}", "COM1: pty {link} (/dev/pts/", "COM1: pty {link} ("),
    "listening, peer comes and goes": ("tcp-listen:127.0.0.1:{port}",
                                       "COM1: listening on 127.0.0.1:{port};",
                                       "COM1: listening on 127.0.0.1:{port}"),
    "calling, nobody there": ("tcp:127.0.0.1:{port}", "COM1: calling 127.0.0.1:{port};",
                              "COM1: calling 127.0.0.1:{port}"),
    "modem": ("modem:listen=127.0.0.1:{port}", "COM1: modem, answering on port {port};",
              "COM1: modem, answering on port {port}"),
}


@pytest.mark.parametrize("wire,line,title", CASES.values(), ids=CASES.keys())
def test_state_on_stderr_and_title_while_the_screen_is_unchanged(station, tmp_path, wire, line,
                                                                  title):
    at_menu, whole = reference_screen(station)
    # A listener takes a free port itself and names it; a caller is given one nobody has.
    listens = wire is not None and not wire.startswith(("tcp:", "pty"))
    port = 0 if listens else free_port()
    link = str(tmp_path / "com1-link")
    fill = lambda text: text and text.format(port=port, link=link)
    k, term = station(fill(wire), "pty")
    term.wait_for(re.escape(PUSH) + TITLE.pattern, "the first title")
    # One line before the first screen, a modem answering on a free port's too.
    first_line = term.data.split("\r\n")[0]
    if listens:
        port = reported_port(first_line)
        assert port, first_line
    assert first_line.startswith("kivo: " + fill(line)), first_line
    assert first_line.endswith("Machine settings: platform/host/MACHINE.md in KIVO's source"), first_line
    assert term.titles()[0].startswith("KIVO  " + fill(title)), term.titles()
    k.expect(PRESS_ANY_KEY)
    if wire and wire.startswith("pty"):
        target = os.readlink(link)
        assert re.fullmatch(r"/dev/pts/\d+", target) and target in first_line
    if wire and wire.startswith("tcp-listen"):
        peer_comes_and_goes(port, term=term)
    k.key(" ")
    k.expect(LINK_MENU)
    assert k.screen == at_menu
    k.key("q")
    assert k.wait_exit() == 0
    assert k.screen == whole
    term.pump(0.5)
    assert term.data.endswith(POP), repr(term.data[-80:])
    assert not os.path.lexists(link)


def test_on_the_same_terminal_the_screen_is_kivos_once_the_title_is_taken_out(station):
    """As a person starts it: stderr on the terminal. The start-up line comes before the first
    screen, titles are whole sequences between KIVO's writes, and the title is put back."""
    at_menu, whole = reference_screen(station)
    k, _ = station(LISTEN_ANY, "terminal")
    port = listening_port(k)
    k.expect(PRESS_ANY_KEY)
    peer_comes_and_goes(port, k=k)
    k.key(" ")
    k.expect(LINK_MENU)
    k.key("q")
    assert k.wait_exit() == 0
    screen = k.screen
    assert screen.endswith(POP)
    start_line = re.match(r"kivo: COM1: listening on 127\.0\.0\.1:%d;[^\r\n]*\r\n" % port, screen)
    assert start_line, screen[:200]
    kivo_only = TITLE.sub("", screen[start_line.end():]).replace(PUSH, "").replace(
        "\x1b[23;0t", "")
    assert kivo_only == whole


def test_with_stderr_in_a_file_the_title_stays_live_on_the_terminal(station):
    """`2> ports.txt`, as the README advises to keep the start-up line: the file gets that
    line alone, and the window title goes on following the cable on the terminal."""
    k, _ = station(LISTEN_ANY, None)
    k.expect(PRESS_ANY_KEY)
    port = listening_port(k)
    with socket.create_connection(("127.0.0.1", port)):
        deadline = time.monotonic() + TIMEOUT
        while not any("COM1: connected, peer" in t for t in k.child.titles):
            assert time.monotonic() < deadline, k.child.titles
            k.child.expect([pexpect.TIMEOUT], timeout=0.1)
    k.key(" ")
    k.expect(LINK_MENU)
    k.key("q")
    assert k.wait_exit() == 0
    titles = k.child.titles
    assert titles[0] == PUSH and titles[-2:] == ["\x1b]2;\x07", "\x1b[23;0t"], titles
    shown = [TITLE.match(t).group(1) for t in titles[1:-2]]
    assert shown[0] == "KIVO  COM1: listening on 127.0.0.1:%d" % port, shown
    assert any(t.startswith("KIVO  COM1: connected, peer 127.0.0.1:") for t in shown), shown
    assert k.stderr_text.startswith("kivo: COM1: listening on 127.0.0.1:%d;" % port)
    assert k.stderr_text.count("\n") == 1 and "\x1b" not in k.stderr_text, k.stderr_text


def test_a_signal_takes_the_title_and_the_link_away(station, tmp_path):
    link = str(tmp_path / "modem-line")
    k, term = station("pty:link=" + link, "pty")
    k.expect(PRESS_ANY_KEY)
    assert os.path.islink(link)
    k.child.kill(signal.SIGTERM)
    k.wait_exit()
    assert k.signal == signal.SIGTERM
    term.pump(0.5)
    assert term.data.endswith(POP), repr(term.data[-80:])
    assert not os.path.lexists(link)


def test_a_stale_link_is_replaced_and_anything_else_refused(station, tmp_path):
    stale = tmp_path / "stale"
    os.symlink("/dev/pts/nowhere", stale)
    k, _ = station("pty:link=%s" % stale, None)
    k.expect(PRESS_ANY_KEY)
    assert os.readlink(stale).startswith("/dev/pts/") and os.readlink(stale) != "/dev/pts/nowhere"
    k.key(" ")
    k.key("q")
    assert k.wait_exit() == 0
    assert not os.path.lexists(stale)

    mine = tmp_path / "notes.txt"
    mine.write_text("keep me")
    k, _ = station("pty:link=%s" % mine, None)
    assert k.wait_exit() == 1
    assert "pty:link=%s: something that is not a link is already there" % mine in k.stderr_text
    assert mine.read_text() == "keep me"


def test_a_serial_device_that_fails_is_reported(station):
    """A serial device whose far side goes away (an adapter pulled out; here a pty whose
    master is closed) shows as a device error."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    k, term = station("serial:" + path, "pty")
    term.wait_for(re.escape("KIVO  COM1: serial " + path), "the serial device")
    assert term.data.startswith("kivo: COM1: serial %s;" % path)
    k.expect(PRESS_ANY_KEY)
    os.close(master)
    term.wait_for(re.escape("KIVO  COM1: device error on %s: " % path) + r"(hung up|Input/output)",
                  "the device error")
    k.key(" ")
    k.expect(LINK_MENU)
    k.key("q")
    assert k.wait_exit() == 0

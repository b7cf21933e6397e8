"""./kivo-demo in terminals of fixed sizes: the panes side by side or one above the other, each
at least 80x25, or a message asking for a larger window; the hint right inside a tmux; the
labels player 0 and 1; KIVO's wire state in each pane's border through the window title."""

import os
import random
import subprocess
import time

import pexpect
import pytest

from kivopty import KIVO_BIN, REPO, TIMEOUT

DEMO = os.path.join(REPO, "kivo-demo")
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(KIVO_BIN)))


def tmux(sock, *args):
    return subprocess.run(["tmux", "-L", sock] + list(args), capture_output=True, text=True)


def wait_for(what, probe):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("never: " + what)


@pytest.fixture
def sockets():
    """Names for tmux servers of this test's own, every one killed afterwards."""
    made = []

    def name(role):
        made.append("kivo-test-%s-%d-%06d" % (role, os.getpid(), random.randrange(10 ** 6)))
        return made[-1]

    yield name
    for sock in made:
        tmux(sock, "kill-server")


def panes(sock):
    out = tmux(sock, "list-panes", "-t", "demo", "-F",
               "#{pane_index} #{pane_width} #{pane_height} #{pane_left} #{pane_top} #{pane_title}")
    rows = [line.split(" ", 5) for line in out.stdout.splitlines()]
    return rows if len(rows) == 2 else None


def check_two_players(sock, side_by_side):
    wait_for("two panes", lambda: panes(sock))
    # The demo sets its options once both panes run (the border lines take a row of each);
    # the hint is the last of them: the sizes count from then on.
    hint = wait_for("the hint", lambda: "quits" in tmux(
        sock, "show", "-t", "demo", "-v", "status-right").stdout and tmux(
        sock, "show", "-t", "demo", "-v", "status-right").stdout)
    rows = panes(sock)
    for index, width, height, left, top, _ in rows:
        assert int(width) >= 80 and int(height) >= 25, rows
    (_, _, _, left0, top0, _), (_, _, _, left1, top1, _) = rows
    if side_by_side:
        assert top0 == top1 and int(left1) > int(left0), rows
    else:
        assert left0 == left1 and int(top1) > int(top0), rows
    # Both KIVOs report the cable as connected in their titles, which the borders show.
    titles = wait_for("both titles connected", lambda: all(
        "COM1: connected" in r[5] for r in (panes(sock) or [])) and panes(sock))
    assert "connected, peer 127.0.0.1:" in titles[0][5], titles
    assert "connected to 127.0.0.1:" in titles[1][5], titles
    fmt = tmux(sock, "show", "-w", "-t", "demo", "-v", "pane-border-format").stdout
    assert "player #{pane_index}" in fmt
    return hint, tmux(sock, "show", "-t", "demo", "-v", "prefix").stdout.strip()


@pytest.mark.parametrize("size,side_by_side,full", [((60, 200), True, True),
                                                    ((56, 100), False, True),
                                                    ((27, 161), True, True),
                                                    ((53, 80), False, False)],
                         ids=["wide", "narrow and tall", "side by side at the least",
                              "80 columns"])
def test_layout_in_a_terminal_of_its_own(sockets, size, side_by_side, full):
    sock = sockets("inner")
    env = {k: v for k, v in os.environ.items() if k != "TMUX"}
    env.update(KIVO_DEMO_SOCKET=sock, TERM="xterm")
    demo = pexpect.spawn(DEMO, ["--build-dir", BUILD], env=env, dimensions=size,
                         encoding="latin-1", timeout=TIMEOUT)
    try:
        hint, prefix = check_two_players(sock, side_by_side)
        hint = hint.rstrip("\n")
        # tmux cuts what does not fit from the start, where the prefix key is named.
        assert len(hint) < size[1], (len(hint), hint)
        assert prefix == "C-b" and "q quits" in hint, hint
        if full:
            where = ("left", "right") if side_by_side else ("top", "bottom")
            assert "%s: player 0, %s: player 1" % where in hint, hint
            assert "click a side, or Ctrl-b and an arrow" in hint, hint
        else:
            assert hint.startswith(" Ctrl-b and an arrow, or a click: other side"), hint
    finally:
        tmux(sock, "kill-server")
        demo.expect(pexpect.EOF)
        demo.close()


def pane_text(sock, pane):
    return tmux(sock, "capture-pane", "-p", "-t", "demo:0.%d" % pane).stdout


def test_esc_then_q_a_moment_later_quits(sockets):
    """A player who leaves talk mode with ESC and quits with q 0.2 s later: the q must reach
    KIVO's menu, not come with the ESC as one Alt key (talk mode drops keys typed ahead)."""
    sock = sockets("inner")
    env = {k: v for k, v in os.environ.items() if k != "TMUX"}
    env.update(KIVO_DEMO_SOCKET=sock, TERM="xterm")
    demo = pexpect.spawn(DEMO, ["--build-dir", BUILD], env=env, dimensions=(60, 200),
                         encoding="latin-1", timeout=TIMEOUT)
    try:
        check_two_players(sock, True)
        wait_for("player 0 waits for a key", lambda: "Press any key to continue..." in
                 pane_text(sock, 0))
        demo.send(" ")
        wait_for("the link menu", lambda: "'C'onnected already, 'Q'uit:" in pane_text(sock, 0))
        demo.send("c")
        wait_for("the main menu", lambda: "'T'alk, 'Quit':" in pane_text(sock, 0))
        demo.send("t")
        wait_for("talk mode", lambda: "Talk mode...  Press ESC to return" in pane_text(sock, 0))
        demo.send("\x1b")
        time.sleep(0.2)  # the player's own pace between the two keys, not a wait for KIVO
        demo.send("q")
        wait_for("KIVO quit on the q", lambda: "[player 0: KIVO ended with status 0." in
                 pane_text(sock, 0))
    finally:
        tmux(sock, "kill-server")
        demo.expect(pexpect.EOF)
        demo.close()


def test_inside_a_tmux_the_hint_names_the_other_prefix(sockets):
    outer, inner = sockets("outer"), sockets("inner")
    command = "KIVO_DEMO_SOCKET=%s %s --build-dir %s" % (inner, DEMO, BUILD)
    assert tmux(outer, "-f", "/dev/null", "new-session", "-d", "-s", "o", "-x", "200", "-y", "60",
                command).returncode == 0
    hint, prefix = check_two_players(inner, True)
    assert prefix == "C-a", prefix
    assert "Ctrl-a and an arrow changes side (this demo runs inside your tmux)" in hint, hint


@pytest.mark.parametrize("rows,cols", [(40, 120), (25, 80), (52, 160), (26, 161)])
def test_a_small_terminal_is_asked_to_grow(sockets, rows, cols):
    sock = sockets("inner")
    env = dict(os.environ, KIVO_DEMO_SOCKET=sock, TERM="xterm")
    env.pop("TMUX", None)
    demo = pexpect.spawn(DEMO, ["--build-dir", BUILD], env=env, dimensions=(rows, cols),
                         encoding="latin-1", timeout=TIMEOUT)
    demo.expect(pexpect.EOF)
    demo.close()
    lines = demo.before.replace("\r\n", "\n").strip("\n").split("\n")
    assert demo.exitstatus == 1
    assert lines == [
        "kivo-demo: this terminal is %dx%d, too small for two players of 80x25." % (cols, rows),
        "Make the window at least 161x27 (side by side) or 80x53 (one above the other),",
        "or let the demo play by itself: ./kivo-demo --batch"], lines
    # An 80-column terminal shows each line whole, the command on one line.
    assert all(len(line) < 80 for line in lines), lines
    assert tmux(sock, "list-sessions").returncode != 0  # nothing was started


def test_help_is_the_usage_alone():
    out = subprocess.run([DEMO, "--help"], capture_output=True, text=True)
    assert out.returncode == 0
    assert out.stdout.startswith("Two players on this machine")
    assert "set -euo" not in out.stdout and "#" not in out.stdout
    assert "--dosbox --linux" in out.stdout

"""The recipes of README.md and the DOSBox configurations of platform/dos/PLAYING.md, taken from
the Markdown itself and run as a reader would run them, so that the pages cannot drift from
what works. Each runs with HOME in a temporary folder, as the pages write their folders
under ~; the programs come from this build (KIVO_BUILD_DIR) rather than a second build."""

import os
import re
import shutil
import subprocess
import sys
import time

import pexpect
import pytest

from kivopty import (KIVO_BIN, LINK_MENU, MAIN_MENU, PRESS_ANY_KEY, REPO, TIMEOUT, crlf,
                     free_port)

sys.path.insert(0, os.path.join(REPO, "tools", "dos"))
sys.path.insert(0, os.path.join(REPO, "tools", "relay"))
import dosbox_run  # noqa: E402
from relay import Relay  # noqa: E402

BUILD = os.path.dirname(os.path.dirname(os.path.dirname(KIVO_BIN)))
README = os.path.join(REPO, "README.md")
PLAYING = os.path.join(REPO, "platform", "dos", "PLAYING.md")
SHORT_GAME = "DEVPARM=count=60 size=1-200 seed=5 idle=20\r\n"


def blocks(path, heading):
    """The fenced blocks of the section under a heading, in order."""
    text = open(path).read()
    at = re.search(r"^#+ %s\n" % re.escape(heading), text, re.M)
    assert at, "%s has no heading %r" % (path, heading)
    section = text[at.end():]
    end = re.search(r"^#+ ", section, re.M)
    section = section[:end.start()] if end else section
    found = re.findall(r"^```[^\n]*\n(.*?)^```", section, re.M | re.S)
    assert found, "no fenced block under %r" % heading
    return found


def shell(command, home, **kwargs):
    env = dict(os.environ, HOME=str(home), KIVO_BUILD_DIR=BUILD)
    env.pop("TMUX", None)
    return subprocess.run(["bash", "-euc", command], cwd=REPO, env=env, capture_output=True,
                          text=True, timeout=TIMEOUT, **kwargs)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


def make_dos_folders(home):
    (command,) = blocks(README, "KIVO.EXE in DOSBox")
    done = shell(command, home)
    assert done.returncode == 0, done.stderr
    for player in ("player0", "player1"):
        folder = home / "kivo-dos" / player
        assert sorted(os.listdir(folder)) == ["KIVO.EXE", "MODEM.CFG", "ZORL.EXE"]
        assert (folder / "MODEM.CFG").read_bytes() == b"BAUD=115200\r\nCOM=1\r\n"
    # The PLAYING.md copy of the recipe is the README's.
    assert blocks(PLAYING, "Playing in DOSBox")[0] == command
    return home / "kivo-dos"


def test_readme_dos_recipe_makes_folders_ready_to_mount_and_keeps_a_players_settings(home):
    folders = make_dos_folders(home)
    own = folders / "player0" / "MODEM.CFG"
    own.write_bytes(b"BAUD=57600\r\n")
    (command,) = blocks(README, "KIVO.EXE in DOSBox")
    assert shell(command, home).returncode == 0
    assert own.read_bytes() == b"BAUD=57600\r\n"


def quoted(path, pattern):
    """The figure a page quotes, found by the words around it: a page reworded fails here too,
    rather than leaving its figure unchecked."""
    m = re.search(pattern, " ".join(open(path).read().split()))
    assert m, "%s no longer quotes %r" % (path, pattern)
    return int(m.group(1))


def check_memory_held(texts):
    """The conventional memory KIVO holds while the game runs, as the stand-in game read it from
    the DOS memory chain, against the figure PLAYING.md quotes."""
    kb = quoted(PLAYING, r"About (\d+) KB of conventional memory stay with KIVO")
    for text in texts:
        held = dosbox_run.game_results(text)["kivo_memory"]
        assert held is not None, text
        assert abs(held / 1024 - kb) <= 0.5, "PLAYING.md says about %d KB; KIVO held %d bytes" % (
            kb, held)


def test_the_pages_leave_player_numbers_to_the_handshake():
    """Who is player 0 is settled by the handshake (with the same PLAYER= on both sides, the
    side that presses Z first), not by who listens, answers or hosts: no side is labelled so."""
    text = " ".join(open(PLAYING).read().split())
    labels = re.findall(r"(?:side|host|friend) \(player \d", text)
    assert not labels, labels
    assert "the side that presses `Z` first is player 0" in text


def test_the_troubleshooting_names_com_and_quotes_the_handshake_as_kivo_prints_it():
    """The line a silent handshake prints (control/connect.cpp), as both pages quote it for a
    cable on COM1 and KIVO on COM2; and the other first checks of a link that stays silent."""
    source = open(os.path.join(REPO, "control", "connect.cpp")).read()
    (printed,) = re.findall(r'pc_printf\("(Nothing heard at 0x%x: [^"]*)\\n"', source)
    printed = printed.replace("%x", "2f8")
    for page in (README, PLAYING):
        text = " ".join(open(page).read().split())
        assert '"%s"' % printed in text or '"%s",' % printed[:-1] in text, page
        assert "0 receive interrupts" in text, page
        assert "`COM=`" in text, page
    playing = " ".join(open(PLAYING).read().split())
    trouble = playing[playing.index("#### When the link does not come up"):]
    assert trouble.index("**`COM=`**") < trouble.index("**Line test.**"), \
        "the line test needs a handshake: it comes after the checks that get one"
    assert "close the friend's DOSBox and start it again" in trouble


def test_the_release_command_makes_the_archive_and_the_package():
    (command,) = blocks(README, "A release for players")
    assert command.strip() == "cmake --workflow --preset package"
    ci = open(os.path.join(REPO, ".ci", "run")).read()
    assert command.strip() in ci, "CI builds the release as the README says"
    assert re.search(r"play_installed\.py --deb build-package/kivo_\*\.deb", ci)
    version = re.search(r"project\(KIVO VERSION (\d+)\.(\d+)",
                        open(os.path.join(REPO, "CMakeLists.txt")).read()).groups()
    readme = open(README).read()
    assert "build-package/KIVO-%s%s.ZIP" % version in readme
    assert "build-package/kivo_%s.%s_amd64.deb" % version in readme


def test_the_size_of_kivo_exe_that_playing_quotes():
    kb = quoted(PLAYING, r"`KIVO.EXE` \| the driver \(about (\d+) KB\)")
    size = os.path.getsize(os.path.join(BUILD, "dos", "KIVO.EXE"))
    assert abs(size / 1024 - kb) <= 1, "PLAYING.md says about %d KB; KIVO.EXE is %d bytes" % (
        kb, size)


def test_every_test_label_is_in_the_help_and_in_the_readme():
    out = subprocess.run(["ctest", "--print-labels"], cwd=BUILD, capture_output=True, text=True)
    labels = [l.strip() for l in out.stdout.split("All Labels:")[1].splitlines() if l.strip()]
    assert "unit" in labels and "zorl" in labels, labels
    usage = subprocess.run([os.path.join(REPO, "run-tests"), "--help"], capture_output=True,
                           text=True).stdout
    listed = re.search(r"a label \(([^)]*)\)", " ".join(usage.split()))
    assert listed, usage
    assert sorted(w.strip() for w in listed.group(1).split(",")) == sorted(labels), usage
    readme = open(README).read()
    table = readme[readme.index("The suites, by ctest label or binary"):]
    table = table[:table.index("\n\n", table.index("| suite"))]
    named = set(re.findall(r"^\| `?([a-z]+)(?:_tests)?`?(?:, `([a-z]+)`)? \|", table, re.M))
    named = {n for pair in named for n in pair if n}
    assert set(labels) <= named, sorted(set(labels) - named)


def headless(conf, keys, ports):
    """A documented configuration as the test machine runs it: its ports moved to free ones,
    and in [autoexec] the last line, KIVO, given keys and its output kept in OUT.TXT."""
    for documented, free in ports.items():
        conf = conf.replace(str(documented), str(free))
    lines = conf.rstrip("\n").split("\n")
    assert lines[-1] == "KIVO" and "[autoexec]" in lines, conf
    lines[-1:] = ["KEYS.EXE " + keys, "KIVO > OUT.TXT", "exit"]
    return "\n".join(lines) + "\n"


def dosbox(folder, conf, home):
    path = folder / "test.conf"
    path.write_text(conf)
    shutil.copy(os.path.join(BUILD, "dos", "KEYS.EXE"), folder)
    env = dict(os.environ, HOME=str(home), SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    env.pop("DISPLAY", None)
    return subprocess.Popen(["timeout", str(dosbox_run.DOSBOX_TIMEOUT), "dosbox", "-conf",
                             str(path), "-noconsole"], cwd=str(folder), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def listening_anywhere(port):
    """DOSBox's listeners take every address, not loopback alone: any local address will do."""
    with open("/proc/net/tcp") as f:
        return any(row.split()[1].endswith(":%04X" % port) and row.split()[3] == "0A"
                   for row in list(f)[1:])


def play_pair(home, folders, confs, listen_port, before_second=None):
    first = dosbox(folders / "player0", confs[0], home)
    try:
        deadline = time.monotonic() + TIMEOUT
        while not listening_anywhere(listen_port):
            assert time.monotonic() < deadline, "the first DOSBox never listened"
            time.sleep(0.1)
        second_conf = before_second() if before_second else confs[1]
        second = dosbox(folders / "player1", second_conf, home)
        second.wait()
    finally:
        first.wait()
    texts = []
    for player in ("player0", "player1"):
        out = folders / player / "OUT.TXT"
        text = out.read_bytes().decode("latin-1").replace("\r\n", "\n") if out.exists() else ""
        texts.append(text)
        game = dosbox_run.game_results(text)
        assert "UART is a 16550" in text and "Returned from ZORL" in text, text
        assert game and game["sent"] == game["received"] == 60, (player, game, text)
        assert game["lost"] == game["corrupted"] == game["duplicates"] == 0, (player, game)
    players = sorted(int(re.search(r"  player = (\d)\n", t).group(1)) for t in texts)
    assert players == [0, 1], texts
    return texts


pytestmark_dos = pytest.mark.skipif(shutil.which("dosbox") is None, reason="no dosbox")


@pytestmark_dos
def test_playing_cable_pair_as_documented(home):
    folders = make_dos_folders(home)
    for player in ("player0", "player1"):
        with open(folders / player / "MODEM.CFG", "a", newline="") as f:
            f.write(SHORT_GAME)
    listening, connecting = blocks(PLAYING, "Cable play")
    port = free_port()
    keys = "SPACE c z SPACE 36:s 18:q"
    confs = [headless(c, keys, {23456: port}) for c in (listening, connecting)]
    assert "nullmodem port:%d" % port in confs[0] and "server:127.0.0.1" in confs[1]
    check_memory_held(play_pair(home, folders, confs, port))


@pytestmark_dos
def test_playing_modem_pair_as_documented(home):
    folders = make_dos_folders(home)
    answering, dialling, dial_cfg = blocks(PLAYING, "Modem play")
    answer_port, dial_port = free_port(), free_port()
    ports = {23457: answer_port, 23458: dial_port}
    cfg = dial_cfg
    for documented, free in ports.items():
        cfg = cfg.replace(str(documented), str(free))
    assert "DIAL=127.0.0.1:%d" % answer_port in cfg
    answer_cfg = "".join(l + "\n" for l in cfg.splitlines() if not l.startswith("DIAL="))
    for player, text in (("player0", answer_cfg), ("player1", cfg)):
        dosbox_run.write_dos_text(str(folders / player / "MODEM.CFG"), text)
        with open(folders / player / "MODEM.CFG", "a", newline="") as f:
            f.write(SHORT_GAME)
    confs = [headless(answering, "SPACE a z SPACE 36:s 18:q", ports),
             headless(dialling, "SPACE d y z SPACE 36:s 18:q", ports)]
    texts = play_pair(home, folders, confs, answer_port)
    assert "RING" in texts[0] and "ATDT127.0.0.1:%d" % answer_port in texts[1]
    # The question the page tells the dialling player to answer with y.
    (asked,) = re.findall(r'"(Dial 127\.0\.0\.1:23457\? \(y/n\))"',
                          " ".join(open(PLAYING).read().split()))
    assert asked.replace("23457", str(answer_port)) + ": " in texts[1], texts[1]
    check_memory_held(texts)


# The internet between the two players, as far as one machine allows: loopback through a
# relay that delays each way. The pages' example address stands for the host's.
INTERNET_DELAY_MS, INTERNET_JITTER_MS = 150, 40
EXAMPLE_HOST = "203.0.113.7"


@pytestmark_dos
def test_playing_over_the_internet_as_documented(home):
    folders = make_dos_folders(home)
    for player in ("player0", "player1"):
        with open(folders / player / "MODEM.CFG", "a", newline="") as f:
            f.write(SHORT_GAME)
    host, friend = blocks(PLAYING, "Playing over the internet")
    assert "serial1=nullmodem port:23456 transparent:1 txdelay:0" in host
    assert "serial1=nullmodem server:%s port:23456 transparent:1 txdelay:0" % EXAMPLE_HOST \
        in friend
    port = free_port()
    keys = "SPACE c z SPACE 36:s 18:q"
    relays = []

    def through_the_relay():
        relays.append(Relay(("127.0.0.1", port), INTERNET_DELAY_MS, INTERNET_JITTER_MS).start())
        conf = friend.replace("server:%s port:23456" % EXAMPLE_HOST,
                              "server:127.0.0.1 port:%d" % relays[0].port)
        return headless(conf, keys, {})

    try:
        play_pair(home, folders, [headless(host, keys, {23456: port}), None], port,
                  through_the_relay)
    finally:
        for r in relays:
            r.stop()


def internet_side(home, name, command):
    folder = home / name
    assert shell("tools/player_folder.sh --linux %s" % folder, home).returncode == 0
    with open(folder / "MODEM.CFG", "a", newline="") as f:
        f.write(SHORT_GAME)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VPC_")}
    env.update(HOME=str(home), TERM="xterm", LANG="C")
    return pexpect.spawn("bash", ["-c", command], cwd=str(folder), env=env, encoding="latin-1",
                         timeout=TIMEOUT, dimensions=(25, 80))


def start_games(sides):
    """From the "Press any key" screen into the game on every side: Connected already, Zorl,
    both in the handshake at once, and on past the launch screen."""
    for k in sides:
        k.send(" ")
        k.expect_exact(crlf(LINK_MENU))
        k.send("c")
        k.expect_exact(crlf(MAIN_MENU))
    for k in sides:
        k.send("z")
    for k in sides:
        k.expect_exact("Press ESC to abort, or any other key to continue...")
        k.send(" ")


def test_readme_internet_recipe_across_a_slow_link(home):
    (recipe,) = blocks(README, "Playing a friend over the internet")
    host, friend = [line.split("#")[0].strip() for line in recipe.strip().split("\n")]
    assert host == "VPC_COM1=tcp-listen:0.0.0.0:23456 ./kivo"
    assert friend == "VPC_COM1=tcp:%s:23456 ./kivo" % EXAMPLE_HOST
    # Every address is the internet's way in; the test keeps to loopback.
    sides = [internet_side(home, "host", host.replace("0.0.0.0:23456", "127.0.0.1:0"))]
    relay = None
    try:
        port = named_port(sides[0])
        sides[0].expect_exact(crlf(PRESS_ANY_KEY))
        relay = Relay(("127.0.0.1", port), INTERNET_DELAY_MS, INTERNET_JITTER_MS).start()
        sides.append(internet_side(home, "friend", friend.replace(
            "%s:23456" % EXAMPLE_HOST, "127.0.0.1:%d" % relay.port)))
        sides[1].expect_exact(crlf(PRESS_ANY_KEY))
        start_games(sides)
        for k in sides:
            k.expect(r"zorl: result: (ok|FAILED)\r\n", timeout=240)
            text = k.before + k.after
            assert "zorl: packets sent 60, received 60 of 60, lost 0, corrupted 0" in text, text
            assert k.match.group(1) == "ok", text
            k.expect_exact(crlf(MAIN_MENU))
            k.send("q")
            k.expect(pexpect.EOF)
    finally:
        for k in sides:
            if k.isalive():
                k.terminate(force=True)
        if relay:
            relay.stop()


def test_readme_linux_recipe_and_a_terminal_program_in_talk_mode(home):
    recipe, terminal = blocks(README, "The Linux build on a real serial port or a pty")
    # The keys the page names before talk mode, in the order this test presses them.
    steps = re.search(r"To talk to it from a terminal program: (.*?) and connect",
                      " ".join(open(README).read().split()))
    assert steps and re.search(r'a key at "%s".*`C` at the link menu.*`T` \(talk\) at the main '
                               r'menu' % re.escape(PRESS_ANY_KEY), steps.group(1)), steps
    make, run = recipe.strip().split("\n")
    assert shell(make, home).returncode == 0
    assert sorted(os.listdir(home / "kivo-linux")) == ["MODEM.CFG", "kivo", "zorl"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("VPC_")}
    env.update(HOME=str(home), TERM="xterm", LANG="C")
    kivo = pexpect.spawn("bash", ["-c", run], cwd=REPO, env=env, encoding="latin-1",
                         timeout=TIMEOUT, dimensions=(25, 80))
    far = None
    try:
        kivo.expect_exact(crlf(PRESS_ANY_KEY))
        link = home / "kivo-com1"
        assert os.readlink(link).startswith("/dev/pts/")
        kivo.send(" ")
        kivo.expect_exact(crlf(LINK_MENU))
        kivo.send("c")
        kivo.expect_exact(crlf(MAIN_MENU))
        kivo.send("t")
        kivo.expect_exact("Talk mode...  Press ESC to return")
        far = pexpect.spawn("bash", ["-c", terminal.strip()], cwd=REPO, env=env,
                            encoding="latin-1", timeout=TIMEOUT, dimensions=(25, 80))
        far.expect_exact("Terminal ready")
        kivo.send("hello\r")
        far.expect_exact("hello\r\n")  # no staircase
        far.send("there\r")
        far.expect_exact("there")  # KIVO sends nothing back: the terminal program shows it
        kivo.expect_exact("there\r\n")  # its Enter is KIVO's new line
        far.sendcontrol("a")
        far.sendcontrol("x")
        far.expect(pexpect.EOF)
        kivo.send("\x1b")
        kivo.expect_exact(crlf(MAIN_MENU))
        kivo.send("q")
        kivo.expect(pexpect.EOF)
        kivo.close()
        assert kivo.exitstatus == 0
        assert not os.path.lexists(link)
    finally:
        for child in (far, kivo):
            if child is not None and child.isalive():
                child.terminate(force=True)


ZORL_README = os.path.join(REPO, "tools", "zorl", "README.md")


def named_port(k):
    """The port a side started with port 0 took, from the start-up line on its terminal."""
    k.expect(r"COM1: listening on 127\.0\.0\.1:(\d+)\D")
    return int(k.match.group(1))


def line_test_side(home, name, command, env_extra):
    folder = home / name
    assert shell("tools/player_folder.sh --linux %s" % folder, home).returncode == 0
    env = {k: v for k, v in os.environ.items() if not k.startswith("VPC_")}
    env.update(HOME=str(home), TERM="xterm", LANG="C", **env_extra)
    return pexpect.spawn("bash", ["-c", command], cwd=str(folder), env=env, encoding="latin-1",
                         timeout=TIMEOUT, dimensions=(25, 80))


@pytest.mark.parametrize("fault,verdict", [
    ("", "zorl: result: ok"),
    ("corrupt=0.0005,seed=3", "zorl: to try: the same BAUD on both sides (DOSBox: transparent:1)"),
], ids=["clean line", "a line that damages bytes"])
def test_line_test_recipe_reports_in_words(home, fault, verdict):
    (recipe,) = blocks(ZORL_README, "A line test")
    write_cfg, listen = recipe.strip().split("\n")
    listen, other = [part.strip() for part in listen.split("# and on the other side:")]
    listen = listen.replace("23456", "0")
    # The test need not wait out the real line time of every character.
    quick = {"VPC_PACING": "off"}
    sides = [line_test_side(home, "a", write_cfg + " && " + listen, quick)]
    try:
        other = other.replace("HOST", "127.0.0.1").replace("23456", str(named_port(sides[0])))
        sides.append(line_test_side(home, "b", write_cfg + " && " + other,
                                    dict(quick, VPC_COM1_FAULT=fault) if fault else quick))
        for k in sides:
            k.expect_exact(crlf(PRESS_ANY_KEY))
        start_games(sides)
        reports = []
        for k in sides:
            # A failed run always ends with its hint: wait for it, not just for what came first.
            k.expect(r"zorl: result: (ok\r\n|FAILED\r\nzorl: to try: [^\r]*\r\n)", timeout=240)
            reports.append(k.before + k.after)
        for text in reports:
            assert "zorl: line test: every size in turn, every byte value, both ways" in text
            assert "zorl: 1010 packets each way, 0 to 504 data bytes" in text
        assert verdict in reports[1], reports[1]
        # Meanwhile one row, rewritten in place, says how far it has come.
        for text in reports:
            assert re.search(r"\rzorl: line test: sent \d+ of 1010, received \d+, \d+ s\r\n", text), text
        if not fault:
            assert all("zorl: packets sent 1010, received 1010 of 1010, lost 0, corrupted 0"
                       in text for text in reports), reports
            assert all("\rzorl: line test: sent 1010 of 1010, received 1010, " in text
                       for text in reports), reports
    finally:
        for k in sides:
            if k.isalive():
                k.terminate(force=True)


def test_the_baud_table_playing_gives_is_what_kivo_exe_measures():
    """PLAYING.md's table of speeds against the figures file beside it and against this build's
    KIVO.EXE counted again, so that neither the page nor the figures drift from the code."""
    import budget
    text = open(PLAYING).read()
    at = text.index("## Which speed each PC can carry")
    rows = re.findall(r"^\| (\S+) \| (8250/16450|16550) \| (none|\d+) \|", text[at:], re.M)
    stated = budget.read_figures(os.path.join(REPO, "platform", "dos", "budget_figures.txt"))
    measured = dict(line.split("=", 1) for line in budget.figures(
        budget.measure(os.path.join(BUILD, "dos"))))
    expected = {(cpu[0], budget.CHIP_NAMES[chip]) for cpu in budget.CPUS for chip in budget.UART_BUDGET}
    assert {(cpu, chip) for cpu, chip, _ in rows} == expected, rows
    for cpu, chip, baud in rows:
        key = "baud.%s.%s" % (cpu, chip.split("/")[0])
        page = 0 if baud == "none" else int(baud)
        assert page == int(stated[key]) == int(measured[key]), (key, page, stated[key],
                                                               measured[key])
    # The sample configuration's advice follows the table.
    for cpu, chip, baud in rows:
        if chip == "16550" and baud != "115200":
            assert "`BAUD=%s` for a %s with" % (baud, cpu) in text, (cpu, baud)

"""The DOS archive as a player gets it: every name and every line checked as DOS would show
them, then unpacked into two DOSBox folders and a cable game played from it by the steps and
configurations of its own PLAYING.TXT, nothing else from the build but the key feeder."""

import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "dos"))
import dosbox_run  # noqa: E402

BUILD = os.environ["KIVO_BUILD_DIR"]
ARCHIVE = os.environ["KIVO_DOS_ARCHIVE"]
NAMES = {"KIVO.EXE", "PLAYING.TXT", "CABLE.CFG", "DIALUP.CFG", "PCICARD.CFG", "STANDIN/",
         "STANDIN/STANDIN.EXE"}
DOS_PART = re.compile(r"[A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?")


@pytest.fixture(scope="module")
def archive():
    with zipfile.ZipFile(ARCHIVE) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist()}


def dos_lines(name, data):
    """The lines of a DOS text file, each fault of form failing the test."""
    assert data.endswith(b"\r\n"), name
    lines = data[:-2].split(b"\r\n")
    for n, line in enumerate(lines, 1):
        assert b"\r" not in line and b"\n" not in line, (name, n, line)
        assert len(line) <= 80, (name, n, len(line), line)
        assert all(0x20 <= b <= 0x7E for b in line), (name, n, line)
    return [line.decode("ascii") for line in lines]


def test_every_name_is_a_dos_name_and_nothing_else_is_there(archive):
    assert set(archive) == NAMES, sorted(archive)
    for name in archive:
        parts = name.rstrip("/").split("/")
        assert all(DOS_PART.fullmatch(p) for p in parts), name
    assert ARCHIVE.endswith(".ZIP") and DOS_PART.fullmatch(os.path.basename(ARCHIVE)), ARCHIVE
    # The programs are the build's, the stand-in under a name that is not the game's.
    assert archive["KIVO.EXE"] == open(os.path.join(BUILD, "dos", "KIVO.EXE"), "rb").read()
    assert archive["STANDIN/STANDIN.EXE"] == open(os.path.join(BUILD, "dos", "ZORL.EXE"),
                                                  "rb").read()
    assert not any(n.endswith("ZORL.EXE") for n in archive)


def test_every_text_line_is_dos_text(archive):
    for name, data in archive.items():
        if name.endswith((".TXT", ".CFG")):
            dos_lines(name, data)


def section(lines, title):
    """The lines under a heading of PLAYING.TXT (underlined), up to the next heading."""
    for i in range(len(lines) - 1):
        if lines[i] == title and re.fullmatch(r"[-=]+", lines[i + 1]):
            rest = lines[i + 2:]
            for j in range(len(rest) - 1):
                if rest[j] and re.fullmatch(r"[-=]{3,}", rest[j + 1]) and \
                        len(rest[j + 1]) == len(rest[j]):
                    return rest[:j]
            return rest
    raise AssertionError("PLAYING.TXT has no heading %r" % title)


def code_blocks(lines):
    """The blocks indented by four, blank lines inside them kept."""
    blocks, block = [], None
    for n, line in enumerate(lines):
        if line.startswith("    "):
            block = block if block is not None else []
            block.append(line[4:])
        elif line == "" and block is not None and n + 1 < len(lines) and \
                lines[n + 1].startswith("    "):
            block.append("")
        elif block is not None:
            blocks.append(block)
            block = None
    if block is not None:
        blocks.append(block)
    return blocks


def test_the_page_names_every_file_and_says_how_to_use_the_stand_in(archive):
    lines = dos_lines("PLAYING.TXT", archive["PLAYING.TXT"])
    text = "\n".join(lines)
    for name in NAMES - {"STANDIN/"}:
        assert name.replace("/", "\\") in text, name
    (steps,) = code_blocks(section(lines, "Trying the link without the game"))
    assert "COPY STANDIN\\STANDIN.EXE TRYOUT\\ZORL.EXE" in steps and steps[-1] == "KIVO", steps
    # Markdown does not show through.
    assert not re.search(r"`|\*\*|\]\(|^#|^\|", text, re.M), re.findall(r".*(?:`|\*\*|\]\().*", text)


@pytest.mark.parametrize("sample,serial2,shown", [
    ("CABLE.CFG", "disabled", ["BAUD=115200", "COM=1", "PORT=0x3f8", "IRQ=4"]),
    ("DIALUP.CFG", "dummy", ["BAUD=57600", "COM=2", "INIT1=ATZ", "INIT2=AT&C1&D2", "HANGUP=ATH0"]),
    # DOSBox has no UART at a PCI card's address: KIVO names the port it read and stops there.
    ("PCICARD.CFG", "disabled", ["No UART answers at port 0xd050: check COM= and PORT="]),
])
def test_each_sample_reads_as_it_says(archive, tmp_path, sample, serial2, shown):
    """As KIVO.EXE reads it: the settings it lists in DOSBox after the first key, or where it
    looked for the UART when DOSBox has none there."""
    folder = tmp_path / "p"
    folder.mkdir()
    (folder / "MODEM.CFG").write_bytes(archive[sample])
    shutil.copy(os.path.join(BUILD, "dos", "KEYS.EXE"), folder)
    (folder / "KIVO.EXE").write_bytes(archive["KIVO.EXE"])
    conf = folder / "dosbox.conf"
    conf.write_text(dosbox_run.dosbox_conf(str(folder), "dummy", "SPACE q", "20000",
                                           stacks=False).replace("serial2=disabled",
                                                                 "serial2=" + serial2))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    env.pop("DISPLAY", None)
    subprocess.run(["timeout", "60", "dosbox", "-conf", str(conf), "-noconsole"],
                   cwd=str(folder), env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    out = dosbox_run.Folder(sample, str(folder)).transcript()
    if shown[0].startswith("No UART"):
        for line in shown:
            assert line in out, (line, out)
        return
    listing = out[out.index("Using the following settings:"):]
    for setting in shown:
        assert "\n  %s\n" % setting in listing, (setting, listing)


def test_a_cable_game_from_the_unpacked_archive_as_playing_txt_says(archive, tmp_path):
    lines = dos_lines("PLAYING.TXT", archive["PLAYING.TXT"])
    (steps,) = code_blocks(section(lines, "Trying the link without the game"))
    confs = code_blocks(section(lines, "Cable play"))
    assert len(confs) == 2, confs
    port = dosbox_run.free_port_pair()
    keys = "SPACE c z SPACE 36:s 18:q"
    sides = []
    for n, conf in enumerate(confs):
        folder = tmp_path / ("player%d" % n)
        with zipfile.ZipFile(ARCHIVE) as z:  # as a player unpacks it
            z.extractall(folder)
        shutil.copy(os.path.join(BUILD, "dos", "KEYS.EXE"), folder)
        text = "\n".join(conf).replace("port:23456", "port:%d" % port)
        mount = "mount c ~/kivo-dos/player%d" % n
        assert mount in text and text.endswith("\nKIVO"), text
        # The page: leave out the last line, KIVO, and type the steps at the prompt.
        text = text.replace(mount, 'mount c "%s"' % folder)[:-len("KIVO")]
        typed = steps[:-1] + ["C:\\KEYS.EXE " + keys, "KIVO > OUT.TXT",
                              "if errorlevel 1 echo 1 > STATUS1.TXT",
                              "if not errorlevel 1 echo 0 > STATUS0.TXT", "exit"]
        (folder / "test.conf").write_text(text + "\n".join(typed) + "\n")
        sides.append(folder)
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    env.pop("DISPLAY", None)

    def start(folder):
        return subprocess.Popen(["timeout", str(dosbox_run.DOSBOX_TIMEOUT), "dosbox", "-conf",
                                 str(folder / "test.conf"), "-noconsole"], cwd=str(folder),
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    first = start(sides[0])
    try:
        dosbox_run.wait_listening(port)
        time.sleep(1.0)  # its first wait; what it shows reaches the host only at its end
        second = start(sides[1])
        second.wait()
    finally:
        first.wait()
    texts, players = [], []
    for folder in sides:
        tryout = folder / "TRYOUT"
        made = sorted(n for n in os.listdir(tryout) if not n.startswith(("OUT", "STATUS")))
        assert made == ["KIVO.EXE", "MODEM.CFG", "ZORL.EXE"], made
        assert (tryout / "MODEM.CFG").read_bytes() == archive["CABLE.CFG"]
        assert (tryout / "ZORL.EXE").read_bytes() == archive["STANDIN/STANDIN.EXE"]
        side = dosbox_run.Folder(folder.name, str(tryout))
        text = side.transcript()
        texts.append(text)
        assert "ZORL SERIAL DEVICE DRIVER" in text and "UART is a 16550" in text, text
        game = dosbox_run.game_results(text)
        assert game and game["sent"] == game["received"] == 200, (game, text)
        assert game["lost"] == game["corrupted"] == game["duplicates"] == 0, game
        assert "Returned from ZORL" in text and "UART line status" in text, text
        assert side.status() == "0", text
        players.append(dosbox_run.player_of(text))
    assert sorted(players) == [0, 1], texts

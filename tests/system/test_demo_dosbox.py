"""./kivo-demo --dosbox on a virtual display: two DOSBox windows, each in its own player folder
on the emulated cable, and none left behind when the demo is stopped. (The games themselves
are played by the --batch forms.)"""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from kivopty import KIVO_BIN, REPO, TIMEOUT

DEMO = os.path.join(REPO, "kivo-demo")
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(KIVO_BIN)))

pytestmark = pytest.mark.skipif(not (shutil.which("dosbox") and shutil.which("Xvfb")
                                     and shutil.which("xdotool")), reason="no DOSBox or Xvfb")


@pytest.fixture
def display():
    """A display of its own: Xvfb picks a free number and tells it."""
    read, write = os.pipe()
    # -noreset: an X server starts afresh when its last client leaves and refuses connections
    # meanwhile; the test's own xdotool looks would then make DOSBox's "Couldn't open X11
    # display" (seen in 2 of 8 tries on two cores).
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        assert chunk, "Xvfb did not start"
        number += chunk
    os.close(read)
    name = ":" + number.decode().strip()
    # The number comes when the server is set up; wait all the same until a client is taken.
    deadline = time.monotonic() + 30
    while subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=name),
                         capture_output=True).returncode != 0:
        assert xvfb.poll() is None, "Xvfb ended"
        assert time.monotonic() < deadline, "Xvfb on %s never took a client" % name
        time.sleep(0.1)
    yield name
    xvfb.terminate()
    xvfb.wait()


def dosbox_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if int(fields[1]) == pid and os.path.basename(args[0]) == b"dosbox":
                found.append((int(entry), args))
    return found


def running(pid):
    """Alive and not merely waiting to be reaped by whoever inherited it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_two_windows_each_on_its_own_folder_and_none_left_after(display, tmp_path):
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", TMPDIR=str(tmp_path))
    demo = subprocess.Popen([DEMO, "--dosbox", "--build-dir", BUILD], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + TIMEOUT
        while True:
            windows = subprocess.run(["xdotool", "search", "--class", "dosbox"], env=env,
                                     capture_output=True, text=True).stdout.split()
            if len(windows) == 2:
                break
            if demo.poll() is not None or time.monotonic() > deadline:
                demo.kill()
                raise AssertionError("not two DOSBox windows: %r; running: %r; the demo said: %s"
                                     % (windows, dosbox_children(demo.pid),
                                        demo.communicate()[1]))
            time.sleep(0.2)
        boxes = dosbox_children(demo.pid)
        assert len(boxes) == 2, boxes

        def xdo(*args):
            return subprocess.run(["xdotool"] + list(args), env=env, capture_output=True,
                                  text=True).stdout.strip()

        # Each window says which player it is, and none hides the other.
        want = {"KIVO player 0 (listening) - DOSBox", "KIVO player 1 (connecting) - DOSBox"}
        while {xdo("getwindowname", w) for w in windows} != want:
            assert time.monotonic() < deadline, [xdo("getwindowname", w) for w in windows]
            time.sleep(0.2)
        places = []
        for w in windows:
            geometry = xdo("getwindowgeometry", w)
            x, y = map(int, re.search(r"Position: (\d+),(\d+)", geometry).groups())
            width, height = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
            places.append((x, y, width, height))
        (x0, y0, w0, h0), (x1, y1, w1, h1) = sorted(places)
        assert x0 + w0 <= x1 or y0 + h0 <= y1, places
        confs = sorted(args[args.index(b"-conf") + 1].decode() for _, args in boxes)
        assert [os.path.basename(os.path.dirname(c)) for c in confs] == ["player0", "player1"]
        texts = [open(c).read() for c in confs]
        port = texts[0].split("nullmodem port:")[1].split()[0]
        assert "serial1=nullmodem server:127.0.0.1 port:%s transparent:1" % port in texts[1]
        for conf, text in zip(confs, texts):
            folder = os.path.dirname(conf)
            # KIVO's Quit closes the window: the player is not left at a DOS prompt.
            assert 'mount c "%s"\nc:\nKIVO\nexit\n' % folder in text
            assert {"KIVO.EXE", "ZORL.EXE", "MODEM.CFG", "dosbox.log"} <= set(os.listdir(folder))
        assert "in each window: any key, C (the cable is connected already), Z, any key" in \
            demo.stdout.readline()
        assert "Q quits KIVO and closes its DOSBox window" in demo.stdout.readline()
    finally:
        demo.send_signal(signal.SIGTERM)
        demo.wait(timeout=TIMEOUT)
    pids = [pid for pid, _ in boxes]
    deadline = time.monotonic() + 10
    while any(map(running, pids)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(map(running, pids)), "a DOSBox was left: %s" % [open("/proc/%d/stat" % p).read() for p in pids if running(p)]
    assert not [p for p in os.listdir(tmp_path) if p.startswith("kivo-demo.")]

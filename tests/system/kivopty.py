"""Drives the real `kivo` program on a pseudo-terminal, as a person at the keyboard would, and
holds what every Python test shares: free ports, waiting for a listener, starting a pair of
programs on the two ends of a loopback cable, KIVO's screen texts and the parsers of its
statistics and of the RESULT lines of the test peers.

Used by the system, link and fault tests and by ./kivo-demo. Each Kivo runs in a directory of its own that holds
its MODEM.CFG and the stand-in game; the virtual PC's wiring comes from VPC_* variables. Screen
text is matched as the terminal receives it, so every line feed the program prints arrives as
CR LF; `crlf()` turns a text written with "\\n" into that form.
"""

import io
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

import pexpect

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def _default_binary(*parts):
    return os.path.join(REPO, "build", *parts)


KIVO_BIN = os.environ.get("KIVO_BIN") or _default_binary("platform", "host", "kivo")
ZORL_BIN = os.environ.get("ZORL_BIN") or _default_binary("tools", "zorl", "zorl")

# Generous: the machine is shared and CI may run on two cores. Nothing is timed; these only
# bound how long a broken program is waited for.
TIMEOUT = float(os.environ.get("KIVO_TEST_TIMEOUT", "60"))
GAME_TIMEOUT = float(os.environ.get("KIVO_GAME_TIMEOUT", "240"))

ESC = "\x1b"
ENTER = "\r"

LINK_MENU = "\nSelect an option: 'D'ial, 'A'nswer, 'C'onnected already, 'Q'uit: "
MAIN_MENU = "Select an option: 'Z'orl, 'S'tats, 'C'onfigure, 'T'alk, 'Quit': "
PRESS_ANY_KEY = "Press any key to continue..."
LAUNCH_PROMPT = "\nPress ESC to abort, or any other key to continue..."
RETURNED = "\nReturned from ZORL\n\n"
ATTEMPT = "Attempting to connect across serial link, press escape to abort.\n"
ABORTED = "\n\nNetwork game synchronization aborted.\n"
TALK = "Talk mode...  Press ESC to return\n\n"

# The statistics screen as the terminal receives it (CR LF), one block per direction:
# STATS_BLOCK.format(what="Read", irq="Receive") or (what="Write", irq="Transmit").
STATS_BLOCK = (r"{what} statistics:\r\n"
               r" *(\d+) Largest packet +(\d+) Smallest packet\r\n"
               r" *(\d+) Oversize packets +(\d+) Largest oversize packet\r\n"
               r" *(\d+) Total packets +(\d+) Buffer overruns\r\n"
               r" *(\d+) Total bytes +(-?[\d.]+) Average bytes/minute\r\n"
               r" *(\d+) {irq} interrupts +([\d.]+) Average bytes/interrupt\r\n\r\n")
LINE_STATUS = (r"UART line status\r\n *(\d+) Breaks detected +(\d+) Framing errors\r\n"
               r" *(\d+) Parity errors +(\d+) Overrun errors\r\n\r\n")


def note_retry(summary):
    """Adds a retried case to the build's list, which CI shows after the suite (ctest shows the
    output of failed tests only)."""
    log = os.environ.get("KIVO_RETRY_LOG")
    if log:
        with open(log, "a") as f:
            f.write(summary + "\n")


def uart_overruns(k):
    """From the main menu: the overrun errors k's UART has counted, read off its statistics
    screen; back at the main menu after."""
    k.key("s")
    m = k.expect_re(LINE_STATUS)
    k.expect(MAIN_MENU)
    return int(m.group(4))


def crlf(text):
    """The form in which a text printed by KIVO reaches a terminal."""
    return text.replace("\n", "\r\n")


_ANSI = re.compile(r"\x1b(\[[0-9;?]*[ -/]*[@-~]|[@-Z\\-_])")


def plain(screen):
    """A transcript for people: escape sequences removed, CR LF back to LF."""
    return _ANSI.sub("", screen).replace("\r\n", "\n").replace("\r", "\n")


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now. Only for a port nothing of
    ours will listen on (one that must refuse, or another program's listener): one of ours
    binds port 0 itself and names the port (listening_port), since a port picked here and let
    go can be taken by a parallel test before the listener binds it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Any free port, taken by the listener itself: VPC_COMn=LISTEN_ANY, or modem:listen=0.
LISTEN_ANY = "tcp-listen:127.0.0.1:0"


def reported_port(text, com=1):
    """The port the virtual PC's COMn listens on, from its start-up line (or the modem's line)
    in text; None while it is not there."""
    m = (re.search(r"COM%d: listening on [0-9.]+:(\d+)" % com, text)
         or re.search(r"COM%d: modem, answering on port (\d+)" % com, text))
    return int(m.group(1)) if m else None


def listening_port(k, com=1, timeout=TIMEOUT):
    """The port k's COMn took (tcp-listen with port 0, or a modem's listen=0), as the virtual
    PC names it at start-up on stderr (its own file, or the terminal); it listens from then
    on."""
    if k.stderr_on_terminal:  # before KIVO's first screen
        m = k.expect_re(r"COM%d: (?:listening on [0-9.]+:|modem, answering on port )(\d+)\D"
                        % com, timeout=timeout)
        return int(m.group(1))
    deadline = time.monotonic() + timeout
    while True:
        port = reported_port(k.stderr_text, com)
        if port:
            return port
        if not k.child.isalive() or time.monotonic() > deadline:
            raise AssertionError("%s never said where COM%d listens; its stderr: %r"
                                 % (k.name, com, k.stderr_text[-2000:]))
        time.sleep(0.02)


def parse_result(text, tag="RESULT"):
    """The key=value fields of the first line that starts with tag, numbers as numbers."""
    for line in text.splitlines():
        if line.startswith(tag + " "):
            fields = {}
            for key, value in re.findall(r"(\w+)=(\S+)", line):
                try:
                    fields[key] = float(value) if "." in value else int(value)
                except ValueError:
                    fields[key] = value
            return fields
    return None


def side_problems(results, check_side):
    """Checks the RESULT of each side of a pair: check_side(expect, fail, mine, other) for each,
    where expect(name, got, want) notes a mismatch and fail(text) any other problem. Returns
    the problems, each naming its side."""
    problems = []
    for side, mine in enumerate(results):
        def expect(name, got, want, side=side):
            if got != want:
                problems.append("side %d: %s is %s, expected %s" % (side, name, got, want))

        def fail(text, side=side):
            problems.append("side %d: %s" % (side, text))
        check_side(expect, fail, mine, results[1 - side])
    return problems


def run_peer_pair(argv_for_side, env_for_side, timeout):
    """Two programs on the ends of a loopback cable: side 0 listens on COM1, side 1 connects
    once it does. argv_for_side(side) and env_for_side(side) give each its command line and
    machine settings (nothing VPC_* is inherited). Returns [(status, output)] for both, each
    bounded by timeout seconds in all."""
    procs = []
    first_lines = ""  # what side 0 wrote up to the line that names its port
    try:
        for side in (0, 1):
            env = {k: v for k, v in os.environ.items() if not k.startswith("VPC_")}
            env.update(env_for_side(side))
            env["VPC_COM1"] = LISTEN_ANY if side == 0 else "tcp:127.0.0.1:%d" % port
            procs.append(subprocess.Popen(argv_for_side(side), env=env,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True))
            if side == 0:
                # Its start-up line names the port it took; it listens from then on.
                port = None
                while port is None:
                    line = procs[0].stdout.readline()
                    if not line:
                        raise AssertionError("side 0 ended before it named its port: %r"
                                             % first_lines)
                    first_lines += line
                    port = reported_port(line)
    except BaseException:
        for p in procs:
            p.kill()
            p.wait()
        raise
    deadline = time.monotonic() + timeout
    outputs = []
    for side, p in enumerate(procs):
        try:
            out, _ = p.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
            out += "\n(killed after %d s)" % timeout
        outputs.append((p.returncode, (first_lines if side == 0 else "") + out))
    return outputs


def write_cfg(directory, lines, name="MODEM.CFG"):
    """MODEM.CFG in DOS form (CR LF), as it would come from a DOS editor."""
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write("".join(line + "\r\n" for line in lines).encode("latin-1"))
    return path


def player_dir(base, name, cfg_lines, zorl=ZORL_BIN):
    """A directory holding one player's MODEM.CFG and the stand-in game."""
    d = os.path.join(str(base), name)
    os.makedirs(d, exist_ok=True)
    if cfg_lines is not None:
        write_cfg(d, cfg_lines)
    if zorl:
        os.symlink(zorl, os.path.join(d, "zorl"))
    return d


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def _descendants(pid):
    found, todo = [], [pid]
    while todo:
        for c in _children(todo.pop()):
            found.append(c)
            todo.append(c)
    return found


# The window title and xterm's title stack, as the virtual PC writes them.
TITLE_SEQUENCE = re.compile(r"\x1b\]2;[^\x07]*\x07|\x1b\[2[23];0t")
_TITLE_START = re.compile(r"\x1b(\]2?;?[^\x07]*|\[(2[23]?;?0?)?)$")


class _Spawn(pexpect.spawn):
    """pexpect's spawn, keeping one more descriptor open in the child (for its stderr). With
    titles_apart, the window titles that reach the terminal are taken out of what expect and
    the log see (into .titles): they come from the wires' threads at any moment, between any
    two of KIVO's writes, and are the terminal's business, not the screen's."""

    def __init__(self, keep_fd, *args, titles_apart=False, screen_log=None, **kwargs):
        self._keep = (keep_fd,) if keep_fd is not None else ()
        self.titles_apart = titles_apart
        self.titles = []
        self._held = ""  # the start of a title sequence whose end has not come yet
        self.screen_log = screen_log
        super().__init__(*args, **kwargs)

    def read_nonblocking(self, size=1, timeout=-1):
        data = super().read_nonblocking(size, timeout)
        if self.titles_apart:
            data = self._held + data
            self.titles += TITLE_SEQUENCE.findall(data)
            data = TITLE_SEQUENCE.sub("", data)
            start = _TITLE_START.search(data)
            self._held = data[start.start():] if start else ""
            data = data[:start.start()] if start else data
        if self.screen_log is not None:
            self.screen_log.write(data)
        return data

    def _spawnpty(self, args, **kwargs):
        import ptyprocess
        return ptyprocess.PtyProcess.spawn(args, pass_fds=self._keep, **kwargs)


class Kivo:
    """One KIVO program on its own pseudo-terminal."""

    def __init__(self, workdir, env=None, args=(), name="kivo", command=None,
                 dimensions=(60, 200), stderr=None):
        """stderr: None keeps the program's stderr (the virtual PC's start-up line about its
        wires) in a file of its own, read by stderr_text, so the terminal shows KIVO's screen
        alone; "terminal" leaves it on the terminal, as when a person starts KIVO; a file
        descriptor puts it there."""
        self.name = name
        self.workdir = workdir
        self.log = io.StringIO()
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("VPC_")}
        full_env.update({"TERM": "xterm", "LANG": "C"})
        full_env.update(env or {})
        self.argv = list(command) if command else [KIVO_BIN] + list(args)
        self._stderr_file = None
        self.stderr_on_terminal = stderr == "terminal"
        target = stderr
        if stderr is None:
            self._stderr_file = tempfile.TemporaryFile()
            target = self._stderr_file.fileno()
        redirect = None if target == "terminal" else (lambda: os.dup2(target, 2))
        # Where stderr is not the terminal, the titles come to the terminal through stdout.
        self.child = _Spawn(None if target == "terminal" else target,
                                   self.argv[0], self.argv[1:], cwd=workdir, env=full_env,
                                   encoding="latin-1", timeout=TIMEOUT,
                                   dimensions=dimensions, preexec_fn=redirect,
                                   titles_apart=target != "terminal", screen_log=self.log)
        self.status = None
        self.signal = None

    # ---- the screen -----------------------------------------------------------------------
    @property
    def screen(self):
        """Everything the terminal received so far, escape sequences and all."""
        return self.log.getvalue()

    @property
    def stderr_text(self):
        """What the program wrote to stderr so far (when it went to a file of its own)."""
        if self._stderr_file is None:
            return ""
        self._stderr_file.seek(0)
        return self._stderr_file.read().decode("latin-1")

    @property
    def transcript(self):
        return plain(self.screen)

    def expect(self, text, timeout=None):
        """Waits for a text written as KIVO prints it ("\\n" line ends); returns what came
        before it since the last match."""
        try:
            self.child.expect_exact(crlf(text), timeout=timeout or TIMEOUT)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            raise AssertionError("%s: %r did not show; the screen ends with:\n%s"
                                 % (self.name, text, plain(self.screen)[-3000:])) from None
        return self.child.before

    def expect_re(self, pattern, timeout=None):
        """Waits for a regular expression over the terminal's bytes; returns the match."""
        try:
            self.child.expect(pattern, timeout=timeout or TIMEOUT)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            raise AssertionError("%s: /%s/ did not show; the screen ends with:\n%s"
                                 % (self.name, pattern, plain(self.screen)[-3000:])) from None
        return self.child.match

    def output_while_waiting_for_a_key(self, timeout=None):
        """Waits until the program sits in its wait for a key with no time limit (its main
        thread blocked in poll() with no time-out), and returns what it printed since the last
        match: all it will print before a key comes. Raises if it never waits so."""
        path = "/proc/%d/syscall" % self.child.pid
        deadline = time.monotonic() + (timeout or TIMEOUT)
        while True:
            try:
                with open(path) as f:
                    fields = f.read().split()
            except OSError:
                fields = []
            # poll(fds, nfds, timeout): syscall 7, its third argument -1 as a 32-bit int.
            if len(fields) > 3 and fields[0] == "7" and int(fields[3], 16) & 0xFFFFFFFF == 0xFFFFFFFF:
                break
            if time.monotonic() > deadline:
                raise AssertionError("%s never waited for a key; the screen ends with:\n%s"
                                     % (self.name, plain(self.screen)[-3000:]))
            time.sleep(0.01)
        # Blocked, so everything it printed is in the terminal already: take it without waiting.
        self.child.expect([pexpect.TIMEOUT], timeout=0)
        return self.child.before

    # ---- the keyboard ---------------------------------------------------------------------
    def key(self, k):
        self.child.send(k)

    def type_line(self, text):
        self.child.send(text + ENTER)

    # ---- common paths ---------------------------------------------------------------------
    def to_link_menu(self):
        self.expect(PRESS_ANY_KEY)
        self.key(" ")
        self.expect(LINK_MENU)

    def to_main_menu(self, key="c"):
        self.to_link_menu()
        self.key(key)
        self.expect(MAIN_MENU)

    def to_talk(self, key="t"):
        """From the main menu into talk mode."""
        self.key(key)
        self.expect(TALK)

    def leave_talk(self):
        """ESC in talk mode: back at the main menu."""
        self.key(ESC)
        self.expect("\n\n" + MAIN_MENU)

    # ---- the end --------------------------------------------------------------------------
    def wait_exit(self, timeout=None):
        """Waits for the program to end; returns its exit status (None if a signal ended it)."""
        try:
            self.child.expect(pexpect.EOF, timeout=timeout or TIMEOUT)
        except pexpect.TIMEOUT as e:
            raise AssertionError("%s did not end; the screen ends with:\n%s"
                                 % (self.name, plain(self.screen)[-3000:])) from None
        self.child.close()
        self.status, self.signal = self.child.exitstatus, self.child.signalstatus
        return self.status

    def alive(self):
        return self.child.isalive()

    def close(self):
        """Ends the program and everything it started, by their process ids."""
        if self.child.isalive():
            kin = _descendants(self.child.pid)
            self.child.kill(signal.SIGTERM)
            deadline = time.monotonic() + 10
            while self.child.isalive() and time.monotonic() < deadline:
                time.sleep(0.05)
            if self.child.isalive():
                self.child.kill(signal.SIGKILL)
            for pid in kin:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            self.child.close(force=True)
        except Exception:
            pass


def press_at_once(kivos, key):
    """Writes the key to every program's terminal back to back, in one instant: pexpect's send
    waits delaybeforesend (50 ms) before each write, which is no "at once"."""
    data = key.encode("latin-1")
    for k in kivos:
        os.write(k.child.child_fd, data)


def talk_lines(a, b, line_a, line_b):
    """A and B, at their main menus, go into talk mode; A types line_a, then B types line_b,
    and each line shows on both screens (ENTER goes out as a line feed: a new line on both)."""
    for k in (a, b):
        k.to_talk()
    a.type_line(line_a)
    for k in (a, b):
        k.expect(line_a + "\n")
    b.type_line(line_b)
    for k in (a, b):
        k.expect(line_b + "\n")


def cable(base, cfg_a, cfg_b, env_a=None, env_b=None, zorl=ZORL_BIN):
    """Two KIVO programs joined by a loopback null-modem cable: A listens, B connects.
    Both are left at the "Press any key" prompt of start-up."""
    dir_a = player_dir(base, "a", cfg_a, zorl)
    dir_b = player_dir(base, "b", cfg_b, zorl)
    a = Kivo(dir_a, dict({"VPC_COM1": LISTEN_ANY}, **(env_a or {})), name="A")
    try:
        port = listening_port(a)
        b = Kivo(dir_b, dict({"VPC_COM1": "tcp:127.0.0.1:%d" % port}, **(env_b or {})),
                 name="B")
    except BaseException:
        a.close()
        raise
    return a, b

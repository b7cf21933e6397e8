#!/usr/bin/python3
"""Does DOSBox deliver a serial port's interrupt on the line its `irq:` setting names, a line of
the second 8259 included?

Runs IRQPROBE.EXE LINE twice in DOSBox, COM1 a port with no wire (`dummy`): once with
`irq:LINE` on the port, once without (COM1 stays on IRQ 4). The probe counts the UART's
transmit interrupts on LINE's vector (0x70 + LINE - 8 for 8..15) and on IRQ 4's. With the
setting every interrupt must come on LINE and none on 4; without it, the other way round, which
shows that the probe tells the two apart. Both runs must leave the masks as they found them.

  irq_probe.py --bin DIR [--line N] [--cycles N] [--quiet]
Exit status 0 when both runs came out so.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run  # noqa: E402

ROUNDS = 3
TIMEOUT = 60
FINAL = re.compile(r"line (\d+) took (\d+) interrupts, line 4 took (\d+); "
                   r"masks back 0x([0-9a-f]+) 0x([0-9a-f]+)")
FOUND = re.compile(r"masks found 0x([0-9a-f]+) 0x([0-9a-f]+)")


def run(bin_dir, serial, line, cycles, keep):
    root = tempfile.mkdtemp(prefix="kivo-irqprobe-")
    shutil.copy(os.path.join(os.path.abspath(bin_dir), "IRQPROBE.EXE"), root)
    path = os.path.join(root, "dosbox.conf")
    with open(path, "w") as f:
        f.write(dosbox_run.dosbox_conf(root, serial, None, cycles, f"IRQPROBE.EXE {line}",
                                       stacks=False))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    env.pop("DISPLAY", None)
    subprocess.run(["timeout", str(TIMEOUT), "dosbox", "-conf", path, "-noconsole"], cwd=root,
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with open(os.path.join(root, "OUT.TXT"), "rb") as f:
            text = f.read().decode("latin-1").replace("\r\n", "\n")
    except FileNotFoundError:
        text = ""
    if not keep:
        shutil.rmtree(root, ignore_errors=True)
    return text


def check(text, routed, line, failures, what):
    final, found = FINAL.search(text), FOUND.search(text)
    if not final or not found:
        failures.append(f"{what}: the probe did not finish")
        return
    on_line, on_four = int(final.group(2)), int(final.group(3))
    if routed:
        if on_line < ROUNDS or on_four != 0:
            failures.append(f"{what}: {on_line} interrupts on line {line} and {on_four} on 4, "
                            f"wanted at least {ROUNDS} on {line} and none on 4")
    elif on_four < ROUNDS or on_line != 0:
        failures.append(f"{what}: {on_four} interrupts on line 4 and {on_line} on {line}, "
                        f"wanted at least {ROUNDS} on 4 and none on {line}")
    if found.groups() != final.groups()[3:]:
        failures.append(f"{what}: masks found 0x{found.group(1)} 0x{found.group(2)}, "
                        f"left 0x{final.group(4)} 0x{final.group(5)}")


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", required=True, help="folder with IRQPROBE.EXE")
    p.add_argument("--line", type=int, default=10)
    p.add_argument("--cycles", default="3000")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    if shutil.which("dosbox") is None:
        print("dosbox is not installed (tools/setup.sh installs it)")
        return 1
    failures = []
    texts = []
    for routed in (True, False):
        serial = f"dummy irq:{args.line}" if routed else "dummy"
        what = f"serial1={serial}"
        text = run(args.bin, serial, args.line, args.cycles, args.keep)
        check(text, routed, args.line, failures, what)
        texts.append((what, text))
    for what, text in texts:
        if failures or not args.quiet:
            print(f"--- {what}")
            print(text, end="")
        m = FINAL.search(text)
        if m:
            print(f"  {what}: {m.group(2)} interrupts on line {args.line}, {m.group(3)} on line 4")
    for f in failures:
        print("FAILED:", f)
    if not failures:
        print(f"all checks passed: DOSBox delivers COM1 on line {args.line} when told irq:{args.line}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

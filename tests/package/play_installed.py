#!/usr/bin/python3
"""Installs the Debian package into a scratch root (dpkg-deb -x: no root rights, nothing
touched outside it) and plays from the installed files alone: two Linux KIVOs on a loopback
cable, each player folder made of the installed cable sample and a link to the installed
stand-in game, the demo's whole session; then, where DOSBox is installed, two DOSBoxes with the
installed KIVO.EXE and stand-in.

  play_installed.py --deb kivo_1.0_amd64.deb [--build DIR] [--keep]

--build names the build folder the package came from: its DOS archive must be the one
installed, and its key feeder (KEYS.EXE, a test tool not in the package) types the DOSBox keys.
Exit status 0 when the files are where they belong and every game ran clean.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

INSTALLED = ["usr/bin/kivo", "usr/lib/kivo/zorl", "usr/share/kivo/KIVO.EXE",
             "usr/share/kivo/CABLE.CFG", "usr/share/kivo/DIALUP.CFG",
             "usr/share/kivo/PCICARD.CFG", "usr/share/kivo/STANDIN/STANDIN.EXE",
             "usr/share/doc/kivo/README.md", "usr/share/doc/kivo/PLAYING.md",
             "usr/share/doc/kivo/PLAYING.TXT", "usr/share/doc/kivo/MACHINE.md",
             "usr/share/doc/kivo/ZORL.md"]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--deb", required=True)
    p.add_argument("--build")
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="kivo-installed-")
    failures = []
    try:
        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", args.deb, root], check=True)
        listed = subprocess.run(["dpkg-deb", "-c", args.deb], check=True, capture_output=True,
                                text=True).stdout
        print("installed files:\n" + "\n".join("  " + line.split()[-1] for line in
                                               listed.splitlines() if not line.endswith("/")))
        for path in INSTALLED:
            if not os.path.isfile(os.path.join(root, path)):
                failures.append("not installed: /" + path)
        archives = [n for n in os.listdir(os.path.join(root, "usr/share/kivo"))
                    if n.startswith("KIVO-") and n.endswith(".ZIP")]
        if len(archives) != 1:
            failures.append("not one DOS archive in /usr/share/kivo: %s" % archives)
        elif args.build:
            with open(os.path.join(root, "usr/share/kivo", archives[0]), "rb") as f, \
                    open(os.path.join(args.build, archives[0]), "rb") as g:
                if f.read() != g.read():
                    failures.append("the installed %s is not the build's" % archives[0])
        if failures:
            raise SystemExit("\n".join("FAILED: " + f for f in failures))

        # The Linux build: each player's folder from the installed sample and stand-in.
        sample = os.path.join(work, "sample")
        for n in (0, 1):
            os.makedirs(os.path.join(sample, "player%d" % n))
            shutil.copy(os.path.join(root, "usr/share/kivo/CABLE.CFG"),
                        os.path.join(sample, "player%d" % n, "MODEM.CFG"))
        session = subprocess.run(
            [sys.executable, os.path.join(REPO, "tests", "system", "demo_session.py"),
             "--kivo", os.path.join(root, "usr/bin/kivo"),
             "--zorl", os.path.join(root, "usr/lib/kivo/zorl"),
             "--work", os.path.join(work, "linux"), "--sample", sample],
            capture_output=True, text=True)
        summary = session.stdout[session.stdout.find("=" * 30 + " the games' summaries"):]
        print("Linux build, installed:\n" + summary)
        if session.returncode != 0:
            print(session.stdout + session.stderr)
            failures.append("the Linux game from the installed files")

        # KIVO.EXE and the stand-in as installed, in two DOSBoxes.
        if shutil.which("dosbox") and args.build:
            dos = os.path.join(work, "dos")
            os.makedirs(dos)
            shutil.copy(os.path.join(root, "usr/share/kivo/KIVO.EXE"), dos)
            shutil.copy(os.path.join(root, "usr/share/kivo/STANDIN/STANDIN.EXE"),
                        os.path.join(dos, "ZORL.EXE"))
            shutil.copy(os.path.join(args.build, "dos", "KEYS.EXE"), dos)
            run = subprocess.run([sys.executable, os.path.join(REPO, "tools", "dos",
                                                               "dosbox_run.py"),
                                  "cable", "--bin", dos, "--count", "60", "--quiet"],
                                 capture_output=True, text=True)
            print("KIVO.EXE, installed, in DOSBox:\n" + run.stdout)
            if run.returncode != 0:
                failures.append("the DOSBox game from the installed files")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED:", f)
    if not failures:
        print("all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

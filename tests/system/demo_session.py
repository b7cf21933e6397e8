"""The demo played by itself: two KIVO programs joined by a loopback cable go through a whole
session as two people would (c, z on both, a key at the launch prompt, the game, s, q), then
both transcripts and the games' summaries are printed.

    demo_session.py --kivo PATH --zorl PATH --work DIR [--sample DIR]

Exit status 0 only when both sessions ran to their Quit with status 0 and both games reported
nothing lost or corrupted.
"""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kivopty  # noqa: E402
from kivopty import GAME_TIMEOUT, LAUNCH_PROMPT, MAIN_MENU, RETURNED  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--kivo", required=True)
    p.add_argument("--zorl", required=True)
    p.add_argument("--work", required=True, help="where the two player directories go")
    p.add_argument("--sample", default=os.path.join(kivopty.HERE, "sample"))
    o = p.parse_args()
    kivopty.KIVO_BIN = os.path.abspath(o.kivo)

    dirs = []
    for n in (0, 1):
        d = os.path.join(o.work, "player%d" % n)
        os.makedirs(d, exist_ok=True)
        shutil.copy(os.path.join(o.sample, "player%d" % n, "MODEM.CFG"), d)
        os.symlink(os.path.abspath(o.zorl), os.path.join(d, "zorl"))
        dirs.append(d)

    players = []
    failure = None
    try:
        a = kivopty.Kivo(dirs[0], {"VPC_COM1": kivopty.LISTEN_ANY},
                         name="player 0")
        players.append(a)
        port = kivopty.listening_port(a)
        b = kivopty.Kivo(dirs[1], {"VPC_COM1": "tcp:127.0.0.1:%d" % port}, name="player 1")
        players.append(b)

        for k in players:
            k.to_main_menu("c")
        a.key("z")
        a.expect("wrote: 'PLAY")
        b.key("z")
        for k in players:
            k.expect(LAUNCH_PROMPT)
        for k in players:
            k.key(" ")
        for k in players:
            k.expect(RETURNED + MAIN_MENU, timeout=GAME_TIMEOUT)
        # The labels hold: each side proposes its own number and the handshake keeps it.
        for number, k in enumerate(players):
            if "zorl: player %d," % number not in k.transcript:
                raise AssertionError("%s was not player %d in the game" % (k.name, number))
        for k in players:
            k.key("s")
            k.expect("UART line status\n")
            k.expect(MAIN_MENU)
        for k in players:
            k.key("q")
        for k in players:
            if k.wait_exit() != 0:
                failure = "%s ended with status %s" % (k.name, k.status)
    except AssertionError as e:
        failure = str(e)
    finally:
        for k in players:
            k.close()

    summaries = []
    for k in players:
        print("=" * 30 + " %s (%s) " % (k.name, k.workdir) + "=" * 30)
        print(k.transcript)
        summaries.append([line for line in k.transcript.splitlines()
                          if line.startswith(("zorl: packets sent", "zorl: out of order", "zorl: elapsed",
                                           "zorl: result", "zorl: to try", "zorl: the other",
                                           "zorl: nothing arrived"))])
    print("=" * 30 + " the games' summaries " + "=" * 30)
    ok = failure is None and len(summaries) == 2
    for k, lines in zip(players, summaries):
        print("%s:" % k.name)
        for line in lines or ["(no summary: the game did not report)"]:
            print("  " + line)
        if "zorl: result: ok" not in lines:
            ok = False
    if failure:
        print("demo: " + failure)
    print("demo: " + ("both games: nothing lost" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

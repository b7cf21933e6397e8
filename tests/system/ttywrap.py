"""Runs a program on the current terminal and records the terminal's settings before and after.

    ttywrap.py REPORT PROGRAM [ARGS...]

The program's process id goes to REPORT.pid as soon as it runs (so a test can signal it), and
when it has ended REPORT holds one line: its return code (negative for a signal), then whether
the terminal's settings are exactly as before, then both settings for the record.
"""
import subprocess
import sys
import termios

report, program = sys.argv[1], sys.argv[2:]
before = termios.tcgetattr(0)
child = subprocess.Popen(program)
with open(report + ".pid", "w") as f:
    f.write(str(child.pid))
rc = child.wait()
after = termios.tcgetattr(0)
with open(report, "w") as f:
    f.write("%d %s %r %r\n" % (rc, "same" if after == before else "changed", before, after))
print("ttywrap: done")

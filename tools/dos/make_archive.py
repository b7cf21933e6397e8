#!/usr/bin/python3
"""Makes the archive a DOS player downloads: KIVO.EXE, the player's page as DOS text, the
sample settings, and the stand-in game in a folder of its own.

  make_archive.py --bin DIR --source REPO --out KIVO-10.ZIP [--stage DIR]

DIR holds the DOS build (KIVO.EXE, ZORL.EXE). --stage also leaves the archive's files, as
they are in it, in a folder (the Debian package installs them from there). `make_archive.py
--page PLAYING.md` prints the page as it goes into the archive.

Every name in the archive is a DOS name of at most 8 + 3 capitals; every text file has CR LF
line ends, lines of at most 80 columns and nothing but printable ASCII, so that TYPE, EDIT and
any DOS viewer show it as it is.
"""

import argparse
import os
import re
import sys
import textwrap
import time
import zipfile

WIDTH = 78  # wrapped prose: 80 columns with room for a viewer's margin
CODE_LIMIT = 80

# What goes where in the archive: (name in the archive, file of the DOS build or the source).
# The stand-in game is named so that it can never take the place of the real ZORL.EXE, and
# lives in a folder of its own.
PROGRAMS = [("KIVO.EXE", "KIVO.EXE"), ("STANDIN/STANDIN.EXE", "ZORL.EXE")]
SAMPLES = ["CABLE.CFG", "DIALUP.CFG", "PCICARD.CFG"]
PAGE = "PLAYING.TXT"

# Characters a page might hold that DOS's code pages show differently, in plain ASCII.
ASCII = {"\u2013": "-", "\u2014": "--", "\u2018": "'", "\u2019": "'", "\u201c": '"',
         "\u201d": '"', "\u00b1": "+-", "\u00d7": "x", "\u2026": "...", "\u00a0": " "}


def inline(text):
    """Markdown's inline marks taken away: links keep their words, code and bold their text."""
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    text = re.sub(r"`([^`]+)`", r"\1", text)
    return "".join(ASCII.get(ch, ch) for ch in text)


def table(rows):
    cells = [[inline(c.strip()) for c in row.strip().strip("|").split("|")] for row in rows]
    cells = [r for r in cells if not all(re.fullmatch(r":?-+:?", c) for c in r)]
    widths = [max(len(r[i]) for r in cells) for i in range(len(cells[0]))]
    out = []
    for n, r in enumerate(cells):
        first = "  " + "  ".join(c.ljust(w) for c, w in zip(r[:-1], widths)) + "  "
        # The last column wraps under itself.
        rest = textwrap.wrap(r[-1], max(20, WIDTH - len(first))) or [""]
        out.append(first + rest[0])
        out += [" " * len(first) + more for more in rest[1:]]
        if n == 0:
            # The last column's rule is as wide as it wraps, not as its longest cell.
            last = min(widths[-1], max(20, WIDTH - len(first)))
            out.append("  " + "  ".join("-" * w for w in widths[:-1] + [last]))
    return out


def heading(level, text):
    text = inline(text)
    if level == 1:
        return [text.upper(), "=" * len(text)]
    if level == 2:
        return [text.upper(), "-" * len(text)]
    return [text, "-" * len(text)] if level == 3 else [text]


def dos_page(markdown):
    """The page as DOS text lines (without line ends)."""
    lines = markdown.split("\n")
    out = []
    i = 0

    def blank():
        if out and out[-1] != "":
            out.append("")

    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if not stripped:
            i += 1
            continue
        m = re.match(r"(#+) (.*)", line)
        if m:
            blank()
            out += heading(len(m.group(1)), m.group(2))
            out.append("")
            i += 1
            continue
        if stripped.startswith("```"):
            indent = len(line) - len(line.lstrip())
            i += 1
            blank()
            while not lines[i].strip().startswith("```"):
                out.append(("    " + lines[i][indent:]).rstrip())
                i += 1
            i += 1
            out.append("")
            continue
        if stripped.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(lines[i])
                i += 1
            blank()
            out += table(rows)
            out.append("")
            continue
        # A paragraph or a list item, with its continuation lines.
        m = re.match(r"(\s*)(- |\d+\. )?(.*)", line)
        lead, marker, words = m.group(1), m.group(2) or "", [m.group(3)]
        i += 1
        while i < len(lines):
            nxt = lines[i]
            if (not nxt.strip() or re.match(r"\s*(- |\d+\. |```|\||#)", nxt)):
                break
            words.append(nxt.strip())
            i += 1
        first = " " * len(lead) + marker
        text = inline(" ".join(words))
        out += textwrap.wrap(text, WIDTH, initial_indent=first,
                             subsequent_indent=" " * len(first), break_on_hyphens=False,
                             break_long_words=False)
        if not marker or i >= len(lines) or not re.match(r"\s*(- |\d+\. )", lines[i]):
            out.append("")
    while out and out[-1] == "":
        out.pop()
    return out


def check_dos_text(name, data):
    """The faults a DOS viewer would show, one line each (none: the text is fine)."""
    faults = []
    if data.replace(b"\r\n", b"").count(b"\n") or data.replace(b"\r\n", b"").count(b"\r"):
        faults.append(f"{name}: a line end other than CR LF")
    if not data.endswith(b"\r\n"):
        faults.append(f"{name}: no CR LF after the last line")
    for n, line in enumerate(data.split(b"\r\n"), 1):
        if len(line) > CODE_LIMIT:
            faults.append(f"{name} line {n}: {len(line)} columns")
        if any(b < 0x20 or b > 0x7E for b in line):
            faults.append(f"{name} line {n}: not plain printable ASCII: {line!r}")
    return faults


def dos_name(path):
    """True for a path of DOS names: each part at most 8 capitals or digits, one dot, 3 more."""
    return all(re.fullmatch(r"[A-Z0-9_-]{1,8}(\.[A-Z0-9_-]{1,3})?", part)
               for part in path.split("/"))


def text_file(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def contents(bin_dir, source):
    """{name in the archive: bytes}, in archive order."""
    files = {}
    for name, built in PROGRAMS[:1]:
        files[name] = open(os.path.join(bin_dir, built), "rb").read()
    page = "\r\n".join(dos_page(open(os.path.join(source, "platform", "dos", "PLAYING.md")).read()))
    files[PAGE] = (page + "\r\n").encode("ascii")
    for sample in SAMPLES:
        with open(os.path.join(source, "platform", "dos", "samples", sample), "rb") as f:
            files[sample] = text_file(f.read())
    for name, built in PROGRAMS[1:]:
        files[name] = open(os.path.join(bin_dir, built), "rb").read()
    return files


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin")
    p.add_argument("--source")
    p.add_argument("--out")
    p.add_argument("--stage")
    p.add_argument("--page", help="print this Markdown page as DOS text and stop")
    args = p.parse_args()
    if args.page:
        sys.stdout.write("\n".join(dos_page(open(args.page).read())) + "\n")
        return 0
    if not (args.bin and args.source and args.out):
        p.error("--bin, --source and --out are needed")
    files = contents(args.bin, args.source)
    faults = [f"{name}: not a DOS name" for name in files if not dos_name(name)]
    for name, data in files.items():
        if not name.endswith(".EXE"):
            faults += check_dos_text(name, data)
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    # One time for every file: the same sources make the same archive.
    stamp = time.localtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))[:6]
    tmp = args.out + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for folder in sorted({n.rsplit("/", 1)[0] + "/" for n in files if "/" in n}):
            info = zipfile.ZipInfo(folder, stamp)
            info.create_system = 0  # MS-DOS: its attribute byte, directory bit set
            info.external_attr = 0x10
            z.writestr(info, b"")
        for name, data in files.items():
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 0
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(tmp, args.out)
    if args.stage:
        for name, data in files.items():
            path = os.path.join(args.stage, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())

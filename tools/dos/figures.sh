#!/usr/bin/env bash
# Prints the DOS build's figures: KIVO.EXE's size, the conventional memory KIVO holds while
# the game runs (the stand-in game reads it from the DOS memory chain), the deepest use of
# each stack of KIVO.EXE and ZORL.EXE, and the lowest DOSBox
# `cycles` setting at which a game at 115200 bit/s over the null-modem cable still loses
# nothing (16550, FIFOs on), with each way's payload share of the line for 512-byte packets
# at every setting from 400 to 6000 (tools/dos/cycles_sweep.py).
#   tools/dos/figures.sh [build-dir]     (default: build; COUNT=packets, CYCLES=400,800,...)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
bin=$build/dos
runner="/usr/bin/python3 $here/dosbox_run.py"
free_port() { /usr/bin/python3 -c "import sys; sys.path.insert(0, '$here/../../tests/system'); from kivopty import free_port; print(free_port())"; }
[ -f "$bin/KIVO.EXE" ] || { echo "no $bin/KIVO.EXE: build first (cmake --build $build)"; exit 1; }

size=$(stat -c %s "$bin/KIVO.EXE")
echo "KIVO.EXE: $size bytes ($(( (size + 1023) / 1024 )) KiB on disk)"

out=$($runner cable --bin "$bin" --port "$(free_port)" --cycles 20000 --count "${COUNT:-100}" --size 16-400 --quiet || true)
mem=$(sed -n 's/.*KIVO holds \([0-9]*\) bytes.*/\1/p' <<<"$out" | head -1)
rate=$(sed -n 's/^figures: payload \([0-9]*\) and \([0-9]*\) bytes\/s.*/\1 and \2/p' <<<"$out" | head -1)
echo "conventional memory held by KIVO while the game runs: ${mem:-unknown} bytes ($(( ${mem:-0} / 1024 )) KiB)"
# Where those bytes go: the resident part from the map, what the session kept beside it from
# KIVO's own report (tools/dos/resident_table.py); anything the table does not hold is another
# block of KIVO's.
kept=$(sed -n 's/^figures: a .*KIVO.EXE kept while the game ran: stack \([0-9]*\), data \([0-9]*\), environment \([0-9]*\) bytes/\1 \2 \3/p' <<<"$out" | head -1)
if [ -n "$mem" ] && [ -n "$kept" ]; then
  read -r live packed envcopy <<<"$kept"
  table=$(/usr/bin/python3 "$here/resident_table.py" "$bin/KIVO.map" --kept "$live" "$packed" "$envcopy")
  echo "$table"
  counted=$(sed -n 's/^| \*\*held\*\* | \*\*\([0-9]*\)\*\* |$/\1/p' <<<"$table")
  blocks=$(sed -n 's/.*KIVO holds [0-9]* bytes in \([0-9]*\) blocks.*/\1/p' <<<"$out" | head -1)
  echo "  other blocks of KIVO's: $(( mem - ${counted:-0} )) bytes (${blocks:-?} blocks in all)"
fi
echo "game traffic at cycles=20000, 115200 bit/s: ${rate:-unknown} bytes/s per side (sent and received together)"
# Each program's stacks, as the DOSBox run reported them (KIVOSTACKS): deepest use of each.
sed -n 's/^figures: a \(.*\) deepest stack use: \(.*\)$/deepest stack use of \1: \2/p' <<<"$out"
echo

# Every setting is run: more cycles need not mean fewer losses.
/usr/bin/python3 "$here/cycles_sweep.py" --bin "$bin" --count "${COUNT:-100}" ${CYCLES:+--cycles "$CYCLES"}

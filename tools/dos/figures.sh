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
# KIVO's own report, the rest the environment block.
kept=$(sed -n 's/^figures: a .*KIVO.EXE kept while the game ran: stack \([0-9]*\), data \([0-9]*\), environment \([0-9]*\) bytes/\1 \2 \3/p' <<<"$out" | head -1)
if [ -n "$mem" ] && [ -n "$kept" ]; then
  map=$bin/KIVO.map
  sym() { printf '%d' "$(grep -a -m1 " $1 = " "$map" | awk '{print $1}')"; }
  size() { printf '%d' "$(awk -v s="$1" '$1 == s {print $3; exit}' "$map")"; }
  read -r live packed envcopy <<<"$kept"
  rtext=$(size .rtext) rdata=$(size .rdata) rstacks=$(size .rstacks) resident_end=$(sym __resident_end)
  block=$(( (resident_end + envcopy + live + packed + 15) / 16 * 16 ))
  blocks=$(sed -n 's/.*KIVO holds [0-9]* bytes in \([0-9]*\) blocks.*/\1/p' <<<"$out" | head -1)
  echo "  program block $block: PSP 256, resident code $rtext, resident data $rdata," \
       "interrupt and exec stacks $rstacks, the environment's copy $envcopy, live main stack $live," \
       "path, game name, command tail and packed kept data $packed," \
       "rounding $(( block - resident_end - envcopy - live - packed ))"
  echo "  memory-block headers and any other block: $(( mem - block )) (${blocks:-?} blocks in all)"
fi
echo "game traffic at cycles=20000, 115200 bit/s: ${rate:-unknown} bytes/s per side (sent and received together)"
# Each program's stacks, as the DOSBox run reported them (KIVOSTACKS): deepest use of each.
sed -n 's/^figures: a \(.*\) deepest stack use: \(.*\)$/deepest stack use of \1: \2/p' <<<"$out"
echo

# Every setting is run: more cycles need not mean fewer losses.
/usr/bin/python3 "$here/cycles_sweep.py" --bin "$bin" --count "${COUNT:-100}" ${CYCLES:+--cycles "$CYCLES"}

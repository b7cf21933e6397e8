#!/usr/bin/env bash
# Reliability report: runs the fuzz targets, the fault runs and the soak, then prints one
# table of it all (executions and findings per fuzz target, each fault run's outcome, the
# soak's figures). Exits non-zero when anything failed.
#
#   tools/reliability/report.sh [--long] [--fuzz-seconds S] [--soak-packets N]
#                               [--game-packets N] [--build-dir DIR]
#
#   --long            each fuzz target runs for ten million executions (takes a while), and
#                     the game soak plays 100000 packets each way (about 80 minutes)
#   --fuzz-seconds S  otherwise each fuzz target runs S seconds (default 60)
#   --soak-packets N  packets each way in the soak (default 1000000)
#   --game-packets N  full 512-byte packets each way in the game soak through the real kivo
#                     and the stand-in game, paced at 115200 (default 10000, about 8 minutes)
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build="$repo/build-rel"
fuzz_seconds=60
fuzz_runs=""
soak_packets=1000000
game_packets=10000
while (($#)); do
  case "$1" in
    --long) fuzz_runs=10000000; game_packets=100000; shift ;;
    --fuzz-seconds) fuzz_seconds=$2; shift 2 ;;
    --soak-packets) soak_packets=$2; shift 2 ;;
    --game-packets) game_packets=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "report.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

"$repo/tools/setup.sh"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$build" --target kivo zorl soak_peer >/dev/null || exit 1
out="$build/reliability"
rm -rf "$out"
mkdir -p "$out"
status=0

echo "== fuzzing (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
# Ten million executions take a single process too long for the slower targets: four workers
# share each target, as many processes at a time as there are processors.
if [[ -n "$fuzz_runs" ]]; then
  bound=(--runs "$fuzz_runs" --workers 4 --jobs "$(nproc)")
else
  bound=(--seconds "$fuzz_seconds" --jobs "$(nproc)")
fi
bash "$repo/tests/fuzz/run_fuzz.sh" --build-dir "$build/fuzz-report" "${bound[@]}" \
  --summary "$out/fuzz.txt" || status=1

echo "== fault runs"
KIVO_BIN="$build/platform/host/kivo" ZORL_BIN="$build/tools/zorl/zorl" \
  /usr/bin/python3 "$repo/tests/faults/faultrun.py" --summary "$out/faults.txt" || status=1

echo "== game soak ($game_packets packets of 512 bytes each way through kivo)"
KIVO_BIN="$build/platform/host/kivo" ZORL_BIN="$build/tools/zorl/zorl" \
  /usr/bin/python3 "$repo/tests/faults/faultrun.py" --game-packets "$game_packets" \
  --summary "$out/faults.txt" game_soak || status=1

echo "== soak ($soak_packets packets each way)"
/usr/bin/python3 "$repo/tests/faults/soak.py" "$build/tests/faults/soak_peer" "$soak_packets" \
  --summary "$out/soak.txt" >"$out/soak.log" 2>&1 || status=1
tail -3 "$out/soak.log"

field() {  # field NAME LINE: the value of NAME=... in a summary line
  sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"
}
echo
echo "================================ reliability report ================================"
printf "%-26s %-16s %-10s %s\n" "fuzz target" "executions" "findings" "seconds"
while read -r line; do
  printf "%-26s %-16s %-10s %s\n" "$(field target "$line")" "$(field executions "$line")" \
    "$(field findings "$line")" "$(field seconds "$line")"
done <"$out/fuzz.txt"
echo
printf "%-26s %-10s %s\n" "fault run" "outcome" "figures"
while read -r line; do
  [[ "$line" == FAULTRUN* ]] || continue
  name=$(field name "$line")
  outcome=$(field outcome "$line")
  rest=$(sed -e 's/^FAULTRUN //' -e 's/name=[^ ]* //' -e 's/outcome=[^ ]* *//' <<<"$line")
  printf "%-26s %-10s %s\n" "$name" "$outcome" "$rest"
done <"$out/faults.txt"
echo
if [[ -s "$out/soak.txt" ]]; then
  line=$(cat "$out/soak.txt")
  printf "%-26s %s\n" "soak packets each way" "$(field packets_each_way "$line")"
  printf "%-26s %s\n" "lost / corrupted" "$(field lost "$line") / $(field corrupted "$line")"
  printf "%-26s %s\n" "counters equal both sides" "$(field counters_equal "$line")"
  printf "%-26s %s s, %s packets/s each way\n" "time" "$(field seconds "$line")" \
    "$(field packets_per_second "$line")"
  printf "%-26s %s\n" "resident size (kB) A, B" "$(field rss_kb "$line")"
  printf "%-26s %s\n" "result" "$(field result "$line")"
else
  echo "soak: no result (see $out/soak.log)"
  status=1
fi
echo "===================================================================================="
exit $status

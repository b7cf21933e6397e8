#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each from its committed seed corpus, bounded by time or by executions, all targets
# at once. Prints one line per target and exits non-zero when any target found something.
#
#   run_fuzz.sh [--build-dir DIR] [--seconds S | --runs N] [--jobs J] [--summary FILE] [TARGET...]
#
# --jobs: how many targets run at a time (default: all), and the build's parallelism.
# A finding leaves its input in DIR/artifacts/; replay it with DIR/fuzz_TARGET FILE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build="$repo/build-rel-fuzz"
seconds=15
runs=""
summary=""
jobs=0
targets=()
while (($#)); do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --summary) summary=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(config readpacket roundtrip modem launch keys)

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z "$cxx" ]]; then
  echo "run_fuzz.sh: no clang++ (tools/setup.sh installs it)" >&2
  exit 1
fi
mkdir -p "$build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
build_jobs=()
((jobs > 0)) && build_jobs=(-j "$((jobs * 2))")
cmake --build "$build" "${build_jobs[@]}" >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 1; }

if [[ -n "$runs" ]]; then bound=(-runs="$runs"); else bound=(-max_total_time="$seconds"); fi
rm -rf "$build/artifacts"
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  if ((jobs > 0)); then
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fi
  work="$build/work/$t"
  mkdir -p "$work"
  dict=()
  [[ -f "$here/$t.dict" ]] && dict=(-dict="$here/$t.dict")
  # -timeout: one input taking this long is a hang; -rss_limit_mb bounds a leak.
  rm -f "$build/$t.rc"
  ( cd "$build" && rc=0 && "./fuzz_$t" "${bound[@]}" "${dict[@]}" -seed=1 -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$work" "$here/corpus/$t" >"$build/$t.log" 2>&1 || rc=$?; echo $rc >"$build/$t.rc" ) &
done
wait
status=0
[[ -n "$summary" ]] && : >"$summary"
for t in "${targets[@]}"; do
  rc=$(cat "$build/$t.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$build/$t.log" | tail -1)
  findings=$(find "$build/artifacts" -name "$t-*" | wc -l)
  if ((rc != 0 && findings == 0)); then findings=1; fi
  line="FUZZ target=$t executions=${execs:-0} seconds=${secs:-?} findings=$findings exit=$rc"
  echo "$line"
  [[ -n "$summary" ]] && echo "$line" >>"$summary"
  if ((findings)); then
    status=1
    grep -m5 -E "ERROR|invariant broken|runtime error" "$build/$t.log" || tail -20 "$build/$t.log"
  fi
done
exit $status

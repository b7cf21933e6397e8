#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each from its committed seed corpus, bounded by time or by executions. Prints one
# line per target and exits non-zero when any target found something.
#
#   run_fuzz.sh [--build-dir DIR] [--seconds S | --runs N] [--jobs J] [--workers W]
#               [--summary FILE] [TARGET...]
#
# --jobs: how many fuzzing processes run at a time (default: all), and the build's parallelism.
# --workers: processes per target, each with its own seed and its share of --runs; the
#   executions of a target are their sum.
# A finding leaves its input in DIR/artifacts/; replay it with DIR/fuzz_TARGET FILE.
# KIVO_WERROR=ON in the environment makes the targets' warnings errors (the ctest entry passes
# the build's own setting).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build="$repo/build-rel-fuzz"
seconds=15
runs=""
summary=""
jobs=0
workers=1
targets=()
while (($#)); do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --summary) summary=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(config readpacket roundtrip modem launch keys isr)

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [[ -z "$cxx" ]]; then
  echo "run_fuzz.sh: no clang++ (tools/setup.sh installs it)" >&2
  exit 1
fi
mkdir -p "$build"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_WERROR="${KIVO_WERROR:-OFF}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
build_jobs=()
((jobs > 0)) && build_jobs=(-j "$((jobs * 2))")
cmake --build "$build" "${build_jobs[@]}" >"$build/build.log" 2>&1 ||
  { tail -50 "$build/build.log"; exit 1; }

if [[ -n "$runs" ]]; then
  bound=(-runs="$(((runs + workers - 1) / workers))")
else
  bound=(-max_total_time="$seconds")
fi
rm -rf "$build/artifacts"
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  work="$build/work/$t"
  mkdir -p "$work"
  dict=()
  [[ -f "$here/$t.dict" ]] && dict=(-dict="$here/$t.dict")
  for ((w = 1; w <= workers; ++w)); do
    if ((jobs > 0)); then
      while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    fi
    rm -f "$build/$t.$w.rc"
    # -timeout: one input taking this long is a hang; -rss_limit_mb bounds a leak.
    ( cd "$build" && rc=0 && "./fuzz_$t" "${bound[@]}" "${dict[@]}" -seed="$w" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
        "$work" "$here/corpus/$t" >"$build/$t.$w.log" 2>&1 || rc=$?
      echo $rc >"$build/$t.$w.rc" ) &
  done
done
wait
status=0
[[ -n "$summary" ]] && : >"$summary"
for t in "${targets[@]}"; do
  execs=0 secs=0 rc=0
  for ((w = 1; w <= workers; ++w)); do
    r=$(cat "$build/$t.$w.rc" 2>/dev/null || echo 1)
    ((r == 0)) || rc=$r
    e=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.$w.log" | tail -1)
    s=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$build/$t.$w.log" | tail -1)
    execs=$((execs + ${e:-0}))
    ((${s:-0} > secs)) && secs=${s:-0}
  done
  findings=$(find "$build/artifacts" -name "$t-*" | wc -l)
  if ((rc != 0 && findings == 0)); then findings=1; fi
  line="FUZZ target=$t executions=$execs seconds=$secs workers=$workers findings=$findings exit=$rc"
  echo "$line"
  [[ -n "$summary" ]] && echo "$line" >>"$summary"
  if ((findings)); then
    status=1
    for ((w = 1; w <= workers; ++w)); do
      grep -m5 -E "ERROR|invariant broken|runtime error" "$build/$t.$w.log" || true
    done
  fi
done
exit $status

#!/usr/bin/env bash
# The demo's own build step, as on a fresh clone: its forms build what they need into an empty
# folder and play from there, so that a program a form forgets to build fails here instead of
# being found in a full build. The Linux form comes first and must leave the DOS programs
# unbuilt; the DOSBox forms then add theirs. Usage: demo_fresh_build.sh [--dosbox]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/kivo-demo-build.XXXXXX")
trap 'rm -rf "$dir"' EXIT
only() {  # form, then files that must not be there: the folder holds what the demo built
  local form=$1; shift
  for stray in "$@" dos/PROBE.EXE tests/unit/unit_tests tools/bench/wake_cost; do
    if [ -e "$dir/$stray" ]; then
      echo "demo_fresh_build: $form built $stray too: more than the demo needs" >&2
      exit 1
    fi
  done
}
demo() { echo "== kivo-demo $*"; KIVO_DEMO_BUILD=$dir "$repo/kivo-demo" "$@"; }
demo --batch
only "--batch" dos/KIVO.EXE dos/ZORL.EXE
if [ "${1:-}" = --dosbox ]; then
  demo --dosbox --batch
  demo --dosbox --linux --batch
  only "--dosbox"
fi

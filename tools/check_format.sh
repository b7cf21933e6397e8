#!/usr/bin/env bash
# Fails, naming the files, when a C++ file in the tree is not as .clang-format lays it out.
# The fix is `git ls-files '*.cpp' '*.h' | xargs clang-format -i`.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check_format: clang-format is not installed" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$report"; then
  grep -o '^[^:]*:[0-9]*' "$report" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
  exit 1
fi
echo "check_format: ${#files[@]} files as .clang-format lays them out"

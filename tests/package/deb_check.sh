#!/usr/bin/env bash
# The Debian package of a build folder, made by CPack into a folder of its own, installed
# into a scratch root and played from there (play_installed.py).
#   deb_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/kivo-deb.XXXXXX")
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >/dev/null
/usr/bin/python3 "$(dirname "$0")/play_installed.py" --deb "$out"/kivo_*.deb --build "$build"

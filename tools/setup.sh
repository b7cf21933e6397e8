#!/usr/bin/env bash
# Installs what KIVO's build, demo and tests need on a fresh Debian machine (root or sudo).
# Safe to run again: it installs only what is missing.
set -euo pipefail
packages=(cmake ninja-build g++ g++-multilib libgtest-dev python3 python3-pexpect python3-pytest socat tmux picocom
          dosbox xvfb xdotool clang valgrind clang-format dpkg-dev
          python3-unicorn python3-capstone)
sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
updated=0
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
install() {  # packages...: those not installed yet
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  ((updated)) || { $sudo apt-get update -qq; updated=1; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
# dependency package pattern: the one package that package depends on whose name matches
# pattern, from the package lists (what the release names it, not what one release did).
dependency() {
  apt-cache depends "$1" 2>/dev/null | sed -n "s/^ *Depends: \($2\)\$/\1/p" | head -n 1
}
install "${packages[@]}"
# The runtimes that go with this release's compilers: clang's sanitizer and fuzzer libraries
# (libFuzzer), and g++'s ThreadSanitizer. Their names carry the compiler's version.
clang_n=$(dependency clang 'clang-[0-9][0-9]*')
gcc_n=$(dependency g++ 'g++-[0-9][0-9]*')
[ -n "$clang_n" ] && [ -n "$gcc_n" ] || { echo "setup.sh: no clang-N or g++-N behind clang and g++" >&2; exit 1; }
tsan=$(dependency "libgcc-${gcc_n#g++-}-dev" 'libtsan[0-9][0-9]*')
[ -n "$tsan" ] || { echo "setup.sh: libgcc-${gcc_n#g++-}-dev names no libtsan" >&2; exit 1; }
install "libclang-rt-${clang_n#clang-}-dev" "$tsan"

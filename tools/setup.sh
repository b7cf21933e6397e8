#!/usr/bin/env bash
# Installs what KIVO's build, demo and tests need on a fresh Debian machine (root or sudo).
# Safe to run again: it installs only what is missing.
set -euo pipefail
packages=(cmake ninja-build g++ g++-multilib libgtest-dev python3 python3-pexpect python3-pytest socat tmux picocom
          dosbox xvfb xdotool clang libclang-rt-14-dev valgrind libtsan2
          clang-format python3-unicorn python3-capstone)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

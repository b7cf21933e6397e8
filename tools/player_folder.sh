#!/usr/bin/env bash
# Builds KIVO and the stand-in game and puts them in a player's folder, ready to use:
#
#   tools/player_folder.sh DIR...           KIVO.EXE, ZORL.EXE and MODEM.CFG, to mount in DOSBox
#   tools/player_folder.sh --linux DIR...   kivo, zorl and MODEM.CFG, for the Linux build
#
# A MODEM.CFG already in the folder is kept; a new one is for a null-modem cable on COM1 at
# 115200 bit/s. Installs what the build needs (tools/setup.sh) unless KIVO_BUILD_DIR names a
# build folder to take the programs from as they are.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
linux=0
folders=()
for arg in "$@"; do
  case "$arg" in
    --linux) linux=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "player_folder.sh: unknown option $arg (try --help)" >&2; exit 2 ;;
    *) folders+=("$arg") ;;
  esac
done
((${#folders[@]})) || { echo "player_folder.sh: name a folder (try --help)" >&2; exit 2; }

build=${KIVO_BUILD_DIR:-}
if [ -z "$build" ]; then
  "$repo/tools/setup.sh"
  (cd "$repo" && cmake --preset default >/dev/null)
  build=$repo/build
  if ((linux)); then targets=(kivo zorl); else targets=(kivo_exe zorl_exe); fi
  cmake --build "$build" --target "${targets[@]}" >/dev/null
fi
if ((linux)); then
  programs=("$build/platform/host/kivo" "$build/tools/zorl/zorl")
else
  programs=("$build/dos/KIVO.EXE" "$build/dos/ZORL.EXE")
fi
for program in "${programs[@]}"; do
  [ -f "$program" ] || { echo "player_folder.sh: $program was not built" >&2; exit 1; }
done

for folder in "${folders[@]}"; do
  mkdir -p "$folder"
  cp "${programs[@]}" "$folder/"
  # MODEM.CFG in DOS form: a DOS editor shows LF-only lines as one.
  [ -e "$folder/MODEM.CFG" ] || printf 'BAUD=115200\r\nCOM=1\r\n' > "$folder/MODEM.CFG"
  echo "$(cd "$folder" && pwd): $(cd "$folder" && ls | tr '\n' ' ')"
done

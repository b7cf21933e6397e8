#!/usr/bin/env bash
# Checks that a DOS program built here runs on a 386 without a coprocessor: its code holds no
# x87 instruction and none that came after the 386.
#   check_386.sh PROGRAM.EXE PROGRAM.map
set -euo pipefail
exe=$1 map=$2
symbol() { grep -a " $1 = " "$map" | awk '{print $1}'; }
# Code lies in two ranges: the resident part's from 0x100, the transient part's after the
# resident data and stacks.
listing=""
for range in "0x100 __rtext_end" "__text_start __text_end"; do
  read -r from to <<<"$range"
  [ "$from" = 0x100 ] || from=$(symbol "$from")
  to=$(symbol "$to")
  [ -n "$from" ] && [ -n "$to" ] || { echo "no $range in $map"; exit 1; }
  # The image starts at file offset 32 (the header) and at address 0x100 (after the PSP).
  listing+=$(objdump -D -b binary -m i8086 --start-address=$((from - 0x100 + 0x20)) \
             --stop-address=$((to - 0x100 + 0x20)) "$exe" | awk -F'\t' 'NF >= 3 {print $3}')$'\n'
done
count=$(wc -l <<<"$listing")
bad=$(grep -E '^(f[a-z0-9]+|wait|bswap|cmpxchg|xadd|cmov[a-z]+|cpuid|rdtsc|invd|wbinvd|invlpg|rdmsr|wrmsr)\b' <<<"$listing" || true)
if [ -n "$bad" ]; then
  echo "$exe: instructions a 386 without a coprocessor lacks:"
  sort <<<"$bad" | uniq -c
  exit 1
fi
echo "$exe: $count instructions, all of them 386 integer instructions"

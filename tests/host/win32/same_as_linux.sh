#!/usr/bin/env bash
# The built koslan2.exe, run under Wine, beside the Linux binary on the same cases: the shipped
# example and the failure cases, each in a fresh directory of its own for each binary. Both
# must end with the same exit status, write the same bytes to standard output (redirected to a
# file: Wine rewrites what goes to a terminal) and leave the same files with the same bytes;
# the expected status of each case is checked as well.
#
#   same_as_linux.sh KOSLAN2_EXE LINUX_KOSLAN2 EXAMPLES_DIR
#
# Exits 77 (skipped) without Wine or the Linux binary. Wine's prefix and server come from the
# environment (tools/wine-test).
set -uo pipefail

exe=$1
linux=$2
examples=$3
if [ ! -x "$linux" ]; then
  echo "skipped: no Linux binary at '$linux' (make test-windows builds it)"
  exit 77
fi
if ! command -v wine >/dev/null 2>&1; then
  echo "skipped: wine is not installed"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

numbered() {
  local k
  for k in $(seq 1 "$1"); do printf 'line %d\r\n' "$k"; done
}
settings() { printf 'NEW\r\n%s\r\n' "$2" >"$1/KOSLAN.CFG"; }

# Each case prepares the directory it is given.
example() { cp "$examples/KOSLAN.CFG" "$examples/target.cfg" "$1/"; }
long_target() { settings "$1" target.txt; numbered 60 >"$1/TARGET.TXT"; }
missing_settings() { numbered 60 >"$1/TARGET.TXT"; }
missing_target() { settings "$1" MISSING.TXT; }
missing_directory() { settings "$1" 'NODIR\X.TXT'; }
target_a_directory() { settings "$1" SUB; mkdir "$1/SUB"; }
short_target() { settings "$1" TARGET.TXT; numbered 40 >"$1/TARGET.TXT"; }
lf_line_ends() { settings "$1" TARGET.TXT; numbered 60 | tr -d '\r' >"$1/TARGET.TXT"; }
con_as_target() { settings "$1" CON; }
empty_target_path() { printf 'NEW\r\n\r\n' >"$1/KOSLAN.CFG"; }
bad_name() { settings "$1" 'A<B'; }
one_item() { printf 'NEW\r\n' >"$1/KOSLAN.CFG"; }

# name, expected exit status
cases=(
  "example 0"
  "long_target 0"
  "missing_settings 53"
  "missing_target 53"
  "missing_directory 76"
  "target_a_directory 75"
  "short_target 62"
  "lf_line_ends 62"
  "con_as_target 53"
  "empty_target_path 52"
  "bad_name 64"
  "one_item 62"
)

failed=0
fail() {
  echo "FAIL $1: $2"
  failed=1
}

for row in "${cases[@]}"; do
  read -r name expected <<<"$row"
  for side in linux windows; do
    mkdir -p "$work/$name/$side"
    "$name" "$work/$name/$side"
  done
  linux_status=0
  (cd "$work/$name/linux" && setsid -w "$linux" </dev/null >"$work/$name/linux.out" 2>/dev/null) ||
    linux_status=$?
  windows_status=0
  (cd "$work/$name/windows" && wine "$exe" </dev/null >"$work/$name/windows.out" 2>/dev/null) ||
    windows_status=$?

  [ "$linux_status" = "$expected" ] || fail "$name" "the Linux binary ended with $linux_status, not $expected"
  [ "$windows_status" = "$linux_status" ] ||
    fail "$name" "the exe ended with $windows_status, the Linux binary with $linux_status"
  cmp -s "$work/$name/linux.out" "$work/$name/windows.out" ||
    fail "$name" "standard output differs: $(od -c "$work/$name/windows.out" | head -n 3)"
  diff -r "$work/$name/linux" "$work/$name/windows" >/dev/null ||
    fail "$name" "the files differ: $(diff -rq "$work/$name/linux" "$work/$name/windows")"
  echo "$name: status $windows_status, $(wc -c <"$work/$name/windows.out") bytes of report"
done
exit "$failed"

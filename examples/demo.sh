#!/bin/sh
# Patches a copy of the shipped example and shows line 19 before and after.
set -eu
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$examples/KOSLAN.CFG" "$examples/target.cfg" "$work/"
echo "KOSLAN.CFG:"; sed 's/\r$//; s/^/  /' "$work/KOSLAN.CFG"
echo "line 19 before: $(sed -n '19{s/\r$//;p}' "$work/target.cfg")"
echo "lines before:   $(wc -l < "$work/target.cfg")"
status=0
# Run without a controlling terminal, so that the screen clear does not wipe this output.
if command -v setsid >/dev/null 2>&1; then
  (cd "$work" && setsid -w "$binary" </dev/null) || status=$?
else
  (cd "$work" && "$binary" </dev/null) || status=$?
fi
echo "koslan2 exit status: $status"
echo "line 19 after:  $(sed -n '19{s/\r$//;p}' "$work/target.cfg")"
echo "lines after:    $(wc -l < "$work/target.cfg") (every line ends in CR LF: $(grep -c "$(printf '\r')\$" "$work/target.cfg"))"
exit "$status"

#!/usr/bin/env bash
# Packaging: the manual page renders without a single warning, the Debian package builds from a
# Release build, holds only the binary and the manual page, installs into a scratch root and
# removes cleanly, and the binary it installs patches a copy of the shipped example.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
for tool in man:man-db groff:groff-base dpkg-shlibdeps:dpkg-dev file:file; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || need+=("${tool##*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "40-package: $*" >&2
  exit 1
}

# Renders a manual page with every warning on; any warning fails.
check_page() {
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null) ||
    fail "man could not render $1"
  [ -z "$warnings" ] || fail "man warns about $1: $warnings"
  warnings=$(groff -ww -b -man -Tutf8 -z "$1" 2>&1) || fail "groff could not render $1"
  [ -z "$warnings" ] || fail "groff warns about $1: $warnings"
}

check_page docs/koslan2.1

build=build-package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOSLAN_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null
rm -f "$build"/koslan2_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/koslan2_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one koslan2_*.deb in $build"
deb=${debs[0]}

version=$(sed -n 's/^project(koslan2 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-deb -f "$deb" Package)" = koslan2 ] || fail "package name is not koslan2"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || fail "package section is not utils"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "package has no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "package has no description"
# A static binary needs no shared library: no Depends at all. A dynamic one depends on libc6.
if file -L "$build/koslan2" | grep -q 'statically linked'; then
  [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "a static binary's package has Depends"
else
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "a dynamic binary's package lacks libc6"
fi

contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./usr/bin/koslan2 ./usr/share/man/man1/koslan2.1 | sort)
[ "$contents" = "$expected" ] || fail "package holds other files: $contents"

# Unpacked into a scratch root, the installed binary patches a copy of the example.
dpkg -x "$deb" "$scratch/root"
check_page "$scratch/root/usr/share/man/man1/koslan2.1"
mkdir "$scratch/work"
cp examples/KOSLAN.CFG examples/target.cfg "$scratch/work/"
replacement=$(head -n 1 examples/KOSLAN.CFG | tr -d '\r')
{
  head -n 18 examples/target.cfg
  printf '%s\r\n' "$replacement"
  sed -n '20,52p' examples/target.cfg
} >"$scratch/expected.cfg"
status=0
(cd "$scratch/work" && setsid -w "$scratch/root/usr/bin/koslan2" </dev/null >"$scratch/output") ||
  status=$?
[ "$status" -eq 0 ] || fail "installed koslan2 ended with status $status: $(cat "$scratch/output")"
[ ! -s "$scratch/output" ] || fail "installed koslan2 printed: $(cat "$scratch/output")"
cmp -s "$scratch/expected.cfg" "$scratch/work/target.cfg" ||
  fail "target.cfg is not the 52 lines with line 19 replaced"
cmp -s examples/KOSLAN.CFG "$scratch/work/KOSLAN.CFG" || fail "KOSLAN.CFG was changed"
[ "$(sed -n '19p' "$scratch/work/target.cfg")" != "$(sed -n '19p' examples/target.cfg)" ] ||
  fail "line 19 did not change"

# Installed and removed through dpkg in a scratch root with its own package database.
db="$scratch/dpkg-root/var/lib/dpkg"
mkdir -p "$db/info" "$db/updates"
touch "$db/status" "$db/available"
dpkg --root="$scratch/dpkg-root" --force-not-root --log=/dev/null -i "$deb" >/dev/null
[ -x "$scratch/dpkg-root/usr/bin/koslan2" ] || fail "dpkg --root did not install the binary"
dpkg --root="$scratch/dpkg-root" --force-not-root --log=/dev/null -r koslan2 >/dev/null
[ ! -e "$scratch/dpkg-root/usr/bin/koslan2" ] && [ ! -e "$scratch/dpkg-root/usr/share/man/man1/koslan2.1" ] ||
  fail "dpkg -r left files behind"

echo "40-package: $(basename "$deb") renders, installs, patches the example and removes cleanly"

#!/usr/bin/env bash
# Packaging: the manual page renders and lints without a single warning, the Debian package
# builds from a Release build, holds only the binary, the gzipped manual page, the copyright,
# the gzipped changelog and lintian's overrides, shows no lintian error or warning, its binary
# is hardened (hardening-check), it installs into a scratch root and removes cleanly, and the
# binary it installs patches a copy of the shipped example.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
for tool in man:man-db groff:groff-base dpkg-shlibdeps:dpkg-dev file:file mandoc:mandoc \
  lintian:lintian hardening-check:devscripts objdump:binutils; do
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

# Renders a manual page (gzipped or not) with every warning on, and lints it; any warning fails,
# and so does a rendered line wider than 80 columns.
check_page() {
  local warnings wide
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null) ||
    fail "man could not render $1"
  [ -z "$warnings" ] || fail "man warns about $1: $warnings"
  wide=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$1" 2>/dev/null | LC_ALL=C.UTF-8 grep -E '^.{81,}' || true)
  [ -z "$wide" ] || fail "$1 renders lines wider than 80 columns: $wide"
  warnings=$(zcat -f "$1" | groff -ww -b -man -Tutf8 -z 2>&1) || fail "groff could not render $1"
  [ -z "$warnings" ] || fail "groff warns about $1: $warnings"
  warnings=$(zcat -f "$1" | mandoc -Tlint 2>&1) || fail "mandoc -Tlint: $warnings"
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
if file -L "$build/koslan2" | grep -qE 'statically linked|static-pie linked'; then
  [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "a static binary's package has Depends"
else
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "a dynamic binary's package lacks libc6"
fi

contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$(printf '%s\n' ./usr/bin/koslan2 ./usr/share/man/man1/koslan2.1.gz \
  ./usr/share/doc/koslan2/copyright ./usr/share/doc/koslan2/changelog.gz \
  ./usr/share/lintian/overrides/koslan2 | sort)
[ "$contents" = "$expected" ] || fail "package holds other files: $contents"

# lintian: no error and no warning; an override states its reason in the override file.
tags=$(lintian -EvIL +pedantic --tag-display-limit 0 "$deb" 2>/dev/null) ||
  fail "lintian could not check $deb: $tags"
if printf '%s\n' "$tags" | grep -E '^(E|W):'; then
  fail "lintian reports errors or warnings"
fi
echo "40-package: lintian: $(printf '%s\n' "$tags" | grep -c '^[IPX]:') info/pedantic tags," \
  "no error or warning"

# Hardening. The default binary is static-pie with full RELRO; hardening-check finds the stack
# protector only among the symbols a dynamic binary resolves at run time, which a static binary
# has none of, so the protector and the fortified calls are found in its code instead.
# Control flow marks (IBT/SHSTK) are not asked for: bookworm's C library carries none, so no
# binary linked with it can have them, and Debian's bookworm build flags do not ask for them.
packaged="$scratch/packaged/usr/bin/koslan2"
dpkg -x "$deb" "$scratch/packaged"
file -b "$packaged" | grep -q 'static-pie linked' || fail "the packaged binary is not static-pie"
hardening-check --nocfprotection --nostackprotector "$packaged" ||
  fail "hardening-check fails on the packaged binary"
disassembly=$(objdump -d --no-show-raw-insn -C "$build/koslan2")
protected=$(awk '/^[0-9a-f]+ <.*>:$/ {f = $0} /call.*<__stack_chk_fail>/ && f ~ /(host|patch|runtime)::/ {print f}' \
  <<<"$disassembly" | sort -u | wc -l)
[ "$protected" -gt 0 ] || fail "no function of koslan2 has a stack protector"
grep -qE 'call.*<_*[a-z]+_chk>' <<<"$disassembly" ||
  fail "the binary makes no fortified call"
readelf -S "$packaged" | grep -q '\.comment' && fail "the packaged binary has a .comment section"
echo "40-package: static-pie, RELRO, BIND_NOW; $protected functions of koslan2 stack-protected"
# The same flags on a dynamic build, where hardening-check sees every one of them itself.
dynamic=build-package-dynamic
cmake -S . -B "$dynamic" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOSLAN_TESTS=OFF \
  -DKOSLAN_STATIC=OFF >/dev/null
cmake --build "$dynamic" --target koslan2 >/dev/null
hardening-check --nocfprotection "$dynamic/koslan2" || fail "hardening-check fails on a dynamic build"

# Unpacked into a scratch root, the installed binary patches a copy of the example.
dpkg -x "$deb" "$scratch/root"
check_page "$scratch/root/usr/share/man/man1/koslan2.1.gz"
zcat "$scratch/root/usr/share/man/man1/koslan2.1.gz" | cmp -s - docs/koslan2.1 ||
  fail "the packaged manual page is not docs/koslan2.1"
zcat "$scratch/root/usr/share/doc/koslan2/changelog.gz" | cmp -s - docs/changelog ||
  fail "the packaged changelog is not docs/changelog"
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
[ ! -e "$scratch/dpkg-root/usr/bin/koslan2" ] &&
  [ ! -e "$scratch/dpkg-root/usr/share/man/man1/koslan2.1.gz" ] &&
  [ ! -e "$scratch/dpkg-root/usr/share/doc/koslan2" ] ||
  fail "dpkg -r left files behind"

echo "40-package: $(basename "$deb") renders, installs, patches the example and removes cleanly"

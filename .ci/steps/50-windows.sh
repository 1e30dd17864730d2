#!/usr/bin/env bash
# Windows: installs the MinGW-w64 cross compiler and Wine when missing, cross-builds
# koslan2.exe and runs the Windows build's tests under Wine (make test-windows), then makes
# the ZIP, checks what it holds, and patches a copy of the shipped example with the exe it
# holds, which must give the same bytes as the Linux binary.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null 2>&1 || need+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi

fail() {
  echo "50-windows: $*" >&2
  exit 1
}

make test-windows

build=build-windows
version=$(sed -n 's/^project(koslan2 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package="koslan2-$version-win64"
rm -f "$build/$package.zip"
make package-windows >/dev/null
[ -f "$build/$package.zip" ] || fail "no $package.zip in $build"

expected=("$package/README.md" "$package/README-Windows.txt" "$package/koslan2.exe"
  "$package/example/KOSLAN.CFG" "$package/example/target.cfg")
for document in docs/*.md; do expected+=("$package/$document"); done
[ -f LICENSE ] && expected+=("$package/LICENSE")
held=$(cmake -E tar tf "$build/$package.zip" | grep -v '/$' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[ "$held" = "$wanted" ] || fail "$package.zip holds: $held; expected: $wanted"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && cmake -E tar xf "$OLDPWD/$build/$package.zip")
mkdir "$scratch/linux" "$scratch/windows"
cp examples/KOSLAN.CFG examples/target.cfg "$scratch/linux/"
cp examples/KOSLAN.CFG examples/target.cfg "$scratch/windows/"
(cd "$scratch/linux" && setsid -w "$OLDPWD/build/koslan2" </dev/null >/dev/null)
export WINEPREFIX="$PWD/$build/wine-prefix" WINEDEBUG=-all
(cd "$scratch/windows" && wine "$scratch/$package/koslan2.exe" </dev/null >/dev/null 2>&1)
wineserver -k 2>/dev/null || true
cmp -s "$scratch/linux/target.cfg" "$scratch/windows/target.cfg" ||
  fail "the packaged exe patched the example differently from the Linux binary"
cmp -s examples/target.cfg "$scratch/windows/target.cfg" &&
  fail "the packaged exe left the example unpatched"
# The example the ZIP holds, patched where it lies as README-Windows.txt says.
(cd "$scratch/$package/example" && wine ../koslan2.exe </dev/null >/dev/null 2>&1)
wineserver -k 2>/dev/null || true
cmp -s "$scratch/linux/target.cfg" "$scratch/$package/example/target.cfg" ||
  fail "the ZIP's own example was not patched as README-Windows.txt says"
# The page followed as a Windows user reads it: the ZIP unpacked into C:\, its folder renamed,
# and the page's own cmd lines run.
drive_c="$WINEPREFIX/drive_c"
rm -rf "${drive_c:?}/koslan2" "${drive_c:?}/$package"
(cd "$drive_c" && cmake -E tar xf "$OLDPWD/$build/$package.zip")
mv "$drive_c/$package" "$drive_c/koslan2"
page_line() { sed -n "/^ *In cmd/{n;$1s/^ *//;s/\r\$//;p;q}" "$scratch/$package/README-Windows.txt"; }
wine cmd /c "$(page_line '') && $(page_line 'n;')" </dev/null >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true
cmp -s "$scratch/linux/target.cfg" "$drive_c/koslan2/example/target.cfg" ||
  fail "README-Windows.txt's cmd lines ($(page_line ''); $(page_line 'n;')) did not patch the example"
rm -rf "${drive_c:?}/koslan2"
grep -q $'\r$' "$scratch/$package/README-Windows.txt" || fail "README-Windows.txt has no CR LF"
grep -qv $'\r$' "$scratch/$package/README-Windows.txt" &&
  fail "README-Windows.txt has a line without CR LF"
echo "50-windows: $package.zip holds ${#expected[@]} files; its exe patches the example"

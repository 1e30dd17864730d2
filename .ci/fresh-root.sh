#!/usr/bin/env bash
# A newcomer's first hour on a fresh machine: builds a minimal Debian bookworm root with
# mmdebstrap, runs the README's set-up line there as root, then `make demo` and `make test` as
# nobody (with a PATH without /usr/sbin) on a copy of this tree that nobody owns, and `make test`
# again as root. Not part of .ci/run: it fetches about 150 MB of packages and takes about
# 2 minutes on 15 cores. Needs root; installs mmdebstrap when it is missing.
# Usage: sudo .ci/fresh-root.sh [work-directory]   (the directory is removed at the end)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${KOSLAN_FRESH_ROOT_NS:-}" ]; then
  # Every mount below lives in a mount namespace of its own and goes when it ends.
  exec env KOSLAN_FRESH_ROOT_NS=1 unshare -m --propagation private "$0" "$@"
fi

if ! command -v mmdebstrap >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

work=${1:-$(mktemp -d /var/tmp/koslan2-fresh.XXXXXX)}
root="$work/root"
clean_up() {
  local mounted
  for mounted in tmp dev/ptmx dev/pts proc; do
    mountpoint -q "$root/$mounted" 2>/dev/null && umount "$root/$mounted"
  done
  # Nothing is removed while anything is still mounted inside.
  findmnt -R -n -o TARGET | grep -q "^$root/" || rm -rf "$work"
}
trap clean_up EXIT
mirror=http://deb.debian.org/debian
mmdebstrap --quiet --variant=minbase bookworm "$root" "deb $mirror bookworm main" \
  "deb $mirror bookworm-updates main" "deb $mirror-security bookworm-security main"

mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount -t tmpfs -o size=2g tmpfs "$root/tmp"

tree="$root/tmp/koslan2"
mkdir "$tree"
git ls-files -z | tar -c --null -T - | tar -x -C "$tree"
chown -R nobody:nogroup "$tree"

in_root() {
  chroot "$root" env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
setup=$(grep -m 1 '^apt-get update && apt-get install' README.md)
echo "== as root: $setup"
in_root sh -c "DEBIAN_FRONTEND=noninteractive $setup" >"$work/setup.log" 2>&1 ||
  { tail -20 "$work/setup.log"; exit 1; }
for command in "make demo" "make test"; do
  echo "== as nobody: $command"
  in_root runuser -u nobody -- env HOME=/tmp PATH=/usr/bin:/bin \
    sh -c "cd /tmp/koslan2 && $command" >"$work/out.log" 2>&1 ||
    { tail -40 "$work/out.log"; exit 1; }
  grep -E 'tests passed|exit status' "$work/out.log"
done
echo "== as root: make test"
in_root sh -c 'cd /tmp/koslan2 && make test' >"$work/out.log" 2>&1 ||
  { tail -40 "$work/out.log"; exit 1; }
grep 'tests passed' "$work/out.log"
echo "fresh-root: the README's set-up line and commands work on a fresh bookworm root"

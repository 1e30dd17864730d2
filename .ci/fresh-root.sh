#!/usr/bin/env bash
# A newcomer's first hour on a fresh machine: builds a minimal Debian bookworm root with
# mmdebstrap and follows the README there literally, from clones where users keep them:
#
#   1. as root, in a clone in root's home (/root, mode 0700): the README's set-up line,
#      `make demo`, `make test`, `make install`, `man koslan2`, the preview recipe, the script
#      of the exit statuses and the worked example of docs/running.md (each command's output
#      compared with the one printed there);
#   2. as an ordinary user, in a clone in their home (mode 0700): the same, with
#      `make install PREFIX="$HOME/.local"` and its `export PATH`, and at the end the README's
#      uninstall;
#   3. as root, `make test` again in that user's clone.
#
# Each step prints its time; each `make test` prints its result and its skips by reason. The
# clones are of this tree's commit (HEAD): uncommitted changes are not in them. Not part of
# .ci/run: it fetches about 160 MB of packages and takes a few minutes. Needs root; installs
# mmdebstrap when it is missing.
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
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "fresh-root: uncommitted changes are not tested, only the commit $(git rev-parse --short HEAD)"

work=${1:-$(mktemp -d /var/tmp/koslan2-fresh.XXXXXX)}
root="$work/root"
clean_up() {
  local mounted
  for mounted in tmp dev/ptmx dev/pts proc; do
    mountpoint -q "$root/$mounted" 2>/dev/null && umount "$root/$mounted"
  done
  mountpoint -q "$root" 2>/dev/null && umount "$root"
  # Nothing is removed while anything is still mounted inside.
  findmnt -R -n -o TARGET | grep -q "^$root\(/\|$\)" || rm -rf "$work"
}
trap clean_up EXIT

started=$(date +%s)
step_start=$started
# Prints the time since the last call and what was done.
took() {
  local now
  now=$(date +%s)
  printf '   %s: %d s\n' "$1" $((now - step_start))
  step_start=$now
}

mirror=http://deb.debian.org/debian
echo "== a minimal bookworm root (mmdebstrap --variant=minbase)"
mmdebstrap --quiet --variant=minbase bookworm "$root" "deb $mirror bookworm main" \
  "deb $mirror bookworm-updates main" "deb $mirror-security bookworm-security main"
# The root is a mount point of its own, as / is on a machine, so that mount namespaces work in it.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount -t tmpfs -o size=2g tmpfs "$root/tmp"
took "made"

user=newcomer
chroot "$root" useradd --create-home --shell /bin/bash "$user"
chmod 0700 "$root/root" "$root/home/$user"
# The clones, as `git clone` would make them, owned by who cloned them.
git clone --quiet --no-hardlinks . "$root/root/koslan2"
git clone --quiet --no-hardlinks . "$root/home/$user/koslan2"
for clone in "$root/root/koslan2" "$root/home/$user/koslan2"; do
  git -C "$clone" checkout --quiet "$(git rev-parse HEAD)"
done
chroot "$root" chown -R "$user:$user" "/home/$user/koslan2"

# The worked example of docs/running.md as a list of commands: "C <command>" for a command
# whose output the page prints after it (compared), "R <command>" for one it only shows.
awk '
  /^```text/ { block = "text"; next }
  /^```sh/ { block = "sh"; next }
  /^```/ { block = ""; next }
  block == "text" && /^\$ / { print "C " substr($0, 3); next }
  block == "sh" && NF { print "R " $0 }
' docs/running.md >"$root/tmp/running.commands"
awk '
  /^```text/ { block = "text"; seen = 0; next }
  /^```/ { block = ""; next }
  block == "text" && /^\$ / { seen = 1 }
  block == "text" && seen { print }
' docs/running.md >"$root/tmp/running.expected"
cat >"$root/tmp/follow-transcript" <<'EOF'
# Runs the commands of a transcript in one shell and prints each with its output.
exec </dev/null
while IFS= read -r -u 3 entry; do
  command=${entry#? }
  case $entry in
    C*) printf '$ %s\n' "$command"; eval "$command" 2>&1 ;;
    R*) eval "$command" >/dev/null 2>&1 ;;
  esac
done 3<"$1"
# A command may fail as the page shows it failing: its output is what is compared.
exit 0
EOF

as_root() {
  chroot "$root" env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "$1"
}
as_user() {
  chroot "$root" runuser -u "$user" -- env -i HOME="/home/$user" TERM=dumb \
    PATH=/usr/local/bin:/usr/bin:/bin bash -c "$1"
}
# Runs a command as root or as the user (the first argument) in a clone, its output logged;
# on failure shows the end of the log.
run_in() {
  local who=$1 clone=$2 command=$3 log="$work/out.log"
  "as_$who" "cd $clone && $command" >"$log" 2>&1 || {
    tail -40 "$log"
    echo "fresh-root: FAILED as $who in $clone: $command"
    exit 1
  }
}
# make test, with its result and its skips by reason.
make_test() {
  run_in "$1" "$2" "make test"
  grep -E 'tests passed' "$work/out.log" | sed 's/^/   /'
  grep -E '^(Skipped [0-9]+ of|No test was skipped)' "$work/out.log" | sed 's/^/   /'
  took "make test as $1 in $2"
}

readme_block() { # the ```sh block of README.md that holds the given text
  awk -v text="$1" '
    /^```sh/ { block = ""; inside = 1; next }
    /^```/ && inside { inside = 0; if (index(block, text)) { printf "%s", block; exit } next }
    inside { block = block $0 "\n" }
  ' README.md
}
setup=$(grep -m 1 '^apt-get update && apt-get install' README.md)
install_for_user=$(readme_block 'make install PREFIX=')
preview=$(readme_block 'preview=$(mktemp -d)')
script=$(readme_block 'koslan2 </dev/null >report.txt')
uninstall=$(readme_block 'rm "$PREFIX/bin/koslan2"')

# The README's examples in a clone with koslan2 on PATH: the manual page, the preview recipe on
# a copy of the example, the script of the exit statuses in an empty directory, the worked
# example of docs/running.md.
follow_examples() {
  local who=$1 clone=$2 before=$3$'\n'
  run_in "$who" "$clone" "${before}man koslan2 | head -5"
  grep -qi 'koslan2' "$work/out.log" || { cat "$work/out.log"; exit 1; }
  run_in "$who" "$clone" "${before}cd \"\$(mktemp -d)\" &&
    cp $clone/examples/KOSLAN.CFG $clone/examples/target.cfg . && $preview
    : diff found differences, as it should"
  grep -qx 'status 0' "$work/out.log" && grep -q '^+Port=8080' "$work/out.log" ||
    { cat "$work/out.log"; echo "fresh-root: the preview recipe did not show the change"; exit 1; }
  run_in "$who" "$clone" "${before}cd \"\$(mktemp -d)\" && $script"
  grep -q '^koslan2 failed (53):' "$work/out.log" && grep -q 'File not found' "$work/out.log" ||
    { cat "$work/out.log"; echo "fresh-root: the script example did not report 53"; exit 1; }
  rm -rf "$root/tmp/try"
  run_in "$who" "$clone" "${before}bash /tmp/follow-transcript /tmp/running.commands"
  diff -u "$root/tmp/running.expected" "$work/out.log" ||
    { echo "fresh-root: docs/running.md's worked example differs (above)"; exit 1; }
  took "the examples as $who: man, preview, script, docs/running.md"
}

echo "== as root in /root/koslan2 (mode 0700): $setup"
as_root "DEBIAN_FRONTEND=noninteractive $setup" >"$work/setup.log" 2>&1 ||
  { tail -20 "$work/setup.log"; exit 1; }
took "set-up line"
run_in root /root/koslan2 "make demo"
grep -E 'exit status|lines after' "$work/out.log" | sed 's/^/   /'
took "make demo as root"
make_test root /root/koslan2
run_in root /root/koslan2 "make install"
took "make install as root"
as_root "DEBIAN_FRONTEND=noninteractive apt-get install -y man-db" >"$work/setup.log" 2>&1 ||
  { tail -20 "$work/setup.log"; exit 1; }
took "apt-get install -y man-db"
run_in root /root/koslan2 "man -l docs/koslan2.1 | head -3"
follow_examples root /root/koslan2 ""
# The user's examples find their own install first.
rm -f "$root/usr/local/bin/koslan2"

echo "== as $user in /home/$user/koslan2 (mode 0700)"
run_in user "/home/$user/koslan2" "make demo"
grep -E 'exit status|lines after' "$work/out.log" | sed 's/^/   /'
took "make demo as $user"
make_test user "/home/$user/koslan2"
run_in user "/home/$user/koslan2" "$install_for_user"
[ -x "$root/home/$user/.local/bin/koslan2" ] || { echo "fresh-root: no ~/.local/bin/koslan2"; exit 1; }
took "make install PREFIX=\$HOME/.local as $user"
follow_examples user "/home/$user/koslan2" "$(printf '%s\n' "$install_for_user" | grep '^export PATH')"
run_in user "/home/$user/koslan2" "$uninstall"
left=$(find "$root/home/$user/.local" -type f)
[ -z "$left" ] || { printf '%s\n' "$left"; echo "fresh-root: the README's uninstall left these"; exit 1; }
took "the README's uninstall as $user"

echo "== as root in /home/$user/koslan2"
make_test root "/home/$user/koslan2"

printf 'fresh-root: the README works on a fresh bookworm root, in %d s\n' $(($(date +%s) - started))

#!/bin/bash
# The cases run inside the guest (tests/guest/kernel_file_systems.sh): every row mounts its file
# system, runs the built binary /koslan2 on it and prints one line per check:
#   CASE <row> <check> ok|FAIL <what was seen>
# and a FIGURE line per row with its timings. Nothing here trusts the binary's own account: the
# bytes a user sees are spelled out below.
set -u
export LC_ALL=C
bin=/koslan2
failures=0

# The target of 60 lines "line k" and what a run with NEW makes of it: 52 lines, line 19 NEW.
old_lines() { for k in $(seq 1 60); do printf 'line %d\r\n' "$k"; done; }
new_lines() { for k in $(seq 1 52); do if [ "$k" = 19 ]; then printf 'NEW\r\n'; else printf 'line %d\r\n' "$k"; fi; done; }
old_lines >/tmp/old; new_lines >/tmp/new
[ "$(stat -c %s /tmp/new)" = 455 ] || echo "FAIL: the expected new target is not 455 bytes"
short_report=$'\r\nInput past end of file in line No line number in module KOSLAN2  at address 1F3A:01A7\r\n'

row=""
say() { # check verdict what
  echo "CASE $row $1 $2 ${3:-}"
  [ "$2" = ok ] || failures=$((failures + 1))
}
check() { # check condition-text command...
  local name=$1 what=$2; shift 2
  if "$@"; then say "$name" ok; else say "$name" FAIL "$what"; fi
}
same() { cmp -s "$1" "$2"; }
old_or_new() { [ -e "$1" ] && { same "$1" /tmp/old || same "$1" /tmp/new; }; }
# A run that could not put the old file back under the target's name (the name still held by
# the file system for a handle it could not close) leaves it under a temporary name and says
# which in its explanation.
kept_aside() {
  local f
  for f in "$1"/.KOSLAN-*; do
    [ -e "$f" ] && same "$f" /tmp/old && grep -q "old file is kept as ${f##*/}" /tmp/err && return 0
  done
  return 1
}
leftovers() { ls -A "$1" | grep -c '^\.KOSLAN-' ; }
scene() { # directory [target name] -> fresh directory with KOSLAN.CFG and the old target
  rm -rf "$1"; mkdir -p "$1"
  printf 'NEW\r\ntarget.txt\r\n' >"$1/KOSLAN.CFG"
  cp /tmp/old "$1/${2:-target.txt}"
}
run() { # directory -> status in $status, output in /tmp/out, errors in /tmp/err
  (cd "$1" && KOSLAN_EXPLAIN=1 "$bin" </dev/null >/tmp/out 2>/tmp/err); status=$?
}
now_ms() { local t; read -r t _ </proc/uptime; echo $(( ${t%.*} * 1000 + 10#${t#*.} * 10 )); }

# --- the checks of a row, on the directory base ---
patch_run() {
  local d=$1/patch t0 t1
  scene "$d"
  t0=$(now_ms); run "$d"; t1=$(now_ms)
  check patch-status "status $status, $(cat /tmp/err)" [ "$status" = 0 ]
  check patch-output "output $(od -c /tmp/out | head -2)" [ ! -s /tmp/out ]
  check patch-bytes "target $(stat -c %s "$d/target.txt" 2>&1)" same "$d/target.txt" /tmp/new
  check patch-settings "settings changed" cmp -s "$d/KOSLAN.CFG" <(printf 'NEW\r\ntarget.txt\r\n')
  check patch-leftovers "$(ls -A "$d")" [ "$(leftovers "$d")" = 0 ]
  echo "FIGURE $row one-run-ms $((t1 - t0))"
}
repeated_runs() {
  local d=$1/again ok=0 k
  for k in $(seq 1 20); do
    scene "$d"; run "$d"
    [ "$status" = 0 ] && same "$d/target.txt" /tmp/new && [ "$(leftovers "$d")" = 0 ] && ok=$((ok + 1))
  done
  echo "FIGURE $row twenty-runs $ok/20"
  check twenty-runs "$ok of 20" [ "$ok" = 20 ]
}
mixed_case() {
  local d=$1/cased
  scene "$d" Target.Txt; run "$d"
  check cased-status "status $status $(cat /tmp/err)" [ "$status" = 0 ]
  check cased-name "names $(ls -A "$d" | tr '\n' ' ')" [ "$(ls -A "$d" | tr '\n' ' ')" = "KOSLAN.CFG Target.Txt " ]
  check cased-bytes "target" same "$d/Target.Txt" /tmp/new
}
second_link() {
  local d=$1/linked
  scene "$d"
  links=yes
  if ! ln "$d/target.txt" "$d/OTHER.TXT" 2>/dev/null; then echo "NOTE $row no hard links"; links=no; return; fi
  run "$d"
  check link-status "status $status $(cat /tmp/err)" [ "$status" = 0 ]
  check link-target "target" same "$d/target.txt" /tmp/new
  if same "$d/OTHER.TXT" /tmp/new; then echo "NOTE $row second-name shares"; else
    check link-other "other name" same "$d/OTHER.TXT" /tmp/old; echo "NOTE $row second-name keeps-old"; fi
}
too_few_lines() {
  local d=$1/short
  scene "$d"; head -c $((30 * 9 - 3 * 0)) /dev/null; old_lines | head -n 30 >"$d/target.txt"
  cp "$d/target.txt" /tmp/short
  run "$d"
  check short-status "status $status" [ "$status" = 62 ]
  check short-output "output $(od -c /tmp/out | head -3)" cmp -s /tmp/out <(printf '%s' "$short_report")
  check short-bytes "target" same "$d/target.txt" /tmp/short
  check short-leftovers "$(ls -A "$d")" [ "$(leftovers "$d")" = 0 ]
}
# Each call of the rewrite on a path or descriptor failed in turn (strace fault injection): the
# run fails or succeeds, and the target is the old or the new file, never gone or mixed.
failed_calls() {
  local d=$1/faults calls n k bad=0 tried=0
  command -v strace >/dev/null || { echo "NOTE $row no strace"; return; }
  for call in openat linkat renameat renameat2 unlinkat fsync fdatasync syncfs write close fchmod fchown statx flock; do
    scene "$d"
    n=$(cd "$d" && strace -f -qq -e trace="$call" -o /tmp/trace "$bin" </dev/null >/dev/null 2>&1; grep -c "$call(" /tmp/trace)
    for k in $(seq 1 "$n"); do
      scene "$d"
      (cd "$d" && KOSLAN_EXPLAIN=1 strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:error=EIO:when=$k" "$bin" </dev/null >/tmp/out 2>/tmp/err)
      status=$?
      tried=$((tried + 1))
      if ! old_or_new "$d/target.txt" && kept_aside "$d"; then
        echo "NOTE $row $call#$k status $status kept the old file aside: $(tail -c 160 /tmp/err)"
      elif ! old_or_new "$d/target.txt"; then
        bad=$((bad + 1))
        echo "NOTE $row $call#$k status $status left: $(ls -A "$d" | tr '\n' ' ')"
      elif [ "$status" = 0 ] && ! same "$d/target.txt" /tmp/new; then
        bad=$((bad + 1)); echo "NOTE $row $call#$k ended 0 with the old target"
      fi
    done
  done
  echo "FIGURE $row failed-calls $tried"
  check failed-calls "$bad of $tried lost or mixed the target" [ "$bad" = 0 ]
}
random_kills() {
  local d=$1/kills k bad=0 pid t0 count=${KILLS:-12}
  t0=$(now_ms)
  for k in $(seq 1 "$count"); do
    scene "$d"
    (cd "$d" && exec "$bin" </dev/null >/dev/null 2>&1) & pid=$!
    sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    old_or_new "$d/target.txt" && continue
    bad=$((bad + 1))
    echo "NOTE $row kill $k left: $(ls -A "$d" | tr '\n' ' ')"
  done
  echo "FIGURE $row kills $count in $(($(now_ms) - t0)) ms"
  check kills "$bad of $count left the target's name without the old or the new file" [ "$bad" = 0 ]
}
# The run stopped at its rename over the target (strace holds the call before and after it):
# nothing of the run may hold the target then (an SMB server refuses the rename, the NFS client
# first moves a name in use to a .nfs name, in a call of its own that a kill can end after), and
# once the rename is done the directory holds no such name. $2: the directory as the server
# sees it, when it is another.
held_at_rename() {
  local d=$1/held server=${2:-} pid k call holders="" after=""
  command -v strace >/dev/null || { echo "NOTE $row no strace"; return; }
  scene "$d"
  (cd "$d" && exec strace -qq -o /tmp/held.trace -e trace=renameat \
    -e inject=renameat:delay_enter=800000:delay_exit=1200000 "$bin" </dev/null >/dev/null 2>&1) &
  for k in $(seq 1 200); do
    pid=$(pgrep -x koslan2 | head -n 1)
    [ -n "$pid" ] && read -r call _ <"/proc/$pid/syscall" 2>/dev/null && [ "$call" = 264 ] && break
    pid=""; sleep 0.02
  done
  if [ -z "$pid" ]; then
    wait; echo "NOTE $row held: no rename over the target"; return
  fi
  # Without hard links (FAT, exFAT) the old file has no second name to be kept known by.
  [ "${links:-yes}" = yes ] &&
    holders=$(ls -l "/proc/$pid/fd" 2>/dev/null | grep -i -- '-> .*/target\.txt' | sed 's/.*-> //')
  sleep 1.2
  after=$(ls -A "${server:-$d}" | grep '^\.nfs' | tr '\n' ' ')
  wait
  check held-at-rename "the run holds the target: $holders" [ -z "$holders" ]
  check held-nfs-names "names in use moved aside: $after" [ -z "$after" ]
  check held-target "target $(ls -A "$d" | tr '\n' ' ')" same "$d/target.txt" /tmp/new
}
runs_at_once() {
  local d=$1/once k bad=0 t0
  scene "$d"
  t0=$(now_ms)
  for k in 1 2 3 4; do (cd "$d" && KOSLAN_EXPLAIN=1 timeout 60 "$bin" </dev/null >/tmp/once.$k 2>&1; echo $? >/tmp/once.$k.status) & done
  wait
  echo "FIGURE $row at-once-ms $(($(now_ms) - t0))"
  # Old or new, never gone or mixed; new when one of them ended 0. Where a run could not tell
  # whether the target's name would stay (a share whose other users held the file open), the
  # old file is under its second name and that run said so.
  cat /tmp/once.[1-4] >/tmp/err
  if ! old_or_new "$d/target.txt" && kept_aside "$d"; then
    echo "NOTE $row at-once kept the old file aside: $(ls -A "$d" | tr '\n' ' ')"
  else
    check at-once-target "target $(ls -A "$d" | tr '\n' ' ')" old_or_new "$d/target.txt"
  fi
  if grep -qx 0 /tmp/once.[1-4].status; then
    check at-once-new "a run ended 0 and the target is old" same "$d/target.txt" /tmp/new
  fi
  echo "NOTE $row at-once statuses $(cat /tmp/once.[1-4].status | tr '\n' ' ')"
}

# Another program holds the target open through the run (a second client, an editor): a share
# refuses the rename over it, and the client has then marked the target's name for removal,
# which takes place when that program closes the file. The run fails, and once the file is
# closed the old file is under the target's name or under a second name the run named.
held_by_another() {
  local d=$1/other
  scene "$d"
  exec 7<"$d/target.txt"
  run "$d"
  exec 7<&-
  sleep 1
  check other-status "status $status" [ "$status" != 0 ]
  if old_or_new "$d/target.txt"; then say other-kept ok; else
    check other-kept "left: $(ls -A "$d" | tr '\n' ' ') $(cat /tmp/err)" kept_aside "$d"; fi
  echo "NOTE $row held by another: status $status, $(ls -A "$d" | tr '\n' ' ')"
}

row_checks() { # row directory [cased]
  row=$1
  local base=$2
  patch_run "$base"
  repeated_runs "$base"
  [ "${3:-}" = cased ] && mixed_case "$base"
  second_link "$base"
  too_few_lines "$base"
  random_kills "$base"
  held_at_rename "$base" ${SERVER_DIR:-}
  runs_at_once "$base"
  case " ${FAULTS:-} " in *" $row "*) failed_calls "$base" ;; esac
  rm -rf "$base"/*
}

# --- the rows ---
ip link set lo up 2>/dev/null || busybox ip link set lo up
cat /proc/uptime | sed 's/ .*/ s/; s/^/GUEST: userland at /'


rows=${ROWS:-vfat exfat nfs3 nfs42 cifs311 cifs30 cifs21}

mkdir -p /mnt/vfat /mnt/exfat /srv/export /mnt/nfs /srv/share /mnt/cifs
mount -t tmpfs srv /srv && mkdir -p /srv/export /srv/share

start_nfs() {
  [ -n "${nfs_up:-}" ] && return 0
  local t0; t0=$(now_ms)
  mkdir -p /var/lib/nfs/rpc_pipefs /var/lib/nfs/v4recovery /run/rpcbind /var/lib/nfs/sm
  chown 100 /run/rpcbind; chown 101 /var/lib/nfs/sm
  mount -t nfsd nfsd /proc/fs/nfsd
  mount -t rpc_pipefs rpc_pipefs /var/lib/nfs/rpc_pipefs 2>/dev/null
  echo 10 >/proc/fs/nfsd/nfsv4leasetime 2>/dev/null
  echo 10 >/proc/fs/nfsd/nfsv4gracetime 2>/dev/null
  : >/var/lib/nfs/etab
  echo "/srv/export 127.0.0.1(rw,sync,no_subtree_check,no_root_squash,fsid=1)" >/etc/exports
  rpcbind -w || echo "NOTE nfs rpcbind did not start"
  rpc.statd --no-notify || echo "NOTE nfs statd did not start"
  exportfs -ra
  rpc.mountd
  rpc.nfsd 4
  nfs_up=1
  echo "FIGURE nfs server-up-ms $(($(now_ms) - t0))"
}
start_smb() {
  [ -n "${smb_up:-}" ] && return 0
  local t0; t0=$(now_ms)
  mkdir -p /run/samba /var/lib/samba/private /var/cache/samba /var/log/samba
  chmod 0777 /srv/share
  cat >/etc/smb.conf <<'CONF'
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  passdb backend = tdbsam
  lock directory = /run/samba
  state directory = /var/lib/samba
  cache directory = /var/cache/samba
  private dir = /var/lib/samba/private
  pid directory = /run/samba
  log file = /var/log/samba/log.%m
  log level = 0
  server min protocol = SMB2_10
  load printers = no
  printing = bsd
  printcap name = /dev/null
[share]
  path = /srv/share
  read only = no
CONF
  printf 'koslan\nkoslan\n' | smbpasswd -c /etc/smb.conf -s -a root >/dev/null
  smbd -s /etc/smb.conf -D
  local k
  for k in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && break
    sleep 0.1
  done
  smb_up=1
  echo "FIGURE smb server-up-ms $(($(now_ms) - t0))"
}

# The NFS server's grace period (10 s at the least) passes while the local rows run.
case " $rows " in *" nfs"*) start_nfs ;; esac
for name in $rows; do
  case $name in
    vfat)
      mkfs.vfat -n KOSLAN /dev/vda >/dev/null && mount -t vfat /dev/vda /mnt/vfat &&
        row_checks vfat /mnt/vfat cased; umount /mnt/vfat ;;
    exfat)
      mkfs.exfat /dev/vdb >/dev/null && mount -t exfat /dev/vdb /mnt/exfat &&
        row_checks exfat /mnt/exfat cased; umount /mnt/exfat ;;
    nfs3|nfs42)
      start_nfs
      vers=3; [ "$name" = nfs42 ] && vers=4.2
      if mount -t nfs -o vers=$vers,proto=tcp 127.0.0.1:/srv/export /mnt/nfs; then
        KILLS=20 SERVER_DIR=/srv/export/held row_checks "$name" /mnt/nfs; umount /mnt/nfs
      else echo "CASE $name mount FAIL vers=$vers"; failures=$((failures + 1)); fi ;;
    cifs311|cifs30|cifs21)
      start_smb
      vers=${name#cifs}; vers=${vers:0:1}.${vers:1}
      if mount -t cifs //127.0.0.1/share /mnt/cifs -o username=root,password=koslan,vers=$vers; then
        # SMB 2.1 has oplocks, no leases: the handle of a killed run stays open on the server
        # until its break times out, and each later open of the file waits for it.
        if [ "$name" = cifs21 ]; then KILLS=2; else KILLS=12; fi
        row_checks "$name" /mnt/cifs cased
        [ "$name" = cifs311 ] && held_by_another /mnt/cifs
        umount /mnt/cifs
      else echo "CASE $name mount FAIL vers=$vers"; failures=$((failures + 1)); fi ;;
  esac
done
echo "GUEST: $failures checks failed"

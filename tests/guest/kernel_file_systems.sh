#!/bin/sh
# Boots Debian's own kernel in qemu under software emulation and runs the built binary on the
# kernel's drivers for vfat, exFAT, NFS 3 and 4.2 (nfsd in the guest over loopback) and CIFS
# (smbd in the guest, SMB 3.1.1, 3.0 and 2.1). The guest is a small initramfs (static busybox,
# the modules, the binary and the cases); the host's /usr is shared read-only over 9p for the
# tools of a Debian userland; each local file system is a raw image on a virtio disk. One boot
# runs every case (tests/guest/cases.sh) and powers off; this script prints the guest's lines
# and fails when a case failed. A guest that cannot boot here skips (77) with the reason.
#
#   kernel_file_systems.sh BINARY [SECONDS]
set -eu
binary=$1
limit=${2:-150}
here=$(cd "$(dirname "$0")" && pwd)
# The newest Debian kernel installed, unless one is named.
release=${KOSLAN_GUEST_KERNEL:-$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sed 's|.*/vmlinuz-||' |
  sort -V | tail -n 1)}
kernel=/boot/vmlinuz-$release
modules=/lib/modules/$release

skip() { echo "skipped: $*"; exit 77; }
# Every package that is missing is named at once, so that one apt-get brings them all.
missing=
lacks() { missing="$missing${missing:+, }$1"; packages="${packages-}${packages:+ }$2"; }
command -v qemu-system-x86_64 >/dev/null || lacks qemu-system-x86_64 qemu-system-x86
[ -n "$release" ] && [ -r "$kernel" ] && [ -d "$modules" ] ||
  lacks "a readable /boot/vmlinuz-*-amd64 and its /lib/modules" linux-image-amd64
busybox=$(command -v busybox || true)
[ -n "$busybox" ] && ldd "$busybox" 2>&1 | grep -q 'not a dynamic' ||
  lacks "a static busybox" busybox-static
for tool in smbd:samba smbpasswd:samba-common-bin mount.cifs:cifs-utils rpc.nfsd:nfs-kernel-server \
  rpcbind:rpcbind mkfs.vfat:dosfstools mkfs.exfat:exfatprogs cpio:cpio; do
  name=${tool%%:*}
  command -v "$name" >/dev/null 2>&1 || [ -x "/usr/sbin/$name" ] || lacks "$name" "${tool##*:}"
done
[ -z "$missing" ] || skip "no $missing (apt-get install $packages)"
[ -x "$binary" ] || skip "no built binary at $binary"

work=$(mktemp -d /tmp/koslan-guest.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/modules" "$root/usr" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" \
  "$root/run" "$root/var" "$root/mnt" "$root/etc"
cp "$busybox" "$root/busybox"
for link in bin lib lib64 sbin; do ln -s "usr/$link" "$root/$link"; done
cp "$binary" "$root/koslan2"
cp "$here/cases.sh" "$root/cases.sh"
mkdir -p "$root/srv"
# The few files of /etc the servers and tools read.
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n_rpc:x:100:65534::/run/rpcbind:/usr/sbin/nologin\nstatd:x:101:65534::/var/lib/nfs:/usr/sbin/nologin\n' \
  >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf '127.0.0.1 localhost guest\n' >"$root/etc/hosts"
printf 'passwd: files\ngroup: files\nhosts: files\n' >"$root/etc/nsswitch.conf"
echo guest >"$root/etc/hostname"
for file in netconfig services protocols rpc; do
  [ -r "/etc/$file" ] && cp "/etc/$file" "$root/etc/$file"
done

# The modules the guest loads, each after the ones it depends on (modules.dep).
wanted="virtio_pci virtio_blk 9pnet_virtio 9p vfat nls_cp437 nls_utf8 nls_iso8859_1 exfat \
  nfsv3 nfsv4 nfsd cifs"
order=$work/order
: >"$order"
add_module() {
  local line path dep base
  line=$(grep -E "/$1\.ko(\.xz|\.zst)?:" "$modules/modules.dep" || true)
  [ -n "$line" ] || return 0
  path=${line%%:*}
  grep -qx "$path" "$order" && return 0
  for dep in ${line#*:}; do
    base=$(basename "$dep"); base=${base%%.ko*}
    add_module "$base"
  done
  grep -qx "$path" "$order" || echo "$path" >>"$order"
}
for module in $wanted; do add_module "$(echo "$module" | tr - _)" ; add_module "$module"; done
while read -r path; do
  name=$(basename "$path")
  case $name in
    *.xz) xz -dc "$modules/$path" >"$root/modules/${name%.xz}"; name=${name%.xz} ;;
    *.zst) zstd -qdc "$modules/$path" >"$root/modules/${name%.zst}"; name=${name%.zst} ;;
    *) cp "$modules/$path" "$root/modules/$name" ;;
  esac
  echo "$name" >>"$root/modules/order"
done <"$order"

cat >"$root/init" <<'INIT'
#!/busybox sh
/busybox mount -t proc proc /proc
/busybox mount -t sysfs sys /sys
/busybox mount -t devtmpfs dev /dev
/busybox ln -s /proc/self/fd /dev/fd
/busybox mount -t tmpfs tmp /tmp
/busybox mount -t tmpfs run /run
/busybox mount -t tmpfs var /var
echo "GUEST: init at $(/busybox cut -d' ' -f1 /proc/uptime) s"
while read -r module; do
  case $module in
    lockd.ko) /busybox insmod /modules/$module nlm_grace_period=1 ;;
    *) /busybox insmod /modules/$module ;;
  esac
done </modules/order
/busybox mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose usr /usr ||
  echo "GUEST: no /usr over 9p"


PATH=/usr/sbin:/usr/bin ROWS="$(echo "${ROWS:-}" | /busybox tr , " ")" FAULTS="$(echo "${FAULTS:-}" | /busybox tr , " ")" /usr/bin/bash /cases.sh
echo "GUEST: done at $(/busybox cut -d' ' -f1 /proc/uptime) s"
/busybox sync
/busybox poweroff -f
INIT
chmod +x "$root/init"
# The guest's files are root's whoever builds the image: an ordinary user's would own its /.
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$work/initrd"

# One raw image a disk: vfat, exFAT, and one ext4-less scratch for the NFS and SMB exports
# (formatted in the guest as the servers need: a tmpfs serves).
truncate -s 64M "$work/vfat.img" "$work/exfat.img"

start=$(date +%s)
set +e
timeout "$limit" qemu-system-x86_64 -accel tcg -m 1024 -smp 2 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initrd" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init ROWS=${KOSLAN_GUEST_ROWS:-} FAULTS=${KOSLAN_GUEST_FAULTS-vfat,cifs311}" \
  -virtfs local,path=/usr,mount_tag=usr,security_model=none,readonly=on \
  -drive file="$work/vfat.img",format=raw,if=virtio \
  -drive file="$work/exfat.img",format=raw,if=virtio \
  -nic none </dev/null >"$work/console" 2>&1
status=$?
set -e
tr -d '\r' <"$work/console" | grep -oE '(GUEST|CASE|FAIL|NOTE|FIGURE).*' || true
echo "guest: qemu ended with $status after $(($(date +%s) - start)) s"
tr -d '\r' <"$work/console" >"${KOSLAN_GUEST_LOG:-/dev/null}" || true
grep -q 'GUEST: init' "$work/console" || skip "the guest did not reach init (qemu status $status)"
grep -q 'GUEST: done' "$work/console" || { echo "FAIL: the guest did not finish"; exit 1; }
if grep -qE '(^| )FAIL' "$work/console"; then exit 1; fi
exit 0

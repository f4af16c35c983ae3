#!/usr/bin/env bash
# The v4l2loopback output against the real kernel module, in a VM: Debian's
# 6.1 kernel under QEMU (TCG; the VM has no network device), an initramfs
# with mc.ko, videodev.ko and the v4l2loopback.ko that DKMS builds for that
# kernel, kmod, busybox, the device service, a test-pattern source speaking
# the device calls (v4l2_pattern), v4l2-ctl and FFmpeg. The scenario itself
# is vm-inside.sh. Installs what it needs (the default suite needs none of it).
#   tests/service/outputs/v4l2loopback/vm-check.sh BUILD_DIR
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:?usage: vm-check.sh BUILD_DIR}" && pwd)
started=$(date +%s)

PACKAGES=(linux-image-amd64 linux-headers-amd64 dkms v4l2loopback-dkms qemu-system-x86
  busybox-static kmod v4l-utils ffmpeg cpio)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
fi
installed=$(date +%s)

# The kernel: the newest Debian amd64 image whose modules are here (not the
# running kernel's version, which may be anything).
KVER=$(ls /lib/modules | grep -E '^6\.1\.0-[0-9]+-amd64$' | sort -V | tail -1)
[ -n "$KVER" ] && [ -f "/boot/vmlinuz-$KVER" ] || { echo "no linux-image-6.1.0-*-amd64 installed" >&2; exit 1; }
LOOPVER=$(dpkg-query -W -f='${Version}' v4l2loopback-dkms | sed 's/-[^-]*$//')
KO=/var/lib/dkms/v4l2loopback/$LOOPVER/$KVER/x86_64/module/v4l2loopback.ko
if [ ! -f "$KO" ]; then
  echo "building v4l2loopback $LOOPVER for $KVER"
  dkms build -m v4l2loopback -v "$LOOPVER" -k "$KVER" >/dev/null
fi
[ -f "$KO" ] || { echo "DKMS built no $KO" >&2; exit 1; }

WORK=$(mktemp -d /tmp/zelvo-v4l2-vm.XXXXXX)
trap '[ -n "${KEEP_VM_WORK:-}" ] || rm -rf "$WORK"' EXIT
R=$WORK/root
mkdir -p "$R"/{bin,sbin,etc/modprobe.d,proc,sys,dev,tmp,run,check}

# Programs and every shared library they load, at the libraries' own paths.
copy_libs() {
  for program in "$@"; do
    ldd "$program" | awk '/=>/ {print $3} /^[[:space:]]*\/lib/ {print $1}' | while read -r lib; do
      if [ -f "$lib" ] && [ ! -e "$R$lib" ]; then install -D "$(readlink -f "$lib")" "$R$lib"; fi
    done
  done
  return 0
}
cp /bin/busybox "$R/bin/busybox"
install -D -t "$R/usr/local/bin" "$BUILD/bin/zelvo-devices" "$BUILD/bin/v4l2_pattern"
install -D -t "$R/usr/bin" /usr/bin/v4l2-ctl /usr/bin/ffmpeg /usr/bin/kmod
copy_libs "$BUILD/bin/zelvo-devices" "$BUILD/bin/v4l2_pattern" /usr/bin/v4l2-ctl /usr/bin/ffmpeg \
  /usr/bin/kmod
# libpipewire's own plugins and settings: the PipeWire output runs beside
# (and waits for a daemon, which the VM has none of).
for folder in /usr/lib/x86_64-linux-gnu/pipewire-0.3 /usr/lib/x86_64-linux-gnu/spa-0.2/support \
  /usr/share/pipewire; do
  mkdir -p "$R$folder" && cp -a "$folder/." "$R$folder/"
done
for tool in modprobe rmmod lsmod depmod; do ln -sf /usr/bin/kmod "$R/sbin/$tool"; done

# The modules, as kmod finds them, and the options file we ship.
M=$R/lib/modules/$KVER
install -D /lib/modules/$KVER/kernel/drivers/media/mc/mc.ko "$M/kernel/drivers/media/mc/mc.ko"
install -D /lib/modules/$KVER/kernel/drivers/media/v4l2-core/videodev.ko \
  "$M/kernel/drivers/media/v4l2-core/videodev.ko"
install -D "$KO" "$M/updates/dkms/v4l2loopback.ko"
cp /lib/modules/$KVER/modules.order /lib/modules/$KVER/modules.builtin \
  /lib/modules/$KVER/modules.builtin.modinfo "$M/"
depmod -b "$R" "$KVER"
cp "$ROOT/packaging/modprobe.d/zelvo-v4l2loopback.conf" "$R/etc/modprobe.d/"
cp "$HERE/vm-inside.sh" "$R/init"
chmod +x "$R/init"
(cd "$R" && find . | cpio -o -H newc --quiet) >"$WORK/initrd.cpio"
packed=$(date +%s)

echo "kernel $KVER, v4l2loopback $LOOPVER, initramfs $(du -m "$WORK/initrd.cpio" | cut -f1) MB"
status=0
timeout 900 qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 3072 -nodefaults -display none \
  -no-reboot -nic none -serial stdio -kernel "/boot/vmlinuz-$KVER" -initrd "$WORK/initrd.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3" </dev/null | sed -u 's/\r$//' | tee "$WORK/console" || status=$?
ended=$(date +%s)
echo "v4l2 check: installs $((installed - started)) s, initramfs $((packed - installed)) s, VM $((ended - packed)) s, all $((ended - started)) s"
if [ "$status" -eq 0 ] && grep -q '^VM-CHECK: PASS' "$WORK/console"; then
  exit 0
fi
echo "v4l2 check FAILED" >&2
exit 1

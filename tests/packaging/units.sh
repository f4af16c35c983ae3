#!/usr/bin/env bash
# The systemd user units of the runtime package: systemd-analyze --user verify
# passes for both with nothing to say, the host's unit needs the device
# service and restarts on failure, both are sandboxed, and
# systemd-analyze --user security rates them (printed for the record). The
# programs and manual pages the units name are made visible at their
# installed paths by overlays of the unpacked /usr/bin and man1 folder in a
# private mount namespace: nothing is installed on the machine.
#   units.sh PACKAGE_DIR
. "$(dirname "$0")/common.sh"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (package systemd)"
UNITS=$ROOT/usr/lib/systemd/user
for line in "Requires=zelvo-devices.service" "After=zelvo-devices.service" "Restart=on-failure" \
            "ExecStart=/usr/bin/zelvo-host --daemon"; do
  grep -qx "$line" "$UNITS/zelvo-webcam.service" || fail "zelvo-webcam.service lacks $line"
done
for line in "ExecStart=/usr/bin/zelvo-devices serve" "Restart=on-failure" "Type=notify" \
            "Wants=pipewire.socket" "After=pipewire.service pipewire.socket"; do
  grep -qx "$line" "$UNITS/zelvo-devices.service" || fail "zelvo-devices.service lacks $line"
done
mkdir -m 0700 "$WORK/runtime"
unshare --user --map-root-user --mount -- sh -c '
  mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin || exit 77
  # The units name the manual pages, which verify looks up.
  mount -t overlay overlay -o "lowerdir=$1/usr/share/man/man1:/usr/share/man/man1" \
    /usr/share/man/man1 || exit 77
  XDG_RUNTIME_DIR=$2 systemd-analyze --user verify "$3/zelvo-devices.service" "$3/zelvo-webcam.service"
' sh "$ROOT" "$WORK/runtime" "$UNITS" >"$WORK/verify.txt" 2>&1 || {
  code=$?
  cat "$WORK/verify.txt"
  [ "$code" -eq 77 ] && skip "cannot overlay /usr/bin in a private mount namespace here"
  fail "systemd-analyze --user verify failed"
}
cat "$WORK/verify.txt"
[ -s "$WORK/verify.txt" ] && fail "systemd-analyze --user verify has remarks"
echo "ok: systemd-analyze --user verify passes for zelvo-devices.service and zelvo-webcam.service"
for unit in zelvo-devices.service zelvo-webcam.service; do
  for line in NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes PrivateUsers=yes; do
    grep -qx "$line" "$UNITS/$unit" || fail "$unit lacks $line"
  done
  (cd "$UNITS" && XDG_RUNTIME_DIR=$WORK/runtime systemd-analyze --user security --offline=true \
    "$unit" 2>&1 | tail -1) || true
done

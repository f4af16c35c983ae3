#!/usr/bin/env bash
# The unpacked packages at work, inside the private network of tests/netns
# (run with --avahi): the installed device service, the phone simulator
# announcing itself by multicast, and the installed headless host, which
# finds the installed library beside itself, started by a private session
# bus from the installed activation file. The phone is found and streams to
# the camera; commands over the bus take effect; the doctor sees the
# service, Avahi and the phone; SIGTERM ends the host cleanly.
#   netns-run.sh --avahi -- installed.sh PACKAGE_DIR
. "$(dirname "$0")/common.sh"
[ "${ZELVO_NETNS:-}" = 1 ] || fail "run me through tests/netns/netns-run.sh --avahi"
BIN=$ROOT/usr/bin
export XDG_RUNTIME_DIR=$WORK/runtime XDG_CONFIG_HOME=$WORK/config
mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$WORK/bin"
# An adb that knows no device, so no real one is started.
printf '#!/bin/sh\n[ "$1" = devices ] && echo "List of devices attached"\nexit 0\n' >"$WORK/bin/adb"
chmod +x "$WORK/bin/adb"
export PATH="$WORK/bin:$PATH"

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
wait_for() {  # wait_for TENTHS COMMAND...: until the command succeeds
  local tries=$1
  shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
show() {
  for f in host.log bus.log phone.jsonl devices.log; do echo "--- $f"; tail -20 "$WORK/$f" 2>/dev/null; done
}
die() {
  show >&2
  fail "$@"
}
camera_frames() {
  "$BIN/zelvo-devices" status --json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["cameras"][0]["frames"])'
}

"$BIN/zelvo-devices" serve >"$WORK/devices.log" 2>&1 &
PIDS+=($!)
wait_for 100 test -f "$XDG_RUNTIME_DIR/zelvo-webcam/capture-devices" || die "the device service did not start"
"$BIN/zelvo-phone" --address "$ZELVO_NETNS_IPV4_B" --name "Installed Phone" \
  --multicast "$ZELVO_NETNS_IF_B" --multicast-interval 500 </dev/null >"$WORK/phone.jsonl" 2>&1 &
PIDS+=($!)

# Bus activation: the installed file names the unit and the program; a
# private session bus reads a copy whose Exec= is the unpacked program (the
# packages are not installed), so the first call starts the host.
ACTIVATION=$ROOT/usr/share/dbus-1/services/org.zelvo.Webcam1.service
for line in "Name=org.zelvo.Webcam1" "Exec=/usr/bin/zelvo-host --daemon" \
            "SystemdService=zelvo-webcam.service"; do
  grep -qx "$line" "$ACTIVATION" || fail "org.zelvo.Webcam1.service lacks $line"
done
[ -s "$ROOT/usr/share/dbus-1/interfaces/org.zelvo.Webcam1.xml" ] || fail "the interface XML is not installed"
mkdir -p "$WORK/services"
# The daemon's lines go to the bus's stderr: a wrapper keeps them in host.log.
printf '#!/bin/sh\nexec "%s/zelvo-host" --daemon --engines 2 2>>"%s/host.log" >>"%s/host.out"\n' \
  "$BIN" "$WORK" "$WORK" >"$WORK/bin/zelvo-host-daemon"
chmod +x "$WORK/bin/zelvo-host-daemon"
sed "s|^Exec=.*|Exec=$WORK/bin/zelvo-host-daemon|" "$ACTIVATION" >"$WORK/services/org.zelvo.Webcam1.service"
printf '<busconfig><type>session</type><listen>unix:path=%s</listen>\n<servicedir>%s</servicedir>\n<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>\n' \
  "$WORK/session-bus" "$WORK/services" >"$WORK/session.conf"
NOTIFY_SOCKET= dbus-daemon --config-file="$WORK/session.conf" --nofork --nopidfile 2>"$WORK/bus.log" &
PIDS+=($!)
wait_for 100 test -S "$WORK/session-bus" || die "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$WORK/session-bus

status=$("$BIN/zelvo-host" --send status) || die "the first call did not start the host: $status"
HOST=$(busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
  GetConnectionUnixProcessID s org.zelvo.Webcam1 | cut -d' ' -f2)
PIDS+=($HOST)
# The host loaded the packaged library, found beside it, not a build tree's.
grep -q "listening for commands on the session bus" "$WORK/host.log" || die "the host did not start"
grep -q "$LIBDIR/libzelvo-engine.so.1" "/proc/$HOST/maps" || die "the host did not load $LIBDIR/libzelvo-engine.so.1"
[ -s "$WORK/host.out" ] && die "the daemon wrote to stdout: $(cat "$WORK/host.out")"
echo "ok: a call on the session bus started the installed host"

wait_for 300 grep -q "engine 0: status 1 (streaming)" "$WORK/host.log" || die "the phone was not found"
wait_for 300 sh -c '[ "$("$0" status --json | python3 -c "import json,sys; print(json.load(sys.stdin)[\"cameras\"][0][\"frames\"])")" -gt 0 ]' "$BIN/zelvo-devices" ||
  die "no picture reached camera 0"
status=$("$BIN/zelvo-host" --send status) || die "status failed: $status"
grep -q '^camera 0: status 1 (streaming from Installed Phone), format 0, video ' <<<"$status" || die "status: $status"
grep -q '^  phone key=.* name="Installed Phone" transport=wifi in-use' <<<"$status" || die "status: $status"
grep -q '^camera 1: status 0 (looking for a phone)' <<<"$status" || die "status: $status"
echo "ok: the installed programs find the phone and it streams ($(camera_frames) frames on camera 0)"

# Engine 1 has no phone: its camera shows the idle screen, whose animation is
# inside the library and whose text needs a font fontconfig finds. Nothing
# of it comes from the tree the packages were built in.
"$BIN/zelvo-devices" grab 1 --raw "$WORK/idle.raw" --wait-frames 2 >/dev/null || die "no idle picture on camera 1"
colours=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(len(set(d[i:i+3] for i in range(0, len(d) - 2, 3))))' "$WORK/idle.raw")
[ "$colours" -gt 16 ] || die "the idle screen has only $colours colours: no animation or text"
echo "ok: camera 1 shows the idle screen ($colours colours)"

[ "$("$BIN/zelvo-host" --send 'format 0 6')" = ok ] || die "format 0 6 was not taken"
wait_for 200 grep -q '"event":"format_request".*"width":1920,"height":1080' "$WORK/phone.jsonl" ||
  die "the phone was not asked for 1920x1080 after format 0 6"
grep -q '^camera 0: status 1 (streaming from Installed Phone), format 6' <<<"$("$BIN/zelvo-host" --send status)" ||
  die "status does not show format 6"
echo "ok: format 0 6 over the bus asks the phone for 1920x1080"

doctor=$("$BIN/zelvo-host" --doctor --listen 5) && die "the doctor found nothing to fix without PipeWire"
echo "$doctor"
for line in "ok: device service: runs with 4 cameras and 4 microphones" \
            "ok: engine host: runs 2 engines (" ", feeding 2 cameras, phones seen: \"Installed Phone" \
            "ok: Avahi: " "ok: network: discovery listens on zv" \
            'ok: phone announcements: engine 0 lists "Installed Phone' \
            "fix: PipeWire: PipeWire is not running for this user"; do
  grep -qF "$line" <<<"$doctor" || die "the doctor did not say: $line"
done

second=$("$BIN/zelvo-host" --daemon 2>&1) && die "a second daemon started"
grep -q "org.zelvo.Webcam1 is already owned on the session bus by pid $HOST" <<<"$second" ||
  die "the second daemon said: $second"

# SIGTERM: the host uninitialises every engine and is gone within 5 s.
kill -TERM "$HOST"
wait_for 50 sh -c '! kill -0 "$0" 2>/dev/null' "$HOST" || die "the host was still running 5 s after SIGTERM"
tail -3 "$WORK/host.log" | tr '\n' '|' | grep -qx 'engine 1: uninitialised|engine 0: uninitialised|stopped|' ||
  die "the host did not uninitialise both engines"
busctl --user status org.zelvo.Webcam1 >/dev/null 2>&1 && die "the name outlived the host"
echo "ok: SIGTERM stops the installed host with both engines uninitialised"

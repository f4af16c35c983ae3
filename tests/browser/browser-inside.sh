#!/usr/bin/env bash
# browser-check.sh's steps inside the private network. Exit code 0 when every
# browser asked for saw the phone's picture and heard its tone.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$1
shift
WORK=$(mktemp -d "${ZELVO_NETNS_WORK:-/tmp}/browser-XXXXXX")
export XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_HOME="$WORK/config" HOME="$WORK/home"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
mkdir -p "$WORK/bin"
printf '#!/bin/sh\n[ "$1" = devices ] && echo "List of devices attached"\nexit 0\n' >"$WORK/bin/adb"
chmod +x "$WORK/bin/adb"
export PATH="$WORK/bin:$PATH"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER

PIDS=()
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
wait_for() {  # test tenths
  for _ in $(seq 1 "$2"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
say() { printf '[browser-check] %s\n' "$*"; }

export DISPLAY=:99
Xvfb :99 -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
wait_for '[ -S /tmp/.X11-unix/X99 ]' 100 || { say "Xvfb did not start"; exit 1; }

dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile \
  >"$WORK/dbus.log" 2>&1 &
PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
wait_for '[ -S "$XDG_RUNTIME_DIR/bus" ]' 100
# The portal is started by the bus on demand, and needs the display.
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR XDG_CONFIG_HOME HOME PATH

pipewire >"$WORK/pipewire.log" 2>&1 &
PIDS+=($!)
wait_for '[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]' 100
wireplumber >"$WORK/wireplumber.log" 2>&1 &
PIDS+=($!)
pipewire-pulse >"$WORK/pipewire-pulse.log" 2>&1 &
PIDS+=($!)
wait_for '[ -S "$XDG_RUNTIME_DIR/pulse/native" ]' 100

"$BUILD/bin/zelvo-devices" serve --output pipewire 2>"$WORK/devices.err" &
PIDS+=($!)
wait_for '[ -f "$XDG_RUNTIME_DIR/zelvo-webcam/capture-devices" ]' 100 ||
  { say "the device service did not start"; cat "$WORK/devices.err"; exit 1; }

# The camera permission, granted beforehand as a user would once.
gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
  --object-path /org/freedesktop/impl/portal/PermissionStore \
  --method org.freedesktop.impl.portal.PermissionStore.SetPermission \
  devices true camera '' "['yes']" >/dev/null
gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
  --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Camera IsCameraPresent \
  >"$WORK/camera-present.txt" 2>&1 || true
say "portal: IsCameraPresent $(cat "$WORK/camera-present.txt")"

# The engine with a phone streaming its test pattern and tone.
mkfifo "$WORK/host-in"
"$BUILD/bin/zelvo-host" --engines 1 --json <"$WORK/host-in" >"$WORK/host.jsonl" 2>"$WORK/host.err" &
PIDS+=($!)
exec 3>"$WORK/host-in"
# A phone with two modes only: the camera must offer at most 1280x720 at 30 fps.
"$BUILD/bin/zelvo-phone" --address "$ZELVO_NETNS_IPV4_B" --name "Browser Phone" \
  --modes 640x480@30,1280x720@30 --multicast "$ZELVO_NETNS_IF_B" --multicast-interval 500 </dev/null >"$WORK/phone.jsonl" \
  2>"$WORK/phone.err" &
PIDS+=($!)
wait_for 'pw-cli ls Node 2>/dev/null | grep -q "\"zelvo-webcam-audio\""' 100 ||
  { say "the engine's nodes did not appear"; cat "$WORK/devices.err"; exit 1; }
# The microphone is the one a call takes by default.
pactl set-default-source zelvo-webcam-audio
wait_for 'grep -q "\"video_size\"" "$WORK/host.jsonl"' 300 || { say "the phone never streamed"; exit 1; }
say "the phone streams to the engine"
# The nodes one engine brings: one camera, one microphone.
say "PipeWire nodes: $(pw-dump 2>/dev/null | python3 -c 'import json,sys; print(" ".join(sorted(o["info"]["props"]["node.name"] for o in json.load(sys.stdin) if o.get("type") == "PipeWire:Interface:Node" and o["info"]["props"].get("node.name", "").startswith("zelvo-"))))')"

python3 "$HERE/serve.py" 8642 "$WORK/result.json" &
PIDS+=($!)
wait_for 'python3 -c "import socket; socket.create_connection((\"127.0.0.1\", 8642))" 2>/dev/null' 100

CHROMIUM_FLAGS=(--enable-features=WebRtcPipeWireCamera --use-fake-ui-for-media-stream
  --autoplay-policy=no-user-gesture-required --no-first-run --no-default-browser-check
  --disable-background-networking --disable-component-update --disable-sync --disable-quic
  --disable-gpu --disable-dev-shm-usage --password-store=basic --user-data-dir="$WORK/chromium")
[ "$(id -u)" -eq 0 ] && CHROMIUM_FLAGS+=(--no-sandbox)

run_browser() {  # name
  rm -f "$WORK/result.json"
  case "$1" in
    chromium)
      chromium "${CHROMIUM_FLAGS[@]}" http://127.0.0.1:8642/ >"$WORK/chromium.log" 2>&1 &
      ;;
    firefox)
      mkdir -p "$WORK/firefox"
      cat >"$WORK/firefox/user.js" <<'PREFS'
user_pref("media.webrtc.camera.allow-pipewire", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("media.autoplay.default", 0);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.newtabpage.enabled", false);
PREFS
      firefox-esr --no-remote --profile "$WORK/firefox" http://127.0.0.1:8642/ \
        >"$WORK/firefox.log" 2>&1 &
      ;;
  esac
  local pid=$!
  local ok=0
  wait_for '[ -f "$WORK/result.json" ]' 900 || ok=1
  # What the graph runs the microphone at while the browser listens.
  quantum=$("$BUILD/bin/zelvo-devices" status --json | python3 -c \
    'import json,sys; print(json.load(sys.stdin)["microphones"][0]["output"]["quantum"])')
  say "$1: graph quantum for the microphone: $quantum samples at 48 kHz"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$ok" -ne 0 ]; then
    say "$1: the page reported nothing in 90 s"
    tail -20 "$WORK/$1.log"
    return 1
  fi
  python3 - "$1" "$WORK/result.json" <<'PY'
import json, sys
name, result = sys.argv[1], json.load(open(sys.argv[2]))
if "error" in result:
    print(f"[browser-check] {name}: FAILED: {result['error']}")
    sys.exit(1)
# The phone's test pattern: colour bars on top, a dark band at the bottom.
want = {"0.06,0.17": (191, 191, 191), "0.19,0.17": (191, 191, 0), "0.31,0.17": (0, 191, 191),
        "0.44,0.17": (0, 191, 0), "0.69,0.17": (191, 0, 0), "0.81,0.17": (0, 0, 191),
        "0.94,0.17": (0, 0, 0), "0.25,0.83": (38, 38, 38)}
def near(colour, expected):
    return max(abs(a - b) for a, b in zip(colour, expected)) <= 40
# Three of each place's five points show the pattern's colour there.
bad = [f"{k}: {result['samples'].get(k)} not {v}" for k, v in want.items()
       if sum(near(c, v) for c in result["samples"].get(k, [])) < 3]
# A browser's spectrum peak over 0.7 s, not a frequency meter: within 2 %.
# The engine keeps the microphone's delay bounded by dropping a few evenly
# spaced samples per block when sound arrives in bursts (a loaded machine),
# which raises the average pitch by up to about 1.5 %; the tests with
# pw-record and parec measure the tone's period itself within 1 Hz.
hz = result.get("peakHz") or 0
# The modes the phone has (640x480 and 1280x720 at 30) and no more.
caps = result.get("capabilities") or {}
def top(name):
    value = caps.get(name) or {}
    return value.get("max") if isinstance(value, dict) else None
modes_ok = (top("width"), top("height")) == (1280, 720) and abs((top("frameRate") or 0) - 30) < 0.5
# One engine: one camera and one microphone (the "Default" entries name another).
listed = result.get("deviceList") or []
cameras = sorted({d["label"] for d in listed if d["kind"] == "videoinput" and "Zelvo" in d["label"]})
mics = sorted({d["label"] for d in listed if d["kind"] == "audioinput" and
               d["label"].startswith("Zelvo")})
devices_ok = cameras == ["Zelvo Webcam"] and mics == ["Zelvo Webcam Audio"]
print(f"[browser-check] {name}: {'PASSED' if modes_ok else 'FAILED'}: capabilities width max "
      f"{top('width')}, height max {top('height')}, frameRate max {top('frameRate')}")
print(f"[browser-check] {name}: {'PASSED' if devices_ok else 'FAILED'}: cameras {cameras}, "
      f"microphones {mics}; every device: {result.get('devices')}")
# The phone sends 30 pictures a second; the page must see them all.
fps = result.get("fps") or 0
# The camera and its microphone share a groupId in the device list (the
# microphone track may be a "Default" entry of the browser's own).
def group_of(kind, label):
    return next((d["groupId"] for d in result.get("deviceList", [])
                 if d["kind"] == kind and d["label"] == label), None)
camera_group = group_of("videoinput", "Zelvo Webcam")
grouped = bool(camera_group) and camera_group == group_of("audioinput", "Zelvo Webcam Audio")
ok = not bad and abs(hz - 440) <= 8.8 and modes_ok and devices_ok and fps >= 29 and grouped
print(f"[browser-check] {name}: {'PASSED' if ok else 'FAILED'}: camera \"{result.get('videoLabel')}\" "
      f"{result.get('width')}x{result.get('height')}, pattern {'found' if not bad else 'missing: ' + '; '.join(bad)}; "
      f"microphone \"{result.get('audioLabel')}\", peak {hz:.1f} Hz at {result.get('peakDb', 0):.0f} dB")
print(f"[browser-check] {name}: {fps:.1f} frames a second over 5 s; \"Zelvo Webcam\" and "
      f"\"Zelvo Webcam Audio\" {'are one device' if grouped else 'are NOT grouped'}; track groups: "
      f"camera {result.get('videoGroup')}, microphone {result.get('audioGroup')}")
for d in result.get("deviceList", []):
    print(f"[browser-check] {name}:   {d['kind']}: {d['label']}: {d['groupId']}")
print(f"[browser-check] {name}: {result.get('userAgent')}")
sys.exit(0 if ok else 1)
PY
}

status=0
for browser in "$@"; do
  run_browser "$browser" || status=1
done
echo quit >&3
exec 3>&-
exit "$status"

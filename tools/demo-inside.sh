#!/usr/bin/env bash
# The demo's steps, run inside the private network that demo.sh makes:
# interfaces zv0 and zv1 of a veth pair, nothing else reachable.
set -euo pipefail
BUILD=$1
OUT=$2
WORK=$(mktemp -d "${ZELVO_NETNS_WORK:-/tmp}/demo-XXXXXX")
export XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# No Android tool is wanted here: an adb that knows no device.
mkdir -p "$WORK/bin"
printf '#!/bin/sh\n[ "$1" = devices ] && echo "List of devices attached"\nexit 0\n' >"$WORK/bin/adb"
chmod +x "$WORK/bin/adb"
export PATH="$WORK/bin:$PATH"

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(now_ms)
say() {
  local t=$(($(now_ms) - start))
  printf '[%3d.%d s] %s\n' $((t / 1000)) $((t % 1000 / 100)) "$*"
}

# A private PipeWire stack, as a desktop session has: a session bus, the
# daemon, the session manager and the PulseAudio server.
dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile \
  >"$WORK/dbus.log" 2>&1 &
PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.05; done
pipewire >"$WORK/pipewire.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$WORK/wireplumber.log" 2>&1 &
PIDS+=($!)
pipewire-pulse >"$WORK/pipewire-pulse.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break; sleep 0.05; done
say "private PipeWire stack up: pipewire $(pipewire --version | sed -n 's/.*libpipewire //p' | head -1), wireplumber, pipewire-pulse"

"$BUILD/bin/zelvo-devices" serve --output pipewire 2>"$WORK/devices.err" &
PIDS+=($!)
for _ in $(seq 1 100); do
  [ -f "$XDG_RUNTIME_DIR/zelvo-webcam/capture-devices" ] && break
  sleep 0.05
done
say "device service up: its PipeWire nodes appear as engines attach"

# The host: one engine, every callback as a JSON line.
mkfifo "$WORK/host-in"
"$BUILD/bin/zelvo-host" --engines 1 --json <"$WORK/host-in" >"$WORK/host.jsonl" 2>"$WORK/host.err" &
HOST=$!
PIDS+=($HOST)
exec 3>"$WORK/host-in"
for _ in $(seq 1 100); do grep -q '"open"' "$WORK/host.jsonl" 2>/dev/null && break; sleep 0.05; done
for _ in $(seq 1 100); do
  pw-cli ls Node 2>/dev/null | grep -q '"zelvo-webcam-audio"' && break
  sleep 0.05
done
say "PipeWire nodes of engine 0: $(pw-dump 2>/dev/null | python3 -c 'import json,sys; print(" ".join(sorted(o["info"]["props"]["node.name"] for o in json.load(sys.stdin) if o.get("type") == "PipeWire:Interface:Node" and o["info"]["props"].get("node.name", "").startswith("zelvo-"))))')"
"$BUILD/bin/zelvo-devices" grab 0 --png "$OUT/camera-idle.png" --wait-frames 2 >/dev/null
say "engine 0 open, no phone yet: the idle screen is in $OUT/camera-idle.png"

# The phone: on zv1, announcing itself by multicast every half second.
"$BUILD/bin/zelvo-phone" --address "$ZELVO_NETNS_IPV4_B" --name "Demo Phone" \
  --multicast "$ZELVO_NETNS_IF_B" --multicast-interval 500 </dev/null >"$WORK/phone.jsonl" 2>"$WORK/phone.err" &
PIDS+=($!)
say "simulated phone started on $ZELVO_NETNS_IPV4_B, announcing itself by multicast"

wait_line() {  # file pattern tenths
  for _ in $(seq 1 "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
if wait_line "$WORK/host.jsonl" '"event":"phone"' 150; then
  say "phone found and claimed: $(grep '"event":"phone"' "$WORK/host.jsonl" | head -1 | python3 -c 'import json,sys; print(json.load(sys.stdin)["name"])')"
else
  say "the phone was not found"; exit 1
fi
if wait_line "$WORK/host.jsonl" '"code":1' 100; then say "connected: status 1 (the link is live)"; fi
if wait_line "$WORK/host.jsonl" '"video_size"' 150; then
  say "streaming: $(grep '"video_size"' "$WORK/host.jsonl" | tail -1 | python3 -c 'import json,sys; j=json.load(sys.stdin); print("%dx%d pictures from the phone" % (j["width"], j["height"]))')"
else
  say "no picture arrived"; exit 1
fi

frames() { "$BUILD/bin/zelvo-devices" status --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["cameras"][0]["frames"])'; }

# A video call's camera: it asks PipeWire for 1280x720 YUY2. That becomes
# the camera's format, and the engine asks the phone for it on its own.
f0=$(frames); t0=$(now_ms)
timeout -s INT -k 5 60 gst-launch-1.0 -q pipewiresrc target-object=zelvo-webcam num-buffers=120 ! \
  video/x-raw,format=YUY2,width=1280,height=720 ! fakesink
f1=$(frames); t1=$(now_ms)
say "camera 0 read through PipeWire for 120 pictures: $(python3 -c "print(f'{($f1 - $f0) * 1000 / ($t1 - $t0):.1f}')") frames per second"
if wait_line "$WORK/phone.jsonl" '"event":"format_request".*"width":1280' 100; then
  say "the reader's 1280x720 reached the phone as a FormatRequest"
fi
wait_line "$WORK/phone.jsonl" '"event":"stream_changed".*"width":1280' 100 || true
timeout -s INT -k 5 60 gst-launch-1.0 -q pipewiresrc target-object=zelvo-webcam num-buffers=5 ! \
  video/x-raw,format=YUY2,width=1280,height=720 ! filesink location="$WORK/camera.yuy2"
python3 "$(dirname "$0")/yuy2-to-png.py" "$WORK/camera.yuy2" 1280 720 "$OUT/camera-phone.png"
say "the phone's picture, read through PipeWire, is in $OUT/camera-phone.png"

# A call's microphone: pw-record from the Audio/Source node.
timeout -s INT -k 5 3 pw-record --target zelvo-webcam-audio --rate 48000 --channels 1 --format s16 \
  "$OUT/microphone.wav" || true
quantum=$("$BUILD/bin/zelvo-devices" status --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["microphones"][0]["output"]["quantum"])')
say "microphone recorded through PipeWire into $OUT/microphone.wav: $(python3 - "$OUT/microphone.wav" <<'PY'
import math, struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"data") + 8
samples = struct.unpack("<%dh" % ((len(data) - at) // 2), data[at:at + (len(data) - at) // 2 * 2])
loud = [s for s in samples if abs(s) > 64]
rms = math.sqrt(sum(s * s for s in samples) / max(1, len(samples)))
ups = [i - 1 + -samples[i - 1] / (samples[i] - samples[i - 1])
       for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
periods = sorted(b - a for a, b in zip(ups, ups[1:]))
median = periods[len(periods) // 2] if periods else 0
whole = [p for p in periods if abs(p - median) <= 0.02 * median]
hz = 48000 * len(whole) / sum(whole) if whole else 0
print(f"{len(samples) / 48000:.1f} s, {100 * len(loud) / max(1, len(samples)):.0f} % sound, "
      f"level {20 * math.log10(max(rms, 1) / 32768):.1f} dBFS, tone {hz:.1f} Hz")
PY
), graph quantum ${quantum} samples"
python3 - "$WORK/phone.jsonl" <<'PY'
import json, sys
rtts = []
for line in open(sys.argv[1]):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("event") == "frame_ack" and j.get("rtt_ms") is not None:
        rtts.append(j["rtt_ms"])
rtts.sort()
if rtts:
    p = lambda q: rtts[min(len(rtts) - 1, int(q * len(rtts)))]
    print(f"           FrameAck round trip over {len(rtts)} pictures: median {p(0.5):.1f} ms, 99th percentile {p(0.99):.1f} ms")
PY

echo quit >&3
exec 3>&-
wait "$HOST" 2>/dev/null || true
say "host stopped; stopping the phone and the device service"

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

"$BUILD/bin/zelvo-devices" serve &
PIDS+=($!)
for _ in $(seq 1 100); do
  [ -f "$XDG_RUNTIME_DIR/zelvo-webcam/capture-devices" ] && break
  sleep 0.05
done
say "device service up: cameras \"Zelvo Webcam\" to \"#4\", microphones \"Zelvo Webcam Audio\" to \"#4\""

# The host: one engine, every callback as a JSON line.
mkfifo "$WORK/host-in"
"$BUILD/bin/zelvo-host" --engines 1 --json <"$WORK/host-in" >"$WORK/host.jsonl" 2>"$WORK/host.err" &
HOST=$!
PIDS+=($HOST)
exec 3>"$WORK/host-in"
for _ in $(seq 1 100); do grep -q '"open"' "$WORK/host.jsonl" 2>/dev/null && break; sleep 0.05; done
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
f0=$(frames); t0=$(now_ms)
"$BUILD/bin/zelvo-devices" record 0 --seconds 3 --wav "$OUT/microphone.wav" >"$WORK/record.txt"
f1=$(frames); t1=$(now_ms)
say "camera 0 frame rate: $(python3 -c "print(f'{($f1 - $f0) * 1000 / ($t1 - $t0):.1f}')") frames per second"
say "microphone: $(cat "$WORK/record.txt")"
"$BUILD/bin/zelvo-devices" grab 0 --png "$OUT/camera-phone.png" >/dev/null
say "the phone's picture on the camera is in $OUT/camera-phone.png, the sound in $OUT/microphone.wav"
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

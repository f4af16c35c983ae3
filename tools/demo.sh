#!/usr/bin/env bash
# The main job: a simulated phone on a private network announces itself, the
# engine finds it, connects and streams; the camera and microphone are read
# through a private PipeWire stack as a video call would read them. Everything runs inside private user and
# network namespaces (nothing leaves the machine) and stops cleanly.
#
# Leaves in out/demo/: camera-idle.png (the idle screen before the phone),
# camera-phone.png (the phone's picture on the camera), microphone.wav.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-"$ROOT/build"}
OUT="$ROOT/out/demo"
mkdir -p "$OUT"
rm -f "$OUT"/camera-idle.png "$OUT"/camera-phone.png "$OUT"/microphone.wav

set +e
"$ROOT/tests/netns/netns-run.sh" -- "$ROOT/tools/demo-inside.sh" "$BUILD" "$OUT"
rc=$?
set -e
if [ "$rc" -eq 77 ]; then
  echo "This machine does not allow private network namespaces (unshare -rn)," >&2
  echo "which the demo needs to keep its discovery traffic off your network." >&2
fi
exit "$rc"

#!/usr/bin/env bash
# The main job: the device service, one engine opened against it through the
# command-line host, and what the camera received. Everything runs in a
# temporary runtime folder and stops cleanly at the end.
set -euo pipefail
BUILD=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build"}
WORK=$(mktemp -d /tmp/zelvo-demo-XXXXXX)
export XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

DEVICES_PID=""
cleanup() {
  if [ -n "$DEVICES_PID" ] && kill -0 "$DEVICES_PID" 2>/dev/null; then
    kill -TERM "$DEVICES_PID" 2>/dev/null || true
    wait "$DEVICES_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "Starting the device service (four cameras, four microphones)"
"$BUILD/bin/zelvo-devices" serve &
DEVICES_PID=$!
for _ in $(seq 1 100); do
  [ -f "$XDG_RUNTIME_DIR/zelvo-webcam/capture-devices" ] && break
  sleep 0.05
done
cut -f1 "$XDG_RUNTIME_DIR/zelvo-webcam/capture-devices" | sed 's/^/   device: /'

step "Opening engine 0 with zelvo-host for 4 seconds (no phone around)"
"$BUILD/bin/zelvo-host" --engines 1 --seconds 4 --no-stdin

step "What camera 0 received"
"$BUILD/bin/zelvo-devices" status

ERD="$XDG_CONFIG_HOME/zelvo-webcam/registry/HKEY_CURRENT_USER/Software/Zelvo/webcam/erd"
step "Error trail"
if [ -f "$ERD" ]; then
  echo "   stored: $(tail -c +5 "$ERD" | tr -d '\0')"
else
  echo "   empty: nothing failed"
fi

step "Stopping"
kill -TERM "$DEVICES_PID"
wait "$DEVICES_PID" || true
DEVICES_PID=""
echo "   done"

#!/bin/sh
# Runs a command with DISPLAY set to a private Xvfb server of its own, which
# it stops afterwards: the preview's Direct3D under Wine draws through
# OpenGL (Mesa's software renderer) and needs an X display.
#   with-xvfb.sh COMMAND [ARGS...]
set -eu
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
# -displayfd: the server picks a free display number and writes it here.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
tries=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "with-xvfb.sh: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
DISPLAY=:$(head -n1 "$dir/display")
export DISPLAY
status=0
"$@" || status=$?
exit "$status"

#!/bin/sh
# Runs a Windows program under Wine with an X display of its own: a private
# Xvfb server, started first and stopped after the prefix's Wine processes
# have ended. The preview's Direct3D 9 under Wine draws through OpenGL
# (Mesa's software renderer) and needs the display.
#
#   wine-display-run.sh PREFIX PROGRAM [ARGUMENT...]
#
# PREFIX is a Wine prefix for programs with windows only: Wine's desktop
# process of a prefix keeps the display it started on, so programs of one
# prefix that run at once must share one display (the tests that use this
# take a resource lock), and the display stays until that process is gone.
# The desktop process that Wine starts for the first window sometimes comes
# up without its X driver on a busy machine, and then no program of that
# session gets windows: win_display_probe.exe beside PROGRAM (DisplayProbe.cpp)
# makes a window first, and the session is started afresh when it cannot
# (three tries, each on a display of its own). Everything else is tests/windows/wine-run.sh's.
set -eu
[ $# -ge 2 ] || { echo "usage: wine-display-run.sh PREFIX PROGRAM [ARGUMENT...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1
shift
probe=$(dirname "$1")/win_display_probe.exe
[ -e "$probe" ] || { echo "wine-display-run.sh: no $probe" >&2; exit 2; }
dir=$(mktemp -d)
xvfb=""
session_end() {
  # The prefix's server and desktop end a few seconds after their last program.
  WINEPREFIX=$prefix wineserver -w 2>/dev/null || true
}
stop_display() {
  # Only once the desktop is gone may the display go.
  session_end
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  xvfb=""
}
finish() {
  stop_display
  rm -rf "$dir"
}
trap finish EXIT
start_display() {
  rm -f "$dir/display"
  # -displayfd: the server picks a free display number and writes it here.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
  xvfb=$!
  tries=0
  while [ ! -s "$dir/display" ]; do
    if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 300 ]; then
      echo "wine-display-run.sh: Xvfb did not start" >&2
      cat "$dir/xvfb.log" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  DISPLAY=:$(head -n1 "$dir/display")
  export DISPLAY
}
# The probe keeps the session (server and desktop) for the program after
# it. A session without windows gets a new display and a new session.
attempt=1
start_display
until "$here/../wine-run.sh" --keep 3 "$prefix" "$probe"; do
  if [ "$attempt" -ge 3 ]; then
    echo "wine-display-run.sh: Wine's desktop has no X driver on $DISPLAY" >&2
    exit 1
  fi
  attempt=$((attempt + 1))
  echo "wine-display-run.sh: no windows on $DISPLAY; a new display and session" >&2
  stop_display
  start_display
done
status=0
"$here/../wine-run.sh" "$prefix" "$@" || status=$?
exit "$status"

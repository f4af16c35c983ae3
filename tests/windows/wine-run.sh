#!/usr/bin/env bash
# Runs a Windows program under Wine: the cross-compiling emulator of the
# Windows build, so ctest and test discovery start every test program
# through it.
#
#   wine-run.sh [--keep SECONDS] PREFIX PROGRAM [ARGUMENT...]
#
# --keep: the prefix's wineserver waits that long for the next program after
# its last one has ended (starting Wine with a running server takes a tenth
# of the time); without it, Wine's own few seconds.
#
# PREFIX is the build's own Wine prefix (build-win/wine), made once with
# `wineboot -i` by whichever run comes first (the others wait for it). Wine's
# debug output is off, and Mono and Gecko are never offered (mscoree and
# mshtml disabled).
#
# Wine creates sockets in its wineserver, so a program's network is the
# wineserver's: the first run starts the prefix's wineserver in a network
# namespace of its own with only loopback, and every later run, in a
# namespace of its own too, reaches the network through it. Nothing a test
# program sends leaves the machine. A test that needs a network of its own
# (tests/netns/netns-run.sh) must use a prefix of its own, whose wineserver
# starts inside that network.
#
# Windows programs end their lines with CR LF; the CRs are dropped from the
# standard output, so test discovery reads plain lines.
#
# Exit code: the program's.
set -euo pipefail
usage() {
  echo "usage: wine-run.sh [--keep SECONDS] PREFIX PROGRAM [ARGUMENT...]" >&2
  exit 2
}
keep=""
if [ "${1:-}" = --keep ]; then
  [ $# -ge 2 ] || usage
  keep=$2
  shift 2
fi
[ $# -ge 2 ] || usage
WINEPREFIX=$1
shift
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
mkdir -p "$(dirname "$WINEPREFIX")"

in_own_network() {
  if [ "${ZELVO_WINE_NETNS:-}" = 1 ]; then
    "$@"
  elif [ "$(id -u)" = 0 ]; then
    ZELVO_WINE_NETNS=1 unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    ZELVO_WINE_NETNS=1 unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
  fi
}

if [ ! -e "$WINEPREFIX/.zelvo-ready" ]; then
  (
    flock 9
    if [ ! -e "$WINEPREFIX/.zelvo-ready" ]; then
      in_own_network wineboot -i >/dev/null 2>&1
      in_own_network wineserver -w
      touch "$WINEPREFIX/.zelvo-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# The prefix's wineserver (kept for --keep seconds) and its own services
# (services.exe, explorer.exe, ...) that Wine starts with the first program
# are started here with no hold on this run's output, or whoever reads it
# (ctest) would wait for them to end. When they run already, this costs a
# tenth of a second. `WINEPREFIX=... wineserver -k` ends them at once.
if [ -n "$keep" ]; then
  in_own_network wineserver "-p$keep" </dev/null >/dev/null 2>&1 || true
fi
in_own_network wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
in_own_network wine "$@" | tr -d '\r'

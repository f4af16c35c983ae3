#!/usr/bin/env bash
# The long check of the PipeWire output with real browsers, as a user's video
# call reads the camera and the microphone: Chromium (with
# --enable-features=WebRtcPipeWireCamera) and Firefox ESR (with
# media.webrtc.camera.allow-pipewire) under Xvfb, with xdg-desktop-portal and
# its GTK back-end granting the camera from the permission store. A page on
# 127.0.0.1 calls getUserMedia, draws the camera to a canvas and listens to
# the microphone; the check finds the phone simulator's test pattern in the
# pixels and its 440 Hz tone in the sound.
#
#   tests/browser/browser-check.sh [BUILD] [chromium|firefox]...
#
# Installs the browsers and the portal when they are missing. Everything
# runs inside tests/netns/netns-run.sh: nothing leaves the machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-"$ROOT/build"}
shift || true
BROWSERS=("$@")
[ ${#BROWSERS[@]} -eq 0 ] && BROWSERS=(chromium firefox)

PACKAGES=(chromium firefox-esr xvfb xdg-desktop-portal xdg-desktop-portal-gtk libglib2.0-bin
          dbus-bin pulseaudio-utils)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
exec "$ROOT/tests/netns/netns-run.sh" -- "$ROOT/tests/browser/browser-inside.sh" "$BUILD" \
  "${BROWSERS[@]}"

# Sourced by the package tests: unpacks the packages in $PACKAGES (the first
# argument of the test) into a temporary root with dpkg-deb -x, never
# installing anything. Sets ROOT (the unpacked root), WORK (a temporary folder,
# removed at exit), RUNTIME_DEB, LIB_DEB and DEV_DEB, LIBDIR (the library folder inside
# ROOT). Exit code 77 (skipped) when the packages have not been made.

set -eu
PACKAGES=$(readlink -m "$1")
shift
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*" >&2
  exit 77
}
RUNTIME_DEB=$(ls "$PACKAGES"/zelvo-webcam_*.deb 2>/dev/null | head -1 || true)
LIB_DEB=$(ls "$PACKAGES"/libzelvo-engine1_*.deb 2>/dev/null | head -1 || true)
DEV_DEB=$(ls "$PACKAGES"/libzelvo-engine-dev_*.deb 2>/dev/null | head -1 || true)
[ -n "$RUNTIME_DEB" ] && [ -n "$LIB_DEB" ] && [ -n "$DEV_DEB" ] ||
  skip "no packages in $PACKAGES: make them with ./run.sh package"
WORK=$(mktemp -d "${ZELVO_NETNS_WORK:-${TMPDIR:-/tmp}}/zelvo-package-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
ROOT=$WORK/root
mkdir -p "$ROOT"
dpkg-deb -x "$RUNTIME_DEB" "$ROOT"
dpkg-deb -x "$LIB_DEB" "$ROOT"
dpkg-deb -x "$DEV_DEB" "$ROOT"
LIBDIR=$ROOT/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ -d "$LIBDIR" ] || fail "no library folder $LIBDIR in the packages"

#!/usr/bin/env bash
# What the two packages hold and declare: the installed layout, the library's
# name, SONAME and version, the link in the development package, Depends
# worked out from the programs' and library's own needs, and nothing that
# points back at the source or build tree.
#   contents.sh PACKAGE_DIR SOURCE_DIR
. "$(dirname "$0")/common.sh"
SOURCE=$1
ARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
VERSION=$(dpkg-deb -f "$RUNTIME_DEB" Version)
MAJOR=${VERSION%%.*}
PROJECT_VERSION=$(sed -n 's/^project(zelvo_webcam_engine VERSION \([0-9.]*\).*/\1/p' "$SOURCE/CMakeLists.txt")
[ "$VERSION" = "$PROJECT_VERSION" ] || fail "package version $VERSION is not the project's $PROJECT_VERSION"

files() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||'; }
has() {  # has LIST PATH
  grep -qx "$2" <<<"$1" || fail "$2 is missing from the package"
}
RUNTIME_FILES=$(files "$RUNTIME_DEB")
DEV_FILES=$(files "$DEV_DEB")
LIB=usr/lib/$ARCH/libzelvo-engine.so
for f in usr/bin/zelvo-devices usr/bin/zelvo-host usr/bin/zelvo-phone usr/bin/zelvo-webcam \
         "$LIB.$VERSION" "$LIB.$MAJOR" \
         usr/lib/systemd/user/zelvo-devices.service usr/lib/systemd/user/zelvo-webcam.service \
         usr/share/doc/zelvo-webcam/copyright usr/share/doc/zelvo-webcam/changelog.gz \
         usr/share/man/man1/zelvo-devices.1.gz usr/share/man/man1/zelvo-host.1.gz \
         usr/share/man/man1/zelvo-phone.1.gz; do
  has "$RUNTIME_FILES" "$f"
done
for f in usr/include/zelvo/engine.h "$LIB" "usr/lib/$ARCH/pkgconfig/zelvo-engine.pc" \
         "usr/lib/$ARCH/cmake/ZelvoEngine/ZelvoEngineConfig.cmake" \
         "usr/lib/$ARCH/cmake/ZelvoEngine/ZelvoEngineConfigVersion.cmake" \
         "usr/lib/$ARCH/cmake/ZelvoEngine/ZelvoEngineTargets.cmake" \
         usr/share/doc/libzelvo-engine-dev/copyright usr/share/doc/libzelvo-engine-dev/changelog.gz; do
  has "$DEV_FILES" "$f"
done
# Each file in one package only; the unversioned link only for developers.
grep -qx "$LIB" <<<"$RUNTIME_FILES" && fail "the runtime package holds the unversioned $LIB"
grep -q "engine.h\|\.pc$\|cmake/" <<<"$RUNTIME_FILES" && fail "development files in the runtime package"
for f in usr/bin/zelvo-devices usr/bin/zelvo-host usr/bin/zelvo-phone usr/bin/zelvo-webcam; do
  [ -x "$ROOT/$f" ] || fail "$f is not executable"
done

# The library: real file named by the full version, SONAME with the major
# number, links to it.
[ "$(readlink "$ROOT/$LIB.$MAJOR")" = "libzelvo-engine.so.$VERSION" ] || fail "$LIB.$MAJOR does not point at the library"
[ "$(readlink "$ROOT/$LIB")" = "libzelvo-engine.so.$MAJOR" ] || fail "$LIB does not point at $LIB.$MAJOR"
[ -f "$ROOT/$LIB.$VERSION" ] && [ ! -L "$ROOT/$LIB.$VERSION" ] || fail "$LIB.$VERSION is not a file"
SONAME=$(readelf -d "$ROOT/$LIB.$VERSION" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$SONAME" = "libzelvo-engine.so.$MAJOR" ] || fail "SONAME is \"$SONAME\""
for e in EInitialize EUninitialize EOpen SetCallback ESelectPhone Render; do
  nm -D --defined-only "$ROOT/$LIB.$VERSION" | grep -qw "$e" || fail "the library does not export $e"
done
nm -D --defined-only "$ROOT/$LIB.$VERSION" | grep -qi "zelvo::" && fail "the library exports C++ internals"

# Depends: every library the programs and the engine need is a dependency
# (dpkg-shlibdeps worked them out), and the shared library declares its shlibs.
DEPENDS=$(dpkg-deb -f "$RUNTIME_DEB" Depends)
# The package names in Depends, one a line (alternatives too, versions dropped).
DEPENDS_NAMES=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$DEPENDS" | awk 'NF {print $1}')
for f in usr/bin/zelvo-devices usr/bin/zelvo-host usr/bin/zelvo-phone usr/bin/zelvo-webcam "$LIB.$VERSION"; do
  for needed in $(readelf -d "$ROOT/$f" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v n="$needed" '$1 == n && $0 ~ /x86-64|x86_64|64bit/ {print $NF; exit}')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v n="$needed" '$1 == n {print $NF; exit}')
    [ -n "$path" ] || fail "$f needs $needed, which this machine does not have"
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -1 | cut -d: -f1 || true)
    [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 || true)
    [ -n "$owner" ] || fail "no package holds $path"
    grep -qxF "$owner" <<<"$DEPENDS_NAMES" || fail "$f needs $needed from $owner, not in Depends: $DEPENDS"
  done
done
grep -q "pipewire" <<<"$(dpkg-deb -f "$RUNTIME_DEB" Recommends)" || fail "no Recommends: pipewire"
[ "$(dpkg-deb -f "$DEV_DEB" Depends)" = "zelvo-webcam (= $VERSION)" ] ||
  fail "libzelvo-engine-dev Depends: $(dpkg-deb -f "$DEV_DEB" Depends)"
mkdir "$WORK/control"
dpkg-deb -e "$RUNTIME_DEB" "$WORK/control"
grep -qx "libzelvo-engine $MAJOR zelvo-webcam (>= $VERSION)" "$WORK/control/shlibs" ||
  fail "shlibs: $(cat "$WORK/control/shlibs" 2>/dev/null)"
grep -qx "activate-noawait ldconfig" "$WORK/control/triggers" || fail "no ldconfig trigger"

# The kernel module settings of the v4l2loopback output.
has "$RUNTIME_FILES" usr/lib/modprobe.d/zelvo-v4l2loopback.conf
has "$RUNTIME_FILES" usr/lib/modules-load.d/zelvo-v4l2loopback.conf

# Nothing installed refers to the tree it was built in: the idle animation is
# inside the library, fonts come from fontconfig.
if grep -rlF "$SOURCE" "$ROOT" >"$WORK/refs"; then
  fail "files that name the source tree $SOURCE: $(cat "$WORK/refs")"
fi
for f in usr/bin/zelvo-devices usr/bin/zelvo-host usr/bin/zelvo-phone usr/bin/zelvo-webcam "$LIB.$VERSION"; do
  readelf -d "$ROOT/$f" | grep -qE "RPATH|RUNPATH" && fail "$f carries a library search path"
done
echo "ok: $(basename "$RUNTIME_DEB") and $(basename "$DEV_DEB")"

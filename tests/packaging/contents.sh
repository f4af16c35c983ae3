#!/usr/bin/env bash
# What the three packages hold and declare: the installed layout, the
# library in a package of its own named after its SONAME, with its shlibs and
# a symbols file that lists exactly what it exports, the link in the
# development package, Depends worked out from the programs' and library's
# own needs, and nothing that points back at the source or build tree.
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
LIB_FILES=$(files "$LIB_DEB")
DEV_FILES=$(files "$DEV_DEB")
LIB=usr/lib/$ARCH/libzelvo-engine.so
for f in usr/bin/zelvo-devices usr/bin/zelvo-host usr/bin/zelvo-phone usr/bin/zelvo-webcam \
         usr/lib/systemd/user/zelvo-devices.service usr/lib/systemd/user/zelvo-webcam.service \
         usr/share/doc/zelvo-webcam/copyright usr/share/doc/zelvo-webcam/changelog.gz \
         usr/share/doc/zelvo-webcam/user-guide.md \
         usr/share/man/man1/zelvo-devices.1.gz usr/share/man/man1/zelvo-host.1.gz \
         usr/share/man/man1/zelvo-phone.1.gz; do
  has "$RUNTIME_FILES" "$f"
done
for f in "$LIB.$VERSION" "$LIB.$MAJOR" \
         usr/share/doc/libzelvo-engine1/copyright usr/share/doc/libzelvo-engine1/changelog.gz; do
  has "$LIB_FILES" "$f"
done
grep -q "^usr/lib/$ARCH/libzelvo-engine" <<<"$RUNTIME_FILES" && fail "the library is in zelvo-webcam too"
# The units name the user guide and the manual page.
grep -qx "Documentation=man:zelvo-devices(1) file:///usr/share/doc/zelvo-webcam/user-guide.md" \
  "$ROOT/usr/lib/systemd/user/zelvo-devices.service" || fail "zelvo-devices.service does not name the user guide"
grep -qx "Documentation=man:zelvo-host(1) file:///usr/share/doc/zelvo-webcam/user-guide.md" \
  "$ROOT/usr/lib/systemd/user/zelvo-webcam.service" || fail "zelvo-webcam.service does not name the user guide"
# Each manual page has the sections a user looks for.
for page in zelvo-devices zelvo-host zelvo-phone; do
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
    zcat "$ROOT/usr/share/man/man1/$page.1.gz" | grep -qx "\.SH \"\?$section\"\?" ||
      fail "$page(1) has no $section section"
  done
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

# Depends: every library the programs and the engine need is a dependency of
# their package (dpkg-shlibdeps worked them out), and the shared library
# declares its shlibs.
for f in usr/bin/zelvo-devices usr/bin/zelvo-host usr/bin/zelvo-phone usr/bin/zelvo-webcam \
         "$LIB.$VERSION"; do
  deb=$RUNTIME_DEB
  [ "$f" = "$LIB.$VERSION" ] && deb=$LIB_DEB
  DEPENDS=$(dpkg-deb -f "$deb" Depends)
  # The package names in Depends, one a line (alternatives too, versions dropped).
  DEPENDS_NAMES=$(sed 's/([^)]*)//g; s/[,|]/\n/g' <<<"$DEPENDS" | awk 'NF {print $1}')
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
[ "$(dpkg-deb -f "$DEV_DEB" Depends)" = "libzelvo-engine1 (= $VERSION)" ] ||
  fail "libzelvo-engine-dev Depends: $(dpkg-deb -f "$DEV_DEB" Depends)"
# zelvo-host loads the library with dlopen: the dependency is declared.
grep -q "libzelvo-engine1 (= $VERSION)" <<<"$(dpkg-deb -f "$RUNTIME_DEB" Depends)" ||
  fail "zelvo-webcam does not depend on libzelvo-engine1 (= $VERSION)"
mkdir "$WORK/control"
dpkg-deb -e "$LIB_DEB" "$WORK/control"
grep -qx "libzelvo-engine $MAJOR libzelvo-engine1 (>= $VERSION)" "$WORK/control/shlibs" ||
  fail "shlibs: $(cat "$WORK/control/shlibs" 2>/dev/null)"
grep -qx "activate-noawait ldconfig" "$WORK/control/triggers" || fail "no ldconfig trigger"
# The symbols file lists exactly what the library exports: an export added
# or dropped without it fails here.
[ "$(head -1 "$WORK/control/symbols")" = "libzelvo-engine.so.$MAJOR libzelvo-engine1 #MINVER#" ] ||
  fail "symbols: $(head -1 "$WORK/control/symbols")"
diff <(sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$WORK/control/symbols" | sort) \
     <(nm -D --defined-only "$ROOT/$LIB.$VERSION" | awk '$2 ~ /^[TDBRV]$/ {print $3}' | sort) ||
  fail "the symbols file and the library's exports differ (above)"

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
echo "ok: $(basename "$RUNTIME_DEB"), $(basename "$LIB_DEB") and $(basename "$DEV_DEB")"

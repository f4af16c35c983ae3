#!/usr/bin/env bash
# lintian on the three packages: no error and no warning may remain but the
# one named here with its reason, and none of the hardening tags (the
# programs and the library are built with Debian's hardening flags). Every
# tag is printed for the record.
#   lintian.sh PACKAGE_DIR
. "$(dirname "$0")/common.sh"
command -v lintian >/dev/null || skip "lintian is not installed (./run.sh installs it)"
# maintscript-calls-ldconfig: CPack writes postinst and postrm scripts that run
# ldconfig beside the package's ldconfig trigger; redundant but harmless, and
# scripts of our own that do nothing instead would be a worse tag
# (maintainer-script-empty).
JUSTIFIED="maintscript-calls-ldconfig"
set +e
lintian --display-info "$RUNTIME_DEB" "$LIB_DEB" "$DEV_DEB" >"$WORK/lintian.txt" 2>&1
code=$?
set -e
cat "$WORK/lintian.txt"
grep -q "^E: " "$WORK/lintian.txt" && fail "lintian reports errors"
unjustified=$(grep "^W: " "$WORK/lintian.txt" | grep -vwE "$JUSTIFIED" || true)
[ -z "$unjustified" ] || fail "lintian warnings: $unjustified"
# hardening-no-fortify-functions on the app: it is built with
# -D_FORTIFY_SOURCE=2 like the rest, but its only fortifiable calls copy into
# buffers whose size the compiler cannot know (memcpy of preview frames), so
# none becomes a _chk call and lintian cannot tell (the tag's own caveat).
hardening=$(grep "hardening-" "$WORK/lintian.txt" |
  grep -vF "hardening-no-fortify-functions [usr/bin/zelvo-webcam]" || true)
[ -z "$hardening" ] || fail "a binary lacks a hardening flag: $hardening"
[ "$code" -eq 0 ] || fail "lintian failed with exit code $code"
echo "ok: lintian finds no error and no warning but $JUSTIFIED"

#!/usr/bin/env bash
# lintian on both packages: no error may remain; warnings and notes are
# printed for the record.
#   lintian.sh PACKAGE_DIR
. "$(dirname "$0")/common.sh"
command -v lintian >/dev/null || skip "lintian is not installed (./run.sh installs it)"
set +e
lintian --display-info --fail-on error "$RUNTIME_DEB" "$DEV_DEB" >"$WORK/lintian.txt" 2>&1
code=$?
set -e
cat "$WORK/lintian.txt"
grep -q "^E: " "$WORK/lintian.txt" && fail "lintian reports errors"
[ "$code" -eq 0 ] || fail "lintian failed with exit code $code"
echo "ok: lintian finds no error"

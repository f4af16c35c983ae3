#!/bin/sh
# Checks engine.dll as it ships, from its headers and resources:
#   check-release.sh TOOL_PREFIX DLL VERSION
# - DllCharacteristics DYNAMIC_BASE and NX_COMPAT, with relocations to move by;
# - no debug information inside; a debug link to DLL.debug beside it, which
#   holds it;
# - a version resource with VERSION as file and product version.
set -u
tools=$1 dll=$2 version=$3
status=0
fail() {
  echo "check-release.sh: FAILED: $*" >&2
  status=1
}
headers=$("$tools-objdump" -p "$dll")
sections=$("$tools-objdump" -h "$dll")
for flag in DYNAMIC_BASE NX_COMPAT; do
  echo "$headers" | sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' | grep -qw "$flag" ||
    fail "DllCharacteristics without $flag"
done
echo "$sections" | grep -qw '\.reloc' || fail "no .reloc section"
echo "$sections" | grep -q '\.debug_' && fail "debug sections inside the DLL"
link=$("$tools-objdump" -s -j .gnu_debuglink "$dll" 2>/dev/null)
echo "$link" | grep -q 'engine.dll.debu' || fail "no debug link to engine.dll.debug"
[ -s "$dll.debug" ] || fail "no $dll.debug"
"$tools-objdump" -h "$dll.debug" 2>/dev/null | grep -qw '\.debug_info' ||
  fail "$dll.debug holds no .debug_info"
rc=$("$tools-windres" -i "$dll" -O rc 2>/dev/null)
numbers=$(echo "$version" | awk -F. '{ printf "%d, %d, %d, 0", $1, $2, $3 }')
echo "$rc" | grep -q "FILEVERSION $numbers" || fail "FILEVERSION is not $numbers"
echo "$rc" | grep -q "PRODUCTVERSION $numbers" || fail "PRODUCTVERSION is not $numbers"
echo "$rc" | grep -q "VALUE \"FileVersion\", \"$version\"" || fail "FileVersion text is not $version"
echo "$rc" | grep -q "VALUE \"ProductVersion\", \"$version\"" || fail "ProductVersion text is not $version"
[ "$status" = 0 ] && echo "ok: $(basename "$dll") $(du -k "$dll" | cut -f1) kB stripped, debug link, version $version, DYNAMIC_BASE NX_COMPAT"
exit "$status"

#!/bin/sh
# Checks a built engine.dll from its PE headers (objdump -p):
#   check-dll.sh OBJDUMP DLL EXPECTED-EXPORTS
# - its export table names exactly the functions in EXPECTED-EXPORTS (lines
#   that are not comments), no more and no fewer: no engine-internal symbol
#   leaks and every decorated name is spelled as hosts look it up;
# - it imports only Windows system DLLs: the C and C++ runtimes and
#   winpthread are linked in, so nothing else must be shipped beside it.
set -eu
objdump=$1 dll=$2 expected=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$objdump" -p "$dll" >"$work/headers"

# The name table: "[Ordinal/Name Pointer] Table" then lines "[   n] name".
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/headers" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort >"$work/exports"
grep -v '^#' "$expected" | grep . | LC_ALL=C sort >"$work/expected"
status=0
if ! diff -u "$work/expected" "$work/exports" >"$work/diff"; then
  echo "export table differs from $expected (- missing, + extra):" >&2
  cat "$work/diff" >&2
  status=1
fi
[ -s "$work/exports" ] || { echo "no export table in $dll" >&2; status=1; }

# Imported DLLs, against the system's own.
sed -n 's/^[[:space:]]*DLL Name: //p' "$work/headers" | tr 'A-Z' 'a-z' | sort -u >"$work/imports"
while read -r name; do
  case "$name" in
    kernel32.dll | msvcrt.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | \
      oleaut32.dll | ws2_32.dll | iphlpapi.dll | d3d9.dll | setupapi.dll | dnsapi.dll | \
      bcrypt.dll | api-ms-win-*.dll) ;;
    *)
      echo "imports $name, which is not a Windows system DLL" >&2
      status=1
      ;;
  esac
done <"$work/imports"
[ "$status" = 0 ] && echo "$(wc -l <"$work/exports") exports as expected; imports: $(tr '\n' ' ' <"$work/imports")"
exit "$status"

#!/usr/bin/env bash
# The desktop app's files in the zelvo-webcam package: the program, the
# desktop entry (desktop-file-validate), the hicolor SVG icon it names and
# the AppStream metainfo (appstreamcli validate --no-net), which launches
# that entry and provides that program. Validators must report nothing.
#   desktop.sh PACKAGE_DIR
. "$(dirname "$0")/common.sh"
command -v desktop-file-validate >/dev/null || skip "desktop-file-validate is not installed (./run.sh installs it)"
command -v appstreamcli >/dev/null || skip "appstreamcli is not installed (./run.sh installs it)"
DESKTOP=$ROOT/usr/share/applications/org.zelvo.Webcam.desktop
ICON=$ROOT/usr/share/icons/hicolor/scalable/apps/org.zelvo.Webcam.svg
METAINFO=$ROOT/usr/share/metainfo/org.zelvo.Webcam.metainfo.xml
for f in "$ROOT/usr/bin/zelvo-webcam" "$DESKTOP" "$ICON" "$METAINFO" \
         "$ROOT/usr/share/man/man1/zelvo-webcam.1.gz"; do
  [ -f "$f" ] || fail "${f#"$ROOT"/} is missing from the package"
done
[ -x "$ROOT/usr/bin/zelvo-webcam" ] || fail "usr/bin/zelvo-webcam is not executable"

out=$(desktop-file-validate "$DESKTOP" 2>&1) || fail "desktop-file-validate failed: $out"
[ -z "$out" ] || fail "desktop-file-validate reports: $out"
value() { sed -n "s/^$1=//p" "$DESKTOP" | head -1; }
[ "$(value Name)" = "Zelvo Webcam" ] || fail "the menu entry is named \"$(value Name)\""
[ "$(value Icon)" = "org.zelvo.Webcam" ] || fail "the entry's icon is \"$(value Icon)\""
exec_program=$(value Exec | awk '{print $1}')
[ -x "$ROOT/usr/bin/$exec_program" ] || fail "the entry starts \"$exec_program\", which the package does not hold"

out=$(appstreamcli validate --no-net "$METAINFO" 2>&1) || fail "appstreamcli validate failed: $out"
grep -qE '^[EWI]: ' <<<"$out" && fail "appstreamcli validate reports: $out"
grep -q '<launchable type="desktop-id">org.zelvo.Webcam.desktop</launchable>' "$METAINFO" ||
  fail "the metainfo does not launch org.zelvo.Webcam.desktop"
grep -q "<binary>$exec_program</binary>" "$METAINFO" || fail "the metainfo does not provide $exec_program"

head -c 400 "$ICON" | grep -q '<svg' || fail "the icon is not an SVG picture"
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$ICON" ||
  fail "the icon is not well-formed XML"
echo "ok: desktop entry, icon and metainfo of zelvo-webcam"

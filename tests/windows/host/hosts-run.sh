#!/bin/sh
# Windows hosts of engine.dll under Wine, each run checked by its output:
#
#   hosts-run.sh exit TIER_DIR PREFIX EXIT_HOST ENGINE_DLL
#     A host that ends without tearing down: returning from main or calling
#     exit() with an engine open and the preview made, and FreeLibrary with
#     them still there, end the process (ExitHost.cpp; with an X display, for
#     the preview's Direct3D).
#   hosts-run.sh linked TIER_DIR PREFIX LINKED_HOST ENGINE_DIR
#     A host linked against an import library calls every export
#     (LinkedHost.cpp), engine.dll found on PATH.
#   hosts-run.sh open TIER_DIR PREFIX EXIT_HOST ENGINE_DLL RUNS
#     EOpen with no capture device registered, in RUNS runs from this shell,
#     each the first program of a fresh Wine session (where Wine makes the
#     desktop): every one returns within 3 s with status 3.
#
# TIER_DIR is tests/windows. Exit code 0 when every run held.
set -u
mode=$1 tier=$2 prefix=$3 program=$4 arg=$5
# Generous: a run that takes this long hangs.
limit=120
status=0
fail() {
  echo "hosts-run.sh: FAILED: $*" >&2
  status=1
}
windows_path() { echo "Z:$1" | tr / '\\'; }

case $mode in
  exit)
    dll=$(windows_path "$arg")
    for steps in "init open" "preview" "init open preview" "init open preview exit" \
      "init open preview free" "init open free"; do
      # shellcheck disable=SC2086
      out=$(timeout "$limit" "$tier/graphics/wine-display-run.sh" "$prefix" "$program" "$dll" $steps)
      rc=$?
      last=$(echo "$out" | tail -n1)
      case $steps in *exit) want=exit ;; *) want=return ;; esac
      if [ "$rc" != 0 ] || [ "$last" != "$want" ]; then
        fail "[$steps] exit code $rc, output: $(echo "$out" | tr '\n' '|')"
        continue
      fi
      case $steps in
        *preview*) echo "$out" | grep -qx 'preview 00000000 surface' ||
          fail "[$steps] no surface: $(echo "$out" | tr '\n' '|')" ;;
      esac
      case $steps in
        *free*) echo "$out" | grep -qx 'freed 1' || fail "[$steps] FreeLibrary failed" ;;
      esac
      echo "ok: [$steps] the host ended: $(echo "$out" | tr '\n' ' ')"
    done
    ;;
  linked)
    WINEPATH=$(windows_path "$arg")
    export WINEPATH
    out=$(timeout "$limit" "$tier/graphics/wine-display-run.sh" "$prefix" "$program")
    rc=$?
    want="EOpen 0 status 3
controls returned
SetSize 0
SetAlpha 0
SetNumDesiredSamples 0
SetAdapter 0
GetBackBufferNoRef 0 surface
Render 0
done"
    if [ "$rc" != 0 ] || [ "$out" != "$want" ]; then
      fail "exit code $rc, output: $(echo "$out" | tr '\n' '|')"
    else
      echo "ok: every export called through the import library"
    fi
    ;;
  open)
    dll=$(windows_path "$arg")
    runs=$6
    slowest=0
    i=0
    while [ "$i" -lt "$runs" ]; do
      i=$((i + 1))
      WINEPREFIX=$prefix wineserver -k 2>/dev/null
      out=$(timeout "$limit" "$tier/wine-run.sh" "$prefix" "$program" "$dll" init open)
      line=$(echo "$out" | grep '^open ')
      ms=$(echo "$line" | sed -n 's/^open 0 status 3 ms \([0-9]*\)$/\1/p')
      if [ -z "$ms" ] || [ "$ms" -ge 3000 ]; then
        fail "run $i: $(echo "$out" | tr '\n' '|')"
        continue
      fi
      [ "$ms" -gt "$slowest" ] && slowest=$ms
    done
    WINEPREFIX=$prefix wineserver -k 2>/dev/null
    [ "$status" = 0 ] && echo "ok: $runs of $runs runs from a shell: EOpen returned status 3, the slowest in $slowest ms"
    ;;
  *)
    echo "usage: hosts-run.sh exit|linked|open TIER_DIR PREFIX PROGRAM ARG [RUNS]" >&2
    exit 2
    ;;
esac
exit "$status"

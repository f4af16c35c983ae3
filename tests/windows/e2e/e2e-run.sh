#!/bin/sh
# The Windows engine end to end: inside a private network namespace
# (tests/netns/netns-run.sh: a veth pair zv0/zv1, nothing leaves the
# machine), the Linux phone simulator announces itself by multicast on zv1
# (to the IPv4 or the IPv6 group) and serves its link on zv1's address of
# that family (the IPv6 one link-local, reached with its scope id), and the
# Windows host program runs under
# Wine with an X display of its own (for the preview's Direct3D) and a Wine
# prefix of its own, whose wineserver (which owns Wine's sockets) starts in
# this namespace. The host checks what it sees (EngineHost.cpp); this script
# then checks the phone's side: FrameAcks and the error report arrived.
#
#   e2e-run.sh ipv4|ipv6 PREFIX ZELVO_PHONE HOST_EXE
#
# Exit code 0 when both sides held, 77 when the namespace or the phone
# simulator is not to be had here.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
  [ $# -eq 4 ] || { echo "usage: e2e-run.sh ipv4|ipv6 PREFIX ZELVO_PHONE HOST_EXE" >&2; exit 2; }
  if [ ! -x "$3" ]; then
    echo "e2e-run.sh: no phone simulator at $3 (build the Linux tree first)" >&2
    exit 77
  fi
  exec "$here/../../netns/netns-run.sh" -- "$0" --inside "$@"
fi
shift
family=$1 prefix=$2 phone=$3 host=$4
work=$ZELVO_NETNS_WORK
log=$work/phone.jsonl
case $family in
  ipv4) address=$ZELVO_NETNS_IPV4_B only=--multicast-v4-only ;;
  ipv6) address=$ZELVO_NETNS_IPV6_B%$ZELVO_NETNS_IF_B only=--multicast-v6-only ;;
  *) echo "e2e-run.sh: family ipv4 or ipv6, not $family" >&2; exit 2 ;;
esac

"$phone" --id 0123456789abcdef0123456789abcdef --name "Wine e2e phone" \
  --address "$address" --multicast "$ZELVO_NETNS_IF_B" "$only" --modes 640x480@30 \
  --multicast-interval 500 --seconds 240 >"$log" 2>"$work/phone.err" &
phone_pid=$!

# Wine's sockets are this namespace's: wine-run.sh must not make another.
export ZELVO_WINE_NETNS=1
status=0
"$here/../graphics/wine-display-run.sh" "$prefix" "$host" || status=$?
kill "$phone_pid" 2>/dev/null
wait "$phone_pid" 2>/dev/null

phone_saw() { grep -q "$1" "$log"; }
# The link came over the family asked for (both ends of the pair are in this
# namespace, so the source address is the kernel's pick on that pair).
case $family in ipv4) peer=10.233.0. ;; ipv6) peer=fe80::a: ;; esac
if grep '"event":"connected"' "$log" | grep -q "\"peer\":\"$peer"; then
  echo "e2e: ok: the link came over $family"
else
  echo "e2e: FAILED: the phone saw no link from the engine over $family" >&2
  status=1
fi
acks=$(grep -c '"event":"frame_ack".*"matched":true' "$log")
if [ "${acks:-0}" -le 0 ]; then
  echo "e2e: FAILED: the phone counted no FrameAck" >&2
  status=1
else
  echo "e2e: ok: the phone counted $acks FrameAcks"
fi
if [ "$status" != 0 ]; then
  echo "--- phone (last lines):" >&2
  tail -n 20 "$log" "$work/phone.err" >&2
fi
exit "$status"

#!/bin/sh
# Runs a command inside a private network of its own, so that discovery
# traffic (multicast announcements, mDNS) never touches the machine's
# interfaces, and nothing reaches the machine's own D-Bus or Avahi.
#
#   netns-run.sh [--avahi] [--peer] -- COMMAND [ARGUMENT...]
#
# The command runs in new user, network, mount and PID namespaces
# (`unshare -rn` and friends: no root needed) with:
#   - lo up, and a veth pair zv0 / zv1, both up with multicast on:
#       zv0  10.233.0.1/24  fe80::a:1/64
#       zv1  10.233.0.2/24  fe80::a:2/64
#     IPv6 duplicate-address detection off (the addresses are usable at
#     once), accept_local=1 and rp_filter=0 (IPv4 multicast sent from one
#     end is accepted by the other end in the same namespace), and a route
#     for 224.0.0.0/4 through zv0;
#   - a private /run (the machine's D-Bus socket is out of reach), with
#     DBUS_SYSTEM_BUS_ADDRESS pointing into it, and empty logind folders
#     /run/systemd/{seats,sessions,users} in it: a machine where nobody is
#     logged in. Without them libsystemd's login monitor cannot start, and
#     WirePlumber, whose Bluetooth policy watches logind, quits at start-up;
#     with them a private PipeWire stack runs here as on any machine;
#   - with --avahi: a private dbus-daemon on that address and an
#     avahi-daemon (--no-drop-root --no-chroot) limited to zv0 and zv1, its
#     configuration, runtime folder and log in the run's temporary folder;
#   - with --peer: zv1 moved into a second network namespace (run a command
#     there with `nsenter -t "$ZELVO_NETNS_PEER_PID" -n COMMAND`); the two
#     ends then talk over the pair like two computers.
#
# The command sees ZELVO_NETNS=1, ZELVO_NETNS_WORK (the temporary folder),
# ZELVO_NETNS_IF_A/B, ZELVO_NETNS_IPV4_A/B, ZELVO_NETNS_IPV6_A/B, and with
# --avahi ZELVO_NETNS_AVAHI_PID, ZELVO_NETNS_AVAHI_LOG, ZELVO_NETNS_DBUS_PID,
# and with --peer ZELVO_NETNS_PEER_PID. Everything started
# here ends with the command (it is PID 1's child in the PID namespace).
#
# Exit code: the command's; 77 when the namespaces cannot be made here
# (where a test binary is only asked for its list of tests, --gtest_list_tests,
# it runs outside); 75 when --avahi was asked for and the daemons could not
# be started.

# wait_for takes its test in single quotes, to expand it at each try.
# shellcheck disable=SC2016

set -u

IF_A=zv0
IF_B=zv1
IPV4_A=10.233.0.1
IPV4_B=10.233.0.2
IPV6_A=fe80::a:1
IPV6_B=fe80::a:2

usage() {
  echo "usage: netns-run.sh [--avahi] [--peer] -- COMMAND [ARGUMENT...]" >&2
  exit 2
}

fail() {
  echo "netns-run.sh: $*" >&2
  exit "${FAIL_CODE:-1}"
}

# ---- inside the namespaces (PID 1) ----

# Waits up to $2 tenths of a second for the shell test $1 to hold; $1 is
# expanded at each try, so it is given in single quotes.
wait_for() {
  tries=0
  while ! eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -ge "$2" ] && return 1
    sleep 0.1
  done
  return 0
}

setup_link() {
  # $1 interface, $2 IPv4, $3 IPv6; $4 a command prefix for the peer namespace
  prefix=${4:-}
  for setting in "net.ipv6.conf.$1.accept_dad=0" "net.ipv6.conf.$1.addr_gen_mode=1" \
                 "net.ipv4.conf.$1.accept_local=1" "net.ipv4.conf.$1.rp_filter=0"; do
    $prefix sysctl -qw "$setting" || fail "sysctl $setting refused"
  done
  $prefix ip link set "$1" multicast on up || fail "cannot bring $1 up"
  $prefix ip addr add "$2/24" dev "$1" || fail "cannot address $1"
  $prefix ip -6 addr add "$3/64" dev "$1" nodad || fail "cannot give $1 its IPv6 address"
}

start_avahi() {
  FAIL_CODE=75
  command -v dbus-daemon >/dev/null || fail "dbus-daemon is not installed"
  command -v avahi-daemon >/dev/null || fail "avahi-daemon is not installed"
  # The daemon gives its runtime folder to the user "avahi", which does not
  # exist inside the user namespace: here that user is root.
  printf 'root:x:0:0:root:/root:/bin/sh\navahi:x:0:0:avahi:/nonexistent:/bin/false\n' \
    >"$WORK/passwd"
  printf 'root:x:0:\navahi:x:0:\n' >"$WORK/group"
  mount --bind "$WORK/passwd" /etc/passwd || fail "cannot replace /etc/passwd"
  mount --bind "$WORK/group" /etc/group || fail "cannot replace /etc/group"
  cat >"$WORK/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  interfaces=$IF_A,$IF_B
  [ "$PEER" = 1 ] && interfaces=$IF_A
  cat >"$WORK/avahi-daemon.conf" <<EOF
[server]
host-name=zelvo-netns
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$interfaces
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
  dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile \
    >"$WORK/dbus.log" 2>&1 &
  DBUS_PID=$!
  wait_for '[ -S /run/dbus/system_bus_socket ]' 100 || fail "dbus-daemon did not start"
  AVAHI_LOG=$WORK/avahi-daemon.log
  avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title \
    -f "$WORK/avahi-daemon.conf" >"$AVAHI_LOG" 2>&1 &
  AVAHI_PID=$!
  wait_for 'grep -q "Server startup complete" "$AVAHI_LOG"' 150 ||
    fail "avahi-daemon did not start: $(cat "$AVAHI_LOG")"
  export ZELVO_NETNS_AVAHI_PID="$AVAHI_PID" ZELVO_NETNS_AVAHI_LOG="$AVAHI_LOG" \
    ZELVO_NETNS_DBUS_PID="$DBUS_PID"
  FAIL_CODE=1
}

inside() {
  mkdir -p "$WORK/run/dbus" "$WORK/run/avahi-daemon" "$WORK/run/systemd/seats" \
    "$WORK/run/systemd/sessions" "$WORK/run/systemd/users" || fail "cannot make $WORK/run"
  mount --bind "$WORK/run" /run || fail "cannot mount a private /run"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

  ip link set lo up || fail "cannot bring lo up"
  sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 ||
    fail "sysctl rp_filter refused"
  ip link add "$IF_A" type veth peer name "$IF_B" || fail "cannot make a veth pair"
  PEER_PID=
  peer_prefix=
  if [ "$PEER" = 1 ]; then
    unshare --net sleep infinity &
    PEER_PID=$!
    wait_for '[ "$(readlink /proc/$PEER_PID/ns/net)" != "$(readlink /proc/self/ns/net)" ]' 50 ||
      fail "cannot make the peer namespace"
    ip link set "$IF_B" netns "$PEER_PID" || fail "cannot move $IF_B to the peer"
    peer_prefix="nsenter -t $PEER_PID -n"
    $peer_prefix ip link set lo up || fail "cannot bring the peer's lo up"
    export ZELVO_NETNS_PEER_PID=$PEER_PID
  fi
  setup_link "$IF_A" "$IPV4_A" "$IPV6_A"
  setup_link "$IF_B" "$IPV4_B" "$IPV6_B" "$peer_prefix"
  ip route add 224.0.0.0/4 dev "$IF_A" || fail "cannot route multicast"
  [ "$PEER" = 1 ] && { $peer_prefix ip route add 224.0.0.0/4 dev "$IF_B" || fail "peer route"; }

  [ "$AVAHI" = 1 ] && start_avahi

  export ZELVO_NETNS=1 ZELVO_NETNS_WORK="$WORK" \
    ZELVO_NETNS_IF_A=$IF_A ZELVO_NETNS_IF_B=$IF_B \
    ZELVO_NETNS_IPV4_A=$IPV4_A ZELVO_NETNS_IPV4_B=$IPV4_B \
    ZELVO_NETNS_IPV6_A=$IPV6_A ZELVO_NETNS_IPV6_B=$IPV6_B
  "$@" &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT
  while :; do
    wait "$child"
    code=$?
    # A wait broken by a trapped signal returns early: wait again.
    kill -0 "$child" 2>/dev/null || break
  done
  exit "$code"
}

# ---- outside ----

AVAHI=0
PEER=0
if [ "${1:-}" = "--inside" ]; then
  WORK=$2
  shift 2
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --avahi) AVAHI=1 ;;
    --peer) PEER=1 ;;
    --) shift; break ;;
    *) usage ;;
  esac
  shift
done
[ $# -gt 0 ] || usage

if [ -n "${WORK:-}" ]; then
  inside "$@"
fi

self=$(readlink -f "$0")
base=${TMPDIR:-/tmp}
case "$base" in
  /run|/run/*) base=/tmp ;;  # hidden by the private /run
esac
WORK=$(mktemp -d "$base/zelvo-netns-XXXXXX") || fail "cannot make a temporary folder"
chmod 0755 "$WORK"
options=
[ "$AVAHI" = 1 ] && options="$options --avahi"
[ "$PEER" = 1 ] && options="$options --peer"
if ! unshare --user --map-root-user --net --mount --pid --fork --kill-child --mount-proc \
     -- true 2>/dev/null; then
  rmdir "$WORK"
  # Listing a test binary's tests sends nothing: ctest finds the tests of a
  # binary that runs in here on such a machine too, and each one then skips.
  case " $* " in
    *" --gtest_list_tests "*) exec "$@" ;;
  esac
  echo "netns-run.sh: user and network namespaces are not permitted here" >&2
  exit 77
fi
# shellcheck disable=SC2086
unshare --user --map-root-user --net --mount --pid --fork --kill-child --mount-proc \
  -- "$self" --inside "$WORK" $options -- "$@" &
runner=$!
trap 'kill -TERM "$runner" 2>/dev/null' TERM INT HUP
while :; do
  wait "$runner"
  code=$?
  kill -0 "$runner" 2>/dev/null || break
done
rm -rf "$WORK"
exit "$code"

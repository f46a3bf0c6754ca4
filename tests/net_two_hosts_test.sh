#!/usr/bin/env bash
# Two separate `krel up` processes on loopback, joined by the net wire.
# Usage: net_two_hosts_test.sh CASE KREL KREL_PROVISION SOURCE_DIR
#   CASE: ipv4 (127.0.0.1) or ipv6 (::1)
# Each side calls the other (both have a link= line) with keepalive = 1: the
# handshake completes both ways and keepalives flow; SIGTERM to one and a
# start of it again, and the sessions come back. Every wait is for a line,
# up to 60 s, never for a fixed time.
set -u
case_name=$1
prog=$2
provision=$3
source_dir=$4
. "$(dirname "$0")/tool_case.sh"

pid_a=""
pid_b=""
trap '[ -n "$pid_a" ] && kill -KILL "$pid_a" 2>/dev/null; [ -n "$pid_b" ] && kill -KILL "$pid_b" 2>/dev/null; rm -rf "$dir"' EXIT

case $case_name in
ipv4) host=127.0.0.1 ;;
ipv6) host=::1 ;;
*) fail "unknown case" ;;
esac
if [ "$host" = ::1 ] && ! grep -q . /proc/net/if_inet6 2>/dev/null; then
    echo "no IPv6 on this machine: skipped"
    exit 0
fi

# shellcheck source=scripts/run-pair.sh
source "$source_dir/scripts/run-pair.sh"
set +e +o pipefail # the script's own settings; this test checks statuses by hand
port_a=$(pair_free_udp_port) || fail "no free port"
port_b=$(pair_free_udp_port "$port_a") || fail "no free port"

# side NAME: a provisioned file with its key pair and node id; its public key
# in NAME.key.
for side in a b; do
    printf '[global]\n' >"$dir/$side.conf"
    "$provision" "$dir/$side.conf" >"$dir/$side.key" 2>/dev/null || fail "provisioning $side failed"
done
# sections NAME PORT PEER PEER_PORT: the net-wire server and the peer.
sections() {
    printf '[server: wan]\naddr=%s:%s\nwire=net\n[client: %s]\npeer_public_key=%s\nkeepalive=1\nlink=wan:%s:%s\n' \
        "$host" "$2" "$3" "$(cat "$dir/$3.key")" "$host" "$4" >>"$dir/$1.conf"
}
sections a "$port_a" b "$port_b"
sections b "$port_b" a "$port_a"

# wait_for FILE PATTERN [AFTER]: waits (up to 60 s) until line AFTER or later
# of FILE matches the extended regular expression PATTERN.
wait_for() {
    for _ in $(seq 600); do
        tail -n "+${3:-1}" "$1" 2>/dev/null | grep -qE -- "$2" && return 0
        sleep 0.1
    done
    echo "--- $1:" >&2
    cat "$1" >&2
    fail "no line matching '$2' in $1"
}
lines() { wc -l <"$1"; }

# start NAME: krel up NAME.conf in the background, output in NAME.N.out.
run_n=0
start() {
    run_n=$((run_n + 1))
    out="$dir/$1.$run_n.out"
    "$prog" up "$dir/$1.conf" >"$out" 2>"$dir/$1.$run_n.err" &
    eval "pid_$1=$!"
    eval "out_$1=$out"
    wait_for "$out" "^krel: up: "
}
# stop NAME: SIGTERM, exit status 0, the closing lines.
stop() {
    local pid out
    eval "pid=\$pid_$1 out=\$out_$1"
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    eval "pid_$1="
    expect_status 0
    grep -qxF "krel: SIGTERM received; closing" "$out" || fail "no closing line for $1"
    [ "$(tail -n 1 "$out")" = "krel: stopped" ] || fail "$1 not stopped last"
}

node_a=$(sed -n 's/^my_node_id=//p' "$dir/a.conf" | sed 's/^0x//; s/^0*//' | tr 'A-F' 'a-f')
node_b=$(sed -n 's/^my_node_id=//p' "$dir/b.conf" | sed 's/^0x//; s/^0*//' | tr 'A-F' 'a-f')
established() { echo "^\[NET\] session (established|replaced) with node $1 \(key [0-9a-f]{8}\)\$"; }

start a
start b
# The handshake completes on both sides (whichever called first: the
# other's first initiation went to a port not yet bound, and its round ends
# with the session).
wait_for "$out_a" "$(established "$node_b")"
wait_for "$out_b" "$(established "$node_a")"

# B goes; A's keepalives keep coming to B's address. B comes back and calls.
stop b
grep -qE "^\[NET\] closing with node $node_a \(key [0-9a-f]{8}\): received [0-9]+ data, [0-9]+ keepalives; sent [0-9]+ data, [0-9]+ keepalives\$" "$out_b" ||
    fail "b did not report its peer's traffic"
mark=$(($(lines "$out_a") + 1))
start b
wait_for "$out_b" "$(established "$node_a")"
wait_for "$out_a" "$(established "$node_b")" "$mark"

# B called A, which answered it.
wait_for "$out_a" "^\[NET\] handshake with node $node_b \(key [0-9a-f]{8}\): initiation from .* answered\$" "$mark"
# Keepalives flow on the new session: each side reports what it received
# when it closes; wait for three intervals of both to have passed.
sleep 3
stop a
stop b
for side in a b; do
    eval "out=\$out_$side"
    n=$(sed -nE 's/^\[NET\] closing with node .*: received [0-9]+ data, ([0-9]+) keepalives;.*/\1/p' "$out")
    [ -n "$n" ] && [ "$n" -ge 2 ] || fail "$side received ${n:-no} keepalives"
done
# Nothing went to standard error on either side, but the event loop's note
# at destroy that timers were still pending (each peer keeps one armed; the
# loop frees it without running it).
for f in "$dir"/*.err; do
    other=$(grep -v 'uasync_destroy() .*Memory leaks detected before cleanup: timers' "$f")
    [ -z "$other" ] || fail "$(basename "$f") not empty: $other"
done
exit 0

#!/usr/bin/env bash
# Two separate `krel up` processes on loopback, joined by the net wire.
# Usage: net_two_hosts_test.sh CASE KREL KREL_PROVISION SOURCE_DIR
#   CASE: ipv4 (127.0.0.1) or ipv6 (::1)
# Each side calls the other (both have a link= line) with keepalive = 1: the
# handshake completes both ways and keepalives flow, and krel show reports
# the pair (text and JSON); SIGTERM to one and a start of it again, and the
# sessions come back. Every wait is for a line,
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

# show_until NAME PATTERN: waits (up to 60 s) until `krel show NAME` prints
# a line matching the extended regular expression PATTERN; its output in
# $dir/show.
show_until() {
    for _ in $(seq 600); do
        "$prog" show "$1" >"$dir/show" 2>&1 && grep -qE -- "$2" "$dir/show" && return 0
        sleep 0.1
    done
    echo "--- krel show $1:" >&2
    cat "$dir/show" >&2
    fail "krel show $1 printed no line matching '$2'"
}
endpoint() { [ "$host" = ::1 ] && echo "\[::1\]:$1" || echo "127\.0\.0\.1:$1"; }
# Each side's block names the other with its link, a handshake and traffic
# both ways (keepalives every second).
for pair in "a $node_a b $node_b $port_b" "b $node_b a $node_a $port_a"; do
    set -- $pair
    show_until "$1" "^  transfer: +[0-9.]+ [KMG]?i?B received \([1-9][0-9]* packets?\), [0-9.]+ [KMG]?i?B sent \([1-9][0-9]* packets?\)\$"
    [ "$(head -n 1 "$dir/show")" = "instance: $1" ] || fail "krel show $1: no heading"
    for line in "  node:             $2" "peer: $3" "  node:             $4" "  resends:          0"; do
        grep -qxF -- "$line" "$dir/show" || fail "krel show $1 lacks the line '$line'"
    done
    grep -qE "^  endpoint: +$(endpoint "$5") from wan, round trip (not measured yet|[0-9]+\.[0-9]{2} ms)\$" "$dir/show" ||
        fail "krel show $1: no endpoint line for $3"
    grep -qE "^  latest handshake: (just now|[0-9]+ seconds? ago)\$" "$dir/show" ||
        fail "krel show $1: no recent handshake"
done
# Without a name: every instance, in name order; --json: one document.
"$prog" show >"$dir/show" 2>"$dir/show.err" || fail "krel show failed"
[ "$(grep '^instance: ' "$dir/show" | tr '\n' ' ')" = "instance: a instance: b " ] ||
    fail "krel show: not both instances in order"
"$prog" show --json >"$dir/show.json" 2>"$dir/show.err" || fail "krel show --json failed"
if command -v python3 >/dev/null; then
    python3 - "$dir/show.json" "$node_a" "$node_b" <<'PY' || fail "krel show --json: $(cat "$dir/show.json")"
import json, sys
doc = json.load(open(sys.argv[1]))
a, b = doc["instances"]
assert (a["name"], b["name"]) == ("a", "b")
assert a["node_id"] == sys.argv[2] and a["peers"][0]["node_id"] == sys.argv[3]
assert b["peers"][0]["node_id"] == sys.argv[2]
for side in (a, b):
    peer = side["peers"][0]
    assert isinstance(peer["latest_handshake_seconds_ago"], int)
    assert peer["rx_packets"] > 0 and peer["tx_packets"] > 0
    assert peer["endpoints"][0]["server"] == "wan"
PY
else
    echo "no python3: the JSON document is not read back here (the unit tests read it)"
    grep -q '^{"instances":\[{"name":"a",.*},{"name":"b",.*}\]}$' "$dir/show.json" ||
        fail "krel show --json: $(cat "$dir/show.json")"
fi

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
# Nothing went to standard error on either side: not even the event loop's
# note at destroy of timers still pending, since each peer's cancelled
# timer is released before the loop is destroyed.
for f in "$dir"/*.err; do
    [ ! -s "$f" ] || fail "$(basename "$f") not empty: $(cat "$f")"
done
exit 0

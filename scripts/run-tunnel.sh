#!/usr/bin/env bash
# make run: two hosts on this machine, each a network namespace running its
# own `krel up`, joined by a veth pair; a ping through the tunnel both ways,
# what `krel show` says, and everything removed again on any exit.
#
#   scripts/run-tunnel.sh BUILD_DIR
#
# Where network namespaces or /dev/net/tun cannot be had (not root, a
# container without them), it says why in one line and runs the pair check
# (scripts/run-pair.sh) instead.
set -u
build=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../tests/ns/fixture.sh"

if ! ns_possible; then
    echo "run: $ns_reason; running the pair check instead"
    exec "$here/run-pair.sh" "$build"
fi
krel="$build/tools/krel"
ns_init "$krel" "$build/tools/krel-provision"

say() { echo "run: $*"; }

# show_lines FILE: what a person reads of a daemon's start (the handshake
# and session lines, and krel's own), indented.
show_lines() {
    grep -E '^(krel: |\[NET\] )' "$1" | sed 's/^/    /'
}

ns_make
say "host a: namespace $ns_a, $ns_veth_a $ns_outer4_a; host b: namespace $ns_b, $ns_veth_b $ns_outer4_b"
ns_write_files
say "files: $ns_conf_a and $ns_conf_b (keys from krel-provision, each side's public key in the other's peer section)"
ns_start a
ns_start b
ns_wait_tunnel
say "krel up on a:"
show_lines "$ns_out_a"
say "krel up on b:"
show_lines "$ns_out_b"

for target in "a $ns_inner4_b" "b $ns_inner4_a" "a $ns_inner6_b" "b $ns_inner6_a"; do
    set -- $target
    say "ping from $1 to $2 through the tunnel:"
    ns_in "$1" ping -q -c 3 -i 0.2 -W 10 "$2" | sed 's/^/    /'
    [ "${PIPESTATUS[0]}" -eq 0 ] || ns_fail "no answer from $2"
done

for host in a b; do
    say "krel show on $host:"
    ns_in "$host" "$krel" show "$(ns_name "$host")" | sed 's/^/    /'
done
ns_stop a
ns_stop b
say "both daemons stopped; namespaces and files removed"

#!/usr/bin/env bash
# make run: writes a matching server/client configuration pair into a fresh
# directory and runs pairprobe there.
#
#   scripts/run-pair.sh BUILD_DIR [WORK_DIR]
#
# WORK_DIR defaults to BUILD_DIR/pair-run, which is emptied first; a WORK_DIR
# given on the command line must be empty or not exist yet. The exit status is
# pairprobe's. The files stay behind for a look (and for a second run of
# pairprobe by hand in that directory).
#
# Sourcing this file only defines the functions, for the tests.
set -euo pipefail

# Ports are picked from below the kernel's ephemeral range, so that sockets
# bound to port 0 elsewhere on the machine do not take them between the pick
# and pairprobe's bind.
PAIR_PORT_FIRST=20000
PAIR_PORT_SPAN=12000

# Local UDP ports in use, one decimal number a line, from the kernel's socket
# tables (IPv4 and IPv6). Column 2 is "address:port", the port in hex.
pair_used_udp_ports() {
    local table
    for table in /proc/net/udp /proc/net/udp6; do
        [ -r "$table" ] || continue
        while read -r _ local_addr _; do
            [ "$local_addr" = local_address ] && continue
            echo $((16#${local_addr##*:}))
        done <"$table"
    done
}

# A UDP port that nothing is bound to right now and that differs from the
# ports given as arguments.
pair_free_udp_port() {
    local used port
    used=" $(pair_used_udp_ports | tr '\n' ' ') $* "
    for _ in $(seq 1 200); do
        port=$((PAIR_PORT_FIRST + (RANDOM * 32768 + RANDOM) % PAIR_PORT_SPAN))
        case "$used" in
        *" $port "*) continue ;;
        esac
        echo "$port"
        return 0
    done
    echo "run-pair: no free UDP port found" >&2
    return 1
}

# pair_write_server_conf FILE PORT
pair_write_server_conf() {
    cat >"$1" <<EOF
# Server side of the pair check. krel-provision (or the first start) adds
# my_node_id, my_private_key and my_public_key to the end of [global].
[global]
mtu=1500

[server: main]
# The UDP endpoint the server instance binds; the client's link points here.
addr=127.0.0.1:$2
type=public

[routing]
allowed_subnet=10.99.0.0/24
my_subnet=10.99.0.1/32
EOF
}

# pair_write_client_conf FILE OWN_PORT SERVER_PORT SERVER_PUBLIC_KEY
pair_write_client_conf() {
    cat >"$1" <<EOF
# Client side of the pair check. Its own keys and node id are added to the
# end of [global] at the first start.
[global]
mtu=1500

[server: local]
# The client's own UDP endpoint; its link sends from here.
addr=127.0.0.1:$2

[client: pair-server]
# The peer: reached from the server section "local" at the server's
# address, authenticated by the server's public key.
link=local:127.0.0.1:$3
peer_public_key=$4
keepalive=30
EOF
}

# pair_provision PROVISION FILE: provisions FILE and prints its public key,
# taken from the tool's output and checked against the file. The tool's
# messages are shown only when it fails.
pair_provision() {
    local out key stored messages status=0
    messages=$(mktemp)
    out=$("$1" "$2" 2>"$messages") || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$messages" >&2
        rm -f "$messages"
        echo "run-pair: krel-provision failed for $2" >&2
        return 1
    fi
    rm -f "$messages"
    key=$(printf '%s\n' "$out" | grep -E '^[0-9a-fA-F]{128}$' | tail -n 1 || true)
    stored=$(sed -n 's/^my_public_key=//p' "$2" | tail -n 1)
    if [ -z "$key" ] || [ "$key" != "$stored" ]; then
        echo "run-pair: krel-provision printed no public key matching $2" >&2
        return 1
    fi
    printf '%s\n' "$key"
}

# pair_prepare PROVISION DIR [PORT...]: writes and provisions both files in
# DIR, with the client's link going to the server, on ports other than the
# ones given. Prints the server port.
pair_prepare() {
    local provision=$1 dir=$2 server_port client_port key
    shift 2
    server_port=$(pair_free_udp_port "$@")
    client_port=$(pair_free_udp_port "$server_port" "$@")
    pair_write_server_conf "$dir/test_server.conf" "$server_port"
    key=$(pair_provision "$provision" "$dir/test_server.conf")
    pair_write_client_conf "$dir/test_client.conf" "$client_port" "$server_port" "$key"
    echo "$server_port"
}

pair_main() {
    if [ $# -lt 1 ] || [ $# -gt 2 ]; then
        echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
        return 2
    fi
    local build work pairprobe provision prog
    build=$(cd "$1" && pwd)
    pairprobe=$build/probes/pairprobe
    provision=$build/tools/krel-provision
    for prog in "$pairprobe" "$provision"; do
        [ -x "$prog" ] || {
            echo "run-pair: $prog is missing; build first (make build)" >&2
            return 1
        }
    done
    if [ $# -eq 2 ]; then
        work=$2
        if [ -e "$work" ] && [ -n "$(ls -A "$work")" ]; then
            echo "run-pair: $work is not empty" >&2
            return 1
        fi
    else
        work=$build/pair-run
        rm -rf "$work"
    fi
    mkdir -p "$work"
    work=$(cd "$work" && pwd)

    pair_prepare "$provision" "$work" >/dev/null
    echo "run-pair: running pairprobe in $work"
    local status=0
    (cd "$work" && "$pairprobe") || status=$?
    echo "run-pair: pairprobe exited with status $status"
    return "$status"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    pair_main "$@"
fi

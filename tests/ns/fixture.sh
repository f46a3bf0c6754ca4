# Two hosts on one machine: two network namespaces joined by a veth pair,
# each running its own `krel up` on a fresh net-wire file. Sourced by the
# two-host tests (tests/ns/two_hosts_test.sh) and by `make run`
# (scripts/run-tunnel.sh); defines functions and variables only.
#
#   ns_init KREL KREL_PROVISION   checks what the hosts need (else exits 77,
#                                 CTest's skip code, with the reason), makes
#                                 the scratch directory $ns_dir and arms the
#                                 teardown on every exit
#   ns_make                       the namespaces, the veth pair, the outer
#                                 addresses ($ns_outer: 4 or 6)
#   ns_write_files                $ns_conf_a and $ns_conf_b, keys from
#                                 krel-provision, each side's public key in
#                                 the other's peer section
#   ns_start a|b, ns_stop a|b, ns_kill a|b, ns_wait_tunnel [a|b...]
#   ns_in a|b CMD...              CMD inside that host's namespace
#   ns_bg a|b NAME CMD...         the same in the background, its own process
#                                 group, output in $ns_dir/NAME.out and .err
#
# Names carry the pid of the shell that sourced this file, so that runs in
# parallel (several tests, several developers) never meet; a namespace of a
# run whose shell is gone (a test killed at its timeout) is swept by the
# next ns_init. Every wait polls for what it waits for, up to 60 s.

# Inner (tunnel) and outer (veth) addresses of host a and host b. The
# documentation ranges: nothing here may leave the two namespaces.
ns_inner4_a=192.0.2.1 ns_inner4_b=192.0.2.2
ns_inner6_a=2001:db8:2::1 ns_inner6_b=2001:db8:2::2
ns_outer4_a=198.51.100.1 ns_outer4_b=198.51.100.2
ns_outer6_a=2001:db8:1::1 ns_outer6_b=2001:db8:1::2
ns_port=51820

# Settings a caller may change before ns_write_files.
ns_outer=4          # family of the outer endpoints
ns_mtu_a=1400       # each file's mtu (the device's, and what P1/P2 announce)
ns_mtu_b=1400
ns_keepalive=1      # seconds; a short one brings a restarted side back soon

ns_prefix="krel-$$"
ns_a="$ns_prefix-a"
ns_b="$ns_prefix-b"
ns_veth_a="kv$$a"   # device names: at most 15 characters
ns_veth_b="kv$$b"
ns_dir=""
ns_made=""
ns_cleanups=()      # commands ns_teardown runs first, latest first

ns_skip() {
    echo "skipped: $*"
    exit 77
}

ns_fail() {
    echo "FAIL: $*" >&2
    local f
    for f in "$ns_dir"/*.out "$ns_dir"/*.err; do
        [ -s "$f" ] || continue
        echo "--- $(basename "$f") (last 40 lines):" >&2
        tail -n 40 "$f" >&2
    done
    exit 1
}

# ns_name a|b: the namespace of the host.
ns_name() { if [ "$1" = a ]; then echo "$ns_a"; else echo "$ns_b"; fi; }
# ns_conf a|b: the host's file, named after its namespace, so that the
# names krel derives from it (its socket for krel show) are unique too.
ns_conf() { if [ "$1" = a ]; then echo "$ns_conf_a"; else echo "$ns_conf_b"; fi; }
ns_other() { if [ "$1" = a ]; then echo b; else echo a; fi; }

ns_in() {
    local host=$1
    shift
    ip netns exec "$(ns_name "$host")" "$@"
}

# ns_sweep_stale: namespaces of earlier runs whose shell is gone, with what
# still runs in them.
ns_sweep_stale() {
    local ns pid
    for ns in $(ip netns list 2>/dev/null | sed -n 's/^\(krel-[0-9]*-[ab]\).*/\1/p'); do
        pid=${ns#krel-}
        pid=${pid%-*}
        kill -0 "$pid" 2>/dev/null && continue
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
}

# ns_possible: whether two hosts can be made here (root, iproute2, network
# namespaces, the TUN driver inside one); when not, $ns_reason says why.
ns_possible() {
    ns_reason=""
    if [ "$(id -u)" -ne 0 ]; then
        ns_reason="two hosts need root (network namespaces and /dev/net/tun)"
    elif ! command -v ip >/dev/null; then
        ns_reason="no ip command (Debian package iproute2)"
    elif ! ip netns add "krel-$$-probe" 2>/dev/null; then
        ns_reason="cannot create a network namespace here"
    else
        ip netns exec "krel-$$-probe" sh -c 'exec 3<>/dev/net/tun' 2>/dev/null ||
            ns_reason="cannot open /dev/net/tun here"
        ip netns del "krel-$$-probe"
    fi
    [ -z "$ns_reason" ]
}

ns_init() {
    ns_krel=$1
    ns_provision=$2
    ns_possible || ns_skip "$ns_reason"
    ns_sweep_stale
    ns_dir=$(mktemp -d "${TMPDIR:-/tmp}/krel-hosts-$$-XXXXXX") || ns_fail "no scratch directory"
    ns_conf_a="$ns_dir/$ns_a.conf"
    ns_conf_b="$ns_dir/$ns_b.conf"
    trap ns_teardown EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# ns_need TOOL PACKAGE...: skips when a command the test uses is missing.
ns_need() {
    command -v "$1" >/dev/null || ns_skip "no $1 command (Debian package $2)"
}

ns_teardown() {
    local status=$? i ns
    trap - EXIT INT TERM
    for ((i = ${#ns_cleanups[@]} - 1; i >= 0; i--)); do
        eval "${ns_cleanups[i]}" 2>/dev/null
    done
    # Every process started here has its own group: end the groups, then
    # whatever else still runs in the namespaces.
    for ns in $ns_made; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL -- "-$pid" 2>/dev/null
            kill -KILL "$pid" 2>/dev/null
        done
    done
    wait 2>/dev/null
    for ns in $ns_made; do
        ip netns del "$ns" 2>/dev/null
    done
    [ -n "$ns_dir" ] && rm -rf "$ns_dir"
    exit "$status"
}

ns_make() {
    local host ns
    for host in a b; do
        ns=$(ns_name "$host")
        ip netns add "$ns" || ns_fail "ip netns add $ns failed"
        ns_made="$ns_made $ns"
        ip -n "$ns" link set lo up
        # Addresses are usable at once: no duplicate detection to wait out.
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    done
    ip link add "$ns_veth_a" netns "$ns_a" type veth peer name "$ns_veth_b" netns "$ns_b" ||
        ns_fail "no veth pair"
    for host in a b; do
        ns=$(ns_name "$host")
        local dev outer4 outer6
        eval "dev=\$ns_veth_$host outer4=\$ns_outer4_$host outer6=\$ns_outer6_$host"
        ip -n "$ns" addr add "$outer4/24" dev "$dev"
        ip -n "$ns" addr add "$outer6/64" dev "$dev" nodad
        ip -n "$ns" link set "$dev" up
    done
}

# ns_outer_addr a|b: the host's outer address of the family $ns_outer.
ns_outer_addr() {
    if [ "$ns_outer" = 6 ]; then eval "echo \$ns_outer6_$1"; else eval "echo \$ns_outer4_$1"; fi
}

ns_write_files() {
    local host peer
    for host in a b; do
        printf '[global]\n' >"$(ns_conf "$host")"
        "$ns_provision" "$(ns_conf "$host")" >"$ns_dir/$host.key" 2>"$ns_dir/$host.provision.err" ||
            ns_fail "krel-provision $(ns_conf "$host") failed"
    done
    for host in a b; do
        peer=$(ns_other "$host")
        local mtu in4 in6 peer4 peer6
        eval "mtu=\$ns_mtu_$host in4=\$ns_inner4_$host in6=\$ns_inner6_$host"
        eval "peer4=\$ns_inner4_$peer peer6=\$ns_inner6_$peer"
        cat >>"$(ns_conf "$host")" <<EOF
mtu=$mtu
tun_ip=$in4/24
tun_ip6=$in6/64

[server: wan]
addr=$(ns_outer_addr "$host"):$ns_port
wire=net

[client: $peer]
peer_public_key=$(cat "$ns_dir/$peer.key")
allowed_ips=$peer4/32, $peer6/128
keepalive=$ns_keepalive
link=wan:$(ns_outer_addr "$peer"):$ns_port
EOF
    done
    ns_node_a=$(ns_node_of a)
    ns_node_b=$(ns_node_of b)
}

# ns_node_of a|b: the host's node id as the log lines print it.
ns_node_of() {
    sed -n 's/^my_node_id=//p' "$(ns_conf "$1")" | sed 's/^0x//; s/^0*//' | tr 'A-F' 'a-f'
}

# ns_wait_for FILE PATTERN [FROM_LINE]: waits up to 60 s until line
# FROM_LINE or a later one of FILE matches the extended regular expression.
ns_wait_for() {
    local i
    for i in $(seq 600); do
        tail -n "+${3:-1}" "$1" 2>/dev/null | grep -qE -- "$2" && return 0
        sleep 0.1
    done
    ns_fail "no line matching '$2' in $(basename "$1") within 60 s"
}

ns_lines() { wc -l <"$1"; }

# ns_until SECONDS CMD...: runs CMD every 0.1 s until it succeeds, at most
# SECONDS long; its status is CMD's last.
ns_until() {
    local n=$(($1 * 10))
    shift
    while ! "$@" >/dev/null 2>&1; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}

ns_bg() {
    local host=$1 name=$2
    shift 2
    # setsid: the process leads a group of its own, which the teardown ends.
    ip netns exec "$(ns_name "$host")" setsid "$@" >"$ns_dir/$name.out" 2>"$ns_dir/$name.err" &
    ns_last_pid=$!
}

# ns_start a|b: krel up on the host's file; its output in a.N.out (N counts
# the host's runs), and $ns_out_a, $ns_pid_a name the latest run.
ns_runs_a=0 ns_runs_b=0
ns_start() {
    local host=$1 n
    eval "ns_runs_$host=\$((ns_runs_$host + 1)); n=\$ns_runs_$host"
    ns_bg "$host" "$host.$n" "$ns_krel" up "$(ns_conf "$host")"
    eval "ns_pid_$host=$ns_last_pid ns_out_$host=$ns_dir/$host.$n.out"
    ns_wait_for "$ns_dir/$host.$n.out" "^krel: up: "
}

# ns_stop a|b: SIGTERM, and krel exits 0 after its closing line.
ns_stop() {
    local pid status
    eval "pid=\$ns_pid_$1"
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    [ "$status" -eq 0 ] || ns_fail "krel up on $1 exited $status after SIGTERM"
    eval "ns_pid_$1="
}

# ns_kill a|b: SIGKILL, nothing closed in order.
ns_kill() {
    local pid
    eval "pid=\$ns_pid_$1"
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    eval "ns_pid_$1="
}

ns_session_line() {
    echo "^\[NET\] session (established|replaced) with node $1 \(key [0-9a-f]{8}\)\$"
}

# ns_wait_tunnel [FROM_A FROM_B]: waits until each side reports a session
# with the other (at or after the given lines of its current output) and
# its TUN device is up.
ns_wait_tunnel() {
    ns_wait_for "$ns_out_a" "$(ns_session_line "$ns_node_b")" "${1:-1}"
    ns_wait_for "$ns_out_b" "$(ns_session_line "$ns_node_a")" "${2:-1}"
    local host
    for host in a b; do
        ns_until 60 ns_device_up "$host" || ns_fail "device krel0 not up on $host within 60 s"
    done
}

ns_has_device() { ns_in "$1" ip link show krel0 >/dev/null 2>&1; }
ns_device_up() { ns_in "$1" ip link show krel0 2>/dev/null | grep -q '[<,]UP[,>]'; }

# ns_two_hosts: namespaces, files and both daemons, the tunnel up.
ns_two_hosts() {
    ns_make
    ns_write_files
    ns_start a
    ns_start b
    ns_wait_tunnel
}

# The distant path of the tunnel benchmark, added to the two hosts of
# tests/ns/fixture.sh (sourced after it, by scripts/bench-tunnel.sh): a tap
# device in each host's namespace behind a vde_switch of its own, the two
# switches joined through a wirefilter that delays every frame (this kernel
# has no netem, so the delay is added in user space). Which path carries the
# traffic between the hosts' veth addresses is a route: a /32 through the
# taps overrides the veth's /24, so the tunnels keep their sockets and
# sessions when the benchmark moves them between the paths.
#
#   td_make DELAY_MS        the taps, the switches and the wire between them
#   td_route near|distant   the path between the veth addresses
#   td_loss PERCENT         random loss at each tap's ingress (0: none)
#
# Every process started here runs inside one of the fixture's namespaces,
# so its teardown ends them with the rest.

td_tap_a="kt$$a" # device names: at most 15 characters
td_tap_b="kt$$b"
td_addr_a=10.77.9.1
td_addr_b=10.77.9.2

td_make() {
    local host tap addr
    for host in a b; do
        eval "tap=\$td_tap_$host addr=\$td_addr_$host"
        ns_in "$host" ip tuntap add mode tap name "$tap" || ns_fail "no tap device"
        ns_in "$host" ip addr add "$addr/24" dev "$tap"
        ns_in "$host" ip link set "$tap" up
        ns_in "$host" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
        # The switch opens the tap in its host's namespace; its control
        # socket is a file, which the wire reaches from either namespace.
        ns_in "$host" vde_switch -s "$ns_dir/sw.$host" -tap "$tap" -daemon -p "$ns_dir/sw.$host.pid" \
            >"$ns_dir/sw.$host.out" 2>&1 || ns_fail "vde_switch failed on $host"
        # The daemon has its socket once it has written its pid file.
        ns_until 5 test -s "$ns_dir/sw.$host.pid" || ns_fail "vde_switch did not start on $host"
    done
    # dpipe makes a process group of its own (so not through ns_bg's
    # setsid); the plugs and the filter are its children.
    ip netns exec "$(ns_name a)" dpipe vde_plug "$ns_dir/sw.a" = wirefilter -d "$1" = \
        vde_plug "$ns_dir/sw.b" >"$ns_dir/wire.out" 2>&1 &
    disown # the teardown ends it with the namespace's processes, unannounced
    ns_until 10 ns_in a ping -c 1 -W 1 "$td_addr_b" || ns_fail "no answer over the distant path"
}

td_route() {
    if [ "$1" = distant ]; then
        ns_in a ip route replace "$ns_outer4_b/32" via "$td_addr_b"
        ns_in b ip route replace "$ns_outer4_a/32" via "$td_addr_a"
    else
        ns_in a ip route del "$ns_outer4_b/32" 2>/dev/null
        ns_in b ip route del "$ns_outer4_a/32" 2>/dev/null
    fi
    return 0
}

# The rule sits at the tap's ingress, where every frame arrives on its own:
# at the sender's output hook a segmentation-offloaded packet would still be
# one large packet, and its loss that of many frames at once.
td_loss() {
    local host tap
    for host in a b; do
        eval "tap=\$td_tap_$host"
        ns_in "$host" nft delete table netdev tdloss 2>/dev/null
        [ "$1" = 0 ] && continue
        ns_in "$host" nft -f - <<NFT
table netdev tdloss {
    chain in {
        type filter hook ingress device "$tap" priority 0; policy accept;
        numgen random mod 1000 < $(($1 * 10)) drop
    }
}
NFT
    done
}

#!/usr/bin/env bash
# Two hosts in network namespaces, each running its own `krel up`, joined by
# a veth pair (the fixture, tests/ns/fixture.sh). One case per run:
#   two_hosts_test.sh CASE KREL KREL_PROVISION NS_TOOL
# Skips (exit 77) where namespaces or /dev/net/tun cannot be made.
set -u
case_name=$1
tool=$4
. "$(dirname "$0")/fixture.sh"
ns_init "$2" "$3"

# The inner addresses of host h, by family.
in4() { eval "echo \$ns_inner4_$1"; }
in6() { eval "echo \$ns_inner6_$1"; }

# expect_ping FROM ADDRESS: three echo requests from host FROM, all answered.
expect_ping() {
    ns_in "$1" ping -q -c 3 -i 0.2 -W 10 "$2" >"$ns_dir/ping.out" 2>&1 ||
        ns_fail "ping from $1 to $2: $(cat "$ns_dir/ping.out")"
    grep -q ' 3 received' "$ns_dir/ping.out" || ns_fail "ping from $1 to $2: $(cat "$ns_dir/ping.out")"
}

# ping_both_ways: each host pings the other over both inner families.
ping_both_ways() {
    expect_ping a "$(in4 b)"
    expect_ping b "$(in4 a)"
    expect_ping a "$(in6 b)"
    expect_ping b "$(in6 a)"
}

# transfer FROM TO PORT FILE: FILE sent over TCP from host FROM to host TO
# in the background; transfer_check waits for it and compares checksums.
transfer() {
    ns_bg "$2" "sink.$3" sh -c "'$tool' tcp-sink $3 | sha256sum"
    eval "sink_$3=\$ns_last_pid"
    ns_in "$1" "$tool" tcp-send "$(in4 "$2")" "$3" <"$4" >"$ns_dir/send.$3.out" 2>&1 &
    eval "send_$3=\$!"
}
transfer_check() {
    local port=$1 file=$2 send sink
    eval "send=\$send_$port sink=\$sink_$port"
    wait "$send" || ns_fail "the TCP transfer to port $port failed: $(cat "$ns_dir/send.$port.out")"
    wait "$sink"
    [ "$(cut -d' ' -f1 "$ns_dir/sink.$port.out")" = "$(sha256sum <"$file" | cut -d' ' -f1)" ] ||
        ns_fail "the bytes received on port $port differ from those sent"
}

# random_file NAME MIB: NAME in the scratch directory, MIB MiB of random bytes.
random_file() {
    head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$ns_dir/$1"
}

# both_ways MIB: a transfer of MIB MiB each way at once, compared.
both_ways() {
    random_file ab.bin "$1"
    random_file ba.bin "$1"
    transfer a b 5001 "$ns_dir/ab.bin"
    transfer b a 5002 "$ns_dir/ba.bin"
    transfer_check 5001 "$ns_dir/ab.bin"
    transfer_check 5002 "$ns_dir/ba.bin"
}

# sink_for HOST PORT: a UDP sink on the host, its lines in udp.PORT.out.
sink_for() {
    ns_bg "$1" "udp.$2" "$tool" udp-sink "$2"
    ns_wait_for "$ns_dir/udp.$2.out" '^listening$'
}
# expect_datagram PORT TAG LENGTH: the sink on PORT received it intact.
expect_datagram() {
    ns_wait_for "$ns_dir/udp.$1.out" "^$2 $3 intact\$"
}

case $case_name in
tunnel4 | tunnel6)
    # The handshake over the veth, outer endpoints of either family; both
    # daemons close in order on SIGTERM.
    ns_outer=${case_name#tunnel}
    ns_two_hosts
    ns_stop a
    ns_stop b
    for host in a b; do
        eval "out=\$ns_out_$host"
        grep -qxF "krel: SIGTERM received; closing" "$out" || ns_fail "no closing line on $host"
        [ "$(tail -n 1 "$out")" = "krel: stopped" ] || ns_fail "$host did not stop last"
    done
    ;;
ping4 | ping6)
    # Ping both ways over both inner families, outer endpoints of either.
    ns_need ping iputils-ping
    ns_outer=${case_name#ping}
    ns_two_hosts
    ping_both_ways
    ;;
unreachable)
    # No peer for a destination inside the device's prefix: the packet is
    # dropped and the sender told at once, over both families.
    ns_need ping iputils-ping
    ns_two_hosts
    ns_in a ping -c 1 -W 10 192.0.2.9 >"$ns_dir/ping.out" 2>&1
    grep -q "From 192.0.2.9 icmp_seq=1 Destination Net Unreachable" "$ns_dir/ping.out" ||
        ns_fail "no unreachable for 192.0.2.9: $(cat "$ns_dir/ping.out")"
    ns_in a ping -6 -c 1 -W 10 2001:db8:2::9 >"$ns_dir/ping.out" 2>&1
    grep -q "From 2001:db8:2::9 icmp_seq=1 Destination unreachable: No route" "$ns_dir/ping.out" ||
        ns_fail "no unreachable for 2001:db8:2::9: $(cat "$ns_dir/ping.out")"
    ;;
teardown)
    # SIGTERM: the device and the routes through it are gone, exit 0.
    ns_two_hosts
    ns_in a ip route show dev krel0 | grep -q "^$(in4 b) " || ns_fail "no route to $(in4 b) on a"
    ns_in a ip -6 route show dev krel0 | grep -q "^$(in6 b) " || ns_fail "no route to $(in6 b) on a"
    ns_stop a
    ns_has_device a && ns_fail "krel0 is still on a after SIGTERM"
    [ -z "$(ns_in a ip route show 192.0.2.0/24)" ] || ns_fail "routes left on a"
    [ -z "$(ns_in a ip -6 route show 2001:db8:2::/64)" ] || ns_fail "IPv6 routes left on a"
    ;;
tcp)
    ns_two_hosts
    both_ways 64
    ;;
udp_mtu)
    # The largest datagram that fits the device MTU arrives intact; one byte
    # more with don't-fragment is refused by the sender's own kernel.
    ns_two_hosts
    sink_for b 6001
    max4=$((ns_mtu_a - 28)) max6=$((ns_mtu_a - 48))
    ns_in a "$tool" udp-send "$(in4 b)" 6001 "$max4" max4 df || ns_fail "largest IPv4 datagram not sent"
    ns_in a "$tool" udp-send "$(in6 b)" 6001 "$max6" max6 df || ns_fail "largest IPv6 datagram not sent"
    expect_datagram 6001 max4 "$max4"
    expect_datagram 6001 max6 "$max6"
    for target in "$(in4 b) $((max4 + 1))" "$(in6 b) $((max6 + 1))"; do
        set -- $target
        ns_in a "$tool" udp-send "$1" 6001 "$2" over df >"$ns_dir/over.out"
        [ $? -eq 3 ] || ns_fail "a datagram of $2 bytes to $1 with don't-fragment was not refused"
    done
    ;;
peer_mtu)
    # b announces a smaller MTU than a's device has: what a sends above it
    # is dropped and answered with ICMP, and a's kernel lowers its path MTU.
    ns_mtu_b=1300
    ns_two_hosts
    sink_for b 6001
    for dst in "$(in4 b)" "$(in6 b)"; do
        out=$(ns_in a "$tool" pmtu "$dst" 6001 1340) || ns_fail "no ICMP for $dst: $out"
        [ "$out" = "path mtu 1300" ] || ns_fail "path MTU to $dst: $out, expected 1300"
    done
    grep -q '^pmtu ' "$ns_dir/udp.6001.out" && ns_fail "a datagram above b's MTU was delivered"
    ;;
tcp_flows)
    # Twelve TCP streams at once, more than the receiving side joins flows
    # at a time (NET_OFFLOAD_FLOWS): each arrives whole, none mixed with
    # another.
    ns_two_hosts
    for port in $(seq 5101 5112); do
        random_file "flow.$port" 4
        transfer a b "$port" "$ns_dir/flow.$port"
    done
    for port in $(seq 5101 5112); do transfer_check "$port" "$ns_dir/flow.$port"; done
    ;;
tcp_peer_mtu)
    # b announces a smaller MTU than a's device has, and its TCP offers
    # segments for a's (advmss), so a's kernel hands krel super-packets of
    # segments that do not fit b: the first ones are dropped and answered
    # with ICMP, a's TCP sends smaller segments from then on, and the stream
    # arrives whole.
    ns_mtu_b=1300
    ns_two_hosts
    ns_in b ip route change "$(in4 a)" dev krel0 advmss $((ns_mtu_a - 40)) ||
        ns_fail "no route to $(in4 a) on b to change"
    random_file ab.bin 8
    transfer a b 5001 "$ns_dir/ab.bin"
    transfer_check 5001 "$ns_dir/ab.bin"
    ns_in a "$ns_krel" show "$ns_a" >"$ns_dir/show.a" || ns_fail "krel show on a failed"
    grep -qE "^  drops: .*[1-9][0-9]* larger than the peer's MTU" "$ns_dir/show.a" ||
        ns_fail "a counts nothing too big for b: $(cat "$ns_dir/show.a")"
    ;;
loss20 | loss5)
    # Every twentieth (fifth) datagram arriving on each side's veth is
    # dropped once the tunnel is up: the transfers both ways still arrive
    # identical, and krel show counts what was sent again and skipped.
    ns_need nft nftables
    ns_two_hosts
    every=${case_name#loss}
    for host in a b; do
        ns_in "$host" nft -f - <<EOF || ns_fail "nftables rule on $host"
table inet krelloss {
    chain in {
        type filter hook input priority 0;
        udp dport $ns_port numgen inc mod $every == 0 counter drop
    }
}
EOF
    done
    both_ways 64
    for host in a b; do
        ns_in "$host" nft list chain inet krelloss in | grep -q 'counter packets [1-9]' ||
            ns_fail "nothing dropped on $host"
        ns_in "$host" "$ns_krel" show "$(ns_name "$host")" >"$ns_dir/show.$host" ||
            ns_fail "krel show on $host failed"
        grep -qE '^  resends: +[1-9][0-9]*$' "$ns_dir/show.$host" ||
            ns_fail "krel show on $host counts no resends: $(cat "$ns_dir/show.$host")"
        grep -qE '^  skipped: +[0-9]+$' "$ns_dir/show.$host" ||
            ns_fail "krel show on $host gives no skipped ids: $(cat "$ns_dir/show.$host")"
    done
    ;;
source)
    # A packet from a source outside a's allowed_ips at b is not delivered;
    # the one from a's own address after it is (delivery is in order, so it
    # comes after the first was dealt with).
    ns_two_hosts
    sink_for b 6001
    ns_in a "$tool" raw-udp 192.0.2.99 "$(in4 b)" 6001 spoofed || ns_fail "raw send failed"
    ns_in a "$tool" raw-udp "$(in4 a)" "$(in4 b)" 6001 genuine || ns_fail "raw send failed"
    expect_datagram 6001 genuine 64
    grep -q '^spoofed ' "$ns_dir/udp.6001.out" && ns_fail "b delivered a packet from outside a's allowed_ips"
    # It crossed the tunnel and b refused it, counted on the peer.
    ns_in b "$ns_krel" show "$ns_b" >"$ns_dir/show.b" || ns_fail "krel show on b failed"
    grep -qE '^  drops: .*1 source outside allowed_ips' "$ns_dir/show.b" ||
        ns_fail "b counts no drop for the source: $(cat "$ns_dir/show.b")"
    ;;
replay)
    # A data message captured on a's veth and sent again: b's window refuses
    # it, and the datagram inside was delivered once.
    ns_two_hosts
    sink_for b 6001
    ns_bg a capture "$tool" capture "$ns_veth_a" "$ns_port" 100 "$ns_dir/frame"
    capture=$ns_last_pid
    ns_wait_for "$ns_dir/capture.out" '^capturing$'
    ns_in a "$tool" udp-send "$(in4 b)" 6001 200 once || ns_fail "send failed"
    wait "$capture" || ns_fail "no data message captured"
    expect_datagram 6001 once 200
    mark=$(($(ns_lines "$ns_out_b") + 1))
    ns_in a "$tool" replay "$ns_veth_a" "$ns_dir/frame" || ns_fail "replay failed"
    ns_wait_for "$ns_out_b" '^\[NET\] dropped 1 datagram: counter seen before' "$mark"
    [ "$(grep -c '^once ' "$ns_dir/udp.6001.out")" -eq 1 ] || ns_fail "the datagram was delivered twice"
    ;;
restart)
    # b is killed during a transfer and started again: the tunnel comes
    # back (up to 60 s) and a new TCP connection carries its bytes intact.
    ns_two_hosts
    random_file big.bin 64
    ns_bg b big "$tool" tcp-sink 5001
    ns_in a "$tool" tcp-send "$(in4 b)" 5001 <"$ns_dir/big.bin" >/dev/null 2>&1 &
    ns_until 60 test -s "$ns_dir/big.out" || ns_fail "the transfer did not start"
    ns_kill b
    mark_a=$(($(ns_lines "$ns_out_a") + 1))
    ns_start b
    ns_wait_tunnel "$mark_a" 1
    random_file small.bin 1
    transfer a b 5003 "$ns_dir/small.bin"
    transfer_check 5003 "$ns_dir/small.bin"
    ;;
*)
    ns_fail "unknown case $case_name"
    ;;
esac
exit 0

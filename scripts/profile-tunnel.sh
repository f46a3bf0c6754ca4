#!/usr/bin/env bash
# Where krel's time goes per packet (root): the two hosts of the two-host
# tests (tests/ns/fixture.sh), one `krel up` each pinned as make bench-tunnel
# pins them, a load through the tunnel from host a to host b, and over the
# middle of it:
#   - CPU microseconds per packet of each daemon (/proc, over the packets the
#     sender read from its device and the receiver wrote to its own);
#   - perf samples on the CPU clock, by object (kernel: system calls and the
#     network stack they run; libc: mostly the system calls' entry;
#     libcrypto: the cryptography; krel: our own work) and the top symbols;
#   - system calls per packet by name (strace -c, a window of its own: strace
#     slows the daemons, the counts per packet stay).
#
# Usage: scripts/profile-tunnel.sh <build-dir> [tcp|udp]   (default tcp)
#   tcp: one iperf3 -C cubic stream; udp: iperf3 -u -l 64 -b 0
# Environment: BENCH_TUNNEL_CPUS as for bench-tunnel. Output and perf data
# in <build-dir>/profile-tunnel-<load>/. Needs perf (Debian linux-perf) and
# strace; the cycle counters need not exist (the CPU clock is sampled).
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 <build-dir> [tcp|udp]" >&2
    exit 2
fi
build=$1
load=${2:-tcp}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/profile-tunnel-$load
for tool in perf strace iperf3 taskset jq; do
    command -v $tool >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
rm -rf "$out" && mkdir -p "$out"
IFS=', ' read -r -a cpus <<<"${BENCH_TUNNEL_CPUS:-}"
if [ ${#cpus[@]} -lt 8 ]; then
    mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
        awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }' | tail -n 8)
fi
while [ ${#cpus[@]} -lt 8 ]; do cpus+=("${cpus[${#cpus[@]} - 1]}"); done

# shellcheck source=tests/ns/fixture.sh
. "$here/../tests/ns/fixture.sh"
ns_init "$build/tools/krel" "$build/tools/krel-provision"
ns_make
ns_write_files
ip netns exec "$ns_a" taskset -c "${cpus[4]},${cpus[5]}" "$ns_krel" up "$ns_conf_a" >"$out/krel.a.log" 2>&1 &
pid_a=$!
ip netns exec "$ns_b" taskset -c "${cpus[6]},${cpus[7]}" "$ns_krel" up "$ns_conf_b" >"$out/krel.b.log" 2>&1 &
pid_b=$!
ns_until 30 ns_in a ping -c 1 -W 1 "$ns_inner4_b" || ns_fail "no ping answered through krel"
ip netns exec "$ns_b" taskset -c "${cpus[2]},${cpus[3]}" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
ns_until 5 sh -c "ip netns exec $ns_b ss -ltn 'sport = :5201' | grep -q LISTEN"
args=(-C cubic)
[ "$load" = udp ] && args=(-u -l 64 -b 0)
ip netns exec "$ns_a" taskset -c "${cpus[0]},${cpus[1]}" iperf3 -c "$ns_inner4_b" "${args[@]}" -t 16 \
    --json >"$out/iperf3.json" &
load_pid=$!
sleep 2

# counts: packets a read from its device, packets b wrote to its own, CPU
# ticks of a and of b.
counts() {
    echo "$(ns_in a cat /sys/class/net/krel0/statistics/tx_packets)" \
        "$(ns_in b cat /sys/class/net/krel0/statistics/rx_packets)" \
        "$(sed 's/.*) //' "/proc/$pid_a/stat" | awk '{ print $12 + $13 }')" \
        "$(sed 's/.*) //' "/proc/$pid_b/stat" | awk '{ print $12 + $13 }')"
}
c0=$(counts)
perf record -q -F 2000 -e cpu-clock -g -o "$out/a.perf" -p $pid_a -- sleep 5 2>/dev/null &
p1=$!
perf record -q -F 2000 -e cpu-clock -g -o "$out/b.perf" -p $pid_b -- sleep 5 2>/dev/null &
p2=$!
wait $p1 $p2
c1=$(counts)
s0=$(counts)
timeout -s INT 3 strace -c -f -p $pid_a -o "$out/a.strace" 2>/dev/null &
p1=$!
timeout -s INT 3 strace -c -f -p $pid_b -o "$out/b.strace" 2>/dev/null &
p2=$!
wait $p1 $p2
s1=$(counts)
hz=$(getconf CLK_TCK)

{
    echo "load: $load; daemons on cores ${cpus[4]},${cpus[5]} (a, sends) and ${cpus[6]},${cpus[7]} (b, receives)"
    echo "$c0 $c1 $hz" | awk '{ pa = $5 - $1; pb = $6 - $2
        printf "packets in the perf window: a read %d, b wrote %d\n", pa, pb
        printf "CPU per packet: a %.2f us, b %.2f us\n", ($7 - $3) / $9 * 1e6 / pa, ($8 - $4) / $9 * 1e6 / pb }'
    for h in a b; do
        echo "--- $h: share of samples by object"
        perf report -i "$out/$h.perf" --stdio --no-children --sort dso -g none 2>/dev/null | grep -v '^#' | grep . | head -6
        echo "--- $h: top symbols"
        perf report -i "$out/$h.perf" --stdio --no-children --sort dso,sym -g none 2>/dev/null | grep -v '^#' | grep . | head -25
        n=$(echo "$s0 $s1" | awk -v h=$h '{ print h == "a" ? $5 - $1 : $6 - $2 }')
        echo "--- $h: system calls per packet ($n packets in the strace window)"
        awk -v n="$n" '$4 ~ /^[0-9]+$/ && $NF != "total" {
            printf "%-12s %6.2f\n", $NF, $4 / n }' "$out/$h.strace"
    done
} | tee "$out/profile.txt"
# The daemons run on until the teardown: wait for the load alone.
wait $load_pid

#!/usr/bin/env bash
# make bench-tunnel (root): krel against Debian's wireguard-go, and the bare
# veth, between the same two network namespaces (tests/ns/fixture.sh, with
# the distant path of scripts/bench-tunnel-distant.sh) in one run, the
# contenders taken in turn within every repetition so that a burst of load
# from other tenants falls on each alike. Prints one summary
# table with a verdict per row, writes summary.json and draws tunnel.svg
# beside it in <build-dir>/bench-tunnel-results.
#
# Usage: scripts/bench-tunnel.sh <build-dir>   (krel and krel-provision built there)
# Environment:
#   BENCH_TUNNEL_RUNS     repetitions of every row (default 3, at least 3)
#   BENCH_TUNNEL_SECONDS  seconds of each TCP and UDP measurement (default 5)
#   BENCH_TUNNEL_CPUS     eight CPUs, one role each pair (default: the last
#                         eight online): sender tools, receiver tools,
#                         daemon of host A, daemon of host B
#
# Nothing here is a test: a row short of its target is a finding, and the
# script fails only when the hosts or a yardstick cannot be set up.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi
build=$1
here=$(cd "$(dirname "$0")" && pwd)
out=$build/bench-tunnel-results
runs=${BENCH_TUNNEL_RUNS:-3}
secs=${BENCH_TUNNEL_SECONDS:-5}
[ "$runs" -ge 3 ] 2>/dev/null || runs=3
krel=$build/tools/krel
provision=$build/tools/krel-provision

if [ "$(id -u)" -ne 0 ]; then
    echo "bench-tunnel needs root (network namespaces, TUN devices)" >&2
    exit 1
fi
for tool in wireguard-go wg iperf3 nft vde_switch wirefilter dpipe vde_plug jq ping taskset; do
    command -v "$tool" >/dev/null || {
        echo "missing: $tool (make bench-tunnel installs its Debian packages)" >&2
        exit 1
    }
done

# --- cores -------------------------------------------------------------------
if [ -n "${BENCH_TUNNEL_CPUS:-}" ]; then
    IFS=', ' read -r -a cpus <<<"$BENCH_TUNNEL_CPUS"
else
    mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
        awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }' | tail -n 8)
fi
while [ ${#cpus[@]} -lt 8 ]; do cpus+=("${cpus[${#cpus[@]} - 1]}"); done
cpu_send="${cpus[0]},${cpus[1]}"
cpu_recv="${cpus[2]},${cpus[3]}"
cpu_da="${cpus[4]},${cpus[5]}"
cpu_db="${cpus[6]},${cpus[7]}"

mkdir -p "$out"
rm -rf "$out"/raw "$out"/summary.* "$out"/tunnel.*
raw=$out/raw
mkdir -p "$raw"

# The two hosts of the tests (tests/ns/fixture.sh: namespaces, veth, krel's
# files, the teardown on any exit) and the distant path beside the veth.
# shellcheck source=tests/ns/fixture.sh
. "$here/../tests/ns/fixture.sh"
# shellcheck source=scripts/bench-tunnel-distant.sh
. "$here/bench-tunnel-distant.sh"
ns_init "$krel" "$provision"
ns_make
td_make 10

# Inner addresses: the fixture's through krel, 10.77.1.0/24 through
# wireguard-go; the bare veth rows use the veth addresses. Both tunnels run
# the fixture's MTU (1,400) and stay up side by side; only the one measured
# carries traffic.
declare -A target_ip=([bare]=$ns_outer4_b [wg]=10.77.1.2 [krel]=$ns_inner4_b)
declare -A daemon_a daemon_b why_not
contenders=(bare wg krel)

# --- wireguard-go ------------------------------------------------------------
wg_if_a="kw$$a"
wg_if_b="kw$$b"
wg_up() {
    local host ifn cpu n port peer_port peer peer_end
    (umask 077 && wg genkey >"$ns_dir/wg.a.key" && wg genkey >"$ns_dir/wg.b.key") || return 1
    for host in a b; do
        peer=$(ns_other $host)
        if [ $host = a ]; then ifn=$wg_if_a cpu=$cpu_da n=1 port=51801 peer_port=51802 peer_end=$ns_outer4_b
        else ifn=$wg_if_b cpu=$cpu_db n=2 port=51802 peer_port=51801 peer_end=$ns_outer4_a; fi
        # A pid of wireguard-go itself (ip netns exec, env and taskset
        # each run the next in their own process), for its CPU time.
        ip netns exec "$(ns_name $host)" env WG_PROCESS_FOREGROUND=1 taskset -c "$cpu" wireguard-go "$ifn" \
            >"$raw/wireguard-go.$host.log" 2>&1 &
        eval "daemon_$host[wg]=$!"
        ns_until 5 ns_in $host ip link show "$ifn" || return 1
        ns_in $host wg set "$ifn" listen-port $port private-key "$ns_dir/wg.$host.key" \
            peer "$(wg pubkey <"$ns_dir/wg.$peer.key")" allowed-ips "10.77.1.$((3 - n))/32" \
            endpoint "$peer_end:$peer_port" || return 1
        ns_in $host ip addr add "10.77.1.$n/24" dev "$ifn"
        ns_in $host ip link set "$ifn" mtu "$ns_mtu_a" up || return 1
    done
    ns_until 10 ns_in a ping -c 1 -W 1 10.77.1.2
}

# --- krel ----------------------------------------------------------------------
# The fixture's two files (keys, TUN device, allowed_ips, links over the
# veth addresses); each daemon pinned to its cores.
krel_up() {
    local host cpu
    [ -x "$krel" ] && [ -x "$provision" ] || {
        why_not[krel]="krel or krel-provision not built in $build/tools"
        return 1
    }
    ns_write_files
    for host in a b; do
        if [ $host = a ]; then cpu=$cpu_da; else cpu=$cpu_db; fi
        ip netns exec "$(ns_name $host)" taskset -c "$cpu" "$krel" up "$(ns_conf $host)" \
            >"$raw/krel.$host.log" 2>&1 &
        eval "daemon_$host[krel]=$!"
    done
    if ! ns_until 30 grep -q '^krel: up: ' "$raw/krel.a.log" ||
        ! ns_until 30 grep -q '^krel: up: ' "$raw/krel.b.log"; then
        why_not[krel]="krel up did not start; see $raw/krel.[ab].log"
        return 1
    fi
    # The data plane carries packets once a ping through the device is
    # answered (the handshake is part of the wait).
    ns_until 20 ns_in a ping -c 1 -W 1 "$ns_inner4_b" && return 0
    why_not[krel]="no ping answered through krel's device within 20 s; see $raw/krel.[ab].log"
    return 1
}

wg_up || {
    echo "wireguard-go could not be set up; see $raw/wireguard-go.*.log" >&2
    exit 1
}
krel_up || echo "krel rows not run: ${why_not[krel]}" >&2

running() { [ -z "${why_not[$1]:-}" ]; }

# --- measurements ------------------------------------------------------------
# Each appends "row contender value" lines to $raw/values (value in the row's
# unit), one line per repetition.
values=$raw/values
: >"$values"
: >"$raw/notes"
record() { echo "$1 $2 $3" >>"$values"; }

# cpu_ticks PID...: user plus system clock ticks of the processes so far.
cpu_ticks() {
    local p t=0
    for p in "$@"; do
        [ -r "/proc/$p/stat" ] || continue
        # Fields 14 and 15, counted after the command name in parentheses.
        t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{ print $12 + $13 }')))
    done
    echo $t
}
hz=$(getconf CLK_TCK)

iperf_port=5201
iperf_server() { # iperf_server PORT: one test, on the receiver's cores
    ip netns exec "$ns_b" taskset -c "$cpu_recv" iperf3 -s -1 -p "$1" >/dev/null 2>&1 &
    for _ in $(seq 50); do
        ns_in b ss -ltn "sport = :$1" 2>/dev/null | grep -q LISTEN && return 0
        sleep 0.05
    done
}

# tcp_run CONTENDER STREAMS ROW SECONDS: throughput in Gbit/s; for the
# tunnels on the near path also CPU seconds per GiB of both daemons.
tcp_run() {
    local c=$1 p=$2 row=$3 t=$4 j before after bytes
    j=$raw/$row.$c.$rep.json
    iperf_server $iperf_port
    before=$(cpu_ticks ${daemon_a[$c]:-} ${daemon_b[$c]:-})
    ns_in a taskset -c "$cpu_send" iperf3 -c "${target_ip[$c]}" -p $iperf_port -C cubic \
        -P "$p" -t "$t" --json >"$j" 2>&1
    after=$(cpu_ticks ${daemon_a[$c]:-} ${daemon_b[$c]:-})
    bytes=$(jq -r '.end.sum_received.bytes // empty' "$j" 2>/dev/null)
    [ -n "$bytes" ] || { echo "iperf3 failed: $j" >&2; return; }
    # A run that iperf3 ended with an error keeps what it moved (a stall is
    # a figure too) and is named under the table.
    jq -r --arg w "$row $c repetition $rep" '.error // empty | "\($w): iperf3: \(.)"' "$j" >>"$raw/notes"
    record "$row" "$c" "$(jq -r '.end.sum_received.bits_per_second / 1e9' "$j")"
    if [ "$row" = tcp1 ] && [ "$c" != bare ]; then
        record cpu "$c" "$(echo "$before $after $hz $bytes" |
            awk '{ printf "%.4f", ($2 - $1) / $3 / ($4 / 1073741824) }')"
    fi
}

# udp_run CONTENDER: packets of 64 bytes a second delivered, from four
# iperf3 senders (one process and one server port each, on the sender's two
# cores), so that no single sender's loop is the limit; the bare veth row
# shows what the generator reaches without a tunnel. Delivered is what the
# receiving host's device took in (the tunnel's device, or the veth for the
# bare row) over the middle of the run, counted by the kernel: a sender whose
# control connection drowns in the flood loses its report, not the count.
udp_run() {
    local c=$1 i pids=() dev=$ns_veth_b c0 c1 t0 t1
    case $c in wg) dev=$wg_if_b ;; krel) dev=krel0 ;; esac
    for i in 1 2 3 4; do iperf_server $((5300 + i)); done
    for i in 1 2 3 4; do
        ip netns exec "$ns_a" taskset -c "$cpu_send" iperf3 -c "${target_ip[$c]}" -p $((5300 + i)) \
            -u -l 64 -b 0 -t $((secs + 2)) --json >"$raw/udp.$c.$rep.$i.json" 2>&1 &
        pids+=("$!")
    done
    sleep 1
    c0=$(ns_in b cat "/sys/class/net/$dev/statistics/rx_packets") t0=$(date +%s.%N)
    sleep "$secs"
    c1=$(ns_in b cat "/sys/class/net/$dev/statistics/rx_packets") t1=$(date +%s.%N)
    wait "${pids[@]}"
    record udp "$c" "$(awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.0f", (b - a) / (e - s) }')"
}

# ping_run CONTENDER: the median round trip in ms of 200 pings 5 ms apart
# (the median, not the mean: a ping that waits for a preempted daemon on a
# busy machine takes milliseconds and would carry the mean alone).
ping_run() {
    ns_in a taskset -c "$cpu_send" ping -c 200 -i 0.005 "${target_ip[$1]}" 2>&1 |
        sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "cores: sender tools $cpu_send, receiver tools $cpu_recv, daemon A $cpu_da, daemon B $cpu_db;" \
    "$runs repetitions, ${secs} s each" >&2
td_route near
for rep in $(seq "$runs"); do
    # The contenders' order turns with every repetition.
    order=("${contenders[@]:$(((rep - 1) % 3))}" "${contenders[@]:0:$(((rep - 1) % 3))}")
    declare -A rtt=()
    for c in "${order[@]}"; do
        running "$c" || continue
        echo "repetition $rep: $c on the veth" >&2
        tcp_run "$c" 1 tcp1 "$secs"
        tcp_run "$c" 4 tcp4 "$secs"
        udp_run "$c"
        rtt[$c]=$(ping_run "$c")
    done
    for c in wg krel; do
        [ -n "${rtt[$c]:-}" ] && [ -n "${rtt[bare]:-}" ] &&
            record ping "$c" "$(awk -v a="${rtt[$c]}" -v b="${rtt[bare]}" 'BEGIN { printf "%.4f", a - b }')"
    done
    [ -n "${rtt[bare]:-}" ] && record ping bare "${rtt[bare]}"
done

# The distant path: 10 ms each way through the wirefilter, 5% of the frames
# lost at random each way; krel also without the loss.
td_route distant
lossy_secs=$((secs * 2))
for rep in $(seq "$runs"); do
    for c in wg krel; do
        running "$c" || continue
        echo "repetition $rep: $c on the distant path, 5% loss" >&2
        td_loss 5
        tcp_run "$c" 1 lossy "$lossy_secs"
        if [ "$c" = krel ]; then
            echo "repetition $rep: krel on the distant path, no loss" >&2
            td_loss 0
            tcp_run "$c" 1 distant "$lossy_secs"
        fi
    done
done
td_loss 0
td_route near

# --- summary -----------------------------------------------------------------
# stats ROW CONTENDER: "median min max n" of the recorded values.
stats() {
    awk -v r="$1" -v c="$2" '$1 == r && $2 == c { print $3 }' "$values" | sort -g |
        awk '{ v[NR] = $1 } END {
            if (NR == 0) exit
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            print m, v[1], v[NR], NR }'
}
fmt() { # fmt "median min max n" DIGITS: "m (min-max)"
    [ -n "$1" ] || { echo "-"; return; }
    echo "$1" | awk -v d="$2" '{ printf "%.*f (%.*f-%.*f)", d, $1, d, $2, d, $3 }'
}

# Rows: name, unit, digits, sense (speed: higher is better, time: lower),
# bound, the reference contender, the label.
rows=(
    "tcp1|Gbit/s|2|speed|2.0|wg|tcp 1 stream"
    "tcp4|Gbit/s|2|speed|2.0|wg|tcp 4 streams"
    "udp|pkt/s|0|speed|1.3|wg|udp 64 B delivered"
    "ping|ms added|3|time|0.5|wg|ping added over veth"
    "lossy|Mbit/s|1|speed|5.0|wg|distant 5% loss tcp"
    "distant|Mbit/s|1|report||krel-lossy|distant no loss tcp"
    "cpu|CPU s/GiB|2|time|0.5|wg|cpu per GiB (both)"
)
scale_of() { case $1 in lossy | distant) echo 1000 ;; *) echo 1 ;; esac; }

table=$out/summary.txt
json_rows=()
passed=0 short=0 none=0
: >"$out/tunnel.dat"
{
    printf '%-32s %-24s %-24s %-24s %-7s %-10s %s\n' "row (unit)" krel wireguard-go "bare veth" ratio target result
    for row_line in "${rows[@]}"; do
        IFS='|' read -r row unit digits sense bound ref label <<<"$row_line"
        sc=$(scale_of "$row")
        k=$(stats "$row" krel | awk -v s="$sc" 'NF { print $1 * s, $2 * s, $3 * s, $4 }')
        w=$(stats "$row" wg | awk -v s="$sc" 'NF { print $1 * s, $2 * s, $3 * s, $4 }')
        b=$(stats "$row" bare)
        if [ "$row" = distant ]; then
            # Beside krel without loss: krel with it, for the picture.
            w=""
        fi
        ratio="-" result="" target=""
        if [ "$sense" = report ]; then
            target=report
            if [ -n "$k" ]; then result=report; else result="not run: ${why_not[krel]:-no figure}"; fi
        else
            if [ "$sense" = speed ]; then target=">= $bound"; else target="<= $bound"; fi
            if [ -z "$w" ]; then
                result="not run: wireguard-go gave no figure"
            elif [ -z "$k" ]; then
                result="not run: ${why_not[krel]:-krel gave no figure}"
            else
                ratio=$(awk -v k="${k%% *}" -v w="${w%% *}" 'BEGIN { if (w == 0) print "inf"; else printf "%.2f", k / w }')
                if awk -v r="$ratio" -v b="$bound" -v s="$sense" \
                    'BEGIN { exit !((s == "speed" && r >= b) || (s == "time" && r <= b)) }'; then
                    result=pass
                else
                    result=short
                fi
            fi
        fi
        case $result in pass) passed=$((passed + 1)) ;; short) short=$((short + 1)) ;; report) ;; *) none=$((none + 1)) ;; esac
        printf '%-32s %-24s %-24s %-24s %-7s %-10s %s\n' "$label ($unit)" "$(fmt "$k" "$digits")" \
            "$(fmt "$w" "$digits")" "$(if [ "$row" = ping ] && [ -n "$b" ]; then echo "$(fmt "$b" 3) rtt"; else fmt "$b" "$digits"; fi)" \
            "$ratio" "$target" "$result"
        # The chart's bars: the bare veth only where its figure is of the
        # same kind and scale as the tunnels' (the TCP rows name it instead).
        title="$label ($unit)"
        case $row in tcp*) [ -n "$b" ] && title+=", bare veth $(printf "%.1f" "${b%% *}")" ;; esac
        # One block per row with a figure ("# title", then "contender
        # median min max runs" lines), blocks two blank lines apart.
        bars=""
        for c in krel wg bare; do
            case $c in krel) s=$k ;; wg) s=$w ;; bare) s=$b ;; esac
            [ $c = bare ] && [ "$row" != udp ] && continue
            [ -n "$s" ] && bars+="$c $s"$'\n'
        done
        [ -n "$bars" ] && printf '# %s\n%s\n\n' "$title" "$bars" >>"$out/tunnel.dat"
        json_rows+=("$(jq -nc --arg row "$row" --arg name "$label" --arg unit "$unit" \
            --arg krel "$k" --arg wg "$w" --arg bare "$b" --arg ratio "$ratio" \
            --arg target "$target" --arg result "$result" \
            'def fig($s): ($s | split(" ") | if length == 4 then {median: (.[0] | tonumber), min: (.[1] | tonumber), max: (.[2] | tonumber), runs: (.[3] | tonumber)} else null end);
             {row: $row, label: $name, unit: $unit, krel: fig($krel), "wireguard-go": fig($wg),
              "bare veth": fig($bare), ratio: $ratio, target: $target, result: $result}')")
    done
    echo "figures: median (min-max) of $runs repetitions; cores: sender tools $cpu_send, receiver tools $cpu_recv, daemon A $cpu_da, daemon B $cpu_db"
    [ -s "$raw/notes" ] && sed 's/^/note: /' "$raw/notes"
    echo "$passed rows pass, $short short, $none without a result"
} >"$table"
cat "$table"
printf '%s\n' "${json_rows[@]}" | jq -s --arg cpus "$cpu_send;$cpu_recv;$cpu_da;$cpu_db" --argjson runs "$runs" \
    '{runs: $runs, cores: ($cpus | split(";") | {sender: .[0], receiver: .[1], "daemon A": .[2], "daemon B": .[3]}), rows: .}' \
    >"$out/summary.json"
if svg=$("$here/plot-tunnel.sh" "$out"); then
    echo "chart: $svg" >&2
fi
echo "table: $table, $out/summary.json; raw results: $raw" >&2

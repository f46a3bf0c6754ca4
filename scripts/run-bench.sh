#!/usr/bin/env bash
# Runs every benchmark program of a Release build configured with
# -DKREL_BUILD_BENCH=ON, keeps the raw Google Benchmark results as JSON in
# <build-dir>/bench-results, prints the one summary table and draws the scale
# curves as an SVG beside it (scripts/plot-scale.sh), printing its path.
#
# Usage: scripts/run-bench.sh <build-dir>
# Environment: KREL_BENCH_REPETITIONS (default 5) and KREL_BENCH_MIN_TIME (in
# seconds per repetition, default 0.2) trade run time for steadier medians.
#
# Cases of all contenders are interleaved at random over the repetitions, so
# that a burst of load from other tenants of the machine falls on ours and the
# reference alike. Standard output of the programs goes to /dev/null: the
# transport prints its dump and trace lines there, and a terminal would make
# that printing cost what it never costs in service. Their standard error is
# kept in <program>.log beside the JSON.
set -uo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi
build=$1
bin=$build/bench
out=$build/bench-results
reps=${KREL_BENCH_REPETITIONS:-5}
min_time=${KREL_BENCH_MIN_TIME:-0.2}

mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.log

# The references that come from other libraries: name each one that is
# missing (its cases then report it in the table as well).
if command -v pkg-config >/dev/null; then
    for pc in libuv:libuv1-dev libevent_core:libevent-dev zlib:zlib1g-dev libisal:libisal-dev; do
        pkg-config --exists "${pc%%:*}" ||
            echo "reference missing: ${pc%%:*} (Debian ${pc##*:}); its cases report it" >&2
    done
fi

# The family programs, as bench/CMakeLists.txt lists them: "<program> times"
# or "<program> counts".
if [ ! -r "$bin/programs.txt" ]; then
    echo "no $bin/programs.txt: configure with -DKREL_BUILD_BENCH=ON" >&2
    exit 1
fi
status=0
while read -r p kind; do
    [ -n "$p" ] || continue
    if [ ! -x "$bin/$p" ]; then
        echo "not built: $p (its cases show as not run)" >&2
        status=1
        continue
    fi
    args=(--benchmark_out="$out/$p.json" --benchmark_out_format=json)
    if [ "$kind" = counts ]; then
        # Counts, not times: one repetition with fixed iteration numbers.
        args+=(--benchmark_repetitions=1)
    else
        args+=(--benchmark_repetitions="$reps" --benchmark_min_time="$min_time"
               --benchmark_enable_random_interleaving=true)
    fi
    echo "running $p" >&2
    if ! "$bin/$p" "${args[@]}" </dev/null >/dev/null 2>"$out/$p.log"; then
        echo "$p failed; see $out/$p.log" >&2
        status=1
    fi
done <"$bin/programs.txt"

if [ ! -x "$bin/krel_bench_summary" ]; then
    echo "not built: krel_bench_summary" >&2
    exit 1
fi
"$bin/krel_bench_summary" "$out" || status=1
echo "raw results: $out/*.json, table: $out/summary.json" >&2
# The scale curves, drawn from the scale/* cases the summary collected.
if svg=$("$(dirname "$0")/plot-scale.sh" "$out"); then
    if [ -n "$svg" ]; then echo "scale curves: $svg" >&2; fi
else
    status=1
fi
exit $status

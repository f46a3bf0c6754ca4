#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzz build for a bounded time on a working
# copy of its seed corpus, then prints one line per harness with executions,
# coverage and outcome. A crash, leak or timeout leaves its reproducer under
# <build dir>/fuzz-artifacts/<harness>/ and makes the script fail.
#
#   scripts/run-fuzz.sh <build dir> <seconds per harness> [harness...]
#
# FUZZ_JOBS (default 1) harnesses run at the same time; each uses one core.
# FUZZ_KEEP_CORPUS=1 keeps the grown working corpora in <build dir>/fuzz-corpus.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 <build dir> <seconds per harness> [harness...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-1}

if [ $# -gt 0 ]; then
    harnesses=("$@")
else
    harnesses=()
    for f in "$build"/fuzz/fuzz_*; do
        [ -x "$f" ] && [ -f "$f" ] && harnesses+=("$(basename "$f")")
    done
fi
if [ ${#harnesses[@]} -eq 0 ]; then
    echo "no fuzz harnesses found in $build/fuzz" >&2
    exit 2
fi

work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$work" "$artifacts" "$logs"

# One harness: fresh working corpus seeded from the committed one, so that
# the repository's corpus is never written by a run.
run_one() {
    local h=$1 bin="$build/fuzz/$1" corpus="$work/$1" art="$artifacts/$1/"
    rm -rf "$corpus" "$art"
    mkdir -p "$corpus" "$art"
    if [ -d "$src/fuzz/corpus/$h" ]; then
        cp -r "$src/fuzz/corpus/$h/." "$corpus/"
    fi
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$art" "$corpus" \
        >"$logs/$h.log" 2>&1
    echo $? >"$logs/$h.rc"
}

running=0
for h in "${harnesses[@]}"; do
    if [ ! -x "$build/fuzz/$h" ]; then
        echo "missing harness: $build/fuzz/$h" >&2
        echo 2 >"$logs/$h.rc"
        continue
    fi
    echo "fuzzing $h for ${seconds}s"
    run_one "$h" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

status=0
printf '%-24s %12s %8s %8s  %s\n' harness executions cov ft result
for h in "${harnesses[@]}"; do
    log="$logs/$h.log"
    rc=$(cat "$logs/$h.rc" 2>/dev/null || echo 2)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -n1)
    cov=$(grep -o 'cov: [0-9]*' "$log" 2>/dev/null | tail -n1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" 2>/dev/null | tail -n1 | cut -d' ' -f2)
    if [ "$rc" = 0 ]; then
        result=ok
    else
        status=1
        repro=$(ls -1 "$artifacts/$h/" 2>/dev/null | head -n1)
        result="FAILED (exit $rc)${repro:+, reproducer $artifacts/$h/$repro}"
    fi
    printf '%-24s %12s %8s %8s  %s\n' "$h" "${execs:--}" "${cov:--}" "${ft:--}" "$result"
done
if [ "$status" != 0 ]; then
    echo "fuzzing found faults; logs in $logs" >&2
    for h in "${harnesses[@]}"; do
        if [ "$(cat "$logs/$h.rc" 2>/dev/null)" != 0 ]; then
            echo "---- $h (last lines of $logs/$h.log)" >&2
            tail -n 40 "$logs/$h.log" >&2
        fi
    done
fi
if [ "${FUZZ_KEEP_CORPUS:-0}" != 1 ]; then
    rm -rf "$work"
fi
exit $status

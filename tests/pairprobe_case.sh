#!/usr/bin/env bash
# Process tests of pairprobe, one case per call:
#
#   tests/pairprobe_case.sh CASE PAIRPROBE KREL_PROVISION SOURCE_DIR BUILD_DIR
#
# Cases:
#   pass            matching pair; standard input is a file with data, which
#                   must still be unread afterwards; the program's own lines
#                   must come in order
#   stdin-eof       matching pair, standard input at end of file
#   stdin-closed    matching pair, standard input closed
#   missing         no test_server.conf: exit 1
#   client-missing  no test_client.conf: the server is torn down, exit 1
#   timeout         the client's link goes to a port where nothing answers
#   no-client       the client file has no client section: no link to watch
#   valgrind        matching pair under valgrind memcheck
#   make-run        scripts/run-pair.sh end to end into a scratch directory
#
# Each case runs in a sandbox (tests/case_sandbox.sh): its own process
# group, a scratch directory under the build directory, a cap on what it
# writes; its cleanup test removes what a killed case leaves.
set -euo pipefail

case_name=$1
pairprobe=$2
provision=$3
source_dir=$4
build_dir=$5

# shellcheck source=tests/case_sandbox.sh
source "$source_dir/tests/case_sandbox.sh"
sandbox_enter "$build_dir/test-scratch/pairprobe.$case_name" "$0" "$@"
work=$sandbox

# shellcheck source=scripts/run-pair.sh
source "$source_dir/scripts/run-pair.sh"

fail() {
    echo "FAIL ($case_name): $*" >&2
    for f in out err; do
        if [ -f "$work/$f" ]; then
            echo "---- pairprobe std$f ----" >&2
            cat "$work/$f" >&2
        fi
    done
    exit 1
}

expect_line() { grep -qxF -- "$1" "$work/out" || fail "no line '$1' on stdout"; }

# A port may be taken by another process between the pick and the bind; the
# setup then reports the failed socket and the case is tried with new ports.
BIND_FAILURE='Failed to create socket for server'
SUCCESS_LINE='=== SUCCESS: Client connection established! ==='

# run_pair STDIN_MODE [RUNNER...]: prepares a matching pair (with the
# client's link going to $target_port when set, and without the client
# section when $no_client is set) and runs pairprobe in $work/run; sets
# $status.
run_pair() {
    local stdin_mode=$1
    shift
    for _ in 1 2 3; do
        rm -rf "$work/run"
        mkdir "$work/run"
        pair_prepare "$provision" "$work/run" ${target_port:+"$target_port"} >/dev/null
        if [ -n "${target_port:-}" ]; then
            sed -i "s/^link=local:127.0.0.1:.*/link=local:127.0.0.1:$target_port/" \
                "$work/run/test_client.conf"
        fi
        if [ -n "${no_client:-}" ]; then
            sed -i '/^\[client:/,$d' "$work/run/test_client.conf"
        fi
        status=0
        case $stdin_mode in
        data)
            printf 'standard input stays unread\n' >"$work/stdin"
            { (cd "$work/run" && "$@" "$pairprobe") >"$work/out" 2>"$work/err" || status=$?
              cat >"$work/stdin.rest"; } <"$work/stdin" ;;
        eof) (cd "$work/run" && "$@" "$pairprobe") </dev/null >"$work/out" 2>"$work/err" || status=$? ;;
        closed) (cd "$work/run" && "$@" "$pairprobe") <&- >"$work/out" 2>"$work/err" || status=$? ;;
        esac
        grep -qF "$BIND_FAILURE" "$work/err" || return 0
    done
}

node_id_of() { sed -n 's/^my_node_id=//p' "$1" | tail -n 1; }

# The program's own lines, monitor lines left out, must be exactly these.
check_sequence() {
    local server_id client_id
    server_id=$(node_id_of "$work/run/test_server.conf")
    client_id=$(node_id_of "$work/run/test_client.conf")
    if [ -z "$server_id" ] || [ -z "$client_id" ]; then fail "node ids were not provisioned"; fi
    # The success line comes during the warm-up or during the main wait,
    # whenever the handshake completes; it is checked on its own below.
    grep -E '^(===|Creating |Server instance|Client instance|Starting |Running |Waiting |Cleaning )' \
        "$work/out" | grep -vxF "$SUCCESS_LINE" >"$work/own" || true
    cat >"$work/expected" <<EOF
=== DEZE Two-Instance Connection Test ===
Creating server instance...
Server instance ready (node_id=$server_id)
Creating client instance...
Client instance ready (node_id=$client_id)
Starting connection monitoring...
Running event loop...
Waiting 2 seconds for server initialization...
Starting connection attempts...
Cleaning up...
=== TEST PASSED ===
EOF
    diff -u "$work/expected" "$work/own" >&2 || fail "pairprobe's lines differ"
    [ "$(grep -cxF "$SUCCESS_LINE" "$work/out")" -eq 1 ] || fail "not one success line"
    grep -A 1000 -xF 'Waiting 2 seconds for server initialization...' "$work/out" |
        grep -B 1000 -xF 'Cleaning up...' | grep -qxF "$SUCCESS_LINE" ||
        fail "the success line is not between the start of the loop and the cleanup"
    [ "$(tail -n 1 "$work/out")" = "=== TEST PASSED ===" ] || fail "stdout does not end in the result"
    # The title is followed by an empty line.
    [ "$(sed -n 2p "$work/out")" = "" ] || fail "no empty line after the title"
    # The monitor run that saw the handshake names the server's node id on
    # an initialised client link whose retry timer is gone.
    local success_at last_client
    success_at=$(grep -nxF "$SUCCESS_LINE" "$work/out" | cut -d: -f1)
    last_client=$(head -n "$success_at" "$work/out" | grep '^\[CLIENT\] ' | tail -n 1)
    [[ "$last_client" =~ ^\[CLIENT\]\ Link:\ peer=$server_id\ initialized=1\ timer=null\ retry=[0-9]+$ ]] ||
        fail "unexpected client link line '$last_client'"
    if grep '^\[SERVER\] ' "$work/out" | grep -vqE "^\[SERVER\] Link: peer=$client_id initialized=0 type=server$"; then
        fail "unexpected server link line"
    fi
}

# pairprobe ends its own timers before cleanup: no loop is destroyed with a
# pending timer, so no leak report appears on standard error.
expect_no_leak_report() {
    if grep -qF 'Memory leaks detected' "$work/err"; then fail "leak report at cleanup"; fi
}

expect_pass() {
    [ "$status" -eq 0 ] || fail "exit status $status, expected 0"
    check_sequence
    expect_no_leak_report
}

# expect_create_failure SIDE: pairprobe in $work/run, where the file of SIDE
# (server or client) is missing, stops at that instance with status 1.
expect_create_failure() {
    status=0
    (cd "$work/run" && "$pairprobe") </dev/null >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    expect_line "Failed to create $1 instance"
    grep -qF "Failed to ensure keys and node_id in config: test_$1.conf" "$work/err" ||
        fail "no provisioning failure in the log"
    if grep -qE '^(Starting |Cleaning )' "$work/out"; then fail "went on after the failure"; fi
}

case $case_name in
pass)
    run_pair data
    expect_pass
    cmp -s "$work/stdin" "$work/stdin.rest" || fail "standard input was read"
    ;;
stdin-eof)
    run_pair eof
    expect_pass
    ;;
stdin-closed)
    run_pair closed
    expect_pass
    ;;
valgrind)
    run_pair eof valgrind --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --quiet
    expect_pass
    ;;
missing)
    mkdir "$work/run"
    expect_create_failure server
    if grep -q 'Creating client instance' "$work/out"; then fail "went on to the client"; fi
    ;;
client-missing)
    mkdir "$work/run"
    pair_prepare "$provision" "$work/run" >/dev/null
    rm "$work/run/test_client.conf"
    expect_create_failure client
    # The server instance is destroyed on the way out: its socket is closed.
    grep -A 100 -xF "Failed to create client instance" "$work/out" |
        grep -qE '^\[DEZE\] Closed fd=[0-9]+$' || fail "the server was not torn down"
    ;;
timeout)
    target_port=$(pair_free_udp_port)
    run_pair eof
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    expect_line "=== TIMEOUT: Connection not established in 10 seconds ==="
    expect_line "[MONITOR] Server links: 0, Client links: 1, Status: connecting..."
    expect_line "Starting connection attempts..."
    [ "$(tail -n 1 "$work/out")" = "=== TEST FAILED: Connection timeout ===" ] ||
        fail "stdout does not end in the timeout result"
    if grep -q 'SUCCESS' "$work/out"; then fail "reported a success"; fi
    # The client link's INIT retry timer, cancelled by the link's close, is
    # still in the loop's heap when the loop's destroy counts: that report
    # stays, and it is the client loop's only one.
    [ "$(grep -cF 'Memory leaks detected before cleanup' "$work/err")" -eq 1 ] ||
        fail "not one leak report"
    ;;
no-client)
    no_client=1
    run_pair eof
    [ "$status" -eq 1 ] || fail "exit status $status, expected 1"
    expect_line "Client instance ready (node_id=$(node_id_of "$work/run/test_client.conf"))"
    expect_line "[MONITOR] Server links: 0, Client links: 0, Status: connecting..."
    if grep -q '^\[CLIENT\] ' "$work/out"; then fail "printed a client link"; fi
    expect_line "=== TIMEOUT: Connection not established in 10 seconds ==="
    [ "$(tail -n 1 "$work/out")" = "=== TEST FAILED: Connection timeout ===" ] ||
        fail "stdout does not end in the timeout result"
    expect_no_leak_report
    ;;
make-run)
    status=0
    "$source_dir/scripts/run-pair.sh" "$build_dir" "$work/run" </dev/null >"$work/out" 2>"$work/err" ||
        status=$?
    [ "$status" -eq 0 ] || fail "run-pair.sh exited with $status"
    expect_line "=== TEST PASSED ==="
    expect_line "run-pair: pairprobe exited with status 0"
    ;;
*)
    fail "unknown case"
    ;;
esac
echo "ok ($case_name)"

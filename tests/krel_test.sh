#!/usr/bin/env bash
# Process tests of krel. Usage: krel_test.sh CASE KREL KREL_PROVISION SOURCE_DIR
# Each case runs in a fresh temporary directory that is removed afterwards;
# a krel started in the background is ended by its pid when the case ends.
set -u
case_name=$1
prog=$2
provision=$3
source_dir=$4
. "$(dirname "$0")/tool_case.sh"

running=""
trap '[ -n "$running" ] && kill -KILL "$running" 2>/dev/null; rm -rf "$dir"' EXIT

# net_file NAME PORT: a net-wire server on 127.0.0.1:PORT and one peer that
# may call it (a fresh key of another file).
net_file() {
    printf '[global]\n' >"$dir/peer.conf"
    "$provision" "$dir/peer.conf" >"$dir/peer.key" 2>/dev/null || fail "provisioning the peer failed"
    printf '[global]\n[server: s]\naddr=127.0.0.1:%s\nwire=net\n[client: p]\npeer_public_key=%s\n' \
        "$2" "$(cat "$dir/peer.key")" >"$dir/$1"
}

# wait_for FILE LINE: waits (up to 30 s) until FILE holds LINE.
wait_for() {
    for _ in $(seq 300); do
        grep -qxF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no line '$2' in $1"
}

# start FILE: krel up FILE in the background, up once it says so.
start() {
    "$prog" up "$1" >"$dir/run.out" 2>"$dir/run.err" &
    running=$!
    wait_for "$dir/run.out" "krel: up: $1, node $(sed -n 's/^my_node_id=//p' "$1"), 1 peer; SIGINT or SIGTERM stops it"
}

# stop SIGNAL: sends SIGNAL and expects status 0, the line that names it and,
# once the instance has closed what it opened, the last line.
stop() {
    kill "-$1" "$running"
    wait "$running"
    status=$?
    running=""
    expect_status 0
    grep -qxF "krel: SIG$1 received; closing" "$dir/run.out" || fail "no closing line for SIG$1"
    [ "$(tail -n 1 "$dir/run.out")" = "krel: stopped" ] || fail "not stopped last"
    [ ! -s "$dir/run.err" ] || fail "stderr of the run not empty: $(cat "$dir/run.err")"
}

case $case_name in
help)
    run --help
    expect_status 0
    grep -qxF "usage: krel up FILE" "$dir/out" || fail "no usage line"
    run --version
    expect_status 0
    [ "$(cat "$dir/out")" = "krel 0.1.0" ] || fail "unexpected version line"
    ;;
usage)
    for args in "" "up" "down x.conf" "up a b" "--bogus" "show a b" "show --bogus" "show ../x"; do
        # shellcheck disable=SC2086
        run $args
        expect_status 2
        expect_stdout_empty
        grep -qxF "usage: krel up FILE" "$dir/err" || fail "no usage line on stderr ($args)"
    done
    ;;
inproc)
    # No net-wire server: one line, and the file is not even provisioned.
    printf '[global]\n[server: s]\naddr=127.0.0.1:5000\n' >"$dir/c.conf"
    cp "$dir/c.conf" "$dir/copy"
    run up "$dir/c.conf"
    expect_status 2
    expect_stdout_empty
    [ "$(cat "$dir/err")" = "krel: $dir/c.conf has no server section with wire = net; peers on the inproc wire can only live in one process" ] ||
        fail "not the one line"
    cmp -s "$dir/c.conf" "$dir/copy" || fail "the file changed"
    ;;
refused)
    # Provisioned, then refused with the check's lines.
    net_file c.conf 5000
    printf 'tun_mtu=1400\n' >>"$dir/c.conf"
    run up "$dir/c.conf"
    expect_status 2
    grep -q '^my_private_key=' "$dir/c.conf" || fail "the file was not provisioned"
    expect_stderr ": [client: p] tun_mtu=1400: unknown key"
    expect_stderr_line "krel: $dir/c.conf has 1 problem (listed above); not started"
    ;;
missing)
    run up "$dir/none.conf"
    expect_status 1
    expect_stderr "$dir/none.conf: file: cannot be opened (No such file or directory)"
    ;;
run)
    # Up, SIGHUP ignored with a line, a second instance (of another name) on
    # the same socket refused with the address and the reason, SIGTERM (then
    # SIGINT) closes.
    # shellcheck source=scripts/run-pair.sh
    source "$source_dir/scripts/run-pair.sh"
    set +e +o pipefail # the script's own settings; the cases check statuses by hand
    port=$(pair_free_udp_port) || fail "no free port"
    net_file a.conf "$port"
    "$provision" "$dir/a.conf" >/dev/null 2>&1 || fail "provisioning failed"
    start "$dir/a.conf"
    kill -HUP "$running"
    wait_for "$dir/run.out" "krel: SIGHUP ignored (no reload: restart krel to apply a changed file)"
    cp "$dir/a.conf" "$dir/b.conf"
    run up "$dir/b.conf"
    expect_status 1
    expect_stderr_line "krel: cannot bind [server: s] to 127.0.0.1:$port: Address already in use"
    stop TERM
    start "$dir/a.conf"
    stop INT
    ;;
state)
    # The state socket: owner-only, named after the file, answering krel
    # show; a second instance of the name refused before it touches its
    # file; a socket left by a killed instance replaced; removed at the end.
    source "$source_dir/scripts/run-pair.sh"
    set +e +o pipefail
    port=$(pair_free_udp_port) || fail "no free port"
    net_file wan.conf "$port"
    "$provision" "$dir/wan.conf" >/dev/null 2>&1 || fail "provisioning failed"
    sock="$KREL_RUNTIME_DIR/wan.sock"
    start "$dir/wan.conf"
    grep -qxF "krel: state on $sock (krel show wan)" "$dir/run.out" || fail "no line naming the socket"
    [ -S "$sock" ] || fail "no socket at $sock"
    [ "$(stat -c %a "$sock")" = 600 ] || fail "socket mode $(stat -c %a "$sock")"
    [ "$(stat -c %a "$KREL_RUNTIME_DIR")" = 700 ] || fail "directory mode $(stat -c %a "$KREL_RUNTIME_DIR")"
    run show wan
    expect_status 0
    [ "$(head -n 1 "$dir/out")" = "instance: wan" ] || fail "no heading of wan"
    grep -qxF "  listening:        127.0.0.1:$port (s)" "$dir/out" || fail "no listening line"
    grep -qxF "peer: p" "$dir/out" || fail "no block of peer p"
    grep -qxF "  latest handshake: none yet" "$dir/out" || fail "a handshake with nobody"
    # Another file of the same base name: refused, and left as it was.
    mkdir "$dir/other"
    printf '[global]\n[server: s]\naddr=127.0.0.1:1\nwire=net\n' >"$dir/other/wan.conf"
    cp "$dir/other/wan.conf" "$dir/copy"
    run up "$dir/other/wan.conf"
    expect_status 1
    expect_stdout_empty
    expect_stderr_line "krel: $dir/other/wan.conf not started: an instance named wan is running already ($sock answers)"
    cmp -s "$dir/other/wan.conf" "$dir/copy" || fail "the refused file changed"
    # Killed: the socket stays and answers nothing; the next start replaces it.
    kill -KILL "$running"
    wait "$running"
    running=""
    [ -S "$sock" ] || fail "a killed instance took its socket along"
    run show wan
    expect_status 1
    expect_stderr_line "krel: no instance named wan is running ($sock: nothing answers on it)"
    run show
    expect_status 0
    expect_stdout_empty
    expect_stderr_line "krel: no instance is running ($KREL_RUNTIME_DIR)"
    run show --json
    expect_status 0
    [ "$(cat "$dir/out")" = '{"instances":[]}' ] || fail "not an empty list: $(cat "$dir/out")"
    start "$dir/wan.conf"
    run show wan
    expect_status 0
    [ "$(head -n 1 "$dir/out")" = "instance: wan" ] || fail "the replaced socket does not answer"
    stop TERM
    [ ! -e "$sock" ] || fail "the socket outlived its instance"
    run show wan
    expect_status 1
    expect_stderr_line "krel: no instance named wan is running ($sock: No such file or directory)"
    ;;
*)
    fail "unknown case"
    ;;
esac
exit 0

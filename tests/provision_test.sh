#!/bin/sh
# Process tests of krel-provision. Usage: provision_test.sh PROGRAM CASE
# Each case runs in a fresh temporary directory that is removed afterwards.
set -u
prog=$1
case_name=$2
. "$(dirname "$0")/tool_case.sh"

# fresh_file NAME: a configuration without keys or node identifier.
fresh_file() {
    printf '# test\n[global]\nmtu=1400\n[server: main]\naddr=127.0.0.1:5000\n' >"$dir/$1"
    chmod 644 "$dir/$1"
}

# The single line of standard output, checked to be a public key text.
printed_key() {
    [ "$(wc -l <"$dir/out")" -eq 1 ] || fail "standard output is not one line"
    grep -qE '^[0-9a-f]{128}$' "$dir/out" || fail "standard output is not a public key text"
    cat "$dir/out"
}

case $case_name in
fresh)
    fresh_file c.conf
    run "$dir/c.conf"
    expect_status 0
    key=$(printed_key)
    grep -qx "my_public_key=$key" "$dir/c.conf" || fail "printed key is not the file's"
    grep -qE '^my_private_key=[0-9a-f]{64}$' "$dir/c.conf" || fail "no private key line"
    grep -qE '^my_node_id=[1-9a-f][0-9a-f]*$' "$dir/c.conf" || fail "no node id line"
    [ "$(stat -c %a "$dir/c.conf")" = 600 ] || fail "file is not owner-only"
    printf '# test\n[global]\nmtu=1400\n' >"$dir/head"
    head -n 3 "$dir/c.conf" | cmp -s - "$dir/head" || fail "lines before the new ones changed"
    [ "$(sed -n 4p "$dir/c.conf" | cut -d= -f1)" = my_node_id ] || fail "node id not at line 4"
    [ "$(tail -n 2 "$dir/c.conf" | head -n 1)" = "[server: main]" ] || fail "server section moved"
    expect_stderr "[CONFIG DEBUG] Successfully updated config file: $dir/c.conf"
    expect_stderr "INFO: sc_init_local_keys: keys initialized successfully"
    if grep -q "$(sed -n 's/^my_private_key=//p' "$dir/c.conf")" "$dir/out" "$dir/err"; then
        fail "private key printed"
    fi
    ;;
again)
    fresh_file c.conf
    run "$dir/c.conf"
    expect_status 0
    first=$(printed_key)
    cp "$dir/c.conf" "$dir/copy"
    run "$dir/c.conf"
    expect_status 0
    [ "$(printed_key)" = "$first" ] || fail "second run printed another key"
    cmp -s "$dir/c.conf" "$dir/copy" || fail "second run changed the file"
    ;;
missing)
    run "$dir/none.conf"
    expect_status 1
    expect_stdout_empty
    expect_stderr "[CONFIG ERROR] Failed to parse config: $dir/none.conf"
    ;;
noglobal)
    printf '# no global section\n[routing]\n' >"$dir/c.conf"
    cp "$dir/c.conf" "$dir/copy"
    run "$dir/c.conf"
    expect_status 1
    expect_stdout_empty
    expect_stderr "$dir/c.conf: [global]: no global section"
    # --force does not get past a missing global section: no hint that it would.
    expect_stderr_line "ERROR: krel-provision: $dir/c.conf has problems that provisioning does not mend; it is left as it is"
    cmp -s "$dir/c.conf" "$dir/copy" || fail "refused run changed the file"
    run --force "$dir/c.conf"
    expect_status 1
    expect_stdout_empty
    expect_stderr "ERROR: krel-provision: $dir/c.conf could not be provisioned"
    cmp -s "$dir/c.conf" "$dir/copy" || fail "failed run changed the file"
    ;;
mismatch)
    fresh_file a.conf
    fresh_file b.conf
    run "$dir/a.conf"; expect_status 0
    run "$dir/b.conf"; expect_status 0
    other=$(grep '^my_public_key=' "$dir/b.conf")
    sed "s/^my_public_key=.*/$other/" "$dir/a.conf" >"$dir/c.conf"
    cp "$dir/c.conf" "$dir/copy"
    run "$dir/c.conf"
    expect_status 1
    expect_stdout_empty
    expect_stderr ": not the public key of my_private_key"
    expect_stderr_line "ERROR: krel-provision: $dir/c.conf has problems that provisioning does not mend; it is left as it is"
    run --force "$dir/c.conf"
    expect_status 1
    expect_stdout_empty
    expect_stderr "ERROR: krel-provision: my_public_key in $dir/c.conf does not belong to my_private_key"
    cmp -s "$dir/c.conf" "$dir/copy" || fail "the file changed"
    ;;
typo)
    # A private key with a typo is never replaced, also with --force.
    fresh_file c.conf
    run "$dir/c.conf"; expect_status 0
    sed -i 's/^\(my_private_key=.\)./\1g/' "$dir/c.conf"
    cp "$dir/c.conf" "$dir/copy"
    for args in "" "--force"; do
        # shellcheck disable=SC2086
        run $args "$dir/c.conf"
        expect_status 1
        expect_stdout_empty
        cmp -s "$dir/c.conf" "$dir/copy" || fail "the file changed ($args)"
    done
    expect_stderr "[CONFIG ERROR] $dir/c.conf:5: my_private_key is not a valid private key (character 'g' at 2); it is not replaced and the file is left as it is"
    if grep -q "$(sed -n 's/^my_private_key=//p' "$dir/c.conf")" "$dir/err"; then fail "private key printed"; fi
    ;;
hint)
    # A problem that --force gets past: the refusal says so, and it does.
    fresh_file c.conf
    printf 'tun_mtu=1400\n' >>"$dir/c.conf"
    run "$dir/c.conf"
    expect_status 1
    expect_stderr "$dir/c.conf:6: [server: main] tun_mtu=1400: unknown key"
    expect_stderr_line "ERROR: krel-provision: $dir/c.conf has problems that provisioning does not mend; it is left as it is (--force provisions it anyway)"
    run --force "$dir/c.conf"
    expect_status 0
    printed_key >/dev/null
    ;;
comment)
    # A comment after the global header, a byte-order mark and CRLF line
    # ends: provisioned, and the keys load.
    printf '\357\273\277[global] # settings of this node\r\nmtu=1400\r\n[server: main]\r\naddr=127.0.0.1:5000\r\n' >"$dir/c.conf"
    run "$dir/c.conf"
    expect_status 0
    key=$(printed_key)
    tr -d '\r' <"$dir/c.conf" | grep -qx "my_public_key=$key" || fail "printed key is not the file's"
    [ "$(tr -cd '\r' <"$dir/c.conf" | wc -c)" -eq 7 ] || fail "not every line ends in CRLF"
    [ "$(head -c 3 "$dir/c.conf" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "byte-order mark lost"
    ;;
device)
    # A device or a FIFO is refused at once, with --force as well.
    mkfifo "$dir/fifo.conf"
    for args in "/dev/zero" "--force /dev/zero" "$dir/fifo.conf" "--force $dir/fifo.conf"; do
        # shellcheck disable=SC2086
        run $args
        expect_status 1
        expect_stdout_empty
    done
    expect_stderr "Not a regular file: $dir/fifo.conf"
    ;;
help)
    run --help
    expect_status 0
    grep -qxF "usage: krel-provision [--force] FILE" "$dir/out" || fail "no usage line on stdout"
    [ ! -s "$dir/err" ] || fail "stderr not empty"
    ;;
usage)
    for args in "" "a b" "--bogus f" "--force"; do
        # shellcheck disable=SC2086
        run $args
        expect_status 1
        expect_stdout_empty
        expect_stderr "usage: krel-provision [--force] FILE"
    done
    ;;
*)
    fail "unknown case"
    ;;
esac
exit 0

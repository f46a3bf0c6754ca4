#!/usr/bin/env bash
# Process tests of krel-check. Usage: check_test.sh CASE KREL_CHECK KREL_PROVISION SOURCE_DIR
# Each case runs in a fresh temporary directory that is removed afterwards.
set -u
case_name=$1
check=$2
provision=$3
source_dir=$4
prog=$check
. "$(dirname "$0")/tool_case.sh"

# provisioned FILE: provisions FILE, failing the case when that fails.
provisioned() {
    "$provision" "$1" >"$dir/key" 2>"$dir/err" || fail "krel-provision failed for $1"
}

case $case_name in
status)
    printf '[global]\nmtu=1400\n[server: s]\naddr=127.0.0.1:5000\n' >"$dir/good.conf"
    provisioned "$dir/good.conf"
    printf '[global] # settings\nmtu=70000\n' >"$dir/bad.conf"
    cp "$dir/bad.conf" "$dir/bad.copy"
    run "$dir/good.conf"
    expect_status 0
    [ "$(cat "$dir/out")" = "krel-check: 1 file checked, 0 with problems, 0 problems" ] ||
        fail "unexpected output for a clean file"
    run "$dir/good.conf" "$dir/bad.conf"
    expect_status 1
    cat >"$dir/expected" <<END
$dir/bad.conf:2: [global] # settings mtu=70000: out of range (0 to 65535)
$dir/bad.conf: [global] my_node_id: missing
$dir/bad.conf: [global] my_private_key: missing or empty
krel-check: 2 files checked, 1 with problems, 3 problems
END
    diff -u "$dir/expected" "$dir/out" >&2 || fail "unexpected lines"
    [ ! -s "$dir/err" ] || fail "stderr not empty"
    cmp -s "$dir/bad.conf" "$dir/bad.copy" || fail "the check wrote the file"
    ;;
help)
    run --help
    expect_status 0
    grep -qxF "usage: krel-check FILE..." "$dir/out" || fail "no usage line"
    ;;
usage)
    run
    expect_status 2
    grep -qxF "usage: krel-check FILE..." "$dir/err" || fail "no usage line on stderr"
    run --bogus x.conf
    expect_status 2
    ;;
project-files)
    # The pair that make run writes, and the README's examples with their
    # placeholders filled in, report nothing.
    # shellcheck source=scripts/run-pair.sh
    source "$source_dir/scripts/run-pair.sh"
    pair_prepare "$provision" "$dir" >/dev/null || fail "pair_prepare failed"
    provisioned "$dir/test_client.conf"
    run "$dir/test_server.conf" "$dir/test_client.conf"
    expect_status 0
    # The README's ini blocks, in order: the server file, then the client file.
    awk -v dir="$dir" '/^```ini$/ {inside = 1; count++; next}
                       /^```$/ {inside = 0; next}
                       inside {print > (dir "/readme" count ".conf")}' "$source_dir/README.md"
    [ -s "$dir/readme1.conf" ] && [ -s "$dir/readme2.conf" ] || fail "README examples not found"
    sed -i '/^my_\(node_id\|private_key\|public_key\)=/d' "$dir/readme1.conf"
    provisioned "$dir/readme1.conf"
    key=$(cat "$dir/key")
    sed -i "s/^peer_public_key=.*/peer_public_key=$key/" "$dir/readme2.conf"
    provisioned "$dir/readme2.conf"
    run "$dir/readme1.conf" "$dir/readme2.conf"
    expect_status 0
    ;;
*)
    fail "unknown case"
    ;;
esac
exit 0

#!/usr/bin/env bash
# make run's script (scripts/run-tunnel.sh) end to end, where two hosts can
# be made: exit 0, a ping answered each way over both inner families, each
# side's krel show, and neither namespaces nor files left behind.
#   make_run_test.sh SOURCE_DIR BUILD_DIR
set -u
source_dir=$1
build_dir=$2
. "$source_dir/tests/ns/fixture.sh"
ns_possible || ns_skip "$ns_reason"

out=$(mktemp "${TMPDIR:-/tmp}/krel-make-run-XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
fail() {
    echo "FAIL: $*" >&2
    cat "$out" >&2
    exit 1
}
bash "$source_dir/scripts/run-tunnel.sh" "$build_dir" >"$out" 2>&1 || fail "exit status $?"
pid=$(sed -n 's/^run: host a: namespace krel-\([0-9]*\)-a,.*/\1/p' "$out")
[ -n "$pid" ] || fail "no line naming host a"
for target in "a 192.0.2.2" "b 192.0.2.1" "a 2001:db8:2::2" "b 2001:db8:2::1"; do
    set -- $target
    grep -qxF "run: ping from $1 to $2 through the tunnel:" "$out" || fail "no ping from $1 to $2"
done
[ "$(grep -c ' 3 packets transmitted, 3 received, 0% packet loss' "$out")" -eq 4 ] ||
    fail "not every ping answered"
for host in a b; do
    grep -qxF "run: krel show on $host:" "$out" || fail "no krel show of $host"
    grep -qxF "    instance: krel-$pid-$host" "$out" || fail "krel show names no instance of $host"
done
[ "$(tail -n 1 "$out")" = "run: both daemons stopped; namespaces and files removed" ] ||
    fail "not stopped last"
ip netns list | grep -q "^krel-$pid-" && fail "a namespace of the run is left"
dir=$(sed -n 's/^run: files: \(.*\)\/krel-[0-9]*-a\.conf and .*/\1/p' "$out")
[ -n "$dir" ] && [ ! -e "$dir" ] || fail "the run's files are left in ${dir:-?}"
exit 0

# Shared part of the process tests of the tools, sourced by each script after
# it has set $prog (the program under test) and $case_name: a fresh scratch
# directory $dir, removed at exit, and the helpers that run $prog and check
# what it wrote.
dir=$(mktemp -d /tmp/krel-tool-XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT
# A krel up of a case serves its state in the case's own directory, never in
# /run/krel where the instances of the machine (and parallel test runs) are.
export KREL_RUNTIME_DIR="$dir/run"

fail() {
    echo "FAIL ($case_name): $*" >&2
    echo "--- stdout:" >&2; cat "$dir/out" >&2 2>/dev/null
    echo "--- stderr:" >&2; cat "$dir/err" >&2 2>/dev/null
    exit 1
}

# run ARGS...: runs the program, keeps stdout, stderr and the exit status.
run() {
    "$prog" "$@" >"$dir/out" 2>"$dir/err"
    status=$?
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_stdout_empty() { [ ! -s "$dir/out" ] || fail "standard output not empty"; }
expect_stderr() { grep -qF -- "$1" "$dir/err" || fail "stderr lacks: $1"; }
expect_stderr_line() { grep -qxF -- "$1" "$dir/err" || fail "stderr lacks the line: $1"; }

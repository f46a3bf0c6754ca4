# The sandbox of a process test's case, sourced by its script:
#
#   source tests/case_sandbox.sh
#   sandbox_enter DIR "$0" "$@"     # first thing the script does
#
# The case then runs in a process group (and session) of its own, in the
# scratch directory DIR ($sandbox), which it finds emptied, and every file it
# writes is capped at SANDBOX_FILE_CAP_KB: a program that prints without end
# is stopped there instead of filling the disk. On the way out the case ends
# whatever it started that still runs and removes DIR. A case that CTest kills
# (a timeout) cannot do that: its cleanup test does, whatever became of the
# case, with
#
#   bash tests/case_sandbox.sh --clean DIR
#
# which ends the group named in DIR/.group and removes DIR.

# 64 MiB: a passing case writes a few hundred kilobytes.
SANDBOX_FILE_CAP_KB=65536

sandbox_clean() {
    local dir=$1 group
    if [ -f "$dir/.group" ]; then
        group=$(cat "$dir/.group")
        if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
    fi
    rm -rf "$dir"
}

# Ends every other process of the case's session (its own group's and the
# groups its children made), then removes the directory.
sandbox_leave() {
    local pid
    for pid in $(ps -o pid= -s "$$" 2>/dev/null); do
        [ "$pid" = "$$" ] || kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$sandbox"
}

sandbox_enter() {
    sandbox=$1
    shift
    # A session of its own: the case's pid is its group and session id.
    if [ "$(ps -o sid= -p "$$" | tr -d ' ')" != "$$" ]; then
        exec setsid -w bash "$@"
    fi
    rm -rf "$sandbox"
    mkdir -p "$sandbox"
    echo "$$" >"$sandbox/.group"
    ulimit -f "$SANDBOX_FILE_CAP_KB"
    trap sandbox_leave EXIT
}

if [ "${1:-}" = "--clean" ] && [ -n "${2:-}" ]; then
    sandbox_clean "$2"
fi

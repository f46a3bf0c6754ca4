#!/usr/bin/env bash
# The unit krel@.service and the Debian package that carries it.
# Usage: systemd_unit_test.sh CASE KREL SOURCE_DIR BUILD_DIR
#   verify:  systemd-analyze verify passes the unit (as instance krel@wan)
#            without a line, and reports a unit spoiled on purpose; skipped
#            where systemd-analyze is missing
#   package: the .deb that cpack makes holds krel and the unit, with the
#            settings a hardened instance needs; skipped without cpack or
#            dpkg-deb
set -u
case_name=$1
prog=$2
source_dir=$3
build_dir=$4
. "$(dirname "$0")/tool_case.sh"

unit="$source_dir/systemd/krel@.service"

case $case_name in
verify)
    if ! command -v systemd-analyze >/dev/null; then
        echo "no systemd-analyze (Debian package systemd): skipped"
        exit 0
    fi
    # verify checks that ExecStart names an executable: the built krel
    # stands in for /usr/bin/krel, which is there only once installed.
    grep -qxF 'ExecStart=/usr/bin/krel up /etc/krel/%i.conf' "$unit" || fail "ExecStart changed"
    sed "s|^ExecStart=/usr/bin/krel |ExecStart=$prog |" "$unit" >"$dir/krel@wan.service"
    systemd-analyze verify "$dir/krel@wan.service" >"$dir/out" 2>"$dir/err"
    status=$?
    expect_status 0
    [ ! -s "$dir/out" ] && [ ! -s "$dir/err" ] || fail "systemd-analyze verify printed lines"
    # A value systemd cannot read is reported (with status 0, as a warning):
    # the check above would see it.
    sed -i 's/^NoNewPrivileges=yes$/NoNewPrivileges=perhaps/' "$dir/krel@wan.service"
    systemd-analyze verify "$dir/krel@wan.service" >"$dir/out" 2>"$dir/err"
    grep -q 'NoNewPrivileges\|perhaps' "$dir/err" || fail "a spoiled unit passed unnoticed"
    ;;
package)
    if ! command -v cpack >/dev/null || ! command -v dpkg-deb >/dev/null; then
        echo "no cpack or dpkg-deb: skipped"
        exit 0
    fi
    (cd "$dir" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$dir/pkg") \
        >"$dir/out" 2>"$dir/err" || fail "cpack failed"
    deb=$(ls "$dir"/pkg/krel_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || fail "no .deb made"
    dpkg-deb -c "$deb" >"$dir/contents" || fail "dpkg-deb cannot list $deb"
    for f in ./usr/bin/krel ./usr/bin/krel-check ./usr/bin/krel-provision \
        ./usr/lib/systemd/system/krel@.service; do
        grep -qE " $f\$" "$dir/contents" || fail "$deb lacks $f"
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/systemd/system/krel@.service >"$dir/unit" ||
        fail "the unit cannot be read from $deb"
    cmp -s "$dir/unit" "$unit" || fail "the packaged unit differs from systemd/krel@.service"
    for line in 'ExecStart=/usr/bin/krel up /etc/krel/%i.conf' 'RuntimeDirectory=krel' \
        'RuntimeDirectoryPreserve=yes' 'CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE' \
        'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ReadWritePaths=/etc/krel'; do
        grep -qxF "$line" "$dir/unit" || fail "the unit lacks: $line"
    done
    ;;
*) fail "unknown case" ;;
esac
exit 0

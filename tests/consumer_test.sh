#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a tiny
# consumer program against it, once through find_package(krel CONFIG) and
# once through pkg-config.
#
#   consumer_test.sh BUILD_DIR SOURCE_DIR CXX [EXTRA_FLAGS]
set -euo pipefail
build=$1
source_dir=$2
cxx=$3
flags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/krel-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/tests/consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
[ "$("$work/build/krel_consumer")" = "krel consumer: ok" ] || { echo "cmake consumer failed" >&2; exit 1; }

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
[ "$(pkg-config --modversion krel)" = 0.1.0 ] || { echo "pkg-config version is not 0.1.0" >&2; exit 1; }
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $flags -o "$work/pc_consumer" "$source_dir/tests/consumer/main.cpp" \
    $(pkg-config --cflags --libs krel)
[ "$("$work/pc_consumer")" = "krel consumer: ok" ] || { echo "pkg-config consumer failed" >&2; exit 1; }
echo "ok (consumer)"

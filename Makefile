# krel: thin wrapper over CMake. Every target first makes sure the Debian
# packages it needs are present (installing them when run as root with
# apt-get available), then configures and builds.

BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
FUZZ_SECONDS ?= 60

BUILD_PKGS := g++ clang cmake make pkg-config libssl-dev libgtest-dev libgmock-dev \
              iproute2 valgrind iputils-ping nftables
BENCH_PKGS := libbenchmark-dev zlib1g-dev libisal-dev libuv1-dev libevent-dev gnuplot-nox
FUZZ_PKGS  := clang libclang-rt-dev
# The tunnel benchmark's yardsticks and tools: Debian's wireguard-go with
# wg, iperf3, nftables for the loss, vde2's switch and wirefilter for the
# delay (the kernel has no netem), jq to read iperf3's results, gnuplot for
# the chart.
TUNNEL_PKGS := wireguard-go wireguard-tools vde2 iperf3 nftables jq gnuplot-nox iputils-ping \
               util-linux

.PHONY: all build test run package bench bench-tunnel fuzz sanitize release clean deps

all: build

deps:
	@scripts/ensure-packages.sh $(BUILD_PKGS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	scripts/run-tunnel.sh $(BUILD)

# A Debian package of the programs, tools, libraries and headers (prefix
# /usr) in $(BUILD), through CPack.
package: build
	cd $(BUILD) && cpack -G DEB

bench: deps
	@scripts/ensure-packages.sh $(BENCH_PKGS)
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DKREL_BUILD_TESTS=OFF -DKREL_BUILD_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	scripts/run-bench.sh $(BUILD)-bench

# krel against wireguard-go and the bare veth between two network namespaces
# (root; not part of test or CI): scripts/bench-tunnel.sh, bench/README.md.
bench-tunnel: deps
	@scripts/ensure-packages.sh $(TUNNEL_PKGS)
	cmake -S . -B $(BUILD)-tunnel -DCMAKE_BUILD_TYPE=Release -DKREL_BUILD_TESTS=OFF
	cmake --build $(BUILD)-tunnel -j $(JOBS) --target krel krel-provision
	scripts/bench-tunnel.sh $(BUILD)-tunnel

sanitize: deps
	@scripts/ensure-packages.sh $(FUZZ_PKGS)
	cmake -S . -B $(BUILD)-sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	cd $(BUILD)-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE valgrind

# A packager's build: Release (-O3) with g++ and with clang, warnings as
# errors, the whole tree (tests, benchmarks, tools); it builds and runs
# nothing, so it stays cheap enough for every CI run.
release: deps
	@scripts/ensure-packages.sh $(BENCH_PKGS)
	@for cxx in g++:gcc clang++:clang; do \
	  dir=$(BUILD)-release-$${cxx##*:}; \
	  cmake -S . -B $$dir -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=$${cxx%%:*} \
	    -DKREL_BUILD_BENCH=ON >/dev/null && \
	  cmake --build $$dir -j $(JOBS) || exit 1; \
	  echo "release build with $${cxx%%:*}: $$dir"; \
	done

fuzz: deps
	@scripts/ensure-packages.sh $(FUZZ_PKGS)
	cmake -S . -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKREL_BUILD_TESTS=OFF -DKREL_BUILD_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target krel_fuzz_harnesses
	scripts/run-fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-tunnel $(BUILD)-sanitize $(BUILD)-fuzz $(BUILD)-release-gcc \
	  $(BUILD)-release-clang

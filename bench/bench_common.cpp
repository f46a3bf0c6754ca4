#include "bench_common.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "testkit/datagram.h"
#include "testkit/loopback.h"

void bench_set_per_iter(benchmark::State &state, double operations) {
    state.counters["per_iter"] = benchmark::Counter(operations);
}

void bench_skip_missing(benchmark::State &state, const char *library, const char *package) {
    std::string msg = std::string("missing: ") + library + " was not found when the benchmarks " +
                      "were built (Debian " + package + ")";
    state.SkipWithError(msg.c_str());
}

int bench_udp_socket(sockaddr_storage *bound) {
    const int fd = testkit::loopback_socket(SOCK_NONBLOCK);
    // On failure *bound is left unwritten.
    if (fd < 0) return -1;
    *bound = testkit::bound_address(fd);
    return fd;
}

void bench_fill(uint8_t *buf, size_t n, uint32_t seed) {
    testkit::fill_pattern(buf, n, seed);
}

namespace {

double read_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

} // namespace

double thread_cpu_ns() {
    return read_ns(CLOCK_THREAD_CPUTIME_ID);
}

double monotonic_ns() {
    return read_ns(CLOCK_MONOTONIC);
}

// The CPU clock is the costly read: it is taken outside the wall interval,
// so that the wall figure carries only the cheap read's share.
bench_clock bench_clock_start() {
    const double cpu = thread_cpu_ns();
    return {cpu, monotonic_ns()};
}

bench_clock bench_clock_stop() {
    const double wall = monotonic_ns();
    return {thread_cpu_ns(), wall};
}

bench_clock bench_clock_pair() {
    constexpr int kPairs = 63;
    double cpu[kPairs], wall[kPairs];
    for (int i = 0; i < kPairs; i++) {
        const bench_clock a = bench_clock_start();
        const bench_clock b = bench_clock_stop();
        cpu[i] = b.cpu_ns - a.cpu_ns;
        wall[i] = b.wall_ns - a.wall_ns;
    }
    std::nth_element(cpu, cpu + kPairs / 2, cpu + kPairs);
    std::nth_element(wall, wall + kPairs / 2, wall + kPairs);
    return {cpu[kPairs / 2], wall[kPairs / 2]};
}

void bench_report_in_turn(benchmark::State &state, const std::string &contender,
                          const bench_tally &t, double operations) {
    state.counters["ns_per_op:" + contender] = operations > 0 ? t.cpu_ns / operations : 0;
    state.counters["wall_ns_per_op:" + contender] = operations > 0 ? t.wall_ns / operations : 0;
}

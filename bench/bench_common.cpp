/*
 * Thin wrappers over the benchmark library and the testkit, plus a per-thread CPU clock whose own
 * reading cost is calibrated by timing empty intervals with it.
 */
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

double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // A double holds whole nanoseconds exactly up to 2^53, about 104 days of CPU time.
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double clock_pair_ns() {
    constexpr int kPairs = 63;
    double d[kPairs];
    for (double &v : d) {
        const double t0 = thread_cpu_ns();
        v = thread_cpu_ns() - t0;
    }
    // With 63 samples index 31 has 31 on either side, so a few slow outliers cannot shift the
    // result as they would a mean.
    std::nth_element(d, d + kPairs / 2, d + kPairs);
    return d[kPairs / 2];
}

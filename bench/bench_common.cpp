#include "bench_common.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

void bench_set_per_iter(benchmark::State &state, double operations) {
    state.counters["per_iter"] = benchmark::Counter(operations);
}

void bench_skip_missing(benchmark::State &state, const char *library, const char *package) {
    std::string msg = std::string("missing: ") + library + " was not found when the benchmarks " +
                      "were built (Debian " + package + ")";
    state.SkipWithError(msg.c_str());
}

int bench_udp_socket(sockaddr_storage *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        close(fd);
        return -1;
    }
    // The address record is compared by its hash over all 16 bytes, so the
    // padding must be zero, as the kernel fills it.
    std::memset(bound, 0, sizeof(*bound));
    std::memcpy(bound, &sin, sizeof(sin));
    return fd;
}

void bench_fill(uint8_t *buf, size_t n, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        buf[i] = static_cast<uint8_t>(x);
    }
}

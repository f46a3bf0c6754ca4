// The net wire's clocks: the system's, unless a test installed its own.
#include "net_clock.h"

#include <ctime>

namespace {

uint64_t system_monotonic(void *) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NET_UNITS_PER_SECOND +
           static_cast<uint64_t>(ts.tv_nsec) / 100000;
}

net_wall_time system_wall(void *) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// Written only by net_clock_install, which tests call between runs of the
// loop; the loop's thread reads it.
net_clock_source g_source{system_monotonic, system_wall, nullptr};

} // namespace

void net_clock_install(const net_clock_source *source) {
    g_source.monotonic = source && source->monotonic ? source->monotonic : system_monotonic;
    g_source.wall = source && source->wall ? source->wall : system_wall;
    g_source.arg = source ? source->arg : nullptr;
}

uint64_t net_clock_monotonic(void) {
    return g_source.monotonic(g_source.arg);
}

net_wall_time net_clock_wall(void) {
    return g_source.wall(g_source.arg);
}

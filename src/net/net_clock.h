// The clocks of the net wire: a monotonic clock for every timer of its
// sessions, and the wall clock that only an initiation's timestamp reads.
// Both go through one seam, so that a test can move either of them on its
// own (the monotonic clock by minutes while the wall clock stands still, or
// the wall clock back while the monotonic clock goes on).
//
// Monotonic times are time-base units (0.1 ms) on an arbitrary origin; the
// timer rules take them as explicit "now" values and never read a clock
// themselves.
#pragma once

#include <cstdint>

// One second of the monotonic clock, in time-base units (0.1 ms).
inline constexpr uint64_t NET_UNITS_PER_SECOND = 10000;

// Milliseconds of a monotonic time in units, for the cookie module.
inline uint64_t net_units_to_ms(uint64_t units) {
    return units / 10;
}

// A wall-clock instant: seconds since 1970 and nanoseconds in the second.
struct net_wall_time {
    uint64_t seconds;
    uint32_t nanoseconds; // below 10^9
};

// The two clocks a process reads. Either function may be null: that clock is
// then the system's.
struct net_clock_source {
    uint64_t (*monotonic)(void *arg); // time-base units, never going back
    net_wall_time (*wall)(void *arg);
    void *arg;
};

// Installs the clocks, process-wide; null restores the system's
// (CLOCK_MONOTONIC and CLOCK_REALTIME). For tests: the source must outlive
// its installation.
void net_clock_install(const net_clock_source *source);

// Monotonic time in time-base units.
uint64_t net_clock_monotonic(void);

// The wall clock.
net_wall_time net_clock_wall(void);

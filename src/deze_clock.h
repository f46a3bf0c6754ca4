// The DEZE clock: wall-clock time in time-base units (0.1 ms), the 16-bit
// timestamps that datagrams and inner packets carry, and the wrap-around
// comparisons of timestamps and ids. Every DEZE source file reads time
// through here; deze.h brings it in for the rest of the system.
#pragma once

#include <cstdint>

// Wall-clock time in time-base units (0.1 ms) since the Unix epoch: seconds
// times 10000 plus microseconds / 100, read from the event loop's clock
// (uasync_clock_us: the time of day, unless a test has put its own in
// place). Never fails.
uint64_t get_current_time_units(void);

// The low 16 bits of get_current_time_units: wraps every 6.5536 s.
uint16_t get_current_timestamp(void);

// t1 - t2 modulo 65536: the interval between two timestamps, correct only
// for intervals shorter than one wrap.
inline constexpr uint16_t timestamp_diff(uint16_t t1, uint16_t t2) {
    return static_cast<uint16_t>(t1 - t2);
}

// Serial-number order of 16-bit ids: id1 - id2 read as a signed 16-bit value.
// Negative when id1 comes before id2, 0 when equal, positive when after.
inline constexpr int id_compare(uint16_t id1, uint16_t id2) {
    return static_cast<int16_t>(static_cast<uint16_t>(id1 - id2));
}

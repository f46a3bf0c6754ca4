// The DEZE clock: the event loop's clock, so that a test that moves that
// clock (uasync_set_clock) moves timestamps and timers together.
#include "deze_clock.h"

#include "deze_records.h"
#include "u_async.h"

uint64_t get_current_time_units(void) {
    const uint64_t us = uasync_clock_us();
    return us / 1000000 * DEZE_UNITS_PER_SECOND + us % 1000000 / 100;
}

uint16_t get_current_timestamp(void) {
    return static_cast<uint16_t>(get_current_time_units());
}

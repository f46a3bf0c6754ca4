// The DEZE clock, read from the time of day.
#include "deze_clock.h"

#include <sys/time.h>

#include "deze_records.h"

uint64_t get_current_time_units(void) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * DEZE_UNITS_PER_SECOND +
           static_cast<uint64_t>(tv.tv_usec) / 100;
}

uint16_t get_current_timestamp(void) {
    return static_cast<uint16_t>(get_current_time_units());
}

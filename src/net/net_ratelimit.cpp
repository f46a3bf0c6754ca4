// Initiation limits of the net wire; see net_ratelimit.h.
#include "net_ratelimit.h"

#include <cstring>
#include <netinet/in.h>

#include "crypto_backend.h"
#include "net_clock.h"

namespace {

// Tokens are counted in time-base units: one initiation costs a twentieth
// of a second of them, and they refill with the clock, up to five
// initiations' worth.
constexpr uint64_t TOKEN_COST = NET_UNITS_PER_SECOND / NET_INITIATIONS_PER_SECOND;
constexpr uint64_t TOKEN_MAX = TOKEN_COST * NET_INITIATION_BURST;
static_assert(TOKEN_COST * NET_INITIATIONS_PER_SECOND == NET_UNITS_PER_SECOND);

// The address bytes of a source, without its port.
size_t source_bytes(const sockaddr_storage *from, uint8_t out[16]) {
    memset(out, 0, 16);
    if (from->ss_family == AF_INET) {
        memcpy(out, &reinterpret_cast<const sockaddr_in *>(from)->sin_addr, 4);
        return 4;
    }
    memcpy(out, &reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr, 16);
    return 16;
}

size_t slot_of(const net_ratelimit *rl, const uint8_t addr[16]) {
    uint64_t h = rl->salt;
    for (int i = 0; i < 16; i++)
        h = (h ^ addr[i]) * 0x100000001b3ull; // FNV-1a over the salted state
    h ^= h >> 29;
    return static_cast<size_t>(h % NET_RATELIMIT_SLOTS);
}

} // namespace

void net_ratelimit_init(net_ratelimit *rl) {
    memset(rl, 0, sizeof *rl);
    // Without the system's random source the salt is only hard to guess.
    if (crypto_random(reinterpret_cast<uint8_t *>(&rl->salt), sizeof rl->salt) != 1)
        rl->salt = reinterpret_cast<uintptr_t>(rl) ^ net_clock_monotonic();
}

bool net_ratelimit_allow(net_ratelimit *rl, const sockaddr_storage *from, uint64_t now) {
    uint8_t addr[16];
    source_bytes(from, addr);
    net_rate_slot &s = rl->slots[slot_of(rl, addr)];
    const uint8_t family = static_cast<uint8_t>(from->ss_family);
    if (s.family != family || memcmp(s.addr, addr, sizeof addr) != 0) {
        memcpy(s.addr, addr, sizeof addr);
        s.family = family;
        s.tokens = TOKEN_MAX;
        s.last = now;
    }
    const uint64_t refill = now > s.last ? now - s.last : 0;
    s.tokens = s.tokens + refill > TOKEN_MAX ? TOKEN_MAX : s.tokens + refill;
    s.last = now;
    if (s.tokens < TOKEN_COST) return false;
    s.tokens -= TOKEN_COST;
    return true;
}

namespace {

// Moves the meter's windows up to `now`.
void roll(net_load_meter *m, uint64_t now) {
    if (now < m->window_start + NET_UNITS_PER_SECOND) return;
    const bool next_window = now < m->window_start + 2 * NET_UNITS_PER_SECOND;
    m->last_window = next_window ? m->this_window : 0;
    m->this_window = 0;
    m->window_start = next_window ? m->window_start + NET_UNITS_PER_SECOND : now;
}

uint64_t estimate(const net_load_meter *m, uint64_t now) {
    uint64_t start = m->window_start, last = m->last_window, cur = m->this_window;
    if (now >= start + 2 * NET_UNITS_PER_SECOND) return 0;
    if (now >= start + NET_UNITS_PER_SECOND) {
        last = cur;
        cur = 0;
        start += NET_UNITS_PER_SECOND;
    }
    // The part of the last window that still lies within the last second.
    const uint64_t into = now - start;
    return cur + last * (NET_UNITS_PER_SECOND - into) / NET_UNITS_PER_SECOND;
}

} // namespace

void net_load_count(net_load_meter *m, uint64_t now) {
    roll(m, now);
    m->this_window++;
}

bool net_load_under(const net_load_meter *m, uint64_t now) {
    const uint64_t threshold = m->threshold ? m->threshold : NET_LOAD_HANDSHAKES_PER_SECOND;
    return estimate(m, now) > threshold;
}

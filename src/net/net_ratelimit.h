// How many initiations the net wire processes: at most 20 a second per
// source address (a burst of 5), and the handshake rate above which a
// side counts as under load and answers initiations without a valid mac2
// with a cookie reply instead of a handshake.
//
// Both meters are fed explicit monotonic times (time-base units) and read
// no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Initiations a second processed per source address, and the burst a quiet
// source may send at once.
inline constexpr uint64_t NET_INITIATIONS_PER_SECOND = 20;
inline constexpr uint64_t NET_INITIATION_BURST = 5;

// The documented load: above this many initiations a second with a valid
// mac1, a side is under load. A responder's handshake costs one key
// generation, three ECDH and two key checks of P-256 (the static-static
// secret is cached per peer): about 200 to 250 us of one core where one
// ECDH takes 50 us, so half of one core goes at about 2,000 a second; 1,000
// leaves room for slower machines and for the rest of the loop's work.
inline constexpr uint64_t NET_LOAD_HANDSHAKES_PER_SECOND = 1000;

// Sources tracked at once: a table indexed by a salted hash of the address,
// one source per slot; a new source takes over its slot. An address that
// collides with another busy one may so start over with a full burst; the
// salt keeps a sender from choosing addresses that collide.
inline constexpr size_t NET_RATELIMIT_SLOTS = 4096;

struct net_rate_slot {
    uint8_t addr[16];   // IPv4 in the first 4 bytes, or IPv6
    uint8_t family;     // 0: empty slot
    uint64_t tokens;    // time-base units of allowance; one initiation costs 1/20 s
    uint64_t last;      // monotonic units of the last refill
};

struct net_ratelimit {
    uint64_t salt;
    net_rate_slot slots[NET_RATELIMIT_SLOTS];
};

// Sets up an empty limiter with a salt from the system's random source.
void net_ratelimit_init(net_ratelimit *rl);

// Whether one more initiation from `from` (its address, not its port) may be
// processed at `now`; takes its token when it may.
bool net_ratelimit_allow(net_ratelimit *rl, const sockaddr_storage *from, uint64_t now);

// The handshake rate over the last second, as a sliding estimate over two
// one-second windows.
struct net_load_meter {
    uint64_t window_start; // monotonic units; start of the current window
    uint64_t this_window;  // handshakes counted in it
    uint64_t last_window;  // handshakes of the window before
    uint64_t threshold;    // NET_LOAD_HANDSHAKES_PER_SECOND unless a test lowers it
};

// Counts one initiation that reached the handshake at `now`.
void net_load_count(net_load_meter *m, uint64_t now);

// Whether the estimated rate at `now` exceeds the threshold.
bool net_load_under(const net_load_meter *m, uint64_t now);

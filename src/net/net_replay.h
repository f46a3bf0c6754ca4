// The replay window of a session's receiving direction: a bitmap of the
// counters seen near the greatest one, as RFC 6479 lays it out (a ring of
// 64-bit words; moving forward clears whole words, never shifts bits).
//
// Two steps, so that only authenticated messages move the window: check the
// counter before the tag (a message that cannot be new costs no AEAD), and
// accept it after the tag has verified.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_messages.h"

// A counter at or beyond this is never accepted (2^64 - 2^13 - 1), and a
// sender never uses one.
inline constexpr uint64_t NET_REJECT_AFTER_MESSAGES = UINT64_MAX - (1ull << 13);
static_assert(NET_REJECT_AFTER_MESSAGES == 0xFFFFFFFFFFFFDFFFull);

// 64 words of 64 bits. The word of the greatest counter is partly in the
// future, so the window holds the 63 words below it in full: 4,032 counters,
// at least the 2,048 the wire promises. 512 bytes per receiving session.
inline constexpr size_t NET_REPLAY_WORDS = 64;
inline constexpr uint64_t NET_REPLAY_WINDOW = (NET_REPLAY_WORDS - 1) * 64;
static_assert((NET_REPLAY_WORDS & (NET_REPLAY_WORDS - 1)) == 0, "the ring index is a mask");
static_assert(NET_REPLAY_WINDOW >= 2048);

// Zero-filled: nothing received yet. Owned by the session it belongs to.
struct NET_REPLAY {
    uint64_t greatest; // greatest counter accepted (meaningful once any)
    bool any;
    uint64_t bits[NET_REPLAY_WORDS];
};

// May a message with this counter be new? NET_OK; NET_DROP_COUNTER (not below
// NET_REJECT_AFTER_MESSAGES), NET_DROP_OLD (NET_REPLAY_WINDOW or more below
// the greatest) or NET_DROP_DUPLICATE. Changes nothing.
net_result net_replay_check(const NET_REPLAY *w, uint64_t counter);

// Records an authenticated counter, moving the window when it is the new
// greatest. The result of net_replay_check at this moment (so a duplicate
// that raced past the first check is still refused); the window changes only
// on NET_OK.
net_result net_replay_accept(NET_REPLAY *w, uint64_t counter);

// Data messages of the net wire: one session's two directions, each an
// AES-256-GCM key made once, and its receiving replay window.
//
//   type 4 | 3 zero | receiver index (LE) | counter (LE 64) | sealed plaintext
//
// The sealed part uses the direction's key, the counter as Noise's nonce
// (4 zero bytes, then the counter big-endian: the one trap, since the header
// has it little-endian) and the 16 header bytes as additional data. The
// plaintext is one DEZE inner packet, or nothing (a keepalive). Sealing and
// opening are one AEAD call each; a session's sending and receiving sides
// may run on different threads, each side on one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_handshake.h"
#include "net_replay.h"

// The cryptographic half of a session: made from Split()'s keys by
// net_session_keys_init, owned by the session, released (keys wiped) by
// net_session_keys_release. Zero-filled: no keys (seal and open fail).
struct NET_SESSION_KEYS {
    crypto_gcm *send;
    crypto_gcm *recv;
    uint32_t local_index;  // carried by data messages to this side
    uint32_t remote_index; // written into the data messages this side sends
    NET_REPLAY replay;
};

// Keys both directions from keys and wipes keys whatever the result. 0, or
// -1 when the library fails (s then zero-filled).
int net_session_keys_init(NET_SESSION_KEYS *s, NET_TRANSPORT_KEYS *keys);

// Releases the keys (wiping their schedules) and zero-fills s. s may be
// zero-filled already.
void net_session_keys_release(NET_SESSION_KEYS *s);

// The receiver index of a data message that passed net_message_check: the
// session it names is the caller's to find.
inline uint32_t net_data_receiver(const uint8_t *msg) {
    return net_read_le32(msg + NET_DATA_OFF_RECEIVER);
}

// Seals len bytes of plaintext (len <= NET_DATA_MAX_PLAINTEXT) under counter
// into msg: NET_DATA_MIN_SIZE + len bytes. plain may be msg + 16 (sealed in
// place); no other overlap. The caller owns the counter: a fresh one for
// every message, below NET_REJECT_AFTER_MESSAGES. 0, or -1 for a counter at
// or beyond it, no keys, or a library failure.
int net_data_seal(const NET_SESSION_KEYS *s, uint64_t counter, const uint8_t *plain, size_t len,
                  uint8_t *msg);

// Opens a data message of len bytes addressed to s: checks its type, size
// and reserved bytes, its receiver index (NET_DROP_UNKNOWN_INDEX when not
// s's), its counter against the window, then the tag, and only then moves
// the window. On NET_OK, plain holds len - 32 bytes (plain may be msg + 16)
// and *counter (may be null) the message's counter. Otherwise NET_DROP_SIZE,
// NET_DROP_RESERVED, NET_DROP_COUNTER, NET_DROP_OLD, NET_DROP_DUPLICATE or
// NET_DROP_DECRYPT, with the window unchanged and plain unspecified.
net_result net_data_open(NET_SESSION_KEYS *s, const uint8_t *msg, size_t len, uint8_t *plain,
                         uint64_t *counter);

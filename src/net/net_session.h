// One session of a net-wire peer: the two directions' keys and the replay
// window made by one handshake (net_data.h), when it was made, the next
// counter it seals with and which side started it. A session is used by
// every link of its connection.
//
// Owned by its peer (net_peer.h), which holds at most three: current,
// previous and, on the responder, next. Released with net_session_free,
// which wipes the keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_data.h"

struct NET_SESSION {
    NET_SESSION_KEYS keys; // send/receive keys, indices, replay window
    uint64_t created;      // monotonic units
    uint64_t send_counter; // the counter of the next data message sealed
    bool initiator;        // this side sent the initiation
    bool rekey_asked;      // the initiator's receive-side rekey was started once
};

// A session from Split()'s keys (wiped whatever the result), made at `now`.
// Null when memory or the library fails.
NET_SESSION *net_session_new(NET_TRANSPORT_KEYS *keys, bool initiator, uint64_t now);

// Wipes the keys and frees the session. Null does nothing.
void net_session_free(NET_SESSION *s);

// Whether the session may still seal or open at `now`: younger than
// REJECT_AFTER_TIME (and, for sealing, below the last counter; see
// net_session_seal).
bool net_session_alive(const NET_SESSION *s, uint64_t now);

// Whether its initiator should start the next handshake after sending at
// `now`: the session is REKEY_AFTER_TIME old or has sealed
// REKEY_AFTER_MESSAGES.
bool net_session_wants_rekey(const NET_SESSION *s, uint64_t now);

// Seals len bytes under the session's next counter into msg (32 + len
// bytes). -1, nothing sealed and no counter used, when the session is past
// REJECT_AFTER_TIME at `now`, has used its last counter, or the library
// fails.
int net_session_seal(NET_SESSION *s, const uint8_t *plain, size_t len, uint8_t *msg, uint64_t now);

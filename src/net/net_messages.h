// The net wire's four messages: their types, exact sizes and field offsets,
// the payloads P1 and P2 that the handshake seals, the first receive check
// (type, size, reserved bytes), and the reasons a received message is
// dropped. Header fields (type, indices, counter) are little-endian; payload
// fields are big-endian, as in the inproc wire's INIT messages.
//
// Layouts are offsets into the datagram's bytes rather than structs laid over
// them: the bytes are read and written where they lie, and every offset is
// checked below against its neighbour and the message size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto_backend.h"

// ---- message types -------------------------------------------------------------

inline constexpr uint8_t NET_MSG_INITIATION = 1;
inline constexpr uint8_t NET_MSG_RESPONSE = 2;
inline constexpr uint8_t NET_MSG_COOKIE_REPLY = 3;
inline constexpr uint8_t NET_MSG_DATA = 4;

// ---- common pieces -------------------------------------------------------------

inline constexpr size_t NET_KEY_SIZE = CRYPTO_P256_PUBLIC_SIZE; // public key, X || Y
inline constexpr size_t NET_TAG_SIZE = CRYPTO_GCM_TAG_SIZE;
inline constexpr size_t NET_MAC_SIZE = 16;  // mac1, mac2: the first 16 bytes of an HMAC
inline constexpr size_t NET_INDEX_SIZE = 4; // sender and receiver indices
inline constexpr size_t NET_OFF_TYPE = 0;
inline constexpr size_t NET_OFF_RESERVED = 1; // three bytes that must be zero
inline constexpr size_t NET_RESERVED_SIZE = 3;
inline constexpr size_t NET_OFF_SENDER = 4; // initiation and response: the sender's index
static_assert(NET_OFF_RESERVED + NET_RESERVED_SIZE == NET_OFF_SENDER);

// ---- P1 and P2 -------------------------------------------------------------------

// P1, the initiation's payload: timestamp (8 bytes 2^62 + seconds, 4 bytes
// nanoseconds), node id, MTU, keepalive seconds; all big-endian.
inline constexpr size_t NET_TIMESTAMP_SIZE = 12;
inline constexpr size_t NET_P1_SIZE = 24;
inline constexpr size_t NET_P1_OFF_NODE = 12;
inline constexpr size_t NET_P1_OFF_MTU = 20;
inline constexpr size_t NET_P1_OFF_KEEPALIVE = 22;
static_assert(NET_TIMESTAMP_SIZE == NET_P1_OFF_NODE && NET_P1_OFF_NODE + 8 == NET_P1_OFF_MTU &&
              NET_P1_OFF_MTU + 2 == NET_P1_OFF_KEEPALIVE &&
              NET_P1_OFF_KEEPALIVE + 2 == NET_P1_SIZE);

// P2, the response's payload: node id, MTU; big-endian.
inline constexpr size_t NET_P2_SIZE = 10;
inline constexpr size_t NET_P2_OFF_MTU = 8;
static_assert(NET_P2_OFF_MTU + 2 == NET_P2_SIZE);

// Timestamps are compared as their 12 bytes: big-endian, so byte order is
// time order. Only the order matters (it is not true TAI).
struct NET_P1 {
    uint8_t timestamp[NET_TIMESTAMP_SIZE];
    uint64_t node_id;
    uint16_t mtu;
    uint16_t keepalive; // seconds; 0 is off
};

struct NET_P2 {
    uint64_t node_id;
    uint16_t mtu;
};

// ---- initiation, type 1 -------------------------------------------------------------

inline constexpr size_t NET_INITIATION_SIZE = 224;
inline constexpr size_t NET_INIT_OFF_EPHEMERAL = 8;
inline constexpr size_t NET_INIT_OFF_STATIC = 72; // static key sealed: 64 + 16
inline constexpr size_t NET_INIT_OFF_P1 = 152;    // P1 sealed: 24 + 16
inline constexpr size_t NET_INIT_OFF_MAC1 = 192;
inline constexpr size_t NET_INIT_OFF_MAC2 = 208;
static_assert(NET_OFF_SENDER + NET_INDEX_SIZE == NET_INIT_OFF_EPHEMERAL);
static_assert(NET_INIT_OFF_EPHEMERAL + NET_KEY_SIZE == NET_INIT_OFF_STATIC);
static_assert(NET_INIT_OFF_STATIC + NET_KEY_SIZE + NET_TAG_SIZE == NET_INIT_OFF_P1);
static_assert(NET_INIT_OFF_P1 + NET_P1_SIZE + NET_TAG_SIZE == NET_INIT_OFF_MAC1);
static_assert(NET_INIT_OFF_MAC1 + NET_MAC_SIZE == NET_INIT_OFF_MAC2);
static_assert(NET_INIT_OFF_MAC2 + NET_MAC_SIZE == NET_INITIATION_SIZE);

// ---- response, type 2 ------------------------------------------------------------------

inline constexpr size_t NET_RESPONSE_SIZE = 134;
inline constexpr size_t NET_RESP_OFF_RECEIVER = 8; // the initiation's sender index
inline constexpr size_t NET_RESP_OFF_EPHEMERAL = 12;
inline constexpr size_t NET_RESP_OFF_P2 = 76; // P2 sealed: 10 + 16
inline constexpr size_t NET_RESP_OFF_MAC1 = 102;
inline constexpr size_t NET_RESP_OFF_MAC2 = 118;
static_assert(NET_OFF_SENDER + NET_INDEX_SIZE == NET_RESP_OFF_RECEIVER);
static_assert(NET_RESP_OFF_RECEIVER + NET_INDEX_SIZE == NET_RESP_OFF_EPHEMERAL);
static_assert(NET_RESP_OFF_EPHEMERAL + NET_KEY_SIZE == NET_RESP_OFF_P2);
static_assert(NET_RESP_OFF_P2 + NET_P2_SIZE + NET_TAG_SIZE == NET_RESP_OFF_MAC1);
static_assert(NET_RESP_OFF_MAC1 + NET_MAC_SIZE == NET_RESP_OFF_MAC2);
static_assert(NET_RESP_OFF_MAC2 + NET_MAC_SIZE == NET_RESPONSE_SIZE);

// ---- cookie reply, type 3 ---------------------------------------------------------------

inline constexpr size_t NET_COOKIE_SIZE = 16;
inline constexpr size_t NET_COOKIE_NONCE_SIZE = CRYPTO_GCM_NONCE_SIZE;
inline constexpr size_t NET_COOKIE_REPLY_SIZE = 52;
inline constexpr size_t NET_COOKIE_OFF_RECEIVER = 4; // the answered message's sender index
inline constexpr size_t NET_COOKIE_OFF_NONCE = 8;
inline constexpr size_t NET_COOKIE_OFF_SEALED = 20; // the cookie sealed: 16 + 16
static_assert(NET_COOKIE_OFF_RECEIVER + NET_INDEX_SIZE == NET_COOKIE_OFF_NONCE);
static_assert(NET_COOKIE_OFF_NONCE + NET_COOKIE_NONCE_SIZE == NET_COOKIE_OFF_SEALED);
static_assert(NET_COOKIE_OFF_SEALED + NET_COOKIE_SIZE + NET_TAG_SIZE == NET_COOKIE_REPLY_SIZE);

// ---- data, type 4 ------------------------------------------------------------------------

// The header (type, zeros, receiver index, counter) is the additional data
// of the sealed part that follows it.
inline constexpr size_t NET_DATA_OFF_RECEIVER = 4;
inline constexpr size_t NET_DATA_OFF_COUNTER = 8;
inline constexpr size_t NET_DATA_HEADER_SIZE = 16;
inline constexpr size_t NET_DATA_MIN_SIZE = NET_DATA_HEADER_SIZE + NET_TAG_SIZE; // a keepalive
// The largest plaintext a data message carries: what one AEAD call takes.
inline constexpr size_t NET_DATA_MAX_PLAINTEXT = CRYPTO_GCM_MAX_PAYLOAD;
static_assert(NET_DATA_OFF_RECEIVER + NET_INDEX_SIZE == NET_DATA_OFF_COUNTER);
static_assert(NET_DATA_OFF_COUNTER + 8 == NET_DATA_HEADER_SIZE);
static_assert(NET_DATA_MIN_SIZE == 32);

// ---- why a message is dropped ----------------------------------------------------------

// In the order of the receive checks. The message layer (these modules)
// decides the first group; the peer and session layer the second. NET_OK is
// not a drop.
enum net_result : uint8_t {
    NET_OK = 0,
    NET_DROP_SIZE,      // unknown type, or not the type's size (data: shorter than 32)
    NET_DROP_RESERVED,  // a nonzero byte among the three after the type
    NET_DROP_MAC1,      // mac1 does not match this side's static key
    NET_DROP_MAC2,      // under load: mac2 missing or not from a cookie of ours
    NET_DROP_KEY,       // a public key read from the message fails the key check
    NET_DROP_DECRYPT,   // a sealed field or the data does not open
    NET_DROP_TIMESTAMP, // P1's nanoseconds not below 10^9
    NET_DROP_COUNTER,   // data counter not below REJECT_AFTER_MESSAGES
    NET_DROP_OLD,       // data counter older than the replay window
    NET_DROP_DUPLICATE, // data counter seen before
    NET_DROP_CRYPTO,    // the library failed (allocation): not the message's fault
    // Decided by the peer and session layer.
    NET_DROP_UNKNOWN_INDEX, // no session or pending handshake has the receiver index
    NET_DROP_UNKNOWN_PEER,  // the initiation's static key is no configured peer's
    NET_DROP_REPLAYED,      // the initiation's timestamp is not after the peer's latest
    NET_DROP_RATE,          // over the initiations allowed per source address
    NET_DROP_COOKIE_SENT,   // under load: answered with a cookie reply instead
    NET_DROP_EXPIRED,       // the session is older than REJECT_AFTER_TIME
    NET_RESULT_COUNT
};

// A short name of each result, for counters and log lines ("mac1",
// "duplicate"); "?" for a value outside the enumeration.
const char *net_result_name(net_result r);

// ---- field access -----------------------------------------------------------------------

inline uint32_t net_read_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t net_read_le64(const uint8_t *p) {
    const uint64_t high = net_read_le32(p + 4);
    return high << 32 | net_read_le32(p);
}

inline void net_put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void net_put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- functions --------------------------------------------------------------------------

// The first receive check: a known type, the type's exact size (data: at
// least 32 bytes) and three zero bytes after the type. NET_OK, NET_DROP_SIZE
// or NET_DROP_RESERVED; *type is set on NET_OK (type may be null).
net_result net_message_check(const uint8_t *msg, size_t len, uint8_t *type);

// Exact size of a message of this type, 0 for data (any size from 32) and
// for an unknown type.
size_t net_message_size(uint8_t type);

// Writes the 12-byte timestamp of a wall-clock time: 2^62 + seconds, then the
// nanoseconds rounded down to a multiple of 2^24 (so that the clock is not
// exposed finely and a peer's initiations are accepted at most about 60
// times a second). nanoseconds must be below 10^9.
void net_timestamp_make(uint64_t seconds, uint32_t nanoseconds, uint8_t *timestamp);

// True when timestamp a is strictly later than b.
bool net_timestamp_after(const uint8_t *a, const uint8_t *b);

// P1 and P2 to and from their bytes. The parsers check only what the fields
// themselves can say: P1 is NET_DROP_TIMESTAMP when its nanoseconds are not
// below 10^9, P2 is always NET_OK.
void net_p1_write(const NET_P1 *p1, uint8_t *out);
net_result net_p1_read(const uint8_t *in, NET_P1 *p1);
void net_p2_write(const NET_P2 *p2, uint8_t *out);
net_result net_p2_read(const uint8_t *in, NET_P2 *p2);

// The datagram builder of tests, fuzz harnesses and benchmarks: messages as
// a peer seals them, INIT requests, and the inner packets the transport
// carries (big-endian id and timestamp, then sections).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "deze_connections.h"
#include "secure_channel.h"

namespace testkit {

using bytes = std::vector<uint8_t>;

// The timestamp a peer's sealed messages carry unless a caller gives one.
inline constexpr uint16_t kPeerTimestamp = 0x1234;

// Timestamp (little-endian) and message sealed on ctx, as the sending side
// builds them. Empty when sealing fails.
inline bytes sealed_message(sc_context_t *ctx, const uint8_t *msg, size_t len,
                            uint16_t ts = kPeerTimestamp) {
    bytes plain{static_cast<uint8_t>(ts), static_cast<uint8_t>(ts >> 8)};
    plain.insert(plain.end(), msg, msg + len);
    bytes out(plain.size() + 12);
    size_t out_len = 0;
    if (sc_encrypt(ctx, plain.data(), plain.size(), out.data(), &out_len) != SC_OK) return {};
    out.resize(out_len);
    return out;
}

// An INIT message: the code, the sender's node id (big-endian), then the
// MTU 1500 and the keepalive 30 it announces.
inline bytes init_message(uint8_t code, uint64_t node_id) {
    bytes m{code};
    for (int i = 7; i >= 0; i--)
        m.push_back(static_cast<uint8_t>(node_id >> (8 * i)));
    m.insert(m.end(), {0x05, 0xdc, 0x00, 0x1e});
    return m;
}

// Counters back to 0 with the agreed session key kept, as after a fresh key
// agreement: both ends of a connection then derive the same nonces.
inline void restart_context(sc_context_t &ctx, SC_MYKEYS *keys) {
    sc_init_ctx(&ctx, keys);
    ctx.peer_key_set = 1;
    ctx.session_ready = 1;
}

inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Fills n bytes with a fixed pseudo-random pattern derived from seed.
inline void fill_pattern(uint8_t *buf, size_t n, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        buf[i] = static_cast<uint8_t>(x);
    }
}

// Gives an inner packet a new id and the current timestamp, leaving its
// sections as they are.
inline void inner_retag(uint8_t *buf, uint16_t id) {
    put_be16(buf, id);
    put_be16(buf + 2, get_current_timestamp());
}

// Writes an inner packet into buf: id and current timestamp, then a payload
// section of the pattern of `id` filling it to len bytes (len >= 5).
// Returns len.
inline size_t inner_data(uint8_t *buf, size_t len, uint16_t id) {
    inner_retag(buf, id);
    buf[4] = DEZE_SECTION_PAYLOAD;
    fill_pattern(buf + 5, len - 5, id);
    return len;
}

// Writes an inner packet with one ACK section acknowledging ack_id (last
// delivered 0, last received id) and no payload. Returns its length (14).
inline size_t inner_ack(uint8_t *buf, uint16_t id, uint16_t ack_id) {
    inner_retag(buf, id);
    buf[4] = DEZE_SECTION_ACK;
    buf[5] = 1;
    put_be16(buf + 6, ack_id);
    put_be16(buf + 8, 0);
    put_be16(buf + 10, 0);  // last_delivered
    put_be16(buf + 12, id); // last_rx
    return 14;
}

// A datagram record for deze_encrypt_send: the header and room for the
// largest message, zero-filled. Owned by the caller (free()); null when
// memory runs out.
inline DEZE_DGRAM *dgram_new() {
    return static_cast<DEZE_DGRAM *>(calloc(1, sizeof(DEZE_DGRAM) + DEZE_SEND_BUFFER));
}

} // namespace testkit

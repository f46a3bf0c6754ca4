#include "net_messages.h"

#include <cstring>

#include "deze_wire.h"

namespace {

constexpr uint64_t TIMESTAMP_EPOCH = 1ull << 62; // added to the seconds, as TAI64 labels do
constexpr uint32_t NANOS_PER_SECOND = 1000000000;
constexpr uint32_t NANOS_GRAIN = 1u << 24; // about 16.8 ms

constexpr const char *RESULT_NAMES[] = {
    "ok",  "size",      "reserved", "mac1",  "mac2", "key",      "decrypt", "timestamp", "counter",
    "old", "duplicate", "crypto",   "index", "peer", "replayed", "rate",    "cookie",    "expired",
};
static_assert(sizeof RESULT_NAMES / sizeof RESULT_NAMES[0] == NET_RESULT_COUNT);

uint32_t read_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 3; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

} // namespace

const char *net_result_name(net_result r) {
    return r < NET_RESULT_COUNT ? RESULT_NAMES[r] : "?";
}

size_t net_message_size(uint8_t type) {
    switch (type) {
    case NET_MSG_INITIATION:
        return NET_INITIATION_SIZE;
    case NET_MSG_RESPONSE:
        return NET_RESPONSE_SIZE;
    case NET_MSG_COOKIE_REPLY:
        return NET_COOKIE_REPLY_SIZE;
    default:
        return 0;
    }
}

net_result net_message_check(const uint8_t *msg, size_t len, uint8_t *type) {
    if (msg == nullptr || len < NET_OFF_SENDER) return NET_DROP_SIZE;
    const uint8_t t = msg[NET_OFF_TYPE];
    const bool sized =
        t == NET_MSG_DATA ? len >= NET_DATA_MIN_SIZE : len == net_message_size(t) && len != 0;
    if (!sized) return NET_DROP_SIZE;
    if ((msg[1] | msg[2] | msg[3]) != 0) return NET_DROP_RESERVED;
    if (type != nullptr) *type = t;
    return NET_OK;
}

void net_timestamp_make(uint64_t seconds, uint32_t nanoseconds, uint8_t *timestamp) {
    deze_put_be64(timestamp, TIMESTAMP_EPOCH + seconds);
    put_be32(timestamp + 8, nanoseconds - nanoseconds % NANOS_GRAIN);
}

bool net_timestamp_after(const uint8_t *a, const uint8_t *b) {
    return std::memcmp(a, b, NET_TIMESTAMP_SIZE) > 0;
}

void net_p1_write(const NET_P1 *p1, uint8_t *out) {
    std::memcpy(out, p1->timestamp, NET_TIMESTAMP_SIZE);
    deze_put_be64(out + NET_P1_OFF_NODE, p1->node_id);
    deze_put_be16(out + NET_P1_OFF_MTU, p1->mtu);
    deze_put_be16(out + NET_P1_OFF_KEEPALIVE, p1->keepalive);
}

net_result net_p1_read(const uint8_t *in, NET_P1 *p1) {
    if (read_be32(in + 8) >= NANOS_PER_SECOND) return NET_DROP_TIMESTAMP;
    std::memcpy(p1->timestamp, in, NET_TIMESTAMP_SIZE);
    p1->node_id = deze_read_be64(in + NET_P1_OFF_NODE);
    p1->mtu = deze_read_be16(in + NET_P1_OFF_MTU);
    p1->keepalive = deze_read_be16(in + NET_P1_OFF_KEEPALIVE);
    return NET_OK;
}

void net_p2_write(const NET_P2 *p2, uint8_t *out) {
    deze_put_be64(out, p2->node_id);
    deze_put_be16(out + NET_P2_OFF_MTU, p2->mtu);
}

net_result net_p2_read(const uint8_t *in, NET_P2 *p2) {
    p2->node_id = deze_read_be64(in);
    p2->mtu = deze_read_be16(in + NET_P2_OFF_MTU);
    return NET_OK;
}

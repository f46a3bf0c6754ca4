// The receive path of net-wire sockets; see net_receive.h for the order.
#include "net_receive.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "crypto_backend.h"
#include "deze.h"
#include "deze_dump.h"
#include "deze_records.h"
#include "krel_instance.h"
#include "memory_pool.h"
#include "net_cookie.h"
#include "net_data.h"
#include "net_mtu.h"
#include "net_pass.h"
#include "net_peer.h"
#include "net_send.h"
#include "net_session.h"
#include "net_wire.h"
#include "text_forms.h"

namespace {

// A datagram the socket reads lies in a block of the packet pool, from
// MSG_OFFSET on, so that a data message opens in place and the connection's
// input record is laid over its header once opened: the record's data is the
// plaintext, 16 bytes after the message's start, and the record begins
// RECORD_OFFSET into the block, aligned for its pointer.
constexpr size_t MSG_OFFSET = 6;
constexpr size_t RECORD_OFFSET = MSG_OFFSET + NET_DATA_HEADER_SIZE - offsetof(DEZE_DGRAM, data);
static_assert(RECORD_OFFSET % alignof(DEZE_DGRAM) == 0 && RECORD_OFFSET >= MSG_OFFSET);
// What a block holds of a datagram.
constexpr size_t BLOCK_ROOM = KREL_INSTANCE_PKT_OBJECT_SIZE - MSG_OFFSET;
static_assert(BLOCK_ROOM >= 1536);

// One datagram being handled: where it came from and when, and the pool
// block it lies in (one handed over from outside has none until a data
// message needs one).
struct arrival {
    DEZE_SOCKET *sock;
    NET_WIRE *wire;
    const uint8_t *bytes;
    size_t len;
    const sockaddr_storage *from;
    uint64_t now;
    uint8_t *block;
};

net_result drop(const arrival &a, net_result why) {
    net_drop(&a.wire->drops, why, a.from, a.now);
    return why;
}

// ---- initiations --------------------------------------------------------------

// Step 3 for an initiation whose mac1 is good: the load test with its
// cookie reply, then the source's rate. NET_OK when it may go on.
net_result admit_initiation(const arrival &a) {
    NET_WIRE *w = a.wire;
    net_load_count(&w->load, a.now);
    uint8_t source[NET_SOURCE_MAX];
    const size_t source_len = net_source_bytes(a.from, source);
    if (net_load_under(&w->load, a.now)) {
        net_wire_refresh_cookie_secret(w, a.now);
        if (net_mac2_check(a.bytes, a.len, &w->cookie_secrets, source, source_len) != NET_OK) {
            uint8_t nonce[NET_COOKIE_NONCE_SIZE];
            uint8_t reply[NET_COOKIE_REPLY_SIZE];
            if (crypto_random(nonce, sizeof nonce) == 1 &&
                net_cookie_reply_create(&w->cookie_secrets, w->static_key.public_key, source,
                                        source_len, a.bytes, a.len, nonce, reply) == 0)
                net_send_bytes(a.sock, a.from, reply, sizeof reply);
            return NET_DROP_COOKIE_SENT;
        }
    }
    if (!net_ratelimit_allow(w->ratelimit, a.from, a.now)) return NET_DROP_RATE;
    return NET_OK;
}

// Answers an accepted initiation of `peer` whose handshake hs is ready to
// respond: a next session under a fresh index, the response to the source.
void answer(const arrival &a, NET_PEER *peer, NET_HANDSHAKE *hs) {
    KREL_INSTANCE *inst = a.wire->instance;
    const uint32_t index = net_index_add(&a.wire->indices, NET_INDEX_SESSION, peer, nullptr);
    NET_KEYPAIR eph{};
    NET_P2 p2{inst->node_id,
              static_cast<uint16_t>(net_mtu_own(inst->config ? inst->config->global.mtu : 0))};
    uint8_t msg[NET_RESPONSE_SIZE];
    NET_TRANSPORT_KEYS keys{};
    NET_SESSION *s = nullptr;
    if (index != 0 && net_ephemeral_generate(&eph) == 0 &&
        net_response_create(hs, &eph, index, &p2, msg) == 0 && net_split(hs, &keys) == 0)
        s = net_session_new(&keys, false, a.now);
    crypto_wipe(&eph, sizeof eph);
    crypto_wipe(&keys, sizeof keys);
    net_handshake_wipe(hs);
    if (!s || net_macs_write(msg, sizeof msg, peer->mac1_key,
                             net_cookie_usable(&peer->cookie, net_units_to_ms(a.now))) != 0) {
        net_session_free(s);
        net_index_remove(&a.wire->indices, index);
        return;
    }
    net_index_update(&a.wire->indices, index, NET_INDEX_SESSION, s);
    net_peer_install(peer, s, a.now);
    net_peer_heard_from(peer, a.sock, a.from);
    char name[NET_PEER_NAME_SIZE];
    char addr[TF_ADDRESS_TEXT_SIZE];
    const int port = tf_sockaddr_to_string(a.from, addr, sizeof addr);
    deze_printf("[NET] handshake with %s: initiation from %s:%d answered\n",
                net_peer_name(peer, name), addr, port);
    if (net_send_bytes(a.sock, a.from, msg, sizeof msg) == 0)
        net_timers_any_sent(&peer->timers, a.now);
    net_timers_any_received(&peer->timers, a.now);
    net_peer_reschedule(peer, a.now);
}

net_result receive_initiation(const arrival &a) {
    if (net_mac1_check(a.bytes, a.len, a.wire->mac1_key) != NET_OK) return NET_DROP_MAC1;
    if (net_result r = admit_initiation(a)) return r;
    NET_HANDSHAKE hs{};
    uint8_t remote_static[NET_KEY_SIZE];
    net_result r = net_initiation_consume(&hs, &a.wire->static_key, a.bytes, remote_static);
    if (r != NET_OK) return r;
    NET_PEER *peer = net_wire_find_peer(a.wire, remote_static);
    NET_P1 p1{};
    if (!peer)
        r = NET_DROP_UNKNOWN_PEER;
    else
        r = net_initiation_finish(&hs, &a.wire->static_key, peer->static_secret, a.bytes, &p1);
    if (r == NET_OK && peer->has_timestamp &&
        !net_timestamp_after(p1.timestamp, peer->latest_timestamp))
        r = NET_DROP_REPLAYED;
    if (r != NET_OK) {
        net_handshake_wipe(&hs);
        return r;
    }
    memcpy(peer->latest_timestamp, p1.timestamp, NET_TIMESTAMP_SIZE);
    peer->has_timestamp = true;
    peer->node_id = p1.node_id;
    peer->mtu = p1.mtu;
    deze_conn_set_peer_node_id(peer->conn, p1.node_id);
    answer(a, peer, &hs);
    return NET_OK;
}

// ---- responses and cookie replies -------------------------------------------------

// The peer whose handshake the receiver index at `off` names, or null.
NET_PEER *waiting_peer(const arrival &a, size_t off) {
    const net_index_slot *slot = net_index_find(&a.wire->indices, net_read_le32(a.bytes + off));
    return slot && slot->kind == NET_INDEX_HANDSHAKE ? slot->peer : nullptr;
}

net_result receive_response(const arrival &a) {
    if (net_mac1_check(a.bytes, a.len, a.wire->mac1_key) != NET_OK) return NET_DROP_MAC1;
    NET_PEER *peer = waiting_peer(a, NET_RESP_OFF_RECEIVER);
    if (!peer) return NET_DROP_UNKNOWN_INDEX;
    NET_P2 p2{};
    if (net_result r = net_response_consume(&peer->handshake, &a.wire->static_key, a.bytes, &p2))
        return r;
    const uint32_t index = peer->handshake.local_index;
    NET_TRANSPORT_KEYS keys{};
    NET_SESSION *s =
        net_split(&peer->handshake, &keys) == 0 ? net_session_new(&keys, true, a.now) : nullptr;
    crypto_wipe(&keys, sizeof keys);
    if (!s) {
        net_index_remove(&a.wire->indices, index);
        return NET_DROP_CRYPTO;
    }
    // The handshake's index goes on naming its session.
    net_index_update(&a.wire->indices, index, NET_INDEX_SESSION, s);
    const bool replacing = peer->current != nullptr;
    net_peer_install(peer, s, a.now);
    peer->node_id = p2.node_id;
    peer->mtu = p2.mtu;
    deze_conn_set_peer_node_id(peer->conn, p2.node_id);
    DEZE_LINK *link = net_peer_heard_from(peer, a.sock, a.from);
    if (link) link->initialized = 1;
    net_peer_print(peer, replacing ? "session replaced with" : "session established with");
    net_timers_any_received(&peer->timers, a.now);
    // Key confirmation: the responder sends nothing on the session until
    // data arrives on it.
    net_send_keepalive(peer, a.now);
    net_peer_reschedule(peer, a.now);
    return NET_OK;
}

net_result receive_cookie_reply(const arrival &a) {
    NET_PEER *peer = waiting_peer(a, NET_COOKIE_OFF_RECEIVER);
    if (!peer) return NET_DROP_UNKNOWN_INDEX;
    uint8_t cookie[NET_COOKIE_SIZE];
    if (net_result r =
            net_cookie_reply_consume(a.bytes, peer->static_key, peer->handshake_mac1, cookie))
        return r;
    // The next initiation of the round carries mac2 under it.
    net_cookie_hold(&peer->cookie, cookie, net_units_to_ms(a.now));
    crypto_wipe(cookie, sizeof cookie);
    return NET_OK;
}

// ---- data -------------------------------------------------------------------------

// An opened data message: key confirmation, the peer heard from, the inner
// packet to the connection (a keepalive stops here).
net_result deliver_data(const arrival &a, NET_SESSION *s, NET_PEER *peer, DEZE_DGRAM *dgram) {
    if (s == peer->next) net_peer_confirm(peer, a.now);
    net_timers_any_received(&peer->timers, a.now);
    DEZE_LINK *link = net_peer_heard_from(peer, a.sock, a.from);
    // Heard, keepalives included: the sending side picks among links heard lately.
    if (link) link->last_recv_local_time = get_current_time_units();
    const size_t plain = a.len - NET_DATA_MIN_SIZE;
    (plain > 0 ? peer->received_data : peer->received_keepalives)++;
    peer->received_bytes += a.len;
    if (plain > 0 && link) {
        net_timers_data_received(&peer->timers, a.now);
        dgram->link = link;
        dgram->data_len = static_cast<uint16_t>(plain);
        dgram->noencrypt_len = 0;
        dgram->timestamp = 0;
        deze_conn_input(dgram);
    }
    // A session that carries data only towards its initiator is still
    // replaced before it expires.
    if (s == peer->current && s->initiator && !s->rekey_asked &&
        a.now - s->created >= NET_REKEY_ON_RECEIVE_AGE) {
        s->rekey_asked = true;
        net_peer_initiate(peer, a.now, false);
    }
    net_peer_reschedule(peer, a.now);
    return NET_OK;
}

// The block a data message opens in: the arrival's own, or (for bytes from
// outside) a block of the pool that they are copied into. Null when the pool
// has none or the message does not fit.
uint8_t *block_for(const arrival &a) {
    if (a.block) return a.block;
    KREL_INSTANCE *inst = a.wire->instance;
    if (a.len > BLOCK_ROOM) return nullptr;
    auto *block = static_cast<uint8_t *>(memory_pool_alloc(inst->pkt_pool));
    if (block) memcpy(block + MSG_OFFSET, a.bytes, a.len);
    return block;
}

// Opens the data message in its block; *block is the block (to be released
// by the caller when it is not the arrival's), *dgram the input record laid
// over it.
net_result open_data(const arrival &a, NET_SESSION *s, uint8_t **block, DEZE_DGRAM **dgram) {
    *block = block_for(a);
    if (!*block) return NET_DROP_SIZE; // no genuine message is this long (or the pool is empty)
    uint8_t *msg = *block + MSG_OFFSET;
    *dgram = reinterpret_cast<DEZE_DGRAM *>(*block + RECORD_OFFSET);
    return net_data_open(&s->keys, msg, a.len, msg + NET_DATA_HEADER_SIZE, nullptr);
}

net_result receive_data(const arrival &a) {
    const net_index_slot *slot = net_index_find(&a.wire->indices, net_data_receiver(a.bytes));
    if (!slot || slot->kind != NET_INDEX_SESSION || !slot->session) return NET_DROP_UNKNOWN_INDEX;
    NET_SESSION *s = slot->session;
    NET_PEER *peer = slot->peer;
    if (!net_session_alive(s, a.now)) return NET_DROP_EXPIRED;
    uint8_t *block = nullptr;
    DEZE_DGRAM *dgram = nullptr;
    net_result r = open_data(a, s, &block, &dgram);
    if (r == NET_OK) r = deliver_data(a, s, peer, dgram);
    if (block && block != a.block) memory_pool_free(a.wire->instance->pkt_pool, block);
    return r;
}

net_result handle(const arrival &a) {
    uint8_t type = 0;
    if (net_result r = net_message_check(a.bytes, a.len, &type)) return r;
    switch (type) {
    case NET_MSG_INITIATION:
        return receive_initiation(a);
    case NET_MSG_RESPONSE:
        return receive_response(a);
    case NET_MSG_COOKIE_REPLY:
        return receive_cookie_reply(a);
    default:
        return receive_data(a);
    }
}

} // namespace

namespace {

void receive(DEZE_SOCKET *sock, NET_WIRE *wire, const uint8_t *bytes, size_t len,
             const sockaddr_storage *from, uint8_t *block) {
    const arrival a{sock, wire, bytes, len, from, net_clock_monotonic(), block};
    if (net_result r = handle(a)) {
        drop(a, r);
        sock->pkt_format_errors++;
    }
}

} // namespace

void net_receive_datagram(DEZE_SOCKET *sock, const uint8_t *bytes, size_t len,
                          const sockaddr_storage *from) {
    NET_WIRE *wire = net_wire_of(sock ? sock->instance : nullptr);
    if (wire && bytes && from) receive(sock, wire, bytes, len, from, nullptr);
}

namespace {

// What one read asks for: a message per room, each with its source and room
// for its control messages (the segment size of a run).
struct read_batch {
    mmsghdr msgs[NET_READ_MESSAGES];
    iovec iov[NET_READ_MESSAGES];
    sockaddr_storage from[NET_READ_MESSAGES];
    alignas(cmsghdr) uint8_t control[NET_READ_MESSAGES][CMSG_SPACE(sizeof(int)) * 2];
};

// One read of up to `want` messages into the wire's room: how many came, or
// -1 with errno.
int read_messages(int fd, uint8_t *room, read_batch *b, int want) {
    for (int i = 0; i < want; i++) {
        b->iov[i] = {room + static_cast<size_t>(i) * NET_READ_MESSAGE_ROOM, NET_READ_MESSAGE_ROOM};
        b->msgs[i] = {};
        b->from[i] = {};
        msghdr &h = b->msgs[i].msg_hdr;
        h.msg_name = &b->from[i];
        h.msg_namelen = sizeof b->from[i];
        h.msg_iov = &b->iov[i];
        h.msg_iovlen = 1;
        h.msg_control = b->control[i];
        h.msg_controllen = sizeof b->control[i];
    }
    return recvmmsg(fd, b->msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
}

// The size the kernel cut a run's datagrams at, from its UDP_GRO control
// message; 0 for a datagram read alone.
size_t segment_size(msghdr *h) {
    for (cmsghdr *c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<size_t>(size) : 0;
        }
    return 0;
}

// Sends one datagram through the receive steps from a fresh block of the
// pool, as if it had been read alone, so that none sees what another left.
// False when the pool has no block.
bool receive_copy(DEZE_SOCKET *sock, NET_WIRE *wire, const uint8_t *bytes, size_t len,
                  const sockaddr_storage *from) {
    memory_pool *pool = sock->instance->pkt_pool;
    auto *block = static_cast<uint8_t *>(memory_pool_alloc(pool));
    if (!block) return false;
    // A datagram longer than the block arrives cut, and a cut data message
    // fails its tag; handshake messages have exact sizes far below it.
    len = len < BLOCK_ROOM ? len : BLOCK_ROOM;
    memcpy(block + MSG_OFFSET, bytes, len);
    receive(sock, wire, block + MSG_OFFSET, len, from, block);
    memory_pool_free(pool, block);
    return true;
}

// Sends a message's datagrams through the receive steps in order: a run cut
// at its segment size (the last may be shorter), else the one datagram; an
// empty one is skipped. The number of datagrams it held (an empty one counts
// as one), or -1 when the pool ran out, the rest then dropped uncounted.
int receive_message(DEZE_SOCKET *sock, NET_WIRE *wire, const iovec &room, mmsghdr *m) {
    const auto *bytes = static_cast<const uint8_t *>(room.iov_base);
    const size_t len = m->msg_len;
    const size_t seg = segment_size(&m->msg_hdr);
    const size_t step = seg > 0 && seg < len ? seg : len;
    const auto *from = static_cast<const sockaddr_storage *>(m->msg_hdr.msg_name);
    int held = 0;
    for (size_t off = 0; off < len; off += step, held++)
        if (!receive_copy(sock, wire, bytes + off, step < len - off ? step : len - off, from))
            return -1;
    return held > 0 ? held : 1;
}

} // namespace

void net_socket_read(DEZE_SOCKET *sock, int fd) {
    NET_WIRE *wire = net_wire_of(sock->instance);
    uint8_t *room = wire ? net_wire_read_room(wire) : nullptr;
    if (!room) {
        // No state for the wire (or no room for it): one datagram is read
        // away and dropped uncounted, as on the other wire.
        uint8_t discard[1];
        recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        return;
    }
    // A readable socket is drained up to the bound: one wake-up, and one
    // read per NET_READ_MESSAGES messages, for a burst. A read asks for no
    // more messages than datagrams remain, but a run is taken whole, so a
    // pass that meets runs may end past the bound by what its last read held
    // (at most the room's 512 KiB). When the pool has no block, the rest of
    // the read is dropped uncounted and the pass ends.
    net_pass_begin(wire);
    read_batch batch;
    int taken = 0;
    for (int reads = 0; taken < NET_SOCKET_READS_PER_WAKE && reads < NET_SOCKET_READS_PER_WAKE;
         reads++) {
        const int want = std::min(NET_READ_MESSAGES, NET_SOCKET_READS_PER_WAKE - taken);
        const int got = read_messages(fd, room, &batch, want);
        // Nothing waiting (EAGAIN) or an error ends the pass; an error that
        // persists is the next wake's.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bool pool_dry = false;
        for (int i = 0; i < got && !pool_dry; i++) {
            const int held = receive_message(sock, wire, batch.iov[i], &batch.msgs[i]);
            pool_dry = held < 0;
            taken += held;
        }
        if (pool_dry) break;
        // Fewer than asked for: the queue is empty (or an error waits,
        // the next read's); a datagram that comes meanwhile wakes the loop.
        if (got < want) break;
    }
    net_pass_end(wire);
}

int net_socket_prepare(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 ? 0 : -1;
}

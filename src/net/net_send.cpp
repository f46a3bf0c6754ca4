// The send side of the net wire; see net_send.h.
#include "net_send.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "crypto_backend.h"
#include "deze_dump.h"
#include "deze_records.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net_batch.h"
#include "net_mtu.h"
#include "net_peer.h"
#include "net_resolve.h"
#include "net_session.h"
#include "net_wire.h"
#include "text_forms.h"
#include "u_async.h"

namespace {

// The longest event-loop delay armed at once: a later deadline is reached
// in steps (the loop takes an int of time-base units).
constexpr uint64_t MAX_TIMER_DELAY = 3600 * NET_UNITS_PER_SECOND;

static_assert(NET_DATA_MIN_SIZE + NET_MAX_INNER <= NET_BATCH_DATAGRAM_MAX,
              "every data message fits a send batch");

// The link of a round's attempt: configured links take turns, so that a
// connection with several paths tries each; a peer without links of its
// own calls where it was last heard.
DEZE_LINK *initiation_link(const NET_PEER *peer) {
    size_t n = 0;
    for (const DEZE_LINK *l = peer->conn->links; l; l = l->next)
        if (!l->is_server && l->conn) n++;
    if (n == 0) return peer->learned && peer->learned->conn ? peer->learned : nullptr;
    size_t pick = peer->attempts % n;
    for (DEZE_LINK *l = peer->conn->links; l; l = l->next)
        if (!l->is_server && l->conn && pick-- == 0) return l;
    return nullptr;
}

void on_timer(void *arg) {
    auto *peer = static_cast<NET_PEER *>(arg);
    peer->timer = nullptr;
    peer->timer_at = 0;
    net_peer_tick(peer, net_clock_monotonic());
}

bool is_link_of(const DEZE_CONN *conn, const DEZE_LINK *link) {
    for (const DEZE_LINK *l = conn->links; l; l = l->next)
        if (l == link) return true;
    return false;
}

// What the send of a data message of len bytes (header and tag included)
// counts once the kernel has answered: the link's bytes or its error, the
// peer's counts and the timer events of a send at `now`, when the message
// was sealed. Either record may be null (none, or gone while the message
// waited in a batch).
void count_send(DEZE_LINK *link, NET_PEER *peer, size_t len, uint64_t now, bool sent) {
    if (!sent) {
        if (link) link->send_errors++;
        return;
    }
    if (link) link->total_encrypted += len;
    if (!peer) return;
    const bool data = len > NET_DATA_MIN_SIZE;
    (data ? peer->sent_data : peer->sent_keepalives)++;
    peer->sent_bytes += len;
    net_timers_any_sent(&peer->timers, now);
    if (data) net_timers_data_sent(&peer->timers, now, peer->data_jitter);
    if (peer->current && net_session_wants_rekey(peer->current, now))
        net_peer_initiate(peer, now, false);
    net_peer_reschedule(peer, now);
}

// The outcome of a data message that waited in a socket's batch. One with
// a payload that the kernel refused is also the transmit error that
// net_send_inner's -1 would have been (counted on the peer: the transport
// stands above this module).
void on_flushed(const net_batch_note *note, size_t len, int error) {
    count_send(note->link, note->peer, len, note->now, error == 0);
    if (error != 0 && len > NET_DATA_MIN_SIZE && note->peer) note->peer->transmit_refused++;
}

// Seals len bytes (0: a keepalive) on the current session and sends them on
// link at `now`, with the timer events of a send; during a pass the sealed
// message waits in the socket's batch, counted when it goes. 0 or -1.
int seal_and_send(NET_PEER *peer, DEZE_LINK *link, const uint8_t *data, size_t len,
                  uint64_t now) {
    NET_SESSION *s = peer->current;
    uint8_t msg[NET_DATA_MIN_SIZE + NET_MAX_INNER];
    if (!s || net_session_seal(s, data, len, msg, now) != 0) {
        // Nothing may seal: the packet is lost, and a handshake begins.
        net_peer_initiate(peer, now, false);
        return -1;
    }
    const size_t n = NET_DATA_MIN_SIZE + len;
    if (!link || !link->conn) {
        count_send(link, peer, n, now, false);
        return -1;
    }
    const net_batch_note note{link, peer, now};
    if (net_wire_in_pass(peer->wire) &&
        net_batch_add(link->conn, &link->remote_addr, msg, n, &note, on_flushed) == 0)
        return 0;
    const bool sent = net_send_bytes(link->conn, &link->remote_addr, msg, n) == 0;
    count_send(link, peer, n, now, sent);
    return sent ? 0 : -1;
}

} // namespace

int net_send_inner(DEZE_CONN *conn, DEZE_LINK *link, const uint8_t *data, size_t len) {
    if (!conn || conn->wire != DEZE_WIRE_NET || !conn->net_peer || !data || len == 0 ||
        len > NET_MAX_INNER)
        return -1;
    NET_PEER *peer = conn->net_peer;
    if (link && !is_link_of(conn, link)) return -1;
    if (!link) link = net_peer_default_link(peer);
    return seal_and_send(peer, link, data, len, net_clock_monotonic());
}

int net_send_keepalive(NET_PEER *peer, uint64_t now) {
    return seal_and_send(peer, net_peer_default_link(peer), nullptr, 0, now);
}

void net_send_flush(NET_WIRE *wire) {
    if (!wire || !wire->instance) return;
    for (DEZE_SOCKET *s = wire->instance->deze_sockets; s; s = s->next)
        net_batch_flush(s, on_flushed);
}

void net_send_release_batch(DEZE_SOCKET *sock) {
    net_batch_flush(sock, on_flushed);
    net_batch_free(sock);
}

int net_send_bytes(const DEZE_SOCKET *sock, const sockaddr_storage *to, const uint8_t *bytes,
                   size_t len) {
    ssize_t n;
    do
        n = sendto(sock->fd, bytes, len, 0, reinterpret_cast<const sockaddr *>(to),
                   deze_sockaddr_len(to));
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

void net_peer_start(NET_PEER *peer) {
    if (peer && net_peer_has_own_links(peer)) net_peer_initiate(peer, net_clock_monotonic(), false);
}

int net_peer_initiate(NET_PEER *peer, uint64_t now, bool retry) {
    if (!retry && net_timers_in_round(&peer->timers)) return 0;
    if (!retry) peer->attempts = 0;
    if (retry) net_resolve_links(peer); // the last initiation went unanswered
    DEZE_LINK *link = initiation_link(peer);
    if (!link) return -1;
    net_peer_drop_handshake(peer); // every initiation has a fresh index and ephemeral key
    KREL_INSTANCE *inst = peer->conn->instance;
    NET_WIRE *wire = peer->wire;
    const uint32_t index = net_index_add(&wire->indices, NET_INDEX_HANDSHAKE, peer, nullptr);
    NET_KEYPAIR eph{};
    NET_P1 p1{};
    const net_wall_time wall = net_clock_wall();
    net_timestamp_make(wall.seconds, wall.nanoseconds, p1.timestamp);
    p1.node_id = inst->node_id;
    p1.mtu = static_cast<uint16_t>(net_mtu_own(inst->config ? inst->config->global.mtu : 0));
    p1.keepalive = static_cast<uint16_t>(peer->keepalive);
    uint8_t msg[NET_INITIATION_SIZE];
    const bool made = index != 0 && net_ephemeral_generate(&eph) == 0 &&
                      net_initiation_create(&peer->handshake, &wire->static_key, peer->static_key,
                                            peer->static_secret, &eph, index, &p1, msg) == 0 &&
                      net_macs_write(msg, sizeof msg, peer->mac1_key,
                                     net_cookie_usable(&peer->cookie, net_units_to_ms(now))) == 0;
    crypto_wipe(&eph, sizeof eph);
    if (!made) {
        net_index_remove(&wire->indices, index);
        net_handshake_wipe(&peer->handshake);
        return -1;
    }
    memcpy(peer->handshake_mac1, net_mac1_of(msg, sizeof msg), NET_MAC_SIZE);
    peer->attempts++;
    char addr[TF_ADDRESS_TEXT_SIZE];
    const int port = tf_sockaddr_to_string(&link->remote_addr, addr, sizeof addr);
    char name[NET_PEER_NAME_SIZE];
    if (peer->attempts == 1)
        deze_printf("[NET] handshake with %s: initiation sent to %s:%d\n",
                    net_peer_name(peer, name), addr, port);
    else
        deze_printf("[NET] handshake with %s: no response, initiation %u sent to %s:%d\n",
                    net_peer_name(peer, name), peer->attempts, addr, port);
    net_send_bytes(link->conn, &link->remote_addr, msg, sizeof msg);
    net_timers_initiation_sent(&peer->timers, now, net_peer_jitter());
    net_timers_any_sent(&peer->timers, now);
    net_peer_reschedule(peer, now);
    return 0;
}

void net_peer_tick(NET_PEER *peer, uint64_t now) {
    const unsigned due = net_timers_expire(&peer->timers, now);
    if (due & NET_TIMER_GIVE_UP) {
        net_peer_drop_handshake(peer);
        net_peer_print(peer, "no response after 90 s, waiting for traffic to call again:");
    }
    if (due & NET_TIMER_ZERO_KEYS) {
        if (peer->current || peer->previous || peer->next)
            net_peer_print(peer, "sessions wiped after 540 s without a new one:");
        net_peer_drop_sessions(peer);
    }
    if (due & NET_TIMER_RETRY) net_peer_initiate(peer, now, true);
    if (due & NET_TIMER_KEEPALIVE) net_send_keepalive(peer, now);
    if (due & NET_TIMER_HANDSHAKE) {
        peer->data_jitter = net_peer_jitter();
        net_peer_initiate(peer, now, false);
    }
    net_peer_reschedule(peer, now);
}

void net_peer_reschedule(NET_PEER *peer, uint64_t now) {
    const uint64_t at = net_timers_next(&peer->timers);
    if (at == peer->timer_at && (at == 0 || peer->timer)) return;
    // An armed timer due no later than the next event stays: run early, it
    // finds nothing due and arms the next. Every data packet moves the
    // keepalive a little later, and a cancelled timer stays in the loop's
    // heap until its due time: re-arming per packet would keep seconds' worth
    // of them.
    if (peer->timer && at != 0 && at >= peer->timer_at) return;
    net_peer_cancel_timer(peer);
    if (at == 0) return;
    UASYNC *ua = peer->conn && peer->conn->instance ? peer->conn->instance->ua : nullptr;
    if (!ua) return;
    uint64_t delay = at > now ? at - now : 0;
    if (delay > MAX_TIMER_DELAY) delay = MAX_TIMER_DELAY;
    peer->timer = uasync_set_timeout(ua, static_cast<int>(delay), peer, on_timer);
    if (peer->timer) peer->timer_at = at;
}

void net_wire_run_timers(KREL_INSTANCE *instance) {
    if (!instance || !instance->net_wire) return;
    const uint64_t now = net_clock_monotonic();
    NET_PEER *next = nullptr;
    for (NET_PEER *p = instance->net_wire->peers; p; p = next) {
        next = p->next_peer;
        net_peer_tick(p, now);
    }
}

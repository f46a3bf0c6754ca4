// Net-wire peers: their lifetime, their sessions and their timers.
#include "net_peer.h"

#include <cstdlib>
#include <cstring>

#include "crypto_backend.h"
#include "deze_connections.h"
#include "deze_dump.h"
#include "deze_internal.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net_send.h"
#include "net_session.h"
#include "net_wire.h"
#include "text_forms.h"
#include "u_async.h"

namespace {

// The longest event-loop delay armed at once: a later deadline is reached
// in steps (the loop takes an int of time-base units).
constexpr uint64_t MAX_TIMER_DELAY = 3600 * NET_UNITS_PER_SECOND;

void drop_session(NET_PEER *peer, NET_SESSION **slot) {
    if (!*slot) return;
    net_index_remove(&peer->wire->indices, (*slot)->keys.local_index);
    net_session_free(*slot);
    *slot = nullptr;
}

void drop_all_sessions(NET_PEER *peer) {
    drop_session(peer, &peer->current);
    drop_session(peer, &peer->previous);
    drop_session(peer, &peer->next);
}

bool has_own_links(const NET_PEER *peer) {
    for (const DEZE_LINK *l = peer->conn->links; l; l = l->next)
        if (!l->is_server) return true;
    return false;
}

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

UASYNC *loop_of(const NET_PEER *peer) {
    return peer->conn && peer->conn->instance ? peer->conn->instance->ua : nullptr;
}

void cancel_timer(NET_PEER *peer) {
    if (peer->timer) uasync_cancel_timeout(loop_of(peer), peer->timer);
    peer->timer = nullptr;
    peer->timer_at = 0;
}

void print_peer_line(const NET_PEER *peer, const char *what) {
    char name[NET_PEER_NAME_SIZE];
    deze_printf("[NET] %s %s\n", what, net_peer_name(peer, name));
}

} // namespace

int net_peer_attach(DEZE_CONN *conn, const uint8_t *static_key, unsigned keepalive) {
    if (!conn || conn->net_peer || !static_key) return -1;
    if (crypto_p256_valid_public_key(static_key) != CRYPTO_PUBKEY_VALID) return -1;
    NET_WIRE *wire = net_wire_of(conn->instance);
    if (!wire) return -1;
    auto *peer = static_cast<NET_PEER *>(calloc(1, sizeof(NET_PEER)));
    if (!peer) return -1;
    memcpy(peer->static_key, static_key, NET_KEY_SIZE);
    if (net_static_secret(&wire->static_key, static_key, peer->static_secret) != 0 ||
        net_mac1_key(static_key, peer->mac1_key) != 0) {
        crypto_wipe(peer, sizeof *peer);
        free(peer);
        return -1;
    }
    peer->wire = wire;
    peer->conn = conn;
    peer->keepalive = keepalive;
    net_timers_set_persistent(&peer->timers, keepalive);
    peer->next_peer = wire->peers;
    wire->peers = peer;
    conn->net_peer = peer;
    conn->wire = DEZE_WIRE_NET;
    return 0;
}

void net_peer_start(NET_PEER *peer) {
    if (peer && has_own_links(peer)) net_peer_initiate(peer, net_clock_monotonic(), false);
}

void net_peer_free(NET_PEER *peer) {
    if (!peer) return;
    if (peer->received_data + peer->received_keepalives + peer->sent_data + peer->sent_keepalives) {
        char name[NET_PEER_NAME_SIZE];
        deze_printf("[NET] closing with %s: received %llu data, %llu keepalives; sent %llu data, "
                    "%llu keepalives\n",
                    net_peer_name(peer, name), static_cast<unsigned long long>(peer->received_data),
                    static_cast<unsigned long long>(peer->received_keepalives),
                    static_cast<unsigned long long>(peer->sent_data),
                    static_cast<unsigned long long>(peer->sent_keepalives));
    }
    cancel_timer(peer);
    drop_all_sessions(peer);
    net_peer_drop_handshake(peer);
    for (NET_PEER **p = &peer->wire->peers; *p; p = &(*p)->next_peer)
        if (*p == peer) {
            *p = peer->next_peer;
            break;
        }
    if (peer->conn) peer->conn->net_peer = nullptr;
    crypto_wipe(peer, sizeof *peer);
    free(peer);
}

const char *net_peer_name(const NET_PEER *peer, char *buf) {
    char key[9];
    for (int i = 0; i < 4; i++)
        snprintf(key + 2 * i, 3, "%02x", peer->static_key[i]);
    // The node id comes with the peer's first handshake message.
    if (peer->node_id == 0)
        snprintf(buf, NET_PEER_NAME_SIZE, "node ? (key %s)", key);
    else
        snprintf(buf, NET_PEER_NAME_SIZE, "node %llx (key %s)",
                 static_cast<unsigned long long>(peer->node_id), key);
    return buf;
}

uint64_t net_peer_jitter(void) {
    uint32_t r = 0;
    if (crypto_random(reinterpret_cast<uint8_t *>(&r), sizeof r) != 1) r = 0;
    return r % NET_REKEY_JITTER;
}

void net_peer_drop_handshake(NET_PEER *peer) {
    if (peer->handshake.state == NET_HS_NONE) return;
    net_index_remove(&peer->wire->indices, peer->handshake.local_index);
    net_handshake_wipe(&peer->handshake);
}

int net_peer_initiate(NET_PEER *peer, uint64_t now, bool retry) {
    if (!retry && net_timers_in_round(&peer->timers)) return 0;
    if (!retry) peer->attempts = 0;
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
    p1.mtu = static_cast<uint16_t>(inst->config && inst->config->global.mtu > 0
                                       ? inst->config->global.mtu
                                       : DEZE_LINK_MTU);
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

void net_peer_install(NET_PEER *peer, NET_SESSION *s, uint64_t now) {
    if (s->initiator) {
        // A next session (the peer called us while we called it) stays as
        // the previous one: the peer may have completed it as its
        // initiator and send on it, while we send on ours, which it holds
        // the same way. Otherwise the old current stays for data in flight.
        drop_session(peer, &peer->previous);
        if (peer->next) {
            drop_session(peer, &peer->current);
            peer->previous = peer->next;
            peer->next = nullptr;
        } else {
            peer->previous = peer->current;
        }
        peer->current = s;
        net_timers_session_made(&peer->timers, now);
    } else {
        // Sending on it waits for the initiator's first data (key
        // confirmation); the previous session gives way so that at most
        // three exist.
        drop_session(peer, &peer->next);
        drop_session(peer, &peer->previous);
        peer->next = s;
    }
}

void net_peer_confirm(NET_PEER *peer, uint64_t now) {
    drop_session(peer, &peer->previous);
    peer->previous = peer->current;
    peer->current = peer->next;
    peer->next = nullptr;
    net_timers_session_made(&peer->timers, now);
    print_peer_line(peer, peer->previous ? "session replaced with" : "session established with");
}

DEZE_LINK *net_peer_default_link(const NET_PEER *peer) {
    return peer->conn->links;
}

namespace {

bool same_address(const sockaddr_storage *a, const sockaddr_storage *b) {
    return a->ss_family == b->ss_family && memcmp(a, b, deze_sockaddr_len(a)) == 0;
}

// Moves the learned link of a peer without links of its own to `from`.
DEZE_LINK *learn(NET_PEER *peer, DEZE_SOCKET *sock, const sockaddr_storage *from) {
    DEZE_LINK *old = peer->learned;
    if (old && old->conn == sock && same_address(&old->remote_addr, from)) return old;
    // A fresh server link (it sends nothing by itself), entered in the
    // socket's table at its new address; the old one goes.
    DEZE_LINK *fresh = deze_link_new(peer->conn, sock, from, 1);
    if (!fresh) return old;
    peer->learned = fresh;
    if (old) {
        deze_link_close(old);
        char addr[TF_ADDRESS_TEXT_SIZE];
        const int port = tf_sockaddr_to_string(from, addr, sizeof addr);
        char name[NET_PEER_NAME_SIZE];
        deze_printf("[NET] %s now at %s:%d\n", net_peer_name(peer, name), addr, port);
    }
    return fresh;
}

} // namespace

DEZE_LINK *net_peer_heard_from(NET_PEER *peer, DEZE_SOCKET *sock, const sockaddr_storage *from) {
    for (DEZE_LINK *l = peer->conn->links; l; l = l->next)
        if (l->conn == sock && same_address(&l->remote_addr, from)) return l;
    if (!has_own_links(peer)) return learn(peer, sock, from);
    for (DEZE_LINK *l = peer->conn->links; l; l = l->next)
        if (l->conn == sock) return l;
    return peer->conn->links;
}

void net_peer_tick(NET_PEER *peer, uint64_t now) {
    const unsigned due = net_timers_expire(&peer->timers, now);
    if (due & NET_TIMER_GIVE_UP) {
        net_peer_drop_handshake(peer);
        print_peer_line(peer, "no response after 90 s, waiting for traffic to call again:");
    }
    if (due & NET_TIMER_ZERO_KEYS) {
        if (peer->current || peer->previous || peer->next)
            print_peer_line(peer, "sessions wiped after 540 s without a new one:");
        drop_all_sessions(peer);
    }
    if (due & NET_TIMER_RETRY) net_peer_initiate(peer, now, true);
    if (due & NET_TIMER_KEEPALIVE) net_send_keepalive(peer, now);
    if (due & NET_TIMER_HANDSHAKE) net_peer_initiate(peer, now, false);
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
    cancel_timer(peer);
    if (at == 0) return;
    UASYNC *ua = loop_of(peer);
    if (!ua) return;
    uint64_t delay = at > now ? at - now : 0;
    if (delay > MAX_TIMER_DELAY) delay = MAX_TIMER_DELAY;
    peer->timer = uasync_set_timeout(ua, static_cast<int>(delay), peer, on_timer);
    if (peer->timer) peer->timer_at = at;
}

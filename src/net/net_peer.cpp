// Net-wire peers: their lifetime, their sessions, their names and where they
// were heard from. What a peer sends and when (its initiations, keepalives
// and event-loop timer) stands above, in net_send.cpp.
#include "net_peer.h"

#include <cstdlib>
#include <cstring>

#include "crypto_backend.h"
#include "deze_connections.h"
#include "deze_dump.h"
#include "deze_internal.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net_batch.h"
#include "net_session.h"
#include "net_wire.h"
#include "text_forms.h"
#include "u_async.h"

namespace {

void drop_session(NET_PEER *peer, NET_SESSION **slot) {
    if (!*slot) return;
    net_index_remove(&peer->wire->indices, (*slot)->keys.local_index);
    net_session_free(*slot);
    *slot = nullptr;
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
    peer->data_jitter = net_peer_jitter();
    peer->conn = conn;
    peer->keepalive = keepalive;
    net_timers_set_persistent(&peer->timers, keepalive);
    peer->next_peer = wire->peers;
    wire->peers = peer;
    conn->net_peer = peer;
    conn->wire = DEZE_WIRE_NET;
    return 0;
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
    net_peer_cancel_timer(peer);
    net_peer_drop_sessions(peer);
    net_peer_drop_handshake(peer);
    // Datagrams of a pass that this peer sealed go without it.
    for (DEZE_SOCKET *s = peer->wire->instance->deze_sockets; s; s = s->next)
        net_batch_forget_peer(s, peer);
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

void net_peer_drop_sessions(NET_PEER *peer) {
    drop_session(peer, &peer->current);
    drop_session(peer, &peer->previous);
    drop_session(peer, &peer->next);
}

void net_peer_drop_handshake(NET_PEER *peer) {
    if (peer->handshake.state == NET_HS_NONE) return;
    net_index_remove(&peer->wire->indices, peer->handshake.local_index);
    net_handshake_wipe(&peer->handshake);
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
    net_peer_print(peer, peer->previous ? "session replaced with" : "session established with");
}

DEZE_LINK *net_peer_default_link(const NET_PEER *peer) {
    return peer->conn->links;
}

bool net_peer_has_own_links(const NET_PEER *peer) {
    for (const DEZE_LINK *l = peer->conn->links; l; l = l->next)
        if (!l->is_server) return true;
    return false;
}

void net_peer_cancel_timer(NET_PEER *peer) {
    if (peer->timer) {
        KREL_INSTANCE *inst = peer->conn ? peer->conn->instance : nullptr;
        uasync_cancel_timeout(inst ? inst->ua : nullptr, peer->timer);
    }
    peer->timer = nullptr;
    peer->timer_at = 0;
}

void net_peer_print(const NET_PEER *peer, const char *what) {
    char name[NET_PEER_NAME_SIZE];
    deze_printf("[NET] %s %s\n", what, net_peer_name(peer, name));
}

NET_PEER *net_wire_find_peer(const NET_WIRE *wire, const uint8_t *static_key) {
    for (NET_PEER *p = wire->peers; p; p = p->next_peer)
        if (memcmp(p->static_key, static_key, NET_KEY_SIZE) == 0) return p;
    return nullptr;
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
    if (!net_peer_has_own_links(peer)) return learn(peer, sock, from);
    for (DEZE_LINK *l = peer->conn->links; l; l = l->next)
        if (l->conn == sock) return l;
    return peer->conn->links;
}

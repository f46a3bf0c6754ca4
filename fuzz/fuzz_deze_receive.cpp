// Datagrams through the receive path of a server socket, from an address
// that has no link and from the peer of a known, initialized link.
//
// Input layout: one control byte, then the body.
//   bit 0   sender: 0 an unknown address, 1 the peer of the known link
//   bit 1   0: the body is the datagram, sent as it is
//           1: the body is a message; the harness seals "timestamp | message"
//              the way a genuine peer would (for the unknown address under
//              the client key agreed with the server, for the known link
//              with the counterpart of the link's connection context)
//   bits 2-3, sealed for the unknown address only: the 64-byte clear tail is
//           0 the sealing public key, 1 the other valid key, 2 the first 64
//           body bytes (the message follows them), 3 none
//   bit 4,  sealed for the unknown address only: seal under a second key
//           pair instead of the known peer's (the node id of the known
//           connection under another key)
//   bit 5,  sealed: for the known link, the first body byte (mod 20) names
//           how many messages of the peer were lost before this one (the
//           receive window); for the unknown address, an accepted request is
//           followed by the client's retry, the same message sealed anew,
//           which now arrives from a known address and is answered again
//   bit 6,  with bit 5 for the unknown address: then the retry's very bytes
//           once more, a replay that must be refused
// Raw datagrams cannot be forged, so each of them must be rejected: counted
// once in pkt_format_errors, with no connection or link created and no answer
// sent. An accepted INIT request is answered exactly once, to its sender. Whatever an
// input creates (connections and server links of accepted INIT requests) is
// closed afterwards and the fixture is put back as it was, so every input
// starts from the same state.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_instance.h"

namespace {

// The node id the known link's connection has for its peer; seeds use it to
// reach the "known node id" branches of the handshake.
constexpr uint64_t kKnownPeerNode = 0x2222;

struct Fixture {
    KREL_INSTANCE *inst;
    DEZE_SOCKET *sock;
    sockaddr_storage sock_addr;
    SC_MYKEYS client_keys;  // the known peer's key pair
    SC_MYKEYS other_keys;   // a valid key pair nobody configured
    DEZE_CONN *known;       // the connection of the known link
    DEZE_LINK *link;        // the known link
    int known_fd;           // the known link's peer
    int stranger_fd;        // an address without link
    sc_context_t init_ctx;  // client side of a fresh INIT exchange
    sc_context_t other_ctx; // the same for the second key pair
    sc_context_t peer_ctx;  // counterpart of known->crypto_ctx
};

// One second per input: every input starts the contexts' counters over,
// and a restarted counter may seal only in a second its key has not sealed
// in.
int64_t g_pinned_second = 1700000000;
int64_t pinned_clock() {
    return g_pinned_second;
}

Fixture &fixture() {
    static Fixture *f = [] {
        auto *x = new Fixture{};
        sc_set_clock(pinned_clock);
        x->inst = krel_fuzz::make_instance(0x1111);
        krel_fuzz::quiet_log_when_fuzzing();
        if (sc_generate_keypair(&x->client_keys) != SC_OK ||
            sc_generate_keypair(&x->other_keys) != SC_OK)
            abort();
        sockaddr_storage local = testkit::loopback4(0);
        x->sock = deze_socket_add(x->inst, &local, 0, 0, 0);
        if (!x->sock) abort();
        x->sock_addr = krel_fuzz::bound_address(x->sock->fd);
        x->known_fd = krel_fuzz::loopback_socket();
        x->stranger_fd = krel_fuzz::loopback_socket();

        x->known = deze_connection_create(x->inst);
        if (!x->known || sc_set_peer_public_key(
                             &x->known->crypto_ctx,
                             reinterpret_cast<const char *>(x->client_keys.public_key), 0) != SC_OK)
            abort();
        deze_conn_set_peer_node_id(x->known, kKnownPeerNode);
        // A client link whose handshake has completed: its first request
        // went to the peer socket, the retry timer is stopped.
        sockaddr_storage peer = krel_fuzz::bound_address(x->known_fd);
        x->link = deze_link_new(x->known, x->sock, &peer, 0);
        if (!x->link) abort();
        if (x->link->init_timer) uasync_cancel_timeout(x->inst->ua, x->link->init_timer);
        x->link->init_timer = nullptr;
        x->link->initialized = 1;

        sc_init_ctx(&x->init_ctx, &x->client_keys);
        sc_init_ctx(&x->peer_ctx, &x->client_keys);
        sc_init_ctx(&x->other_ctx, &x->other_keys);
        if (sc_set_peer_public_key(&x->init_ctx,
                                   reinterpret_cast<const char *>(x->inst->my_keys.public_key),
                                   0) != SC_OK ||
            sc_set_peer_public_key(&x->peer_ctx,
                                   reinterpret_cast<const char *>(x->inst->my_keys.public_key),
                                   0) != SC_OK ||
            sc_set_peer_public_key(&x->other_ctx,
                                   reinterpret_cast<const char *>(x->inst->my_keys.public_key),
                                   0) != SC_OK)
            abort();
        // The link's first INIT request is waiting at its peer socket.
        krel_fuzz::drain(x->known_fd);
        return x;
    }();
    return *f;
}

// "timestamp | message" sealed on ctx, as the sending side builds it.
std::vector<uint8_t> seal(sc_context_t &ctx, const uint8_t *msg, size_t len) {
    std::vector<uint8_t> out = testkit::sealed_message(&ctx, msg, len);
    if (out.empty()) abort();
    return out;
}

// Closes what the input created and restores the known connection and link.
void restore(Fixture &f) {
    DEZE_CONN *next = nullptr;
    for (DEZE_CONN *c = f.inst->connections; c; c = next) {
        next = c->next;
        if (c != f.known) deze_connection_close(c);
    }
    DEZE_LINK *l = f.known->links;
    while (l) {
        DEZE_LINK *after = l->next;
        if (l != f.link) deze_link_close(l);
        l = after;
    }
    if (f.inst->connections != f.known || f.known->next || f.inst->connections_count != 1) abort();
    if (f.sock->num_channels != 1 || f.sock->links[0] != f.link) abort();
    deze_conn_reset(f.known);
    deze_conn_set_peer_node_id(f.known, kKnownPeerNode); // the index follows
    f.link->mtu = DEZE_LINK_MTU;
    f.link->initialized = 1;
    if (f.link->init_timer) abort(); // nothing may restart the handshake
    f.sock->errorcode = 0;
    f.sock->pkt_format_errors = 0;
    krel_fuzz::restart_context(f.known->crypto_ctx, &f.inst->my_keys);
    krel_fuzz::restart_context(f.peer_ctx, &f.client_keys);
    krel_fuzz::restart_context(f.init_ctx, &f.client_keys);
    krel_fuzz::restart_context(f.other_ctx, &f.other_keys);
    krel_fuzz::drain(f.known_fd);
    krel_fuzz::drain(f.stranger_fd);
    // Anything a failed send may have left unread on the server socket.
    krel_fuzz::drain(f.sock->fd);
}

std::vector<uint8_t> build(Fixture &f, uint8_t control, const uint8_t *body, size_t len) {
    const bool from_known = control & 1;
    if (!(control & 2)) return std::vector<uint8_t>(body, body + len);
    if (from_known) {
        if ((control & 0x20) && len > 0) {
            f.peer_ctx.tx_counter += body[0] % 20; // messages lost on the way
            body++;
            len--;
        }
        return seal(f.peer_ctx, body, len);
    }
    const unsigned tail = (control >> 2) & 3;
    const bool other_sealer = control & 0x10;
    sc_context_t &sealer = other_sealer ? f.other_ctx : f.init_ctx;
    const uint8_t *key = other_sealer ? f.other_keys.public_key : f.client_keys.public_key;
    if (tail == 1) key = other_sealer ? f.client_keys.public_key : f.other_keys.public_key;
    if (tail == 2) {
        if (len < 64) return {};
        key = body;
        body += 64;
        len -= 64;
    }
    std::vector<uint8_t> dgram = seal(sealer, body, len);
    if (tail != 3) dgram.insert(dgram.end(), key, key + 64);
    return dgram;
}

} // namespace

KREL_FUZZ_TARGET(deze_receive) {
    Fixture &f = fixture();
    if (size == 0) return 0;
    g_pinned_second++;
    const uint8_t control = data[0];
    std::vector<uint8_t> dgram = build(f, control, data + 1, size - 1);
    // A UDP datagram on loopback; the receive path reads at most 1536 bytes.
    if (dgram.empty() || dgram.size() > 2048) return 0;
    const int from = (control & 1) ? f.known_fd : f.stranger_fd;
    krel_fuzz::send_to(from, f.sock_addr, dgram.data(), dgram.size());
    deze_connections_read_callback(f.sock->fd, f.sock);

    const bool rejected = f.sock->pkt_format_errors == 1;
    if (f.sock->pkt_format_errors > 1) abort();
    if (!rejected && (control & 0x23) == 0x22) {
        // The client's retry from the address that now has a link: answered
        // as well when it has the exact shape of a request (91 bytes, the
        // connection's key in clear), else refused; a replay of its bytes is
        // refused and not answered.
        std::vector<uint8_t> retry = build(f, control, data + 1, size - 1);
        krel_fuzz::send_to(f.stranger_fd, f.sock_addr, retry.data(), retry.size());
        deze_connections_read_callback(f.sock->fd, f.sock);
        const bool shaped = retry.size() == DEZE_INIT_DATAGRAM && ((control >> 2) & 3) == 0;
        if (f.sock->pkt_format_errors != (shaped ? 0u : 1u) ||
            krel_fuzz::drain(f.stranger_fd) != (shaped ? 2 : 1))
            abort();
        if (shaped && (control & 0x40)) {
            krel_fuzz::send_to(f.stranger_fd, f.sock_addr, retry.data(), retry.size());
            deze_connections_read_callback(f.sock->fd, f.sock);
            if (f.sock->pkt_format_errors != 1 || krel_fuzz::drain(f.stranger_fd) != 0) abort();
        }
        restore(f);
        return 0;
    }
    // A request naming the known node id either joins the known connection
    // (same key) or is refused (another key): never a second connection
    // for that node.
    int for_known_node = 0;
    for (DEZE_CONN *c = f.inst->connections; c; c = c->next)
        for_known_node += c->peer_node_id == kKnownPeerNode;
    if (!(control & 1) && for_known_node != 1) abort();
    if (rejected && (f.inst->connections_count != 1 || testkit::count_links(f.known) != 1 ||
                     f.sock->num_channels != 1))
        abort();
    if (!(control & 2) && !rejected) abort();
    // A rejected datagram is never answered; an accepted INIT request gets
    // exactly one response, to its sender.
    const int to_stranger = krel_fuzz::drain(f.stranger_fd);
    const int to_known = krel_fuzz::drain(f.known_fd);
    if (rejected && (to_stranger != 0 || to_known != 0)) abort();
    if (!rejected && !(control & 1) && (to_stranger != 1 || to_known != 0)) abort();
    restore(f);
    return 0;
}

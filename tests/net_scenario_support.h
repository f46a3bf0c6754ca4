// Fixtures of the net wire's scenario tests: endpoints whose sockets speak
// the net wire, joined through the scripted lossy relay, with both clocks
// of the wire behind a fake that the test moves. Nothing waits for a timer:
// a test moves the clock and runs the peers' timers itself.
#pragma once

#include <memory>
#include <vector>

#include "deze_test_support.h"
#include "lossy_relay.h"
#include "net/net_clock.h"
#include "net/net_peer.h"
#include "net/net_receive.h"
#include "net/net_send.h"
#include "net/net_session.h"
#include "net/net_timers.h"
#include "net/net_wire.h"

namespace net_scenario {

using namespace deze_test;

constexpr uint64_t S = NET_UNITS_PER_SECOND;

// Both clocks of the wire, installed for the life of the record.
struct FakeClocks {
    uint64_t mono = 1000 * S;
    net_wall_time wall{1767225600, 0};
    net_clock_source source{[](void *a) { return static_cast<FakeClocks *>(a)->mono; },
                            [](void *a) { return static_cast<FakeClocks *>(a)->wall; }, this};
    FakeClocks() { net_clock_install(&source); }
    ~FakeClocks() { net_clock_install(nullptr); }
    FakeClocks(const FakeClocks &) = delete;
    FakeClocks &operator=(const FakeClocks &) = delete;
    // Both clocks move on by `units`.
    void advance(uint64_t units) {
        mono += units;
        const uint64_t ns = wall.nanoseconds + (units % S) * 100000;
        wall.seconds += units / S + ns / 1000000000;
        wall.nanoseconds = static_cast<uint32_t>(ns % 1000000000);
    }
};

// An inner packet with id `id` and a payload of `extra` bytes.
inline std::vector<uint8_t> inner_packet(uint16_t id, size_t extra = 3) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x12, 0x34,
                              0x00};
    for (size_t i = 0; i < extra; i++)
        p.push_back(static_cast<uint8_t>(id + i));
    return p;
}

inline bool stored(const DEZE_CONN *deze, uint16_t id) {
    for (const rx_packet *p = deze ? deze->rx_list : nullptr; p; p = p->next)
        if (p->id == id) return true;
    return false;
}

inline size_t stored_count(const DEZE_CONN *deze) {
    size_t n = 0;
    for (const rx_packet *p = deze ? deze->rx_list : nullptr; p; p = p->next)
        n++;
    return n;
}

// One endpoint: a bare instance with one net-wire socket on 127.0.0.1 and
// at most one peer.
struct NetNode {
    std::unique_ptr<TestNode> node;
    DEZE_SOCKET *sock = nullptr;
    DEZE_CONN *conn = nullptr;

    // A new endpoint; `keys` (may be null: fresh ones) and `port` (0: any)
    // let a restarted one come back as the same host.
    explicit NetNode(uint64_t node_id, const SC_MYKEYS *keys = nullptr, uint16_t port = 0) {
        node = std::make_unique<TestNode>(node_id);
        if (keys) node->inst->my_keys = *keys;
        const sockaddr_storage at = loopback4(port);
        sock = deze_socket_add(node->inst, &at, 0, 0, 0);
        EXPECT_NE(sock, nullptr);
        if (sock) {
            sock->wire = DEZE_WIRE_NET;
            net_socket_prepare(sock->fd); // as the setup of a `wire = net` server does
        }
    }
    KREL_INSTANCE *inst() const { return node->inst; }
    uint16_t port() const { return bound_port(sock->fd); }
    NET_PEER *peer() const { return conn ? conn->net_peer : nullptr; }
    NET_WIRE *wire() const { return inst()->net_wire; }
    // The connection to the peer whose public key is `key`; with `to`, a
    // link to that address (this side then calls), else none (it answers).
    void add_peer(const uint8_t *key, unsigned keepalive, const sockaddr_storage *to = nullptr) {
        conn = deze_connection_create(inst());
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(net_peer_attach(conn, key, keepalive), 0);
        if (to) {
            ASSERT_NE(deze_link_new(conn, sock, to, 0), nullptr);
        }
    }
    uint64_t drops(net_result r) const { return wire() ? wire()->drops.total[r] : 0; }
};

// A caller and an answerer through the relay: the caller's link points at
// the relay's client side; the answerer has no link of its own.
struct NetPair {
    FakeClocks clocks;
    std::unique_ptr<NetNode> answerer;
    std::unique_ptr<NetNode> caller;
    std::unique_ptr<LossyRelay> relay;
    unsigned caller_keepalive = 0;
    unsigned answerer_keepalive = 0;

    explicit NetPair(unsigned caller_ka = 0, unsigned answerer_ka = 0)
        : caller_keepalive(caller_ka), answerer_keepalive(answerer_ka) {
        answerer = std::make_unique<NetNode>(0xB0B);
        relay = std::make_unique<LossyRelay>(loopback4(answerer->port()));
        caller = std::make_unique<NetNode>(0xA11CE);
        answerer->add_peer(caller->inst()->my_keys.public_key, answerer_keepalive);
        const sockaddr_storage to = relay->client_side_addr();
        caller->add_peer(answerer->inst()->my_keys.public_key, caller_keepalive, &to);
    }
    // The caller's first initiation.
    void start() { net_peer_start(caller->peer()); }
    // Delivers everything in flight. Loopback hands a datagram over before
    // sendto returns, so a round that moves nothing ends it; the one short
    // wait covers a busy machine.
    void settle_all() {
        for (int idle = 0; idle < 2;) {
            size_t moved = relay->step();
            for (DEZE_SOCKET *s : {answerer->sock, caller->sock})
                while (readable(s->fd, 0)) {
                    deze_connections_read_callback(s->fd, s);
                    moved++;
                }
            if (moved) {
                idle = 0;
                continue;
            }
            if (idle++ == 1) break;
            std::vector<pollfd> fds = {{relay->client_side, POLLIN, 0},
                                       {relay->server_side, POLLIN, 0},
                                       {answerer->sock->fd, POLLIN, 0},
                                       {caller->sock->fd, POLLIN, 0}};
            poll(fds.data(), fds.size(), 1);
        }
    }
    // A side that restarts: new process state, same file (keys, port).
    void restart_caller() {
        const SC_MYKEYS keys = caller->inst()->my_keys;
        const uint16_t port = caller->port();
        caller.reset();
        caller = std::make_unique<NetNode>(0xA11CE, &keys, port);
        const sockaddr_storage to = relay->client_side_addr();
        caller->add_peer(answerer->inst()->my_keys.public_key, caller_keepalive, &to);
    }
    void restart_answerer() {
        const SC_MYKEYS keys = answerer->inst()->my_keys;
        const uint16_t port = answerer->port();
        answerer.reset();
        answerer = std::make_unique<NetNode>(0xB0B, &keys, port);
        answerer->add_peer(caller->inst()->my_keys.public_key, answerer_keepalive);
    }
    // Both clocks move on by `units` in steps of at most `step`, each step
    // running the peers' due timers and delivering what they sent.
    void advance(uint64_t units, uint64_t step = S / 10) {
        while (units > 0) {
            const uint64_t d = units < step ? units : step;
            clocks.advance(d);
            units -= d;
            net_wire_run_timers(caller->inst());
            net_wire_run_timers(answerer->inst());
            settle_all();
        }
    }
    // Advances until `cond` holds, at most `limit`; the time it took, or
    // UINT64_MAX when it never held.
    template <typename F>
    uint64_t until(F &&cond, uint64_t limit, uint64_t step = S / 10) {
        uint64_t waited = 0;
        settle_all();
        while (!cond()) {
            if (waited >= limit) return UINT64_MAX;
            advance(step, step);
            waited += step;
        }
        return waited;
    }
    // Both sides have a current session, made by one handshake.
    bool joined() const {
        const NET_PEER *a = caller->peer(), *b = answerer->peer();
        return a && b && a->current && b->current &&
               a->current->keys.local_index == b->current->keys.remote_index &&
               b->current->keys.local_index == a->current->keys.remote_index;
    }
    int send_to_answerer(uint16_t id, size_t extra = 3) {
        const auto p = inner_packet(id, extra);
        return net_send_inner(caller->conn, nullptr, p.data(), p.size());
    }
    int send_to_caller(uint16_t id, size_t extra = 3) {
        const auto p = inner_packet(id, extra);
        return net_send_inner(answerer->conn, nullptr, p.data(), p.size());
    }
};

} // namespace net_scenario

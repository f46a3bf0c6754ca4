// Two endpoints joined by the net wire, for fuzz harnesses and benchmarks:
// A and B, each a bare instance with one net-wire socket on loopback and the
// other as its peer (both with a link to the other), joined by one handshake
// run through the real receive path (B calls A). The wall clock of the wire
// steps a second at every read while a pair exists, so that each initiation
// is later than the one before.
#pragma once

#include <cstdlib>
#include <sys/socket.h>
#include <vector>

#include "net/net_clock.h"
#include "net/net_peer.h"
#include "net/net_receive.h"
#include "net/net_send.h"
#include "net/net_session.h"
#include "net/net_wire.h"
#include "testkit/bare_instance.h"
#include "testkit/loopback.h"

namespace testkit {


struct NetEnd {
    KREL_INSTANCE *inst = nullptr;
    DEZE_SOCKET *sock = nullptr;
    DEZE_CONN *conn = nullptr;
    sockaddr_storage addr{};
    NET_PEER *peer() const { return conn->net_peer; }
};

// The wall clock of the harnesses moves a second at every read, so that each
// initiation's timestamp is later than the one before (two within 16 ms
// would share one, and the second is a replay); the monotonic clock is the
// system's.
inline net_wall_time stepping_wall(void *) {
    static uint64_t seconds = 1767225600;
    return {++seconds, 0};
}

struct NetPair {
    NetEnd a, b;

    NetPair() {
        static const net_clock_source clocks{nullptr, stepping_wall, nullptr};
        net_clock_install(&clocks);
        make_end(&a, 0xA);
        make_end(&b, 0xB);
        join_ends(&a, &b);
        join_ends(&b, &a);
        // B calls A: initiation, response, keepalive.
        net_peer_start(b.peer());
        pump(a);
        pump(b);
        pump(a);
        if (!a.peer()->current || !b.peer()->current) abort();
    }
    ~NetPair() {
        bare_instance_free(a.inst);
        bare_instance_free(b.inst);
        net_clock_install(nullptr);
    }
    NetPair(const NetPair &) = delete;
    NetPair &operator=(const NetPair &) = delete;

    // The datagram waiting at an end's socket, read past its receive path.
    static std::vector<uint8_t> take(const NetEnd &e) {
        std::vector<uint8_t> buf(2048);
        const ssize_t n = recv(e.sock->fd, buf.data(), buf.size(), 0);
        if (n <= 0) abort();
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Reads one datagram at an end through the real receive path.
    static void pump(const NetEnd &e) { net_socket_read(e.sock, e.sock->fd); }
    // Feeds bytes to A as from B.
    void feed_a(const std::vector<uint8_t> &datagram) {
        net_receive_datagram(a.sock, datagram.data(), datagram.size(), &b.addr);
    }

  private:
    static void make_end(NetEnd *e, uint64_t node) {
        e->inst = bare_instance_new(node);
        if (!e->inst) abort();
        sockaddr_storage local = testkit::loopback4(0);
        e->sock = deze_socket_add(e->inst, &local, 0, 0, 0);
        if (!e->sock) abort();
        e->sock->wire = DEZE_WIRE_NET;
        e->addr = testkit::bound_address(e->sock->fd);
        e->conn = deze_connection_create(e->inst);
        if (!e->conn) abort();
    }
    static void join_ends(NetEnd *e, const NetEnd *other) {
        if (net_peer_attach(e->conn, other->inst->my_keys.public_key, 0) != 0) abort();
        if (!deze_link_new(e->conn, e->sock, &other->addr, 0)) abort();
    }
};

} // namespace testkit

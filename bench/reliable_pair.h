// The reliable family's fixture: the shared net-wire pair (testkit) with
// each connection's reliable transport in use, B the sender ("caller") and
// A the receiver, which counts what it is delivered. Real clocks but the
// wire's stepping wall clock; nothing is printed per datagram on this wire.
#pragma once

#include <cstdint>
#include <memory>

#include "deze.h"
#include "deze_reliable.h"
#include "deze_socket.h"
#include "testkit/net_pair.h"

struct reliable_pair {
    testkit::NetPair net;
    const testkit::NetEnd &caller = net.b;
    const testkit::NetEnd &answerer = net.a;
    uint64_t delivered = 0;
};

inline void reliable_pair_count(DEZE_CONN *, const uint8_t *, size_t, void *arg) {
    static_cast<reliable_pair *>(arg)->delivered++;
}

// Reads what waits at one end's socket through the receive path; how many.
inline size_t reliable_side_read(const testkit::NetEnd &e) {
    size_t n = 0;
    while (testkit::readable(e.sock->fd, 0)) {
        deze_connections_read_callback(e.sock->fd, e.sock);
        n++;
    }
    return n;
}

inline void reliable_pair_settle(const reliable_pair *p) {
    while (reliable_side_read(p->answerer) + reliable_side_read(p->caller) > 0) {
    }
}

// Runs both loops' due timers and the wire's, then what they sent.
inline void reliable_pair_tick(const reliable_pair *p) {
    uasync_poll(p->caller.inst->ua, 0);
    uasync_poll(p->answerer.inst->ua, 0);
    net_wire_run_timers(p->caller.inst);
    net_wire_run_timers(p->answerer.inst);
    reliable_pair_settle(p);
}

inline void reliable_pair_free(reliable_pair *p) {
    delete p;
}

// A joined pair whose transports are in use; null when that failed.
inline reliable_pair *reliable_pair_new() {
    auto *p = new reliable_pair;
    if (deze_set_delivery(p->answerer.conn, reliable_pair_count, p) != 0 ||
        deze_set_delivery(p->caller.conn, nullptr, nullptr) != 0) {
        delete p;
        return nullptr;
    }
    return p;
}

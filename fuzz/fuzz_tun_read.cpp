// Packets read from the TUN device by the instance's read handler.
//
// The TUN descriptor of each instance is one end of a SOCK_SEQPACKET socket
// pair, which keeps packet boundaries as the TUN driver does; the harness
// writes each input as one packet into the other end and lets the event loop
// dispatch the handler. Two instances take every packet: one whose routing
// table holds local, forwarded, inactive and default-free routes, and one
// without a routing table. The handler must read exactly the one packet.
#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

#include "fuzz_common.h"
#include "fuzz_instance.h"
#include "routing.h"
#include "tun_if.h"

namespace {

struct Side {
    KREL_INSTANCE *inst;
    int writer; // our end of the pair; the instance reads the other
};

route_entry route(uint32_t network, uint8_t prefix, DEZE_SOCKET *next_hop, uint8_t flags) {
    route_entry r{};
    r.network = network;
    r.prefix_length = prefix;
    r.next_hop = next_hop;
    r.next_hop_ip = next_hop ? 0xC0A80001 : 0;
    r.type = ROUTE_TYPE_STATIC;
    r.flags = flags;
    return r;
}

routing_table *make_table() {
    routing_table *t = routing_table_create();
    if (!t) abort();
    // Only stored and copied, never followed.
    auto *gateway = reinterpret_cast<DEZE_SOCKET *>(static_cast<uintptr_t>(0x1000));
    const route_entry routes[] = {
        route(0x0A000000, 24, nullptr, ROUTE_FLAG_ACTIVE),    // 10.0.0.0/24 local
        route(0xC0A80000, 16, gateway, ROUTE_FLAG_ACTIVE),    // 192.168.0.0/16
        route(0xAC100000, 12, gateway, ROUTE_FLAG_VALIDATED), // 172.16.0.0/12 inactive
        route(0x0A010000, 16, gateway, ROUTE_FLAG_ACTIVE | ROUTE_FLAG_LEARNED), // 10.1.0.0/16
        route(0x0A000005, 32, gateway, ROUTE_FLAG_ACTIVE),                      // one host
    };
    for (const route_entry &r : routes)
        if (!routing_table_insert(t, &r)) abort();
    return t;
}

Side make_side(bool with_table) {
    Side s{};
    s.inst = krel_fuzz::make_instance(with_table ? 0x3333 : 0x4444);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) abort();
    int sndbuf = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    s.writer = pair[0];
    s.inst->tun.fd = pair[1];
    if (with_table) s.inst->routing_table = make_table();
    if (krel_instance_register_sockets(s.inst) != 0) abort();
    return s;
}

Side *sides() {
    static Side *s = [] {
        auto *x = new Side[2];
        x[0] = make_side(true);
        x[1] = make_side(false);
        krel_fuzz::quiet_log_when_fuzzing();
        return x;
    }();
    return s;
}

} // namespace

KREL_FUZZ_TARGET(tun_read) {
    // Larger than any packet the device hands over, well within the buffer.
    if (size > 65536) return 0;
    Side *s = sides();
    for (int i = 0; i < 2; i++) {
        if (send(s[i].writer, data, size, MSG_DONTWAIT) != static_cast<ssize_t>(size)) abort();
        uasync_poll(s[i].inst->ua, 0);
        // The handler takes one packet per readiness report: nothing is left.
        uint8_t probe;
        if (recv(s[i].inst->tun.fd, &probe, 1, MSG_DONTWAIT) >= 0 || errno != EAGAIN) abort();
    }
    return 0;
}

// The bare instance and loopback sockets of the transport and TUN harnesses,
// from the fixture shared with the tests and benchmarks. A harness cannot
// fuzz anything without them, so every failure here aborts.
#pragma once

#include <cstdlib>
#include <sys/socket.h>

#include "testkit/bare_instance.h"
#include "testkit/datagram.h"
#include "testkit/loopback.h"

namespace krel_fuzz {

using testkit::bound_address;
using testkit::drain;
using testkit::restart_context;

// A bare instance with the shared defaults (the configured MTU its INIT
// responses announce is testkit::kBareMtu).
inline KREL_INSTANCE *make_instance(uint64_t node_id) {
    KREL_INSTANCE *inst = testkit::bare_instance_new(node_id);
    if (!inst) abort();
    return inst;
}

// A non-blocking UDP socket bound to an ephemeral loopback port.
inline int loopback_socket() {
    const int fd = testkit::loopback_socket(SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) abort();
    // Room for every answer an input can provoke before the drain.
    int rcvbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return fd;
}

inline void send_to(int fd, const sockaddr_storage &to, const uint8_t *data, size_t len) {
    if (!testkit::send_to(fd, to, data, len)) abort();
}

} // namespace krel_fuzz

// A tunnel instance for the transport and TUN harnesses, built without a
// configuration file: its own event loop, a fresh key pair, a node id, the
// packet pool and an empty configuration record (the receive path reads the
// configured MTU from it). Plus loopback UDP sockets that the harness owns.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config_parser.h"
#include "deze_connections.h"
#include "krel_instance.h"
#include "memory_pool.h"
#include "secure_channel.h"
#include "u_async.h"

namespace krel_fuzz {

// The configured MTU the server sends in its INIT responses.
constexpr int kFuzzMtu = 1400;

inline KREL_INSTANCE *make_instance(uint64_t node_id) {
    auto *inst = static_cast<KREL_INSTANCE *>(calloc(1, sizeof(KREL_INSTANCE)));
    auto *cfg = static_cast<krel_config *>(calloc(1, sizeof(krel_config)));
    if (!inst || !cfg) abort();
    cfg->global.mtu = kFuzzMtu;
    cfg->global.my_node_id = node_id;
    inst->config = cfg;
    inst->tun.fd = -1;
    inst->ua = uasync_create();
    inst->node_id = node_id;
    if (!inst->ua || sc_generate_keypair(&inst->my_keys) != SC_OK) abort();
    inst->pkt_pool = memory_pool_init(KREL_INSTANCE_PKT_OBJECT_SIZE);
    if (!inst->pkt_pool) abort();
    return inst;
}

inline sockaddr_storage loopback_any_port() {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = 0;
    return ss;
}

// The address a socket is bound to, as the kernel reports it (zero padding,
// the same bytes recvfrom gives for datagrams from it).
inline sockaddr_storage bound_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) abort();
    return ss;
}

// A non-blocking UDP socket bound to an ephemeral loopback port.
inline int loopback_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage ss = loopback_any_port();
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in)) != 0) abort();
    // Room for every answer an input can provoke before the drain.
    int rcvbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return fd;
}

// Throws away every datagram queued on fd; answers how many there were.
inline int drain(int fd) {
    uint8_t buf[2048];
    int n = 0;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

inline void send_to(int fd, const sockaddr_storage &to, const uint8_t *data, size_t len) {
    if (sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(sockaddr_in)) !=
        static_cast<ssize_t>(len))
        abort();
}

// Counters back to 0 with the agreed session key kept, as after a fresh
// key agreement: both ends of a connection then derive the same nonces.
inline void restart_context(sc_context_t &ctx, SC_MYKEYS *keys) {
    sc_init_ctx(&ctx, keys);
    ctx.peer_key_set = 1;
    ctx.session_ready = 1;
}

} // namespace krel_fuzz

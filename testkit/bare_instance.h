// A bare tunnel instance for tests, fuzz harnesses and benchmarks: what the
// transport and the TUN module read from an instance, made without the
// instance's own creation (no configuration file, no provisioning): an event
// loop, a fresh key pair, the packet pool and a zero-filled configuration
// record carrying the MTU and the node id. Header-only, so that each of the
// three trees links it against its own build of the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config_parser.h"
#include "deze_connections.h"
#include "krel_instance.h"
#include "memory_pool.h"
#include "net/net_wire.h"
#include "secure_channel.h"
#include "u_async.h"

namespace testkit {

// The configured MTU of a bare instance (what its INIT responses announce);
// a caller that needs another one passes it.
inline constexpr int kBareMtu = 1400;
// The node id of a bare instance that is not given one.
inline constexpr uint64_t kBareNodeId = 0x1111;

// A zero-filled record for a fixture. A fixture cannot go on without it, so
// a failed allocation ends the program with a message instead of writing
// through a null pointer.
template <class T>
T *fixture_record() {
    auto *p = static_cast<T *>(calloc(1, sizeof(T)));
    if (p == nullptr) {
        fprintf(stderr, "test fixture: no memory for a %zu-byte record\n", sizeof(T));
        abort();
    }
    return p;
}

// Releases a bare instance and everything the transport hung on it
// (connections, sockets), then its loop, pool and configuration. Null is
// ignored.
inline void bare_instance_free(KREL_INSTANCE *inst) {
    if (inst == nullptr) return;
    while (inst->connections)
        deze_connection_close(inst->connections);
    while (inst->deze_sockets)
        deze_socket_remove(inst->deze_sockets);
    net_wire_free(inst);
    if (inst->ua) uasync_destroy(inst->ua);
    if (inst->pkt_pool) memory_pool_destroy(inst->pkt_pool);
    free_config(inst->config);
    free(inst);
}

// A bare instance with the node id both in the instance and in its
// configuration (as the instance's creation leaves them), no TUN device
// (descriptor -1) and the configured MTU `mtu`. Null when the loop, the key
// pair or the pool cannot be made; nothing is left allocated then.
inline KREL_INSTANCE *bare_instance_new(uint64_t node_id = kBareNodeId, int mtu = kBareMtu) {
    auto *inst = fixture_record<KREL_INSTANCE>();
    inst->config = fixture_record<krel_config>();
    inst->config->global.mtu = mtu;
    inst->config->global.my_node_id = node_id;
    inst->node_id = node_id;
    inst->tun.fd = -1;
    inst->ua = uasync_create();
    inst->pkt_pool = memory_pool_init(KREL_INSTANCE_PKT_OBJECT_SIZE);
    if (inst->ua == nullptr || inst->pkt_pool == nullptr ||
        sc_generate_keypair(&inst->my_keys) != SC_OK) {
        bare_instance_free(inst);
        return nullptr;
    }
    return inst;
}

// How many links a connection holds (its list is singly linked).
inline size_t count_links(const DEZE_CONN *conn) {
    size_t n = 0;
    for (const DEZE_LINK *l = conn->links; l; l = l->next)
        n++;
    return n;
}

} // namespace testkit

// The net wire's state of one instance; see net_wire.h.
#include "net_wire.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "crypto_backend.h"
#include "krel_instance.h"
#include "net_clock.h"

namespace {

constexpr size_t READ_ROOM_SIZE = NET_READ_MESSAGES * NET_READ_MESSAGE_ROOM;

NET_WIRE *make_wire(KREL_INSTANCE *instance) {
    auto *wire = static_cast<NET_WIRE *>(calloc(1, sizeof(NET_WIRE)));
    if (!wire) return nullptr;
    wire->ratelimit = static_cast<net_ratelimit *>(calloc(1, sizeof(net_ratelimit)));
    if (!wire->ratelimit || net_mac1_key(instance->my_keys.public_key, wire->mac1_key) != 0) {
        free(wire->ratelimit);
        free(wire);
        return nullptr;
    }
    static_assert(sizeof instance->my_keys.public_key == NET_KEY_SIZE);
    static_assert(sizeof instance->my_keys.private_key == NET_PRIVATE_SIZE);
    memcpy(wire->static_key.public_key, instance->my_keys.public_key, NET_KEY_SIZE);
    memcpy(wire->static_key.private_key, instance->my_keys.private_key, NET_PRIVATE_SIZE);
    net_ratelimit_init(wire->ratelimit);
    wire->instance = instance;
    return wire;
}

} // namespace

NET_WIRE *net_wire_of(KREL_INSTANCE *instance) {
    if (!instance) return nullptr;
    if (!instance->net_wire) instance->net_wire = make_wire(instance);
    return instance->net_wire;
}

void net_wire_free(KREL_INSTANCE *instance) {
    if (!instance || !instance->net_wire) return;
    NET_WIRE *wire = instance->net_wire;
    // Peers belong to connections, closed before this (the instance's
    // destroy closes them first); one left would point at freed state.
    assert(!wire->peers);
    net_index_free(&wire->indices);
    free(wire->ratelimit);
    if (wire->read_room) munmap(wire->read_room, READ_ROOM_SIZE);
    net_cookie_secrets_wipe(&wire->cookie_secrets);
    crypto_wipe(wire, sizeof *wire);
    free(wire);
    instance->net_wire = nullptr;
}

uint8_t *net_wire_read_room(NET_WIRE *wire) {
    if (!wire->read_room) {
        void *room = mmap(nullptr, READ_ROOM_SIZE, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room != MAP_FAILED) wire->read_room = static_cast<uint8_t *>(room);
    }
    return wire->read_room;
}

bool net_wire_in_pass(const NET_WIRE *wire) {
    return wire && wire->pass_depth > 0;
}

void net_wire_refresh_cookie_secret(NET_WIRE *wire, uint64_t now) {
    const uint64_t ms = net_units_to_ms(now);
    if (!net_cookie_secret_due(&wire->cookie_secrets, ms)) return;
    uint8_t fresh[NET_COOKIE_SECRET_SIZE];
    if (crypto_random(fresh, sizeof fresh) == 1)
        net_cookie_secret_replace(&wire->cookie_secrets, ms, fresh);
    crypto_wipe(fresh, sizeof fresh);
}

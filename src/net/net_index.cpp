// The index table of the net wire; see net_index.h.
#include "net_index.h"

#include <cstdlib>

#include "crypto_backend.h"

namespace {

constexpr size_t FIRST_CAPACITY = 64;

size_t home(const net_index_table *t, uint32_t index) {
    // Indices are drawn at random: their low bits are already spread. The
    // multiply keeps a peer that picks its own indices from lining them up
    // (ours are the only ones entered, but the table does not rely on it).
    return static_cast<size_t>((index * 0x9E3779B1u) & (t->capacity - 1));
}

net_index_slot *probe(const net_index_table *t, uint32_t index) {
    if (t->capacity == 0) return nullptr;
    for (size_t i = home(t, index), n = 0; n < t->capacity; i = (i + 1) & (t->capacity - 1), n++) {
        net_index_slot *s = &t->slots[i];
        if (s->kind == NET_INDEX_FREE) return nullptr;
        if (s->kind != NET_INDEX_GONE && s->index == index) return s;
    }
    return nullptr;
}

void place(net_index_table *t, const net_index_slot &entry) {
    size_t i = home(t, entry.index);
    while (t->slots[i].kind != NET_INDEX_FREE && t->slots[i].kind != NET_INDEX_GONE)
        i = (i + 1) & (t->capacity - 1);
    if (t->slots[i].kind == NET_INDEX_FREE) t->dirty++;
    t->slots[i] = entry;
    t->used++;
}

// Rebuilds the table with room for one more entry, dropping tombstones.
bool make_room(net_index_table *t) {
    if ((t->dirty + 1) * 2 <= t->capacity) return true;
    size_t capacity = t->capacity ? t->capacity : FIRST_CAPACITY;
    while ((t->used + 1) * 2 > capacity)
        capacity *= 2;
    auto *slots = static_cast<net_index_slot *>(calloc(capacity, sizeof(net_index_slot)));
    if (!slots) return false;
    net_index_slot *old = t->slots;
    const size_t old_capacity = t->capacity;
    t->slots = slots;
    t->capacity = capacity;
    t->used = 0;
    t->dirty = 0;
    for (size_t i = 0; i < old_capacity; i++)
        if (old[i].kind == NET_INDEX_SESSION || old[i].kind == NET_INDEX_HANDSHAKE)
            place(t, old[i]);
    free(old);
    return true;
}

// 0 when the system's random source fails (0 is never an index).
uint32_t draw_index() {
    uint32_t v = 0;
    for (int tries = 0; v == 0 && tries < 4; tries++)
        if (crypto_random(reinterpret_cast<uint8_t *>(&v), sizeof v) != 1) v = 0;
    return v;
}

} // namespace

uint32_t net_index_add(net_index_table *t, net_index_kind kind, NET_PEER *peer,
                       NET_SESSION *session) {
    if (!make_room(t)) return 0;
    uint32_t index = draw_index();
    while (index != 0 && probe(t, index))
        index = draw_index();
    if (index == 0) return 0;
    place(t, net_index_slot{index, kind, session, peer});
    return index;
}

const net_index_slot *net_index_find(const net_index_table *t, uint32_t index) {
    return probe(t, index);
}

void net_index_update(net_index_table *t, uint32_t index, net_index_kind kind,
                      NET_SESSION *session) {
    if (net_index_slot *s = probe(t, index)) {
        s->kind = kind;
        s->session = session;
    }
}

void net_index_remove(net_index_table *t, uint32_t index) {
    if (index == 0) return;
    if (net_index_slot *s = probe(t, index)) {
        *s = net_index_slot{};
        s->kind = NET_INDEX_GONE;
        t->used--;
    }
}

void net_index_free(net_index_table *t) {
    free(t->slots);
    *t = net_index_table{};
}

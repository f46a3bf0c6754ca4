// The allowed-prefix table; see net_allowed.h.
#include "net_allowed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Entries a table makes room for at its first add; it doubles from there.
constexpr size_t NET_ALLOWED_FIRST_CAPACITY = 16;

unsigned max_len(bool v6) {
    return v6 ? 128 : 32;
}

// The table's order: IPv4 before IPv6, longer prefixes first, then by prefix.
bool before(const net_allowed_entry &a, const net_allowed_entry &b) {
    if (a.v6 != b.v6) return a.v6 < b.v6;
    if (a.len != b.len) return a.len > b.len;
    return memcmp(a.addr, b.addr, NET_ALLOWED_ADDR_SIZE) < 0;
}

bool same_prefix(const net_allowed_entry &a, const net_allowed_entry &b) {
    return a.v6 == b.v6 && a.len == b.len && memcmp(a.addr, b.addr, NET_ALLOWED_ADDR_SIZE) == 0;
}

bool grow(NET_ALLOWED *table) {
    if (table->count < table->capacity) return true;
    size_t capacity = table->capacity ? table->capacity * 2 : NET_ALLOWED_FIRST_CAPACITY;
    void *more = realloc(table->entries, capacity * sizeof(net_allowed_entry));
    if (!more) return false;
    table->entries = static_cast<net_allowed_entry *>(more);
    table->capacity = capacity;
    return true;
}

} // namespace

void net_allowed_mask(const uint8_t *addr, uint8_t len, uint8_t *out) {
    memset(out, 0, NET_ALLOWED_ADDR_SIZE);
    const size_t whole = len / 8;
    memcpy(out, addr, whole);
    if (len % 8 != 0) out[whole] = static_cast<uint8_t>(addr[whole] & (0xFFu << (8 - len % 8)));
}

NET_ALLOWED *net_allowed_create(void) {
    return static_cast<NET_ALLOWED *>(calloc(1, sizeof(NET_ALLOWED)));
}

void net_allowed_free(NET_ALLOWED *table) {
    if (!table) return;
    free(table->entries);
    free(table);
}

int net_allowed_add(NET_ALLOWED *table, bool v6, const uint8_t *addr, uint8_t len,
                    DEZE_CONN *peer) {
    if (!table || !addr || !peer || len > max_len(v6)) return -1;
    net_allowed_entry entry{};
    net_allowed_mask(addr, len, entry.addr);
    entry.v6 = v6 ? 1 : 0;
    entry.len = len;
    entry.peer = peer;
    net_allowed_entry *end = table->entries + table->count;
    net_allowed_entry *at = std::lower_bound(table->entries, end, entry, before);
    if (at != end && same_prefix(*at, entry)) return 1;
    const size_t pos = static_cast<size_t>(at - table->entries);
    if (!grow(table)) return -1;
    at = table->entries + pos;
    memmove(at + 1, at, (table->count - pos) * sizeof(net_allowed_entry));
    *at = entry;
    table->count++;
    return 0;
}

DEZE_CONN *net_allowed_lookup(const NET_ALLOWED *table, bool v6, const uint8_t *addr) {
    if (!table || !addr || table->count == 0) return nullptr;
    const net_allowed_entry *begin = table->entries;
    const net_allowed_entry *end = begin + table->count;
    // The family's entries, longest prefixes first.
    const uint8_t family = v6 ? 1 : 0;
    const net_allowed_entry *group = std::partition_point(
        begin, end, [family](const net_allowed_entry &e) { return e.v6 < family; });
    const net_allowed_entry *family_end = std::partition_point(
        group, end, [family](const net_allowed_entry &e) { return e.v6 == family; });
    net_allowed_entry key{};
    key.v6 = family;
    while (group != family_end) {
        const uint8_t len = group->len;
        const net_allowed_entry *group_end = std::partition_point(
            group, family_end, [len](const net_allowed_entry &e) { return e.len == len; });
        net_allowed_mask(addr, len, key.addr);
        key.len = len;
        const net_allowed_entry *hit = std::lower_bound(group, group_end, key, before);
        if (hit != group_end && memcmp(hit->addr, key.addr, NET_ALLOWED_ADDR_SIZE) == 0)
            return hit->peer;
        group = group_end;
    }
    return nullptr;
}

// The allowed-prefix table of the net wire's data plane: every peer's
// `allowed_ips`, IPv4 and IPv6, answering "which peer holds this address" by
// the longest prefix that contains it. The same answer routes a packet read
// from the device (its destination) and checks a packet a peer delivered
// (its source must be one the table gives to that same peer), so that a
// peer can never send as an address whose replies would go to another.
//
// The table is built once from the configuration and then only read. It
// keeps its entries sorted by family, prefix length (longest first) and
// prefix, so a lookup is one binary search per distinct prefix length of the
// family: at most 33 (IPv4) or 129 (IPv6) searches, usually a handful,
// whatever the number of peers.
//
// Owned by whoever made it (net_allowed_create), released by
// net_allowed_free; the peers it names are borrowed.
#pragma once

#include <cstddef>
#include <cstdint>

struct DEZE_CONN;

// Bytes of an address of either family; IPv4 uses the first 4.
inline constexpr size_t NET_ALLOWED_ADDR_SIZE = 16;

struct net_allowed_entry {
    uint8_t addr[NET_ALLOWED_ADDR_SIZE]; // the prefix, host bits cleared, network order
    uint8_t v6;                          // 1 for IPv6, 0 for IPv4
    uint8_t len;                         // prefix length in bits
    DEZE_CONN *peer;                     // borrowed
};

struct NET_ALLOWED {
    net_allowed_entry *entries; // sorted: IPv4 first, then longer prefixes first, then by prefix
    size_t count;
    size_t capacity;
};

// A new, empty table, or null when memory runs out.
NET_ALLOWED *net_allowed_create(void);

// Releases the table. Null does nothing.
void net_allowed_free(NET_ALLOWED *table);

// Adds the prefix addr/len of a family (4 or 16 address bytes, network
// order; host bits are cleared here) for peer. 0; 1 when that exact prefix
// is already in the table (it keeps its first peer: a prefix names one peer
// only); -1 for null arguments, a length beyond the family's, or when memory
// runs out (the table is unchanged).
int net_allowed_add(NET_ALLOWED *table, bool v6, const uint8_t *addr, uint8_t len, DEZE_CONN *peer);

// The peer of the longest prefix holding addr (4 or 16 bytes by family), or
// null when none does (or for null arguments).
DEZE_CONN *net_allowed_lookup(const NET_ALLOWED *table, bool v6, const uint8_t *addr);

// The first len bits of addr into out (NET_ALLOWED_ADDR_SIZE bytes), every
// other bit cleared. Reads only the bytes the prefix covers.
void net_allowed_mask(const uint8_t *addr, uint8_t len, uint8_t *out);

// The indices of an instance's net wire: every session and every
// initiation waiting for its response has a random 32-bit index of ours,
// which the peer writes into each datagram it sends us, so that a datagram
// finds its session in one lookup and no address or trial open is needed.
//
// An open-addressing table over the index (random, so it is its own hash),
// with tombstones; it grows to keep at most half of its slots in use.
#pragma once

#include <cstddef>
#include <cstdint>

struct NET_SESSION;
struct NET_PEER;

// What an index names.
enum net_index_kind : uint8_t {
    NET_INDEX_FREE = 0,
    NET_INDEX_SESSION = 1,   // a session: data messages name it
    NET_INDEX_HANDSHAKE = 2, // our initiation: its response and cookie reply name it
    NET_INDEX_GONE = 3,      // tombstone of a removed entry
};

struct net_index_slot {
    uint32_t index;
    net_index_kind kind;
    NET_SESSION *session; // NET_INDEX_SESSION
    NET_PEER *peer;       // both kinds: the peer it belongs to
};

struct net_index_table {
    net_index_slot *slots; // owned; capacity a power of two, or null
    size_t capacity;
    size_t used;  // live entries
    size_t dirty; // live entries and tombstones
};

// A fresh index not in the table, drawn from the system's random source
// (never 0), entered for `peer` with `kind` (and `session` for a session).
// 0 when memory ran out or the random source failed (the table is
// unchanged).
uint32_t net_index_add(net_index_table *t, net_index_kind kind, NET_PEER *peer,
                       NET_SESSION *session);

// The live entry of `index`, or null.
const net_index_slot *net_index_find(const net_index_table *t, uint32_t index);

// Changes what the live entry of `index` names (a handshake that became a
// session keeps its index). Nothing when there is no such entry.
void net_index_update(net_index_table *t, uint32_t index, net_index_kind kind,
                      NET_SESSION *session);

// Removes the entry of `index`, if any.
void net_index_remove(net_index_table *t, uint32_t index);

// Releases the table's memory.
void net_index_free(net_index_table *t);

// Small steps that the transport's source files share: who a record
// belongs to, taking a node off a singly linked list, filling a datagram
// record, allocating a table that grows with the peers, and the ring of a
// connection's last datagrams sent, which the send path fills and the
// receive path reads. Defined in
// deze_internal.cpp, which calls no other transport file, so the
// transport's files stack on it without a circle. Only the transport's own
// files include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "deze_records.h"

struct UASYNC;

// Node id of the instance itself (0 without instance). The lines that say
// "from node %llu" print this id: the local node, not the peer.
unsigned long long deze_local_node(const KREL_INSTANCE *instance);

// Event loop of the connection's instance, or null without instance.
UASYNC *deze_conn_loop(const DEZE_CONN *deze);

// Takes node off the list that starts at *head, linked through `next`.
// Returns the slot that pointed at it (null when it was not on the list),
// so that a caller keeping a tail can find the node before it.
template <typename T> T **deze_list_unlink(T **head, const T *node) {
    for (T **p = head; *p; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            return p;
        }
    }
    return nullptr;
}

// Fills a datagram record to send len bytes of data (no clear tail) through
// link. The record must have room for len bytes after its header.
void deze_dgram_fill(DEZE_DGRAM *dgram, DEZE_LINK *link, const uint8_t *data, uint16_t len);

// A zero-filled block for a table that grows with the peers (the node-id
// index, a socket's link table). One of 1 MiB or more lies on 2 MiB
// boundaries and is offered huge pages: a lookup touches it at a random
// place, and with small pages nearly every such touch at 100,000 peers also
// misses the address-translation cache. Null when memory ran out; released
// with free().
void *deze_table_alloc(size_t bytes);

// Remembers a datagram the connection sent (the whole datagram, without
// clear tail; at least 8 bytes), in place of the oldest remembered. Null
// does nothing.
void deze_conn_note_sent(DEZE_CONN *deze, const uint8_t *dgram, size_t len);

// 1 when the bytes are those of one of the last DEZE_SENT_RING datagrams the
// connection sent (same length and tag), else 0: a datagram reflected back
// to its sender, which must not open as the peer's. Null gives 0.
int deze_conn_sent_recently(const DEZE_CONN *deze, const uint8_t *dgram, size_t len);

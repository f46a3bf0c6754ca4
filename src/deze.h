// DEZE connection: the state kept for one peer, its clock and the processing
// of the inner packets that the peer sends once a link is up.
//
// Inner packet (all multi-byte fields big-endian):
//   id (2) | timestamp (2) | sections...
// Sections by type byte:
//   0x00        payload: every remaining byte is payload; ends the packet
//   0x01        ACK: count N (1), N x (id (2), echoed timestamp (2)),
//               last_delivered (2), last_rx (2)
//   0x10..0x1F  retransmission request: low nibble n, n + 1 ids (2 each),
//               last_delivered (2), last_rx (2)
//   other       the type byte alone
#pragma once

#include <cstddef>
#include <cstdint>

#include "deze_clock.h"
#include "deze_records.h"

// A new connection of `instance`, reset, at the head of the instance's list
// (connections_count raised). Its context holds the instance's key pair and
// no peer key. Null for a null instance or when the record, its context or a
// queue cannot be made (logged, except the record); nothing is left behind.
DEZE_CONN *deze_connection_create(KREL_INSTANCE *instance);

// Releases a connection: cancels its timers, frees its queues and lists,
// closes its links (taking them out of their sockets' tables) and takes it
// off its instance's list (connections_count lowered). Null does nothing.
void deze_connection_close(DEZE_CONN *deze);

// Gives the connection a new peer node id and moves it in its instance's
// index. Every write of peer_node_id goes through here, so that
// deze_conn_find_peer answers as a walk of the list would. Null does nothing.
void deze_conn_set_peer_node_id(DEZE_CONN *deze, uint64_t node_id);

// The first connection in list order (newest first) of `instance` whose
// peer_node_id is node_id, or null (also for a null instance). Constant
// time however many connections there are: a hash table of node ids.
DEZE_CONN *deze_conn_find_peer(KREL_INSTANCE *instance, uint64_t node_id);

// Returns the connection to its post-creation receive state: timers
// cancelled, queues emptied, lists released, counters and ids at their start
// values. Keeps links, context, peer node id, mtu, bandwidth,
// last_sent_timestamp and bytes_allowed. Null does nothing.
void deze_conn_reset(DEZE_CONN *deze);

// Loads ahead for a datagram from the connection's peer. With many peers
// the record and its receive list are out of cache when a peer's next
// datagram comes, and each load depends on the one before: the receive
// path asks for them in three steps, each as early as the address it needs
// is known, so that their loads overlap other work. None changes anything
// or waits for its loads; null does nothing.
//
// The parts of the record that opening a datagram and filing its inner
// packet touch: the context's key and counters, the list's head pointer,
// the receive counters and the owed acknowledgements.
void deze_conn_prefetch_rx(const DEZE_CONN *deze);

// The first node of the receive list, once the record has come in.
void deze_conn_prefetch_rx_list(const DEZE_CONN *deze);

// The node that a packet arriving in order joins (the end of the list's
// first run), once the first node has come in.
void deze_conn_prefetch_rx_end(const DEZE_CONN *deze);

// Processes one inner packet received on pkt->link. On a net-wire
// connection whose reliable transport is in use (deze_reliable.h) the
// packet goes there and nothing below applies. Otherwise: applies its ACK and
// retransmission-request sections, files it in rx_list (unless it is a
// duplicate) and owes it an acknowledgement. Never reads beyond
// pkt->data_len; a section that runs past the end drops the packet (logged)
// after the sections before it have taken effect. Does not take ownership of
// pkt. A null pkt or a link without connection is ignored.
void deze_conn_input(DEZE_DGRAM *pkt);

// Writes the non-null outputs: packets_sent = total_packets_sent,
// packets_recv = bytes_received_total / 100, and the packet pool's
// allocation and reuse counters. A null connection writes nothing.
void deze_get_stats(DEZE_CONN *deze, size_t *packets_sent, size_t *packets_recv,
                    size_t *pool_allocs, size_t *pool_reuse);

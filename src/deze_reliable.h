// The sending side of a net-wire connection and the recovery of lost
// packets within a bounded delay: a transport over the connection's links
// that numbers the payloads it is given, delivers the peer's payloads once
// each and in id order, and repairs what the path lost. A net-wire
// connection uses it from the first deze_send, deze_set_delivery,
// deze_set_transmit or deze_set_memory_limit on (the data plane opens it on
// every connection of the wire); until then its inner packets are filed as
// on the inproc wire. Inproc connections never reach it: nothing here is
// armed on them.
//
// Inner packets keep their layout (deze.h). On the net wire:
// - A data packet is id | timestamp | sections | payload section. Its id
//   is the next of the sender's 16-bit serial numbers, compared by serial
//   arithmetic (RFC 1982) and wrapping freely.
// - A packet without a payload section is a control packet: its ACK and
//   request sections take effect, it takes no id of its own (its id field
//   carries the id the sender's next data packet will have, so that the
//   receiver sees a lost tail), is never filed, never acknowledged.
// - ACK sections list the data packets received since the last ACK (with
//   their echoed timestamps, for the round trip), the last id delivered or
//   skipped (`last_delivered`: the sender frees everything at or before
//   it) and the latest id received (`last_rx`). Request sections name
//   missing ids and close with the same two fields.
// - A receiver asks for a missing id as soon as a later one arrives, asks
//   again after a retry interval while it is still missing, at most
//   DEZE_REPAIR_ROUNDS times, and skips it DEZE_REPAIR_ROUNDS retry
//   intervals after it went missing (the bound). The retry interval is the
//   smoothed round trip plus four deviations, clamped to [2 ms, 250 ms]
//   (100 ms before any round trip is measured), so the bound lies between
//   6 ms and 750 ms.
//
// Memory: the sent list and the reorder buffer hold at most half of the
// connection's memory limit each (DEZE_MEMORY_DEFAULT, changed with
// deze_set_memory_limit) and at most DEZE_SENT_IDS_MAX and
// DEZE_REORDER_IDS_MAX ids; at a bound the oldest goes and is counted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deze_records.h"

// Largest inner packet on the net wire: a 1,500-byte path less the IPv6
// (40) and UDP (8) headers and the data message's 16-byte header and 16-byte
// tag.
inline constexpr size_t DEZE_NET_INNER_MAX = 1500 - 40 - 8 - 32;
// Largest payload of one data packet: less the id, timestamp and payload
// section type.
inline constexpr size_t DEZE_NET_PAYLOAD_MAX = DEZE_NET_INNER_MAX - DEZE_INNER_HEADER - 1;
static_assert(DEZE_NET_PAYLOAD_MAX == 1415);

// Memory for the sent list and the reorder buffer of one connection, in
// bytes of packet nodes (node record plus packet); half for each.
inline constexpr size_t DEZE_MEMORY_DEFAULT = size_t{2} << 20;
// Smallest limit deze_set_memory_limit takes: each half must hold a few
// packets of the largest size.
inline constexpr size_t DEZE_MEMORY_MIN = 16 * (DEZE_NET_INNER_MAX + 64);
static_assert(DEZE_MEMORY_MIN == 23744, "the smallest transport_memory of the configuration");
// Ids the sent list and the reorder buffer span at most: well inside half
// the id space, so that serial order is never ambiguous among them.
inline constexpr uint32_t DEZE_SENT_IDS_MAX = 4096;
inline constexpr uint32_t DEZE_REORDER_IDS_MAX = 4096;
// An id up to this far before the last delivered one is a late or repeated
// packet; one further back is taken as the sender having run more than half
// the id space ahead (after a long silence), and delivery starts over at it.
inline constexpr uint32_t DEZE_LATE_SPAN = 2 * DEZE_REORDER_IDS_MAX;

// Time-base units (0.1 ms) an owed acknowledgement waits for a packet going
// the other way before a bare one is sent: 2 ms.
inline constexpr uint16_t DEZE_ACK_DELAY = 20;
// Requests for one missing id; the id is skipped this many retry intervals
// after it went missing. Three rounds at 5% loss each way leave
// 0.05 x (1 - 0.95^2)^3, about 0.005% of packets missing at delivery.
inline constexpr int DEZE_REPAIR_ROUNDS = 3;
// Added to the smoothed round trip and four deviations to make the retry
// interval: the timers' millisecond and a resend's own path through the
// peer, so that the last round's answer still comes before the bound.
inline constexpr uint32_t DEZE_RETRY_SLACK = 20;
// Retry interval bounds and the value before any measurement, time-base units.
inline constexpr uint32_t DEZE_RETRY_MIN = 20;
inline constexpr uint32_t DEZE_RETRY_MAX = 2500;
inline constexpr uint32_t DEZE_RETRY_INITIAL = 1000;
// Times the newest packet is sent again when no acknowledgement comes for
// it (a lost tail has no later packet to reveal it).
inline constexpr int DEZE_TAIL_PROBES = 3;

// Delivery of one payload, in id order, each at most once. payload is valid
// only during the call. The callback may send on the connection; it must
// not close or reset it.
typedef void (*deze_deliver_fn)(DEZE_CONN *deze, const uint8_t *payload, size_t len, void *arg);

// Puts one inner packet on a link (sealing it as the link's wire does);
// 0 when it went out, -1 otherwise. packet is valid only during the call.
typedef int (*deze_transmit_fn)(DEZE_LINK *link, const uint8_t *packet, size_t len, void *arg);

// Counters and memory of the transport of one connection.
struct deze_reliable_stats {
    uint64_t delivered;        // payloads handed to the delivery callback
    uint64_t duplicates;       // data packets received again (late, resent twice, repeated)
    uint64_t skipped;          // ids given up at the bound
    uint64_t skipped_memory;   // ids given up because the reorder buffer was full
    uint64_t restarts;         // times delivery started over: far ahead (see DEZE_LATE_SPAN),
                               // or at the first packet after this side started afresh
    uint64_t renumberings;     // times our ids moved past what a peer's receiver had seen of
                               // an earlier life of ours (this side restarted, it did not)
    uint64_t sent_evicted;     // unacknowledged packets dropped from the full sent list
    uint64_t requested;        // ids asked for (every round)
    uint64_t resent;           // packets resent on request or as a tail probe
    uint64_t repair_bytes;     // inner bytes of resends and of request sections
    uint64_t repair_packets;   // resends and control packets that carried requests
    uint64_t control_packets;  // packets without payload sent
    uint64_t transmit_errors;  // packets the link's transmit refused
    uint64_t malformed;        // received packets whose sections ran past the end
    size_t sent_bytes;         // memory held by the sent list
    size_t reorder_bytes;      // memory held by the reorder buffer
    uint32_t sent_packets;     // packets on the sent list
    uint32_t reorder_packets;  // packets waiting in the reorder buffer
    size_t memory_limit;       // the connection's limit
};

// Numbers payload (len bytes, at most DEZE_NET_PAYLOAD_MAX) as the
// connection's next data packet, keeps it for resends and sends it on the
// best link with the acknowledgements and requests that fit beside it.
// 0 when it was taken (even if no link could carry it yet: it is resent
// when asked for or probed); -1 for a null or inproc connection, a payload
// too long, or when memory ran out (nothing changed then).
int deze_send(DEZE_CONN *deze, const uint8_t *payload, size_t len);

// Installs the delivery callback (null: payloads are counted and dropped).
// -1 for a null or inproc connection or when memory ran out.
int deze_set_delivery(DEZE_CONN *deze, deze_deliver_fn fn, void *arg);

// Installs the transmit function of the connection's packets (null, the
// default: net_send_inner, the connection's session). -1 for a null or inproc connection or when
// memory ran out.
int deze_set_transmit(DEZE_CONN *deze, deze_transmit_fn fn, void *arg);

// Sets the connection's memory limit in bytes (at least DEZE_MEMORY_MIN);
// what is held beyond a new, lower limit goes as the next packets come.
// -1 for a null or inproc connection, a limit below the minimum, or when
// memory ran out.
int deze_set_memory_limit(DEZE_CONN *deze, size_t bytes);

// The link new packets go out on: of the links heard from within their
// keepalive interval, the one with the lowest smoothed round trip, links
// not yet measured first; when none was heard that recently, the one heard
// last; when none was ever heard, the first. Null without links.
DEZE_LINK *deze_reliable_pick_link(const DEZE_CONN *deze);

// Fills *out (all zero for a connection without transport state); -1 for
// null arguments.
int deze_reliable_get_stats(const DEZE_CONN *deze, deze_reliable_stats *out);

// The receive side, called by deze_conn_input for a net-wire connection:
// applies the packet's sections, files or delivers its payload and owes
// its acknowledgement. Never reads beyond pkt->data_len.
void deze_reliable_input(DEZE_CONN *deze, const DEZE_DGRAM *pkt);

// For the connection module: releases every packet node and buffer entry
// the transport holds (reset and close), keeping the callbacks and the
// limit; and releases the transport record itself (close). Both accept a
// connection without transport state.
void deze_reliable_release(DEZE_CONN *deze);
void deze_reliable_free(DEZE_CONN *deze);

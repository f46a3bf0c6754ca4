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

#include "secure_channel.h"

struct KREL_INSTANCE;
struct DEZE_LINK;
struct DEZE_DGRAM;
struct ll_queue;

// Time base of the DEZE clock and of every event-loop delay: 0.1 ms.
inline constexpr uint64_t DEZE_UNITS_PER_SECOND = 10000;

// MTU of every connection; fixed at creation.
inline constexpr int DEZE_CONN_MTU = 1500;
// Initial bandwidth figure of a connection; reset leaves it alone.
inline constexpr uint16_t DEZE_CONN_BANDWIDTH = 10000;
// Send window after reset, in bytes.
inline constexpr uint32_t DEZE_CONN_WINDOW_SIZE = 65536;
// Retransmission timer period after reset, in time-base units.
inline constexpr uint16_t DEZE_CONN_RETRANS_PERIOD = 20;
// Capacity of the round-trip history ring.
inline constexpr int DEZE_RTT_HISTORY = 100;
// Acknowledgements and retransmission requests a connection can owe at once.
inline constexpr int DEZE_PENDING_MAX = 32;
// Largest stored packet that a retransmission copies into its datagram.
inline constexpr size_t DEZE_RETRANSMIT_MAX = 1600;

// Inner packet layout.
inline constexpr size_t DEZE_INNER_HEADER = 4; // id and timestamp
inline constexpr uint8_t DEZE_SECTION_PAYLOAD = 0x00;
inline constexpr uint8_t DEZE_SECTION_ACK = 0x01;
inline constexpr uint8_t DEZE_SECTION_RETRANSMIT = 0x10; // 0x10..0x1F, low nibble = ids - 1

// One received packet, a node of DEZE_CONN::rx_list.
struct rx_packet {
    rx_packet *next;     // later in serial order
    uint16_t id;         // packet id
    uint16_t timestamp;  // timestamp the packet carried
    uint8_t *data;       // owned copy of the payload, or null
    uint16_t data_len;   // payload bytes
    uint8_t has_payload; // 1 when the packet had a payload section
    // A node and its payload are one block: data, when set, points just past
    // the node. The list is kept as runs of neighbours whose ids rise by
    // exactly 1; on the first node of a run these two say where the run ends
    // and where the next run begins (null after the last run). Other nodes
    // leave them null. Written only by the receive path of src/deze.
    rx_packet *run_last;
    rx_packet *run_next;
};
using rx_packet_t = rx_packet;

// One sent packet awaiting acknowledgement, a node of DEZE_CONN::sent_list.
struct sent_packet {
    sent_packet *next;
    uint16_t id;
    uint16_t timestamp;      // timestamp the packet carried
    uint8_t *data;           // owned: the whole inner packet as sent
    uint16_t data_len;       // bytes in data; what a retransmission sends
    uint16_t payload_len;    // payload bytes, counted in unacked_bytes
    uint16_t send_time;      // DEZE timestamp of the send
    uint8_t need_ack;        // sending side only
    uint8_t need_retransmit; // sending side only
};
using sent_packet_t = sent_packet;

// The state kept for one peer. Fields marked "reset only" belong to the
// sending side: only creation and deze_conn_reset write them.
struct DEZE_CONN {
    DEZE_CONN *next;                // next connection of the instance
    int mtu;                        // DEZE_CONN_MTU; never changed
    KREL_INSTANCE *instance;        // owning instance
    DEZE_LINK *links;               // first link, in creation order
    secure_channel crypto_ctx;      // the peer's secure channel context
    uint64_t peer_node_id;          // 1 on a configured client until the response
    ll_queue *input_queue;          // owned
    ll_queue *output_queue;         // owned
    rx_packet *rx_list;             // ascending by id in serial order
    sent_packet *sent_list;         // sent packets awaiting acknowledgement
    uint16_t rtt_last;              // time-base units
    uint16_t rtt_avg_10;            // reset only
    uint16_t rtt_avg_100;           // reset only
    uint16_t jitter;                // reset only
    uint16_t bandwidth;             // DEZE_CONN_BANDWIDTH at creation
    uint32_t bytes_sent_total;      // reset only
    uint16_t last_sent_timestamp;   // DEZE timestamp at creation
    uint32_t bytes_allowed;         // 0 at creation
    uint32_t retransmissions_count; // packets resent on the peer's request
    uint32_t ack_packets_count;     // reset only
    uint32_t control_packets_count; // reset only
    uint32_t total_packets_sent;    // reset only
    uint32_t unique_packets_sent;   // reset only
    uint32_t bytes_received_total;  // payload bytes stored
    uint16_t next_tx_id;            // reset only: 1
    uint16_t last_sent_id;          // reset only
    uint16_t last_rx_id;            // latest id received, in serial order
    uint16_t last_delivered_id;     // reset only
    void *next_tx_timer;            // timer handle or null
    void *retransmit_timer;         // timer handle or null
    uint16_t rtt_history[DEZE_RTT_HISTORY];
    uint8_t rtt_history_idx;   // reset only
    uint8_t rtt_history_count; // reset only
    uint16_t pending_ack_ids[DEZE_PENDING_MAX];
    uint16_t pending_ack_timestamps[DEZE_PENDING_MAX];
    uint8_t pending_ack_count; // 0 to DEZE_PENDING_MAX
    uint16_t pending_retransmit_ids[DEZE_PENDING_MAX];
    uint8_t pending_retransmit_count; // reset only
    uint32_t unacked_bytes;           // payload bytes sent and not acknowledged
    uint32_t window_size;             // reset only: DEZE_CONN_WINDOW_SIZE
    uint16_t last_acked_id;           // reset only
    uint16_t last_rx_ack_id;          // last_rx of the peer's latest ACK section
    uint16_t retrans_timer_period;    // reset only: DEZE_CONN_RETRANS_PERIOD
    uint16_t next_retrans_time;       // reset only
    uint8_t window_blocked;           // reset only
    uint16_t oldest_missing_id;       // reset only
    uint16_t missing_since_time;      // reset only
    // Handshake state beyond the wire's needs; reset leaves it alone.
    uint8_t counters_restarted; // client: the context started over while no link was ready
    // Index by peer node id (src/deze): the connections indexed under one id
    // form a chain in list order, whose first member sits in the instance's
    // table. indexed_node_id is the id the chain is for; it differs from
    // peer_node_id only after a write that bypassed
    // deze_conn_set_peer_node_id.
    DEZE_CONN *same_id_next;
    DEZE_CONN *same_id_prev;
    uint64_t indexed_node_id;
    // Creation number within the instance: new connections go to the head
    // of the list, so list order is descending list_seq.
    uint64_t list_seq;
};

// A slot of an instance's node-id table (KREL_INSTANCE::conn_by_node): a
// node id and the first connection, in list order, indexed under it. A
// null `first` marks an empty slot.
struct deze_node_slot {
    uint64_t node_id;
    DEZE_CONN *first;
};

// Wall-clock time in time-base units (0.1 ms) since the Unix epoch: seconds
// times 10000 plus microseconds / 100. Never fails.
uint64_t get_current_time_units(void);

// The low 16 bits of get_current_time_units: wraps every 6.5536 s.
uint16_t get_current_timestamp(void);

// t1 - t2 modulo 65536: the interval between two timestamps, correct only
// for intervals shorter than one wrap.
inline constexpr uint16_t timestamp_diff(uint16_t t1, uint16_t t2) {
    return static_cast<uint16_t>(t1 - t2);
}

// Serial-number order of 16-bit ids: id1 - id2 read as a signed 16-bit value.
// Negative when id1 comes before id2, 0 when equal, positive when after.
inline constexpr int id_compare(uint16_t id1, uint16_t id2) {
    return static_cast<int16_t>(static_cast<uint16_t>(id1 - id2));
}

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

// Processes one inner packet received on pkt->link: applies its ACK and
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

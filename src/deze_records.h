// Records and constants of the DEZE transport: the connection and its
// packet nodes, the link, the socket and the datagram, with the sizes and
// codes of the wire. Every other header of the transport includes this one,
// and this one includes none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "secure_channel.h"

struct KREL_INSTANCE;
struct DEZE_LINK;
struct deze_reliable;
struct DEZE_SOCKET;
struct DEZE_DGRAM;
struct net_batch;
struct ll_queue;

// ---- wires -------------------------------------------------------------------

// Which wire a socket speaks, and so the connections whose links use it. A
// zero-filled record speaks the inproc wire: both ends in one process, the
// bytes of the DEZE handshake and datagram as they have always been. The net
// wire joins processes on different hosts with a handshake and sessions of
// its own; only sockets whose server section says `wire = net` speak it.
enum deze_wire : uint8_t {
    DEZE_WIRE_INPROC = 0,
    DEZE_WIRE_NET = 1,
};

// ---- connection -------------------------------------------------------------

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
// Datagrams a connection remembers having sent, so that one of them coming
// back is known: as many as the receive window tries counters.
inline constexpr int DEZE_SENT_RING = 16;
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
    // Net wire (src/deze_reliable), where a node and its data are one block
    // (data points just past the node): the link the packet last went out
    // on, by its ip_port_hash, so that its acknowledgement's round trip is
    // that link's; and how often it was resent (255 at most), since the
    // acknowledgement of a resent packet says nothing about a round trip.
    uint32_t link_hash;
    uint8_t resends;
};
using sent_packet_t = sent_packet;

// The state kept for one peer.
//
// The fields marked "sending side" are written only on a net-wire
// connection whose reliable transport is in use (src/deze_reliable):
// next_tx_id, last_sent_id, sent_list, unacked_bytes, the counters of
// what was sent, the owed acknowledgements and requests, last_delivered_id,
// last_acked_id, the missing-id pair and the two timers (next_tx_timer the
// acknowledgement delay, retransmit_timer the repair timer). On every other
// connection only creation and deze_conn_reset write them. The two queues,
// the window, bandwidth and round-trip history fields stay as reset leaves
// them on both wires: nothing paces by window, and nothing queues.
struct DEZE_CONN {
    DEZE_CONN *next;                // next connection of the instance
    int mtu;                        // DEZE_CONN_MTU; never changed
    KREL_INSTANCE *instance;        // owning instance
    DEZE_LINK *links;               // first link, in creation order
    secure_channel crypto_ctx;      // the peer's secure channel context
    uint64_t peer_node_id;          // 1 on a configured client until the response
    ll_queue *input_queue;          // owned; nothing queues
    ll_queue *output_queue;         // owned; nothing queues
    rx_packet *rx_list;             // ascending by id in serial order
    sent_packet *sent_list;         // sending side: oldest first, awaiting acknowledgement
    uint16_t rtt_last;              // time-base units
    uint16_t rtt_avg_10;            // reset only
    uint16_t rtt_avg_100;           // reset only
    uint16_t jitter;                // reset only
    uint16_t bandwidth;             // DEZE_CONN_BANDWIDTH at creation
    uint32_t bytes_sent_total;      // sending side: inner bytes sent
    uint16_t last_sent_timestamp;   // DEZE timestamp at creation
    uint32_t bytes_allowed;         // 0 at creation
    uint32_t retransmissions_count; // packets resent on the peer's request
    uint32_t ack_packets_count;     // sending side: bare acknowledgements
    uint32_t control_packets_count; // sending side: packets without payload
    uint32_t total_packets_sent;    // sending side: inner packets sent, resends included
    uint32_t unique_packets_sent;   // sending side: new data packets
    uint32_t bytes_received_total;  // payload bytes stored
    uint16_t next_tx_id;            // sending side: 1 after reset
    uint16_t last_sent_id;          // sending side
    uint16_t last_rx_id;            // latest id received, in serial order
    uint16_t last_delivered_id;     // sending side: delivered or skipped
    void *next_tx_timer;            // sending side: timer handle, null until armed
    void *retransmit_timer;         // sending side: timer handle, null until armed
    uint16_t rtt_history[DEZE_RTT_HISTORY];
    uint8_t rtt_history_idx;   // reset only
    uint8_t rtt_history_count; // reset only
    uint16_t pending_ack_ids[DEZE_PENDING_MAX];
    uint16_t pending_ack_timestamps[DEZE_PENDING_MAX];
    uint8_t pending_ack_count; // 0 to DEZE_PENDING_MAX
    uint16_t pending_retransmit_ids[DEZE_PENDING_MAX];
    uint8_t pending_retransmit_count; // sending side: requests still to write
    uint32_t unacked_bytes;           // payload bytes sent and not acknowledged
    uint32_t window_size;             // reset only: DEZE_CONN_WINDOW_SIZE
    uint16_t last_acked_id;           // sending side: the peer's last_delivered
    uint16_t last_rx_ack_id;          // last_rx of the peer's latest ACK section
    uint16_t retrans_timer_period;    // reset only: DEZE_CONN_RETRANS_PERIOD
    uint16_t next_retrans_time;       // reset only
    uint8_t window_blocked;           // reset only
    uint16_t oldest_missing_id;       // sending side: the id delivery waits for
    uint16_t missing_since_time;      // sending side: since when (timestamp)
    // Handshake state beyond the wire's needs; reset leaves it alone.
    uint8_t counters_restarted; // client: the context started over while no link was ready
    // Client: the clock second of the first request sealed since the
    // counters last started (creation, or the restart of unanswered
    // requests). Until one is sealed (run_request_sealed 0) no message of
    // the server opens, and after it none sealed in an earlier second: those
    // answer requests of an earlier connection or counters, and taking them
    // would move the receive counter past what the server sends.
    int64_t run_request_second;
    uint8_t run_request_sealed;
    // The last DEZE_SENT_RING datagrams sent without clear tail, each known
    // by its length and its tag (its last 8 bytes, the CCM tag over the whole
    // message): both directions seal under one key and one nonce input, so a
    // datagram sent back to its sender from the peer's address would open as
    // the peer's. 160 bytes; the oldest entry is overwritten.
    uint64_t sent_tags[DEZE_SENT_RING];
    uint16_t sent_lens[DEZE_SENT_RING]; // 0: unused
    uint8_t sent_next;                  // entry the next datagram takes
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
    // The slot holding the null that ends the links list (the last link's
    // next), or null for &links: a new link is appended without a walk.
    DEZE_LINK **links_end;
    // The wire of the connection's links (a client section's links all use
    // servers of one wire); set once at creation.
    deze_wire wire;
    // The net wire's peer state (static key, sessions, timers) of a
    // connection of that wire, else null. Owned: released by close.
    struct NET_PEER *net_peer;
    // Net wire only: what the sending side and the recovery of lost packets
    // keep beyond the fields above (src/deze_reliable); made on first use,
    // owned, released by deze_connection_close. Null on the inproc wire.
    deze_reliable *reliable;
};

// A slot of an instance's node-id table (KREL_INSTANCE::conn_by_node): a
// node id and the first connection, in list order, indexed under it. A
// null `first` marks an empty slot.
struct deze_node_slot {
    uint64_t node_id;
    DEZE_CONN *first;
};

// ---- links, sockets and datagrams --------------------------------------------

// Largest datagram sent: encrypted part plus clear tail.
inline constexpr int DEZE_MAX_DATAGRAM = 1480;
// Stack buffer of the send path.
inline constexpr size_t DEZE_SEND_BUFFER = 1600;
// Bytes sc_encrypt adds: 4 of CRC-32 and 8 of tag.
inline constexpr size_t DEZE_SEAL_OVERHEAD = 12;
// The datagram timestamp in front of every message.
inline constexpr size_t DEZE_TIMESTAMP_BYTES = 2;
// Largest message of a datagram without clear tail: 1480 - 2 - 12.
inline constexpr size_t DEZE_MAX_MESSAGE =
    DEZE_MAX_DATAGRAM - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD;
static_assert(DEZE_MAX_MESSAGE == 1466);

// Message codes of the handshake.
inline constexpr uint8_t DEZE_MSG_INIT_REQUEST = 2;
inline constexpr uint8_t DEZE_MSG_INIT_RESPONSE = 3;
inline constexpr uint8_t DEZE_MSG_INIT_REQUEST_NORESET = 4;
inline constexpr uint8_t DEZE_MSG_INIT_RESPONSE_NORESET = 5;
// INIT request: code, node id (8), MTU (2), keepalive (2); then the key.
inline constexpr size_t DEZE_INIT_REQUEST_LEN = 13;
// INIT response: code, node id (8), MTU (2).
inline constexpr size_t DEZE_INIT_RESPONSE_LEN = 11;
// Raw public key in the clear tail of an INIT request.
inline constexpr size_t DEZE_PUBLIC_KEY_LEN = 64;
// Datagrams of the handshake on the wire: sealed timestamp and message,
// then (requests only) the key in clear.
inline constexpr size_t DEZE_INIT_DATAGRAM =
    DEZE_TIMESTAMP_BYTES + DEZE_INIT_REQUEST_LEN + DEZE_SEAL_OVERHEAD + DEZE_PUBLIC_KEY_LEN;
inline constexpr size_t DEZE_INIT_RESPONSE_DATAGRAM =
    DEZE_TIMESTAMP_BYTES + DEZE_INIT_RESPONSE_LEN + DEZE_SEAL_OVERHEAD;
static_assert(DEZE_INIT_DATAGRAM == 91 && DEZE_INIT_RESPONSE_DATAGRAM == 25);
// Heap block of an INIT request datagram.
inline constexpr size_t DEZE_INIT_DGRAM_ALLOC = 116;

// Link defaults, whatever the configuration says.
inline constexpr uint16_t DEZE_LINK_MTU = 1500;
inline constexpr uint16_t DEZE_LINK_KEEPALIVE = 30;

// INIT retry back-off, in time-base units (0.1 ms): 50 ms at first, doubled
// at every tenth request, never above 5 s.
inline constexpr uint16_t DEZE_INIT_TIMEOUT_FIRST = 500;
inline constexpr uint16_t DEZE_INIT_TIMEOUT_MAX = 50000;
inline constexpr uint16_t DEZE_INIT_BACKOFF_EVERY = 10;

// Link table of a socket: first capacity, doubled when full.
inline constexpr size_t DEZE_LINK_TABLE_FIRST = 8;
// A table of this many entries or more takes new links into a small sorted
// staging table first, merged into the main one when it is full: an
// insertion then moves at most the staging table, and the whole table moves
// once per DEZE_LINK_STAGE_MAX insertions instead of at every one.
inline constexpr size_t DEZE_LINK_STAGE_FROM = 4096;
inline constexpr size_t DEZE_LINK_STAGE_MAX = 256;
// Entries of a large link table per entry of its fence (see DEZE_SOCKET).
inline constexpr size_t DEZE_LINK_FENCE_STEP = 64;

// One path of a connection: a local socket plus the peer's UDP address.
// The names of `deze` (the connection) and `conn` (the socket) are fixed by
// the transport's interface and kept; everywhere else a connection is
// `deze`, a socket `e_sock` and a link `link`.
struct DEZE_LINK {
    uint32_t ip_port_hash;         // sockaddr_hash(remote_addr); key in the socket table
    DEZE_LINK *next;               // next link of the same connection
    DEZE_CONN *deze;               // owning connection
    DEZE_SOCKET *conn;             // socket the link sends through (may be null)
    sockaddr_storage remote_addr;  // the peer's address, copied whole
    uint16_t mtu;                  // DEZE_LINK_MTU, then the INIT response's MTU
    uint16_t keepalive_interval;   // DEZE_LINK_KEEPALIVE, carried in INIT requests
    uint8_t is_server;             // 1: made by the server side on an INIT request
    uint8_t initialized;           // 1 once the INIT response arrived (client links)
    void *init_timer;              // INIT retry timer handle, null when none
    uint16_t init_timeout;         // current retry interval, time-base units
    uint16_t init_retry_count;     // INIT requests sent
    uint64_t last_activity;        // calendar seconds at creation
    uint64_t last_recv_local_time; // time-base units at the latest decrypted datagram
    uint16_t last_recv_timestamp;  // datagram timestamp of that datagram
    // Per-link counters. send_errors and total_encrypted are the send
    // path's; the other four are kept for the record's layout and no path
    // writes them: the inproc receive path counts its refusals per socket
    // (pkt_format_errors), and a per-link count of what fails to seal or
    // open waits for the paths being built for the net wire ("session").
    size_t encrypt_errors;  // never written yet
    size_t decrypt_errors;  // never written yet
    size_t send_errors;     // failed datagram sends
    size_t recv_errors;     // never written yet
    size_t total_encrypted; // bytes the kernel accepted for sending
    size_t total_decrypted; // never written yet
    // Net wire: the smoothed round trip of packets sent on this link and its
    // mean deviation, in time-base units scaled by 8 and by 4 (the classic
    // estimator's fixed point), from rtt_samples acknowledgements and repairs.
    // (samples saturate at 65535; the deviation at 65535 / 4 units, 1.6 s).
    uint32_t srtt_x8;
    uint16_t rttvar_x4;
    uint16_t rtt_samples;
};

// A link may carry data: server links from creation, client links once the
// INIT response has arrived.
inline bool deze_link_ready(const DEZE_LINK *link) {
    return link->is_server != 0 || link->initialized != 0;
}

// One bound UDP socket watched by the event loop.
struct DEZE_SOCKET {
    DEZE_SOCKET *next;           // next socket of the instance
    KREL_INSTANCE *instance;     // owning instance
    int fd;                      // UDP descriptor
    sockaddr_storage local_addr; // bound address, all zero when unbound
    size_t max_channels;         // capacity of links
    size_t num_channels;         // entries used in links
    DEZE_LINK **links;           // not owned; ascending by ip_port_hash, each address once
    int errorcode;               // code of the latest rejected incoming datagram
    size_t pkt_format_errors;    // rejected incoming datagrams
    void *socket_id;             // event-loop registration of fd
    // Staging table of a large link table (see DEZE_LINK_STAGE_FROM):
    // ascending by ip_port_hash like links, DEZE_LINK_STAGE_MAX entries of
    // room once made; an address is in one of the two tables at most.
    DEZE_LINK **staged;
    size_t num_staged;
    // The hashes of links and of staged, entry by entry, each array in the
    // block of its pointers; a lookup's binary search reads only these.
    // Null in a table made by hand, which only find_link_index may read.
    uint32_t *link_hashes;
    uint32_t *staged_hashes;
    // The connections of links and of staged, entry by entry (the link's
    // deze, which never changes), in the same blocks: a datagram's lookup
    // asks for the link and its connection at once instead of one after
    // the other. Null in a table made by hand.
    DEZE_CONN **link_conns;
    DEZE_CONN **staged_conns;
    // For a table of DEZE_LINK_STAGE_FROM links or more (else null): every
    // DEZE_LINK_FENCE_STEP-th hash of link_hashes, num_fence of them, in the
    // same block after the hashes, rebuilt at every edit of links. A
    // lookup's binary search narrows to one stretch of that many entries in
    // this small array, which stays cached, before it reads link_hashes.
    uint32_t *link_fence;
    size_t num_fence;
    // The wire this socket speaks, from its server section; set before the
    // socket is registered with the loop and never changed.
    deze_wire wire;
    // Net wire: the datagrams a pass gathered to send at its end
    // (src/net/net_batch.h); made on first use, released with the socket.
    // Null on the inproc wire.
    net_batch *send_batch;
};

// One datagram on its way to or from the wire. The record has no fixed
// size: users allocate the header plus room for data.
struct DEZE_DGRAM {
    DEZE_LINK *link;        // link to send through, or the link it arrived on
    uint16_t data_len;      // bytes in data
    uint16_t noencrypt_len; // how many of the last bytes of data travel in clear
    uint16_t timestamp;     // datagram timestamp (little-endian on the wire)
    uint8_t data[];         // the message
};
// The timestamp and the message form one run of memory that is sealed from
// and opened into in one piece.
static_assert(offsetof(DEZE_DGRAM, data) == offsetof(DEZE_DGRAM, timestamp) + 2,
              "timestamp and data must be contiguous");
// Every datagram block is this header plus its data: the INIT request's
// 116 bytes hold its 77, an application send takes its length plus 16.
static_assert(sizeof(DEZE_DGRAM) == 16);
static_assert(sizeof(DEZE_DGRAM) + DEZE_INIT_REQUEST_LEN + DEZE_PUBLIC_KEY_LEN <=
              DEZE_INIT_DGRAM_ALLOC);

// ---- receive path ------------------------------------------------------------

// Bytes of a datagram the receive path reads.
inline constexpr size_t DEZE_RECV_BUFFER = 1536;

// Receive error codes kept in DEZE_SOCKET::errorcode.
enum deze_recv_error_t : int {
    DEZE_RECV_SHORT_INIT = 1,      // unknown address: 64 bytes or less
    DEZE_RECV_BAD_KEY = 2,         // unknown address: clear tail is no public key
    DEZE_RECV_INIT_DECRYPT = 3,    // unknown address: does not decrypt
    DEZE_RECV_BAD_CODE = 4,        // unknown address: not code 2 or 4, or too short
    DEZE_RECV_KEY_MISMATCH = 5,    // unknown address: node id known under another key
    DEZE_RECV_DECRYPT = 6,         // known link: does not decrypt
    DEZE_RECV_SHORT_RESPONSE = 13, // known link: INIT response under 11 bytes
    DEZE_RECV_EMPTY = 46,          // known link: plaintext of 2 bytes or less
    DEZE_RECV_NO_CONN = 55,        // unknown address: connection not created
    DEZE_RECV_NO_LINK = 66,        // unknown address: server link not created
};

// What the files of the net wire's reliable transport share: the record
// beside the connection and the steps a file takes of those below it. They
// stack, each calling only the ones below it:
//   deze_reliable_entry.cpp  deze_send and deze_reliable_input with the
//                            sections of an arriving packet: the steps that
//                            take both sides
//   deze_reorder.cpp         the receiving side (the reorder buffer, gaps and
//                            their requests, skips at the bound, delivery in
//                            order) and the repair timer that runs its rounds
//   deze_reliable.cpp        the sending side (numbering, the sent list, the
//                            sections written, acknowledgements taken,
//                            resends, the link choice, the acknowledgement
//                            delay), the record and the other public
//                            operations
// Only those three files include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deze_reliable.h"

// First capacity of the id index of the sent list and of the reorder
// buffer; each doubles as it fills, up to its *_IDS_MAX.
inline constexpr uint32_t DEZE_INDEX_FIRST = 64;

// One id of the reorder buffer, in the slot id & mask: the packet waiting
// for delivery, or, for a missing id, when it went missing and when and
// how often it was asked for (16-bit timestamps: every interval here is far
// shorter than their wrap).
struct deze_rx_slot {
    rx_packet *pkt;
    uint16_t missing_since;
    uint16_t requested_at;
    uint8_t requests;
};

struct deze_reliable {
    deze_deliver_fn deliver;
    void *deliver_arg;
    deze_transmit_fn transmit;
    void *transmit_arg;
    size_t memory_limit;
    // Sent list by id: sent_index[id & sent_mask]. The list holds the
    // consecutive ids from its head to last_sent_id (nodes leave only from
    // the head), so its tail is the node of last_sent_id.
    sent_packet **sent_index;
    uint32_t sent_mask; // capacity - 1; 0 with no index yet
    uint32_t sent_count;
    size_t sent_bytes;
    // Reorder buffer: the ids after last_delivered_id, up to last_rx_id,
    // each stored or missing.
    deze_rx_slot *rx_slots;
    uint32_t rx_mask;
    uint32_t rx_stored;
    uint32_t missing;
    size_t rx_bytes;
    uint16_t told_delivered; // last_delivered of the latest ACK section written
    // Since the transport was made or reset: whether a data packet was taken
    // (until then the first one sets where delivery starts), and whether
    // one was sent. The peer's last_delivered lies from tx_floor (the id
    // before our first of this life, or its last delivered when our ids
    // moved past it) to last_sent_id, at most half the id space (the floor
    // follows); outside, its receiver holds state of an earlier life of ours.
    bool rx_started;
    bool tx_started;
    uint16_t tx_floor;
    uint64_t ack_since;      // when the oldest acknowledgement still owed became owed
    // Repair timer: when the armed one is due (full time-base units), and
    // the tail probe: when it is due and how many were sent for the newest.
    uint64_t repair_due;
    uint64_t probe_due;
    int probes;
    deze_reliable_stats stats;
};


// ---- the sending side (deze_reliable.cpp), for the files above it ------------

// Section layout: fixed bytes of an ACK section (type, count,
// last_delivered, last_rx), bytes per ACK entry (id, echoed timestamp),
// fixed bytes of a request section (type, last_delivered, last_rx).
inline constexpr size_t DEZE_ACK_FIXED = 6;
inline constexpr size_t DEZE_ACK_ENTRY = 4;
inline constexpr size_t DEZE_REQUEST_FIXED = 5;

// The sent list gives up everything at or before the peer's last_delivered
// (a value outside what was sent changes nothing).
void deze_rel_free_through(DEZE_CONN *deze, deze_reliable *r, uint16_t last_delivered);

// An ACK entry for `id` with its echoed timestamp: the packet counts as
// acknowledged and, if never resent, gives a round-trip sample.
void deze_rel_acknowledge(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint16_t echoed,
                          uint64_t now);

// Sends the stored packet `id` again, at most once per time-base unit.
void deze_rel_resend(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint64_t now);

// The connection's record, made on first use; null for a null or inproc
// connection or when memory ran out.
deze_reliable *deze_rel_of(DEZE_CONN *deze);

// Whether an acknowledgement is owed: entries, or a last_delivered the
// peer was not told yet.
bool deze_rel_ack_owed(const DEZE_CONN *deze, const deze_reliable *r);

// The next data packet in one block with its data, after room was made for
// it on the sent list (not yet on it); null when memory ran out.
sent_packet *deze_rel_sent_new(DEZE_CONN *deze, deze_reliable *r, const uint8_t *payload,
                               size_t len, uint64_t now);

// Puts sp at the tail of the sent list as the connection's next id.
void deze_rel_sent_append(DEZE_CONN *deze, deze_reliable *r, sent_packet *sp);

// Sends a stored data packet on the best link, what is owed spliced in.
void deze_rel_send_stored(DEZE_CONN *deze, deze_reliable *r, sent_packet *sp, uint64_t now);

// The tail probe, for the repair timer: resends the newest packet when it
// is due; the next probe time, or 0.
uint64_t deze_rel_probe_tail(DEZE_CONN *deze, deze_reliable *r, uint64_t now);

// Sends what is owed (acknowledgements, requests) in packets without
// payload until nothing is.
void deze_rel_send_control(DEZE_CONN *deze, deze_reliable *r, uint64_t now);

// Arms the acknowledgement delay, `delay` time-base units, unless armed.
void deze_rel_arm_ack_delay(DEZE_CONN *deze, uint64_t delay);

// The retry interval of repair in time-base units, from the link new
// packets go out on (DEZE_RETRY_INITIAL before it is measured).
uint32_t deze_rel_retry_interval(const DEZE_CONN *deze, uint64_t now);

// One round-trip sample for `link` (may be null: only rtt_last is written).
void deze_rel_rtt_sample(DEZE_CONN *deze, DEZE_LINK *link, uint16_t sample);

// ---- the receiving side and the repair timer (deze_reorder.cpp), for the file above

// Arms the repair timer for `due` unless it is armed for that time or sooner.
void deze_rel_arm_repair(DEZE_CONN *deze, deze_reliable *r, uint64_t due, uint64_t now);

// A data packet with its payload: delivered at once when it is next and
// nothing waits, else filed; ids after any before reveal the gap between.
// It is owed an acknowledgement either way.
void deze_reorder_data(DEZE_CONN *deze, deze_reliable *r, const DEZE_DGRAM *pkt, uint16_t id,
                       uint16_t ts, const uint8_t *payload, size_t n, uint64_t now);

// A control packet, whose id is the sender's next: ids before it that never
// came are missing.
void deze_reorder_control(DEZE_CONN *deze, deze_reliable *r, uint16_t next_id, uint64_t now);

// The repair timer's work on the receiving side: asks again for missing ids
// whose retry interval passed, gives up those at the front that reached the
// bound. The next time anything is due, or 0.
uint64_t deze_reorder_repair(DEZE_CONN *deze, deze_reliable *r, uint64_t now);

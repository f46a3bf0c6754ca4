// The two steps of the net wire's reliable transport that take both of its
// sides (see deze_reliable.h for the protocol): a payload to send, which
// goes on the sent list and arms the repair timer for the tail probe, and
// an arriving packet, whose sections act on the sending side and whose id
// and payload on the receiving side.
//
// How the transport's files stack (each calls only the ones below it):
//   deze_reliable_entry.cpp  this file, on top
//   deze_reorder.cpp         the receiving side and the repair timer
//   deze_reliable.cpp        the sending side, the record, the other public
//                            operations
#include "deze_reliable.h"

#include "deze_clock.h"
#include "deze_reliable_internal.h"
#include "deze_wire.h"

int deze_send(DEZE_CONN *deze, const uint8_t *payload, size_t len) {
    deze_reliable *r = deze_rel_of(deze);
    if (!r || (!payload && len > 0) || len > DEZE_NET_PAYLOAD_MAX) return -1;
    const uint64_t now = get_current_time_units();
    sent_packet *sp = deze_rel_sent_new(deze, r, payload, len, now);
    if (!sp) return -1;
    deze_rel_sent_append(deze, r, sp);
    deze_rel_send_stored(deze, r, sp, now);
    r->probes = 0;
    r->probe_due = now + deze_rel_retry_interval(deze, now) + DEZE_ACK_DELAY;
    if (!deze->retransmit_timer) deze_rel_arm_repair(deze, r, r->probe_due, now);
    return 0;
}

void deze_reliable_input(DEZE_CONN *deze, const DEZE_DGRAM *pkt) {
    deze_reliable *r = deze_rel_of(deze);
    if (!r || !pkt) return;
    const size_t n = pkt->data_len;
    if (n < DEZE_INNER_HEADER) {
        r->stats.malformed++;
        return;
    }
    const uint64_t now = get_current_time_units();
    pkt->link->last_recv_local_time = now; // heard, whichever path delivered it
    const uint16_t id = deze_read_be16(pkt->data);
    const uint16_t ts = deze_read_be16(pkt->data + 2);
    const deze_rel_walk_result w = deze_rel_walk_sections(deze, r, pkt->data, n, now);
    if (w.truncated) {
        r->stats.malformed++;
        return;
    }
    if (w.has_payload)
        deze_reorder_data(deze, r, pkt, id, ts, w.payload, w.payload_len, now);
    else
        deze_reorder_control(deze, r, id, now);
    if (deze->pending_retransmit_count > 0) deze_rel_send_control(deze, r, now);
}

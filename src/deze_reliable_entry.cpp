// The two steps of the net wire's reliable transport that take both of its
// sides (see deze_reliable.h for the protocol): a payload to send, which
// goes on the sent list and arms the repair timer for the tail probe, and
// an arriving packet, whose sections are read here (acknowledgements,
// requests, and a peer's state of an earlier life of ours, which moves our
// ids past it and arms the repair timer) and whose id and payload go to the
// receiving side.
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

namespace {

uint16_t be16(const uint8_t *p) {
    return deze_read_be16(p);
}

// ---- sections of an arriving packet ----------------------------------------------------------

// The closing fields of ACK and request sections: the peer's last
// delivered and latest received ids of what we sent.
void peer_progress(DEZE_CONN *deze, deze_reliable *r, const uint8_t *closing) {
    deze_rel_free_through(deze, r, be16(closing));
    deze->last_rx_ack_id = be16(closing + 2);
}

// Whether a receiver's last_delivered lies outside the ids of this life
// (decided by the range sent, which may lie anywhere around the wrap).
// Before anything was sent only the id before the first is ours.
bool from_earlier_life(const DEZE_CONN *deze, const deze_reliable *r, uint16_t delivered) {
    const uint16_t floor = r->tx_started ? r->tx_floor : static_cast<uint16_t>(deze->next_tx_id - 1);
    const uint16_t top = r->tx_started ? deze->last_sent_id : floor;
    return static_cast<uint16_t>(delivered - floor) > static_cast<uint16_t>(top - floor);
}

// Whether the peer's receiver, having delivered up to `delivered`, takes
// `id` for a late or repeated one.
bool late_for_peer(uint16_t id, uint16_t delivered) {
    const int d = id_compare(id, delivered);
    return d <= 0 && d >= -int(DEZE_LATE_SPAN);
}

// The peer's receiver delivered up to `delivered` and saw up to `received`
// in an earlier life of ours (we restarted, it did not), and takes every
// id on our sent list and our next one for late ones. Our next ids go past
// `received` (the ids after `delivered` up to it are its missing ones, or
// its stored ones of that life), and the sent list goes again under them,
// in order.
void move_past_peer(DEZE_CONN *deze, deze_reliable *r, uint16_t delivered, uint16_t received,
                    uint64_t now) {
    sent_packet *old = deze->sent_list;
    for (sent_packet *sp = old; sp; sp = sp->next)
        r->sent_index[sp->id & r->sent_mask] = nullptr;
    deze->sent_list = nullptr;
    r->sent_count = 0;
    r->sent_bytes = 0;
    deze->unacked_bytes = 0;
    r->probes = 0;
    const int ahead = id_compare(received, delivered);
    const uint16_t start = ahead > 0 && uint32_t(ahead) <= DEZE_REORDER_IDS_MAX ? received : delivered;
    deze->next_tx_id = static_cast<uint16_t>(start + 1);
    deze->last_sent_id = start;
    r->tx_floor = delivered;
    r->tx_started = true;
    r->stats.renumberings++;
    while (old) {
        sent_packet *sp = old;
        old = sp->next;
        sp->next = nullptr;
        sp->id = deze->next_tx_id;
        sp->timestamp = static_cast<uint16_t>(now);
        sp->need_ack = 1;
        sp->resends = 0;
        deze_put_be16(sp->data, sp->id);
        deze_put_be16(sp->data + 2, sp->timestamp);
        deze_rel_sent_append(deze, r, sp);
        deze->unique_packets_sent--; // the same packet, under a new id
        deze_rel_send_stored(deze, r, sp, now);
    }
    if (!deze->sent_list) return;
    r->probe_due = now + deze_rel_retry_interval(deze, now) + DEZE_ACK_DELAY;
    deze_rel_arm_repair(deze, r, r->probe_due, now);
}

// The closing fields of a section from a receiver that carries state of
// an earlier life of ours. Where it takes what we send next for new (after
// its last delivered, or so far before that it starts over at it), the
// section is read as usual: its last_delivered changes nothing here. Where
// it takes it for late, our ids move past its own, and the section (whose
// entries and requests name ids it took for late, or ids of the earlier
// life) says nothing more. If the oldest on our list is one it takes for
// new and starts over at (the list straddles its late span), that one goes
// again instead: what follows it is then new to the peer as it stands.
bool moved_past_peer(DEZE_CONN *deze, deze_reliable *r, const uint8_t *closing, uint64_t now) {
    const uint16_t delivered = be16(closing);
    if (!from_earlier_life(deze, r, delivered) || !late_for_peer(deze->next_tx_id, delivered))
        return false;
    if (deze->sent_list && !late_for_peer(deze->sent_list->id, delivered))
        deze_rel_resend(deze, r, deze->sent_list->id, now);
    else
        move_past_peer(deze, r, delivered, be16(closing + 2), now);
    return true;
}

struct walk_result {
    bool truncated;
    bool has_payload;
    const uint8_t *payload;
    size_t payload_len;
};

walk_result walk_sections(DEZE_CONN *deze, deze_reliable *r, const uint8_t *data,
                                            size_t n, uint64_t now) {
    walk_result w{};
    size_t off = DEZE_INNER_HEADER;
    while (off < n) {
        const uint8_t type = data[off];
        const uint8_t *s = data + off;
        const size_t remaining = n - off;
        if (type == DEZE_SECTION_PAYLOAD) {
            w.has_payload = true;
            w.payload = s + 1;
            w.payload_len = remaining - 1;
            return w;
        }
        size_t size = 1;
        if (type == DEZE_SECTION_ACK) {
            size = remaining >= 2 ? DEZE_ACK_FIXED + DEZE_ACK_ENTRY * size_t{s[1]} : DEZE_ACK_FIXED;
            if (remaining < size) break;
            // An earlier life's state: its entries name ids it took for late.
            if (moved_past_peer(deze, r, s + size - 4, now)) {
                off += size;
                continue;
            }
            for (size_t i = 0; i < s[1]; i++)
                deze_rel_acknowledge(deze, r, be16(s + 2 + DEZE_ACK_ENTRY * i),
                                     be16(s + 4 + DEZE_ACK_ENTRY * i), now);
            peer_progress(deze, r, s + size - 4);
        } else if ((type & 0xF0) == DEZE_SECTION_RETRANSMIT) {
            const size_t ids = size_t{type & 0x0Fu} + 1;
            size = DEZE_REQUEST_FIXED + 2 * ids;
            if (remaining < size) break;
            // An earlier life's state: it asks for ids of that life.
            if (moved_past_peer(deze, r, s + size - 4, now)) {
                off += size;
                continue;
            }
            for (size_t i = 0; i < ids; i++)
                deze_rel_resend(deze, r, be16(s + 1 + 2 * i), now);
            peer_progress(deze, r, s + size - 4);
        }
        off += size;
    }
    w.truncated = off < n;
    return w;
}

} // namespace

// ---- public operations ------------------------------------------------------------------------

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
    const uint16_t id = be16(pkt->data);
    const uint16_t ts = be16(pkt->data + 2);
    const walk_result w = walk_sections(deze, r, pkt->data, n, now);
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

// The sending side of the net wire's reliable transport (see the header
// for the protocol). State lives in the connection's own sending fields
// (next_tx_id, last_sent_id, sent_list, unacked_bytes, the pending
// acknowledgements and requests, last_delivered_id, last_rx_id, the two
// timers) and in the deze_reliable record beside it: the id index of the
// sent list, the reorder buffer and the callbacks.
//
// How the transport's files stack (each calls only the ones below it):
//   deze_reliable_entry.cpp  deze_send and deze_reliable_input with the
//                            sections of an arriving packet: the steps that
//                            take both sides
//   deze_reorder.cpp         the receiving side and the repair timer
//   deze_reliable.cpp        this file: the sending side, the record, the
//                            other public operations; it calls neither above
//
// Timers: next_tx_timer is the acknowledgement delay (armed here);
// retransmit_timer the repair timer (the next request round, skip or tail
// probe; armed in deze_reorder.cpp, whose rounds it runs).
#include "deze_reliable.h"

#include <cstdlib>
#include <cstring>

#include "deze_clock.h"
#include "deze_internal.h"
#include "deze_reliable_internal.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net/net_send.h"
#include "u_async.h"

namespace {

constexpr size_t REQUEST_IDS_MAX = 16;
constexpr uint64_t UNITS_PER_SECOND = DEZE_UNITS_PER_SECOND;

// ---- round trips and links ------------------------------------------------------

DEZE_LINK *link_by_hash(const DEZE_CONN *deze, uint32_t hash) {
    for (DEZE_LINK *l = deze->links; l; l = l->next)
        if (l->ip_port_hash == hash) return l;
    return nullptr;
}

uint16_t clamp16(uint32_t v) {
    return v > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(v);
}

uint64_t heard_horizon(const DEZE_LINK *l) {
    const uint16_t keepalive = l->keepalive_interval ? l->keepalive_interval : DEZE_LINK_KEEPALIVE;
    return uint64_t{keepalive} * UNITS_PER_SECOND;
}

DEZE_LINK *pick_link(const DEZE_CONN *deze, uint64_t now) {
    DEZE_LINK *best = nullptr;
    DEZE_LINK *latest = nullptr;
    for (DEZE_LINK *l = deze->links; l; l = l->next) {
        if (l->last_recv_local_time == 0) continue;
        if (!latest || l->last_recv_local_time > latest->last_recv_local_time) latest = l;
        const uint64_t t = l->last_recv_local_time;
        if (t < now && now - t > heard_horizon(l)) continue;
        // An unmeasured link ranks first, so that it gets measured.
        const uint32_t rtt = l->rtt_samples ? l->srtt_x8 : 0;
        const uint32_t best_rtt = best && best->rtt_samples ? best->srtt_x8 : 0;
        if (!best || rtt < best_rtt) best = l;
    }
    if (best) return best;
    return latest ? latest : deze->links;
}

// ---- transmission -----------------------------------------------------------------

// Through the installed transmit function, else the net wire's session. A
// packet that does not go out stays on the sent list, as if the path had
// lost it (a session that is not up yet is being made meanwhile).
int transmit(DEZE_CONN *deze, deze_reliable *r, DEZE_LINK *link, const uint8_t *p, size_t n) {
    deze->total_packets_sent++;
    deze->bytes_sent_total += static_cast<uint32_t>(n);
    const int sent = !link          ? -1
                     : r->transmit ? r->transmit(link, p, n, r->transmit_arg)
                                   : net_send_inner(deze, link, p, n);
    if (sent == 0) return 0;
    r->stats.transmit_errors++;
    return -1;
}

// Writes the owed acknowledgements and requests that fit in room bytes at
// out; what does not fit stays owed. Returns the bytes written.
size_t write_sections(DEZE_CONN *deze, deze_reliable *r, uint8_t *out, size_t room) {
    size_t used = 0;
    if (deze_rel_ack_owed(deze, r) && room >= DEZE_ACK_FIXED) {
        size_t n = (room - DEZE_ACK_FIXED) / DEZE_ACK_ENTRY;
        if (n > deze->pending_ack_count) n = deze->pending_ack_count;
        uint8_t *s = out;
        s[0] = DEZE_SECTION_ACK;
        s[1] = static_cast<uint8_t>(n);
        for (size_t i = 0; i < n; i++) {
            deze_put_be16(s + 2 + DEZE_ACK_ENTRY * i, deze->pending_ack_ids[i]);
            deze_put_be16(s + 4 + DEZE_ACK_ENTRY * i, deze->pending_ack_timestamps[i]);
        }
        deze_put_be16(s + 2 + DEZE_ACK_ENTRY * n, deze->last_delivered_id);
        deze_put_be16(s + 4 + DEZE_ACK_ENTRY * n, deze->last_rx_id);
        const size_t left = deze->pending_ack_count - n;
        memmove(deze->pending_ack_ids, deze->pending_ack_ids + n, left * sizeof(uint16_t));
        memmove(deze->pending_ack_timestamps, deze->pending_ack_timestamps + n,
                left * sizeof(uint16_t));
        deze->pending_ack_count = static_cast<uint8_t>(left);
        r->told_delivered = deze->last_delivered_id;
        used += DEZE_ACK_FIXED + DEZE_ACK_ENTRY * n;
    }
    size_t taken = 0;
    while (taken < deze->pending_retransmit_count && room - used >= DEZE_REQUEST_FIXED + 2) {
        size_t n = (room - used - DEZE_REQUEST_FIXED) / 2;
        if (n > REQUEST_IDS_MAX) n = REQUEST_IDS_MAX;
        if (n > deze->pending_retransmit_count - taken) n = deze->pending_retransmit_count - taken;
        uint8_t *s = out + used;
        s[0] = static_cast<uint8_t>(DEZE_SECTION_RETRANSMIT | (n - 1));
        for (size_t i = 0; i < n; i++)
            deze_put_be16(s + 1 + 2 * i, deze->pending_retransmit_ids[taken + i]);
        deze_put_be16(s + 1 + 2 * n, deze->last_delivered_id);
        deze_put_be16(s + 3 + 2 * n, deze->last_rx_id);
        taken += n;
        used += DEZE_REQUEST_FIXED + 2 * n;
        r->stats.repair_bytes += DEZE_REQUEST_FIXED + 2 * n;
    }
    const size_t left = deze->pending_retransmit_count - taken;
    memmove(deze->pending_retransmit_ids, deze->pending_retransmit_ids + taken,
            left * sizeof(uint16_t));
    deze->pending_retransmit_count = static_cast<uint8_t>(left);
    return used;
}

// A bare acknowledgement goes once the oldest owed one has waited the
// delay; acknowledgements that went out beside data in the meantime start
// the wait over.
void ack_delay_cbk(void *arg) {
    auto *deze = static_cast<DEZE_CONN *>(arg);
    deze->next_tx_timer = nullptr;
    deze_reliable *r = deze->reliable;
    if (!r || !deze_rel_ack_owed(deze, r)) return;
    const uint64_t now = get_current_time_units();
    if (now - r->ack_since < DEZE_ACK_DELAY)
        deze_rel_arm_ack_delay(deze, DEZE_ACK_DELAY - (now - r->ack_since));
    else
        deze_rel_send_control(deze, r, now);
}

// ---- the sent list ------------------------------------------------------------------

sent_packet *sent_find(const deze_reliable *r, uint16_t id) {
    if (!r->sent_index) return nullptr;
    sent_packet *sp = r->sent_index[id & r->sent_mask];
    return sp && sp->id == id ? sp : nullptr;
}

size_t sent_node_size(const sent_packet *sp) {
    return sizeof(sent_packet) + sp->data_len;
}

void sent_pop_head(DEZE_CONN *deze, deze_reliable *r) {
    sent_packet *sp = deze->sent_list;
    deze->sent_list = sp->next;
    r->sent_index[sp->id & r->sent_mask] = nullptr;
    r->sent_count--;
    r->sent_bytes -= sent_node_size(sp);
    if (sp->need_ack) deze->unacked_bytes -= sp->payload_len;
    free(sp);
}

// Room in the index for one more id; false when memory ran out.
bool sent_index_reserve(deze_reliable *r) {
    const uint32_t cap = r->sent_index ? r->sent_mask + 1 : 0;
    if (r->sent_count < cap) return true;
    if (cap >= DEZE_SENT_IDS_MAX) return true; // the caller makes room
    const uint32_t new_cap = cap ? 2 * cap : DEZE_INDEX_FIRST;
    auto *index = static_cast<sent_packet **>(calloc(new_cap, sizeof(sent_packet *)));
    if (!index) return false;
    for (uint32_t i = 0; i < cap; i++)
        if (sent_packet *sp = r->sent_index[i]) index[sp->id & (new_cap - 1)] = sp;
    free(r->sent_index);
    r->sent_index = index;
    r->sent_mask = new_cap - 1;
    return true;
}

} // namespace

// ---- the record ---------------------------------------------------------------

deze_reliable *deze_rel_of(DEZE_CONN *deze) {
    if (!deze || deze->wire != DEZE_WIRE_NET) return nullptr;
    if (!deze->reliable) {
        auto *r = static_cast<deze_reliable *>(calloc(1, sizeof(deze_reliable)));
        if (!r) return nullptr;
        r->memory_limit = DEZE_MEMORY_DEFAULT;
        deze->reliable = r;
    }
    return deze->reliable;
}

// ---- steps of the sending side that the files above take -------------------

// Everything at or before last_delivered leaves the sent list; a value
// outside what was sent is stale or foreign and changes nothing.
void deze_rel_free_through(DEZE_CONN *deze, deze_reliable *r, uint16_t last_delivered) {
    if (!deze->sent_list) return;
    if (id_compare(last_delivered, deze->last_sent_id) > 0) return;
    if (id_compare(last_delivered, deze->sent_list->id) < 0) return;
    while (deze->sent_list && id_compare(deze->sent_list->id, last_delivered) <= 0)
        sent_pop_head(deze, r);
    deze->last_acked_id = last_delivered;
    if (!deze->sent_list) r->probes = 0;
}

void deze_rel_acknowledge(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint16_t echoed,
                          uint64_t now) {
    sent_packet *sp = sent_find(r, id);
    if (!sp || !sp->need_ack) return;
    sp->need_ack = 0;
    deze->unacked_bytes -= sp->payload_len;
    if (sp->resends == 0)
        deze_rel_rtt_sample(deze, link_by_hash(deze, sp->link_hash),
                   timestamp_diff(static_cast<uint16_t>(now), echoed));
}

void deze_rel_resend(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint64_t now) {
    sent_packet *sp = sent_find(r, id);
    // At most once per time-base unit: a packet naming an id many times, or
    // many packets in one burst, do not multiply what goes back.
    if (!sp || (sp->resends > 0 && sp->send_time == static_cast<uint16_t>(now))) return;
    if (sp->resends < UINT8_MAX) sp->resends++;
    deze->retransmissions_count++;
    r->stats.resent++;
    r->stats.repair_packets++;
    r->stats.repair_bytes += sp->data_len;
    deze_rel_send_stored(deze, r, sp, now);
}

bool deze_rel_ack_owed(const DEZE_CONN *deze, const deze_reliable *r) {
    return deze->pending_ack_count > 0 || r->told_delivered != deze->last_delivered_id;
}

// Sends a stored data packet, with what is owed spliced in after its
// header when it fits.
void deze_rel_send_stored(DEZE_CONN *deze, deze_reliable *r, sent_packet *sp, uint64_t now) {
    DEZE_LINK *link = pick_link(deze, now);
    uint8_t buf[DEZE_NET_INNER_MAX];
    memcpy(buf, sp->data, DEZE_INNER_HEADER);
    const size_t rest = sp->data_len - DEZE_INNER_HEADER;
    const size_t used = write_sections(deze, r, buf + DEZE_INNER_HEADER,
                                       sizeof buf - DEZE_INNER_HEADER - rest);
    memcpy(buf + DEZE_INNER_HEADER + used, sp->data + DEZE_INNER_HEADER, rest);
    sp->link_hash = link ? link->ip_port_hash : 0;
    sp->send_time = static_cast<uint16_t>(now);
    transmit(deze, r, link, buf, DEZE_INNER_HEADER + used + rest);
}

// The next data packet, in one block with its data (id | timestamp |
// payload section), after room was made for it: the oldest unacknowledged
// packets go when the list is at its bound. Null when memory ran out.
sent_packet *deze_rel_sent_new(DEZE_CONN *deze, deze_reliable *r, const uint8_t *payload,
                               size_t len, uint64_t now) {
    const size_t data_len = DEZE_INNER_HEADER + 1 + len;
    const size_t size = sizeof(sent_packet) + data_len;
    if (!sent_index_reserve(r)) return nullptr;
    while (deze->sent_list &&
           (r->sent_count >= DEZE_SENT_IDS_MAX || r->sent_bytes + size > r->memory_limit / 2)) {
        sent_pop_head(deze, r);
        r->stats.sent_evicted++;
    }
    auto *sp = static_cast<sent_packet *>(malloc(size));
    if (!sp) return nullptr;
    *sp = sent_packet{};
    sp->id = deze->next_tx_id;
    sp->timestamp = static_cast<uint16_t>(now);
    sp->data = reinterpret_cast<uint8_t *>(sp + 1);
    sp->data_len = static_cast<uint16_t>(data_len);
    sp->payload_len = static_cast<uint16_t>(len);
    sp->need_ack = 1;
    deze_put_be16(sp->data, sp->id);
    deze_put_be16(sp->data + 2, sp->timestamp);
    sp->data[DEZE_INNER_HEADER] = DEZE_SECTION_PAYLOAD;
    if (len > 0) memcpy(sp->data + DEZE_INNER_HEADER + 1, payload, len);
    return sp;
}

void deze_rel_sent_append(DEZE_CONN *deze, deze_reliable *r, sent_packet *sp) {
    // The list's tail is the node of last_sent_id whenever the list is not empty.
    sent_packet **tail = deze->sent_list ? &r->sent_index[deze->last_sent_id & r->sent_mask]->next
                                         : &deze->sent_list;
    *tail = sp;
    r->sent_index[sp->id & r->sent_mask] = sp;
    r->sent_count++;
    r->sent_bytes += sizeof(sent_packet) + sp->data_len;
    deze->unacked_bytes += sp->payload_len;
    deze->unique_packets_sent++;
    if (!r->tx_started) r->tx_floor = static_cast<uint16_t>(sp->id - 1);
    r->tx_started = true;
    deze->last_sent_id = sp->id;
    deze->next_tx_id++;
    // The range stays within half the id space, where serial order holds.
    if (static_cast<uint16_t>(deze->last_sent_id - r->tx_floor) > INT16_MAX)
        r->tx_floor = static_cast<uint16_t>(deze->last_sent_id - INT16_MAX);
}

// Sends the newest packet again when nothing acknowledged it in time; the
// next probe time, or 0.
uint64_t deze_rel_probe_tail(DEZE_CONN *deze, deze_reliable *r, uint64_t now) {
    sent_packet *newest = sent_find(r, deze->last_sent_id);
    if (!newest || !newest->need_ack || r->probes >= DEZE_TAIL_PROBES) return 0;
    if (now < r->probe_due) return r->probe_due;
    r->probes++;
    deze_rel_resend(deze, r, newest->id, now);
    r->probe_due = now + ((uint64_t{deze_rel_retry_interval(deze, now)} + DEZE_ACK_DELAY) << r->probes);
    return r->probe_due;
}

// One round-trip sample in time-base units (the classic smoothing: gain
// 1/8 for the mean, 1/4 for the deviation).
void deze_rel_rtt_sample(DEZE_CONN *deze, DEZE_LINK *link, uint16_t sample) {
    deze->rtt_last = sample;
    if (!link) return;
    if (link->rtt_samples == 0) {
        link->srtt_x8 = uint32_t{sample} * 8;
        link->rttvar_x4 = clamp16(uint32_t{sample} * 2);
    } else {
        const int32_t err = int32_t{sample} - int32_t(link->srtt_x8 / 8);
        link->srtt_x8 = uint32_t(int32_t(link->srtt_x8) + err);
        const uint32_t abs_err = uint32_t(err < 0 ? -err : err);
        link->rttvar_x4 = clamp16(uint32_t{link->rttvar_x4} + abs_err - link->rttvar_x4 / 4u);
    }
    if (link->rtt_samples < UINT16_MAX) link->rtt_samples++;
}

// The retry interval of repair, from the link new packets go out on.
uint32_t deze_rel_retry_interval(const DEZE_CONN *deze, uint64_t now) {
    const DEZE_LINK *l = pick_link(deze, now);
    if (!l || l->rtt_samples == 0) return DEZE_RETRY_INITIAL;
    const uint32_t rto = l->srtt_x8 / 8 + l->rttvar_x4 + DEZE_RETRY_SLACK;
    return rto < DEZE_RETRY_MIN ? DEZE_RETRY_MIN : rto > DEZE_RETRY_MAX ? DEZE_RETRY_MAX : rto;
}

// Sends what is owed in packets without payload until nothing is.
void deze_rel_send_control(DEZE_CONN *deze, deze_reliable *r, uint64_t now) {
    while (deze_rel_ack_owed(deze, r) || deze->pending_retransmit_count > 0) {
        const bool requests = deze->pending_retransmit_count > 0;
        uint8_t buf[DEZE_NET_INNER_MAX];
        deze_put_be16(buf, deze->next_tx_id);
        deze_put_be16(buf + 2, static_cast<uint16_t>(now));
        const size_t n = DEZE_INNER_HEADER +
                         write_sections(deze, r, buf + DEZE_INNER_HEADER,
                                        sizeof buf - DEZE_INNER_HEADER);
        r->stats.control_packets++;
        deze->control_packets_count++;
        if (buf[DEZE_INNER_HEADER] == DEZE_SECTION_ACK) deze->ack_packets_count++;
        if (requests) r->stats.repair_packets++;
        transmit(deze, r, pick_link(deze, now), buf, n);
    }
}

void deze_rel_arm_ack_delay(DEZE_CONN *deze, uint64_t delay) {
    if (deze->next_tx_timer) return;
    // A millisecond more: the loop may run a timer up to one early.
    deze->next_tx_timer = uasync_set_timeout(
        deze_conn_loop(deze), static_cast<int>(delay) + UASYNC_TB_PER_MS, deze, ack_delay_cbk);
}

// ---- public operations ------------------------------------------------------------------------

int deze_set_delivery(DEZE_CONN *deze, deze_deliver_fn fn, void *arg) {
    deze_reliable *r = deze_rel_of(deze);
    if (!r) return -1;
    r->deliver = fn;
    r->deliver_arg = arg;
    return 0;
}

int deze_set_transmit(DEZE_CONN *deze, deze_transmit_fn fn, void *arg) {
    deze_reliable *r = deze_rel_of(deze);
    if (!r) return -1;
    r->transmit = fn;
    r->transmit_arg = arg;
    return 0;
}

int deze_set_memory_limit(DEZE_CONN *deze, size_t bytes) {
    if (bytes < DEZE_MEMORY_MIN) return -1;
    deze_reliable *r = deze_rel_of(deze);
    if (!r) return -1;
    r->memory_limit = bytes;
    return 0;
}

DEZE_LINK *deze_reliable_pick_link(const DEZE_CONN *deze) {
    return deze ? pick_link(deze, get_current_time_units()) : nullptr;
}

int deze_reliable_get_stats(const DEZE_CONN *deze, deze_reliable_stats *out) {
    if (!deze || !out) return -1;
    *out = deze_reliable_stats{};
    const deze_reliable *r = deze->reliable;
    if (!r) return 0;
    *out = r->stats;
    out->sent_bytes = r->sent_bytes;
    out->reorder_bytes = r->rx_bytes;
    out->sent_packets = r->sent_count;
    out->reorder_packets = r->rx_stored;
    out->memory_limit = r->memory_limit;
    return 0;
}

void deze_reliable_release(DEZE_CONN *deze) {
    deze_reliable *r = deze ? deze->reliable : nullptr;
    if (!r) return;
    while (deze->sent_list)
        sent_pop_head(deze, r);
    for (uint32_t i = 0; r->rx_slots && i <= r->rx_mask; i++)
        free(r->rx_slots[i].pkt);
    free(r->sent_index);
    free(r->rx_slots);
    r->sent_index = nullptr;
    r->rx_slots = nullptr;
    r->sent_mask = r->rx_mask = 0;
    r->sent_count = r->rx_stored = r->missing = 0;
    r->sent_bytes = r->rx_bytes = 0;
    r->told_delivered = 0;
    r->rx_started = r->tx_started = false;
    r->tx_floor = 0;
    r->repair_due = r->probe_due = 0;
    r->probes = 0;
}

void deze_reliable_free(DEZE_CONN *deze) {
    if (!deze || !deze->reliable) return;
    deze_reliable_release(deze);
    free(deze->reliable);
    deze->reliable = nullptr;
}

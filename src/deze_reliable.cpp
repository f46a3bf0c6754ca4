// The net wire's sending side and recovery of lost packets (see the header
// for the protocol). State lives in the connection's own sending fields
// (next_tx_id, last_sent_id, sent_list, unacked_bytes, the pending
// acknowledgements and requests, last_delivered_id, last_rx_id, the two
// timers) and in the deze_reliable record beside it: the id index of the
// sent list, the reorder buffer and the callbacks.
//
// Timers: next_tx_timer is the acknowledgement delay; retransmit_timer the
// repair timer (the next request round, skip or tail probe).
#include "deze_reliable.h"

#include <cstdlib>
#include <cstring>

#include "deze_clock.h"
#include "deze_internal.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net/net_send.h"
#include "u_async.h"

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
    uint64_t ack_since;      // when the oldest acknowledgement still owed became owed
    // Repair timer: when the armed one is due (full time-base units), and
    // the tail probe: when it is due and how many were sent for the newest.
    uint64_t repair_due;
    uint64_t probe_due;
    int probes;
    deze_reliable_stats stats;
};

namespace {

constexpr size_t ACK_FIXED = 6; // type, count, last_delivered, last_rx
constexpr size_t ACK_ENTRY = 4;
constexpr size_t REQUEST_FIXED = 5; // type, last_delivered, last_rx
constexpr size_t REQUEST_IDS_MAX = 16;
constexpr uint32_t INDEX_FIRST = 64;
constexpr uint64_t UNITS_PER_SECOND = DEZE_UNITS_PER_SECOND;

uint16_t be16(const uint8_t *p) {
    return deze_read_be16(p);
}

// ---- the record ---------------------------------------------------------------

deze_reliable *reliable_of(DEZE_CONN *deze) {
    if (!deze || deze->wire != DEZE_WIRE_NET) return nullptr;
    if (!deze->reliable) {
        auto *r = static_cast<deze_reliable *>(calloc(1, sizeof(deze_reliable)));
        if (!r) return nullptr;
        r->memory_limit = DEZE_MEMORY_DEFAULT;
        deze->reliable = r;
    }
    return deze->reliable;
}

UASYNC *loop_of(const DEZE_CONN *deze) {
    return deze->instance ? deze->instance->ua : nullptr;
}

// ---- round trips and links ------------------------------------------------------

DEZE_LINK *link_by_hash(const DEZE_CONN *deze, uint32_t hash) {
    for (DEZE_LINK *l = deze->links; l; l = l->next)
        if (l->ip_port_hash == hash) return l;
    return nullptr;
}

uint16_t clamp16(uint32_t v) {
    return v > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(v);
}

// One round-trip sample in time-base units (the classic smoothing: gain
// 1/8 for the mean, 1/4 for the deviation).
void rtt_sample(DEZE_CONN *deze, DEZE_LINK *link, uint16_t sample) {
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

// The retry interval of repair, from the link new packets go out on.
uint32_t retry_interval(const DEZE_CONN *deze, uint64_t now) {
    const DEZE_LINK *l = pick_link(deze, now);
    if (!l || l->rtt_samples == 0) return DEZE_RETRY_INITIAL;
    const uint32_t rto = l->srtt_x8 / 8 + l->rttvar_x4 + DEZE_RETRY_SLACK;
    return rto < DEZE_RETRY_MIN ? DEZE_RETRY_MIN : rto > DEZE_RETRY_MAX ? DEZE_RETRY_MAX : rto;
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

bool ack_owed(const DEZE_CONN *deze, const deze_reliable *r) {
    return deze->pending_ack_count > 0 || r->told_delivered != deze->last_delivered_id;
}

// Writes the owed acknowledgements and requests that fit in room bytes at
// out; what does not fit stays owed. Returns the bytes written.
size_t write_sections(DEZE_CONN *deze, deze_reliable *r, uint8_t *out, size_t room) {
    size_t used = 0;
    if (ack_owed(deze, r) && room >= ACK_FIXED) {
        size_t n = (room - ACK_FIXED) / ACK_ENTRY;
        if (n > deze->pending_ack_count) n = deze->pending_ack_count;
        uint8_t *s = out;
        s[0] = DEZE_SECTION_ACK;
        s[1] = static_cast<uint8_t>(n);
        for (size_t i = 0; i < n; i++) {
            deze_put_be16(s + 2 + ACK_ENTRY * i, deze->pending_ack_ids[i]);
            deze_put_be16(s + 4 + ACK_ENTRY * i, deze->pending_ack_timestamps[i]);
        }
        deze_put_be16(s + 2 + ACK_ENTRY * n, deze->last_delivered_id);
        deze_put_be16(s + 4 + ACK_ENTRY * n, deze->last_rx_id);
        const size_t left = deze->pending_ack_count - n;
        memmove(deze->pending_ack_ids, deze->pending_ack_ids + n, left * sizeof(uint16_t));
        memmove(deze->pending_ack_timestamps, deze->pending_ack_timestamps + n,
                left * sizeof(uint16_t));
        deze->pending_ack_count = static_cast<uint8_t>(left);
        r->told_delivered = deze->last_delivered_id;
        used += ACK_FIXED + ACK_ENTRY * n;
    }
    size_t taken = 0;
    while (taken < deze->pending_retransmit_count && room - used >= REQUEST_FIXED + 2) {
        size_t n = (room - used - REQUEST_FIXED) / 2;
        if (n > REQUEST_IDS_MAX) n = REQUEST_IDS_MAX;
        if (n > deze->pending_retransmit_count - taken) n = deze->pending_retransmit_count - taken;
        uint8_t *s = out + used;
        s[0] = static_cast<uint8_t>(DEZE_SECTION_RETRANSMIT | (n - 1));
        for (size_t i = 0; i < n; i++)
            deze_put_be16(s + 1 + 2 * i, deze->pending_retransmit_ids[taken + i]);
        deze_put_be16(s + 1 + 2 * n, deze->last_delivered_id);
        deze_put_be16(s + 3 + 2 * n, deze->last_rx_id);
        taken += n;
        used += REQUEST_FIXED + 2 * n;
        r->stats.repair_bytes += REQUEST_FIXED + 2 * n;
    }
    const size_t left = deze->pending_retransmit_count - taken;
    memmove(deze->pending_retransmit_ids, deze->pending_retransmit_ids + taken,
            left * sizeof(uint16_t));
    deze->pending_retransmit_count = static_cast<uint8_t>(left);
    return used;
}

// Sends what is owed in packets without payload until nothing is.
void send_control(DEZE_CONN *deze, deze_reliable *r, uint64_t now) {
    while (ack_owed(deze, r) || deze->pending_retransmit_count > 0) {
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

// Sends a stored data packet, with what is owed spliced in after its
// header when it fits.
void send_stored(DEZE_CONN *deze, deze_reliable *r, sent_packet *sp, uint64_t now) {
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

void arm_ack_delay(DEZE_CONN *deze, uint64_t delay);

// A bare acknowledgement goes once the oldest owed one has waited the
// delay; acknowledgements that went out beside data in the meantime start
// the wait over.
void ack_delay_cbk(void *arg) {
    auto *deze = static_cast<DEZE_CONN *>(arg);
    deze->next_tx_timer = nullptr;
    deze_reliable *r = deze->reliable;
    if (!r || !ack_owed(deze, r)) return;
    const uint64_t now = get_current_time_units();
    if (now - r->ack_since < DEZE_ACK_DELAY)
        arm_ack_delay(deze, DEZE_ACK_DELAY - (now - r->ack_since));
    else
        send_control(deze, r, now);
}

void arm_ack_delay(DEZE_CONN *deze, uint64_t delay) {
    if (deze->next_tx_timer) return;
    // A millisecond more: the loop may run a timer up to one early.
    deze->next_tx_timer = uasync_set_timeout(loop_of(deze), static_cast<int>(delay) + UASYNC_TB_PER_MS,
                                             deze, ack_delay_cbk);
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
    const uint32_t new_cap = cap ? 2 * cap : INDEX_FIRST;
    auto *index = static_cast<sent_packet **>(calloc(new_cap, sizeof(sent_packet *)));
    if (!index) return false;
    for (uint32_t i = 0; i < cap; i++)
        if (sent_packet *sp = r->sent_index[i]) index[sp->id & (new_cap - 1)] = sp;
    free(r->sent_index);
    r->sent_index = index;
    r->sent_mask = new_cap - 1;
    return true;
}

// Everything at or before last_delivered leaves the sent list; a value
// outside what was sent is stale or foreign and changes nothing.
void free_through(DEZE_CONN *deze, deze_reliable *r, uint16_t last_delivered) {
    if (!deze->sent_list) return;
    if (id_compare(last_delivered, deze->last_sent_id) > 0) return;
    if (id_compare(last_delivered, deze->sent_list->id) < 0) return;
    while (deze->sent_list && id_compare(deze->sent_list->id, last_delivered) <= 0)
        sent_pop_head(deze, r);
    deze->last_acked_id = last_delivered;
    if (!deze->sent_list) r->probes = 0;
}

void acknowledge(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint16_t echoed, uint64_t now) {
    sent_packet *sp = sent_find(r, id);
    if (!sp || !sp->need_ack) return;
    sp->need_ack = 0;
    deze->unacked_bytes -= sp->payload_len;
    if (sp->resends == 0)
        rtt_sample(deze, link_by_hash(deze, sp->link_hash),
                   timestamp_diff(static_cast<uint16_t>(now), echoed));
}

void resend(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint64_t now) {
    sent_packet *sp = sent_find(r, id);
    // At most once per time-base unit: a packet naming an id many times, or
    // many packets in one burst, do not multiply what goes back.
    if (!sp || (sp->resends > 0 && sp->send_time == static_cast<uint16_t>(now))) return;
    if (sp->resends < UINT8_MAX) sp->resends++;
    deze->retransmissions_count++;
    r->stats.resent++;
    r->stats.repair_packets++;
    r->stats.repair_bytes += sp->data_len;
    send_stored(deze, r, sp, now);
}

// The next data packet, in one block with its data (id | timestamp |
// payload section), after room was made for it: the oldest unacknowledged
// packets go when the list is at its bound. Null when memory ran out.
sent_packet *sent_new(DEZE_CONN *deze, deze_reliable *r, const uint8_t *payload, size_t len,
                      uint64_t now) {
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

void sent_append(DEZE_CONN *deze, deze_reliable *r, sent_packet *sp) {
    // The list's tail is the node of last_sent_id whenever the list is not empty.
    sent_packet **tail = deze->sent_list ? &r->sent_index[deze->last_sent_id & r->sent_mask]->next
                                         : &deze->sent_list;
    *tail = sp;
    r->sent_index[sp->id & r->sent_mask] = sp;
    r->sent_count++;
    r->sent_bytes += sizeof(sent_packet) + sp->data_len;
    deze->unacked_bytes += sp->payload_len;
    deze->unique_packets_sent++;
    deze->last_sent_id = sp->id;
    deze->next_tx_id++;
}

// ---- repair timer -------------------------------------------------------------------

void repair_cbk(void *arg);

// Arms the repair timer for `due` unless it is armed for that time or sooner.
void arm_repair(DEZE_CONN *deze, deze_reliable *r, uint64_t due, uint64_t now) {
    if (deze->retransmit_timer) {
        if (r->repair_due <= due) return;
        uasync_cancel_timeout(loop_of(deze), deze->retransmit_timer);
    }
    // The loop keeps due times in whole milliseconds and may run a timer up
    // to one early: a millisecond more, so that it never runs before `due`
    // (and a callback never re-arms itself for the time it is running in).
    const uint64_t delay = (due > now ? due - now : 0) + UASYNC_TB_PER_MS;
    deze->retransmit_timer = uasync_set_timeout(loop_of(deze), static_cast<int>(delay), deze,
                                                repair_cbk);
    r->repair_due = due;
}

// ---- the reorder buffer ---------------------------------------------------------------

deze_rx_slot &slot_of(deze_reliable *r, uint16_t id) {
    return r->rx_slots[id & r->rx_mask];
}

// Room in the buffer for ids up to `span` after last_delivered; false when
// memory ran out.
bool reorder_reserve(DEZE_CONN *deze, deze_reliable *r, uint32_t span) {
    const uint32_t cap = r->rx_slots ? r->rx_mask + 1 : 0;
    if (span <= cap) return true;
    uint32_t new_cap = cap ? cap : INDEX_FIRST;
    while (new_cap < span)
        new_cap *= 2;
    auto *slots = static_cast<deze_rx_slot *>(calloc(new_cap, sizeof(deze_rx_slot)));
    if (!slots) return false;
    // Only the ids up to last_rx carry state.
    const uint32_t used = static_cast<uint16_t>(deze->last_rx_id - deze->last_delivered_id);
    for (uint32_t i = 1; cap && i <= used; i++) {
        const uint16_t id = static_cast<uint16_t>(deze->last_delivered_id + i);
        slots[id & (new_cap - 1)] = r->rx_slots[id & r->rx_mask];
    }
    free(r->rx_slots);
    r->rx_slots = slots;
    r->rx_mask = new_cap - 1;
    return true;
}

void deliver(DEZE_CONN *deze, deze_reliable *r, const uint8_t *p, size_t n) {
    r->stats.delivered++;
    if (r->deliver) r->deliver(deze, p, n, r->deliver_arg);
}

// Moves last_delivered one id on: delivers the id's stored packet, or
// counts it as given up (in *lost).
void advance_one(DEZE_CONN *deze, deze_reliable *r, uint64_t *lost) {
    const uint16_t id = static_cast<uint16_t>(deze->last_delivered_id + 1);
    if (id_compare(id, deze->last_rx_id) > 0) { // never seen: nothing stored
        deze->last_rx_id = id;
        deze->last_delivered_id = id;
        (*lost)++;
        return;
    }
    deze_rx_slot &s = slot_of(r, id);
    rx_packet *pkt = s.pkt;
    s = deze_rx_slot{};
    deze->last_delivered_id = id;
    if (!pkt) {
        r->missing--;
        (*lost)++;
        return;
    }
    r->rx_stored--;
    r->rx_bytes -= sizeof(rx_packet) + pkt->data_len;
    deliver(deze, r, pkt->data, pkt->data_len);
    free(pkt);
}

// Delivers the stored packets that now follow last_delivered without a gap.
void deliver_run(DEZE_CONN *deze, deze_reliable *r) {
    uint64_t none = 0;
    while (r->rx_stored > 0 && id_compare(deze->last_rx_id, deze->last_delivered_id) > 0 &&
           slot_of(r, static_cast<uint16_t>(deze->last_delivered_id + 1)).pkt)
        advance_one(deze, r, &none);
}

// Gives up every id up to `target` (delivering what is stored among them),
// then delivers what follows without a gap. Ids beyond last_rx were never
// seen and are passed in one step.
void advance_to(DEZE_CONN *deze, deze_reliable *r, uint16_t target, uint64_t *lost) {
    while (id_compare(deze->last_delivered_id, target) < 0) {
        if (id_compare(deze->last_delivered_id, deze->last_rx_id) >= 0) {
            *lost += static_cast<uint16_t>(target - deze->last_delivered_id);
            deze->last_delivered_id = deze->last_rx_id = target;
            break;
        }
        advance_one(deze, r, lost);
    }
    deliver_run(deze, r);
}

// The buffer is full: the oldest waits end (missing ids before the oldest
// stored packets are given up, those packets delivered) until a packet of
// `size` bytes fits, or nothing is left to deliver before `id`, whose slot
// holds nothing.
void make_room_before(DEZE_CONN *deze, deze_reliable *r, uint16_t id, size_t size) {
    while (r->rx_stored > 0 && r->rx_bytes + size > r->memory_limit / 2) {
        const uint16_t front = static_cast<uint16_t>(deze->last_delivered_id + 1);
        if (front == id) break;
        if (slot_of(r, front).pkt)
            deliver_run(deze, r);
        else
            advance_one(deze, r, &r->stats.skipped_memory);
    }
}

void owe_ack(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint16_t ts, uint64_t now) {
    if (deze->pending_ack_count >= DEZE_PENDING_MAX) send_control(deze, r, now);
    if (deze->pending_ack_count == 0) r->ack_since = now;
    deze->pending_ack_ids[deze->pending_ack_count] = id;
    deze->pending_ack_timestamps[deze->pending_ack_count] = ts;
    deze->pending_ack_count++;
    arm_ack_delay(deze, DEZE_ACK_DELAY);
}

void queue_request(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint64_t now) {
    if (deze->pending_retransmit_count >= DEZE_PENDING_MAX) send_control(deze, r, now);
    deze->pending_retransmit_ids[deze->pending_retransmit_count++] = id;
    deze_rx_slot &s = slot_of(r, id);
    s.requested_at = static_cast<uint16_t>(now);
    s.requests++;
    r->stats.requested++;
}

// Ids after last_rx up to and excluding `upto` went missing now: each is
// asked for at once.
void mark_missing(DEZE_CONN *deze, deze_reliable *r, uint16_t upto, uint64_t now) {
    if (static_cast<uint16_t>(deze->last_rx_id + 1) == upto) return;
    for (uint16_t id = static_cast<uint16_t>(deze->last_rx_id + 1); id != upto; id++) {
        deze_rx_slot &s = slot_of(r, id);
        s = deze_rx_slot{};
        s.missing_since = static_cast<uint16_t>(now);
        r->missing++;
        deze->last_rx_id = id;
        queue_request(deze, r, id, now);
    }
    arm_repair(deze, r, now + retry_interval(deze, now), now);
}

// Where an arriving id stands against last_delivered; puts the buffer in a
// state where a new id fits (far ahead: the oldest ids are given up).
enum class arrival { late, fits };

arrival place_arrival(DEZE_CONN *deze, deze_reliable *r, uint16_t id) {
    const int d = id_compare(id, deze->last_delivered_id);
    if (d <= 0 && d >= -int(DEZE_LATE_SPAN)) return arrival::late;
    if (d < 0) { // more than half the id space ahead: start over before it
        advance_to(deze, r, deze->last_rx_id, &r->stats.skipped);
        deze->last_delivered_id = deze->last_rx_id = static_cast<uint16_t>(id - 1);
        r->stats.restarts++;
    } else if (uint32_t(d) > DEZE_REORDER_IDS_MAX) {
        advance_to(deze, r, static_cast<uint16_t>(id - DEZE_REORDER_IDS_MAX),
                   &r->stats.skipped_memory);
    }
    return arrival::fits;
}

// A data packet: delivered at once when it is next and nothing waits, else
// filed; later ids than any before reveal the gap between.
void data_arrival(DEZE_CONN *deze, deze_reliable *r, const DEZE_DGRAM *pkt, uint16_t id,
                  uint16_t ts, const uint8_t *payload, size_t n, uint64_t now) {
    if (place_arrival(deze, r, id) == arrival::late) {
        r->stats.duplicates++;
        owe_ack(deze, r, id, ts, now);
        return;
    }
    const uint32_t span = static_cast<uint16_t>(id - deze->last_delivered_id);
    if (!reorder_reserve(deze, r, span)) return; // as if lost; asked for again
    const bool known = id_compare(id, deze->last_rx_id) <= 0; // went missing before
    deze_rx_slot &s = slot_of(r, id);
    if (known && s.pkt) {
        r->stats.duplicates++;
        owe_ack(deze, r, id, ts, now);
        return;
    }
    if (known) {
        if (s.requests == 1)
            rtt_sample(deze, pkt->link, timestamp_diff(static_cast<uint16_t>(now), s.requested_at));
        r->missing--;
    } else {
        mark_missing(deze, r, id, now);
        deze->last_rx_id = id;
    }
    slot_of(r, id) = deze_rx_slot{};
    deze->bytes_received_total += static_cast<uint32_t>(n);
    const size_t size = sizeof(rx_packet) + n;
    if (r->rx_bytes + size > r->memory_limit / 2) make_room_before(deze, r, id, size);
    if (static_cast<uint16_t>(id - deze->last_delivered_id) == 1) {
        slot_of(r, id) = deze_rx_slot{};
        deze->last_delivered_id = id;
        deliver(deze, r, payload, n);
        deliver_run(deze, r);
    } else {
        auto *node = static_cast<rx_packet *>(malloc(size));
        if (!node) { // as if lost: it is asked for again
            slot_of(r, id).missing_since = static_cast<uint16_t>(now);
            r->missing++;
            arm_repair(deze, r, now, now);
            return;
        }
        *node = rx_packet{};
        node->id = id;
        node->timestamp = ts;
        node->has_payload = 1;
        node->data = reinterpret_cast<uint8_t *>(node + 1);
        node->data_len = static_cast<uint16_t>(n);
        memcpy(node->data, payload, n);
        slot_of(r, id).pkt = node;
        r->rx_stored++;
        r->rx_bytes += size;
    }
    owe_ack(deze, r, id, ts, now);
}

// A control packet's id is the sender's next: ids before it that never
// came are a lost tail.
void control_arrival(DEZE_CONN *deze, deze_reliable *r, uint16_t next_id, uint64_t now) {
    const uint16_t last_sent = static_cast<uint16_t>(next_id - 1);
    const int d = id_compare(last_sent, deze->last_delivered_id);
    if (d <= 0 || uint32_t(d) > DEZE_REORDER_IDS_MAX) return;
    if (id_compare(last_sent, deze->last_rx_id) <= 0) return;
    if (!reorder_reserve(deze, r, uint32_t(d))) return;
    mark_missing(deze, r, static_cast<uint16_t>(next_id), now);
}

// ---- the repair timer's work -------------------------------------------------------------

// Asks again for the missing ids whose retry interval has passed, gives up
// those at the front that reached the bound; the next time anything is
// due, or 0.
uint64_t repair_missing(DEZE_CONN *deze, deze_reliable *r, uint64_t now) {
    const uint32_t interval = retry_interval(deze, now);
    const uint32_t bound = DEZE_REPAIR_ROUNDS * interval;
    const uint16_t now16 = static_cast<uint16_t>(now);
    // The front first: what waited for the bound is given up.
    for (;;) {
        deliver_run(deze, r);
        if (r->missing == 0) break;
        const uint16_t front = static_cast<uint16_t>(deze->last_delivered_id + 1);
        const deze_rx_slot &s = slot_of(r, front);
        if (timestamp_diff(now16, s.missing_since) < bound) break;
        advance_one(deze, r, &r->stats.skipped);
    }
    if (r->missing == 0) return 0;
    // The front is missing now; the later gaps reach the bound after it.
    const deze_rx_slot &front = slot_of(r, static_cast<uint16_t>(deze->last_delivered_id + 1));
    deze->oldest_missing_id = static_cast<uint16_t>(deze->last_delivered_id + 1);
    deze->missing_since_time = front.missing_since;
    uint64_t next = now + (bound - timestamp_diff(now16, front.missing_since));
    const uint32_t span = static_cast<uint16_t>(deze->last_rx_id - deze->last_delivered_id);
    for (uint32_t i = 1; i <= span; i++) {
        const uint16_t id = static_cast<uint16_t>(deze->last_delivered_id + i);
        deze_rx_slot &s = slot_of(r, id);
        if (s.pkt || s.requests >= DEZE_REPAIR_ROUNDS) continue;
        const uint32_t since = timestamp_diff(now16, s.requested_at);
        if (s.requests == 0 || since >= interval) {
            queue_request(deze, r, id, now);
            if (now + interval < next) next = now + interval;
        } else if (now + (interval - since) < next) {
            next = now + (interval - since);
        }
    }
    return next;
}

// Sends the newest packet again when nothing acknowledged it in time; the
// next probe time, or 0.
uint64_t probe_tail(DEZE_CONN *deze, deze_reliable *r, uint64_t now) {
    sent_packet *newest = sent_find(r, deze->last_sent_id);
    if (!newest || !newest->need_ack || r->probes >= DEZE_TAIL_PROBES) return 0;
    if (now < r->probe_due) return r->probe_due;
    r->probes++;
    resend(deze, r, newest->id, now);
    r->probe_due = now + ((uint64_t{retry_interval(deze, now)} + DEZE_ACK_DELAY) << r->probes);
    return r->probe_due;
}

void repair_cbk(void *arg) {
    auto *deze = static_cast<DEZE_CONN *>(arg);
    deze->retransmit_timer = nullptr;
    deze_reliable *r = deze->reliable;
    if (!r) return;
    const uint64_t now = get_current_time_units();
    const uint64_t a = repair_missing(deze, r, now);
    const uint64_t b = probe_tail(deze, r, now);
    if (deze->pending_retransmit_count > 0) send_control(deze, r, now);
    if (ack_owed(deze, r) && deze->pending_ack_count == 0) { // skips moved last_delivered
        r->ack_since = now;
        arm_ack_delay(deze, DEZE_ACK_DELAY);
    }
    const uint64_t due = a && b ? (a < b ? a : b) : (a ? a : b);
    if (due) arm_repair(deze, r, due, now);
}

// ---- sections of an arriving packet ----------------------------------------------------------

// The closing fields of ACK and request sections: the peer's last
// delivered and latest received ids of what we sent.
void peer_progress(DEZE_CONN *deze, deze_reliable *r, const uint8_t *closing) {
    free_through(deze, r, be16(closing));
    deze->last_rx_ack_id = be16(closing + 2);
}

struct walk_result {
    bool truncated;
    bool has_payload;
    const uint8_t *payload;
    size_t payload_len;
};

walk_result walk_sections(DEZE_CONN *deze, deze_reliable *r, const uint8_t *data, size_t n,
                          uint64_t now) {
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
            size = remaining >= 2 ? ACK_FIXED + ACK_ENTRY * size_t{s[1]} : ACK_FIXED;
            if (remaining < size) break;
            for (size_t i = 0; i < s[1]; i++)
                acknowledge(deze, r, be16(s + 2 + ACK_ENTRY * i), be16(s + 4 + ACK_ENTRY * i),
                            now);
            peer_progress(deze, r, s + size - 4);
        } else if ((type & 0xF0) == DEZE_SECTION_RETRANSMIT) {
            const size_t ids = size_t{type & 0x0Fu} + 1;
            size = REQUEST_FIXED + 2 * ids;
            if (remaining < size) break;
            for (size_t i = 0; i < ids; i++)
                resend(deze, r, be16(s + 1 + 2 * i), now);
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
    deze_reliable *r = reliable_of(deze);
    if (!r || (!payload && len > 0) || len > DEZE_NET_PAYLOAD_MAX) return -1;
    const uint64_t now = get_current_time_units();
    sent_packet *sp = sent_new(deze, r, payload, len, now);
    if (!sp) return -1;
    sent_append(deze, r, sp);
    send_stored(deze, r, sp, now);
    r->probes = 0;
    r->probe_due = now + retry_interval(deze, now) + DEZE_ACK_DELAY;
    if (!deze->retransmit_timer) arm_repair(deze, r, r->probe_due, now);
    return 0;
}

int deze_set_delivery(DEZE_CONN *deze, deze_deliver_fn fn, void *arg) {
    deze_reliable *r = reliable_of(deze);
    if (!r) return -1;
    r->deliver = fn;
    r->deliver_arg = arg;
    return 0;
}

int deze_set_transmit(DEZE_CONN *deze, deze_transmit_fn fn, void *arg) {
    deze_reliable *r = reliable_of(deze);
    if (!r) return -1;
    r->transmit = fn;
    r->transmit_arg = arg;
    return 0;
}

int deze_set_memory_limit(DEZE_CONN *deze, size_t bytes) {
    if (bytes < DEZE_MEMORY_MIN) return -1;
    deze_reliable *r = reliable_of(deze);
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

void deze_reliable_input(DEZE_CONN *deze, const DEZE_DGRAM *pkt) {
    deze_reliable *r = reliable_of(deze);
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
        data_arrival(deze, r, pkt, id, ts, w.payload, w.payload_len, now);
    else
        control_arrival(deze, r, id, now);
    if (deze->pending_retransmit_count > 0) send_control(deze, r, now);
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
    r->repair_due = r->probe_due = 0;
    r->probes = 0;
}

void deze_reliable_free(DEZE_CONN *deze) {
    if (!deze || !deze->reliable) return;
    deze_reliable_release(deze);
    free(deze->reliable);
    deze->reliable = nullptr;
}

// The receiving side of the net wire's reliable transport (see
// deze_reliable.h for the protocol): the reorder buffer of the ids after
// last_delivered_id up to last_rx_id, each stored or missing; requests for
// the missing ones; skips at the bound; delivery in id order, each payload
// at most once. And the repair timer, which runs those rounds and skips
// (with the sending side's tail probe) and which the receiving side arms as
// ids go missing.
//
// How the transport's files stack: deze_reliable_entry.cpp (deze_send,
// deze_reliable_input and the sections of an arriving packet) above this
// file; this file calls only the sending side below it (deze_reliable.cpp:
// control packets, the acknowledgement delay, round trips, the tail
// probe), never the file above.
#include "deze_reliable_internal.h"

#include <cstdlib>
#include <cstring>

#include "deze_clock.h"
#include "deze_internal.h"
#include "u_async.h"

namespace {

deze_rx_slot &slot_of(deze_reliable *r, uint16_t id) {
    return r->rx_slots[id & r->rx_mask];
}

// Room in the buffer for ids up to `span` after last_delivered; false when
// memory ran out.
bool reorder_reserve(DEZE_CONN *deze, deze_reliable *r, uint32_t span) {
    const uint32_t cap = r->rx_slots ? r->rx_mask + 1 : 0;
    if (span <= cap) return true;
    uint32_t new_cap = cap ? cap : DEZE_INDEX_FIRST;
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
    if (deze->pending_ack_count >= DEZE_PENDING_MAX) deze_rel_send_control(deze, r, now);
    if (deze->pending_ack_count == 0) r->ack_since = now;
    deze->pending_ack_ids[deze->pending_ack_count] = id;
    deze->pending_ack_timestamps[deze->pending_ack_count] = ts;
    deze->pending_ack_count++;
    deze_rel_arm_ack_delay(deze, DEZE_ACK_DELAY);
}

void queue_request(DEZE_CONN *deze, deze_reliable *r, uint16_t id, uint64_t now) {
    if (deze->pending_retransmit_count >= DEZE_PENDING_MAX) deze_rel_send_control(deze, r, now);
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
    deze_rel_arm_repair(deze, r, now + deze_rel_retry_interval(deze, now), now);
}

// Where an arriving id stands against last_delivered; puts the buffer in a
// state where a new id fits (far ahead: the oldest ids are given up).
enum class arrival { late, fits };

// Delivery starts over just before `id`: what waits is given up or
// delivered first.
void start_over_before(DEZE_CONN *deze, deze_reliable *r, uint16_t id) {
    advance_to(deze, r, deze->last_rx_id, &r->stats.skipped);
    deze->last_delivered_id = deze->last_rx_id = static_cast<uint16_t>(id - 1);
    r->stats.restarts++;
}

arrival place_arrival(DEZE_CONN *deze, deze_reliable *r, uint16_t id) {
    const int d = id_compare(id, deze->last_delivered_id);
    if (!r->rx_started) {
        // The first data packet since the transport was made or reset. Ids
        // just after our start are a sender that started with us: what came
        // before is asked for as usual. Any other is a sender that carries
        // on from before we started (this side restarted, the peer did
        // not): it has freed what came before, so delivery starts at it
        // instead of waiting for ids that never come or dropping its
        // packets as late ones.
        r->rx_started = true;
        if (d <= 0 || uint32_t(d) > DEZE_REORDER_IDS_MAX) {
            start_over_before(deze, r, id);
            return arrival::fits;
        }
    }
    if (d <= 0 && d >= -int(DEZE_LATE_SPAN)) return arrival::late;
    if (d < 0) { // more than half the id space ahead: start over before it
        start_over_before(deze, r, id);
    } else if (uint32_t(d) > DEZE_REORDER_IDS_MAX) {
        advance_to(deze, r, static_cast<uint16_t>(id - DEZE_REORDER_IDS_MAX),
                   &r->stats.skipped_memory);
    }
    return arrival::fits;
}

} // namespace

void deze_reorder_data(DEZE_CONN *deze, deze_reliable *r, const DEZE_DGRAM *pkt, uint16_t id,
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
            deze_rel_rtt_sample(deze, pkt->link, timestamp_diff(static_cast<uint16_t>(now), s.requested_at));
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
            deze_rel_arm_repair(deze, r, now, now);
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

void deze_reorder_control(DEZE_CONN *deze, deze_reliable *r, uint16_t next_id, uint64_t now) {
    const uint16_t last_sent = static_cast<uint16_t>(next_id - 1);
    const int d = id_compare(last_sent, deze->last_delivered_id);
    if (d <= 0 || uint32_t(d) > DEZE_REORDER_IDS_MAX) return;
    if (id_compare(last_sent, deze->last_rx_id) <= 0) return;
    if (!reorder_reserve(deze, r, uint32_t(d))) return;
    mark_missing(deze, r, static_cast<uint16_t>(next_id), now);
}

uint64_t deze_reorder_repair(DEZE_CONN *deze, deze_reliable *r, uint64_t now) {
    const uint32_t interval = deze_rel_retry_interval(deze, now);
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

// ---- repair timer -------------------------------------------------------------------

namespace {

// One timer for every kind of repair: the receiving side's request rounds
// and skips, the sending side's tail probe; armed again for whichever is
// due first.
void repair_cbk(void *arg) {
    auto *deze = static_cast<DEZE_CONN *>(arg);
    deze->retransmit_timer = nullptr;
    deze_reliable *r = deze->reliable;
    if (!r) return;
    const uint64_t now = get_current_time_units();
    const uint64_t a = deze_reorder_repair(deze, r, now);
    const uint64_t b = deze_rel_probe_tail(deze, r, now);
    if (deze->pending_retransmit_count > 0) deze_rel_send_control(deze, r, now);
    if (deze_rel_ack_owed(deze, r) && deze->pending_ack_count == 0) { // skips moved last_delivered
        r->ack_since = now;
        deze_rel_arm_ack_delay(deze, DEZE_ACK_DELAY);
    }
    const uint64_t due = a && b ? (a < b ? a : b) : (a ? a : b);
    if (due) deze_rel_arm_repair(deze, r, due, now);
}

} // namespace

// Arms the repair timer for `due` unless it is armed for that time or sooner.
void deze_rel_arm_repair(DEZE_CONN *deze, deze_reliable *r, uint64_t due, uint64_t now) {
    if (deze->retransmit_timer) {
        if (r->repair_due <= due) return;
        uasync_cancel_timeout(deze_conn_loop(deze), deze->retransmit_timer);
    }
    // The loop keeps due times in whole milliseconds and may run a timer up
    // to one early: a millisecond more, so that it never runs before `due`
    // (and a callback never re-arms itself for the time it is running in).
    const uint64_t delay = (due > now ? due - now : 0) + UASYNC_TB_PER_MS;
    deze->retransmit_timer = uasync_set_timeout(deze_conn_loop(deze), static_cast<int>(delay), deze,
                                                repair_cbk);
    r->repair_due = due;
}

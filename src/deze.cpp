// DEZE connection: creation, reset, release and the receive side of the
// inner packet protocol.
#include "deze.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug_config.h"
#include "deze_connections.h"
#include "deze_dump.h"
#include "deze_internal.h"
#include "deze_reliable.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "ll_queue.h"
#include "memory_pool.h"
#include "net/net_peer.h"
#include "net/net_send.h"
#include "u_async.h"

namespace {

// Fixed size of the ACK section around its entries: type, count,
// last_delivered, last_rx.
constexpr size_t ACK_FIXED = 6;
constexpr size_t ACK_ENTRY = 4;
// Fixed size of a retransmission request around its ids beyond the first:
// type, first id, last_delivered, last_rx.
constexpr size_t RETRANSMIT_FIXED = 7;
// Bytes shown by the arrival line of an inner packet.
constexpr size_t FIRST_BYTES_SHOWN = 5;

void cancel_timer(DEZE_CONN *deze, void **timer) {
    if (*timer) uasync_cancel_timeout(deze_conn_loop(deze), *timer);
    *timer = nullptr;
}

void cancel_timers(DEZE_CONN *deze) {
    cancel_timer(deze, &deze->next_tx_timer);
    cancel_timer(deze, &deze->retransmit_timer);
}

// Drops every queued entry with the reference the queue hands back.
void queue_clear(ll_queue *q) {
    if (!q) return;
    while (ll_entry *entry = queue_entry_get(q))
        queue_entry_free(entry);
}

// Releases the sent list with the data its nodes own.
void free_sent_list(DEZE_CONN *deze) {
    sent_packet *node = deze->sent_list;
    while (node) {
        sent_packet *next = node->next;
        free(node->data);
        free(node);
        node = next;
    }
    deze->sent_list = nullptr;
}

// Releases the receive list: a node's payload lives in the node's block.
void free_rx_list(DEZE_CONN *deze) {
    rx_packet *node = deze->rx_list;
    while (node) {
        rx_packet *next = node->next;
        free(node);
        node = next;
    }
    deze->rx_list = nullptr;
}

// What reset and close both release: the timers, every queued entry (a
// queued entry holds the queue's reference and the creator's, and
// queue_free drops only one) and both packet lists. The queues stay.
void release_traffic(DEZE_CONN *deze) {
    cancel_timers(deze);
    queue_clear(deze->input_queue);
    queue_clear(deze->output_queue);
    deze_reliable_release(deze); // the net wire's nodes and buffers, before the lists below
    free_rx_list(deze);
    free_sent_list(deze);
}

// The input queue's consumer: ready for more at once; the entry stays queued.
void tx_queue_callback(ll_queue *q, ll_entry *, void *) {
    queue_resume_callback(q);
}

// The context and both queues of a new connection. On failure the failing
// step is logged, the earlier ones are undone and the result is false.
bool open_context_and_queues(DEZE_CONN *deze) {
    KREL_INSTANCE *inst = deze->instance;
    const unsigned long long node = deze_local_node(deze->instance);
    if (sc_init_ctx(&deze->crypto_ctx, &inst->my_keys) != SC_OK) {
        DEBUG_ERROR(DEBUG_CATEGORY_CRYPTO,
                    "deze_connection_create: failed to initialize crypto context for node %llu",
                    node);
        return false;
    }
    deze->input_queue = queue_new(inst->ua, nullptr);
    if (!deze->input_queue) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "deze_connection_create: failed to create input queue for node %llu", node);
        return false;
    }
    deze->output_queue = queue_new(inst->ua, nullptr);
    if (!deze->output_queue) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "deze_connection_create: failed to create output queue for node %llu", node);
        queue_free(deze->input_queue);
        return false;
    }
    return true;
}

void unlink_from_instance(DEZE_CONN *deze) {
    KREL_INSTANCE *inst = deze->instance;
    if (!inst || !deze_list_unlink(&inst->connections, deze)) return;
    deze->next = nullptr;
    inst->connections_count--;
}

// ---- connections by peer node id --------------------------------------------
// The instance's table holds, per node id in use, the first connection in
// list order indexed under it; the others follow on its same_id chain, in
// list order too (descending list_seq). A lookup is then one probe of the
// table instead of a walk of every connection.

// Smallest table: 32 slots of 16 bytes, room for 16 connections.
constexpr size_t INDEX_MIN_CAPACITY = 32;

uint64_t mix_id(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

size_t home_slot(const KREL_INSTANCE *inst, uint64_t node_id) {
    return static_cast<size_t>(mix_id(node_id ^ inst->conn_by_node_salt)) &
           (inst->conn_by_node_capacity - 1);
}

// The slot holding the chain for node_id, or the empty slot where it would
// go. The table must exist; load at most one half keeps the probe short,
// and the ids sit in the table so that probing touches no connection.
deze_node_slot *index_slot(const KREL_INSTANCE *inst, uint64_t node_id) {
    const size_t mask = inst->conn_by_node_capacity - 1;
    deze_node_slot *slots = inst->conn_by_node;
    size_t i = home_slot(inst, node_id);
    while (slots[i].first && slots[i].node_id != node_id)
        i = (i + 1) & mask;
    return &slots[i];
}

// Empties slot i and moves later members of its probe run back, so that no
// chain is cut off from its home slot (deletion without markers).
void index_clear_slot(KREL_INSTANCE *inst, size_t i) {
    const size_t mask = inst->conn_by_node_capacity - 1;
    deze_node_slot *slots = inst->conn_by_node;
    for (size_t j = (i + 1) & mask; slots[j].first; j = (j + 1) & mask) {
        const size_t home = home_slot(inst, slots[j].node_id);
        // slots[j] may move to i when its home does not lie cyclically in (i, j].
        if (((j - home) & mask) >= ((j - i) & mask)) {
            slots[i] = slots[j];
            i = j;
        }
    }
    slots[i] = deze_node_slot{};
}

// Room for one more connection: every connection may head a chain of its
// own, so the table keeps at least twice as many slots as connections and
// a change of id never has to grow it. false when memory ran out.
bool index_reserve(KREL_INSTANCE *inst) {
    const size_t want = 2 * (inst->conn_by_node_count + 1);
    if (want <= inst->conn_by_node_capacity) return true;
    size_t cap = inst->conn_by_node_capacity ? 2 * inst->conn_by_node_capacity : INDEX_MIN_CAPACITY;
    while (cap < want)
        cap *= 2;
    auto *slots = static_cast<deze_node_slot *>(deze_table_alloc(cap * sizeof(deze_node_slot)));
    if (!slots) return false;
    deze_node_slot *old = inst->conn_by_node;
    const size_t old_cap = inst->conn_by_node_capacity;
    if (!old) // not secret, only out of a peer's sight
        inst->conn_by_node_salt =
            mix_id(get_current_time_units() ^ reinterpret_cast<uintptr_t>(slots));
    inst->conn_by_node = slots;
    inst->conn_by_node_capacity = cap;
    for (size_t i = 0; i < old_cap; i++)
        if (old[i].first) *index_slot(inst, old[i].node_id) = old[i];
    free(old);
    return true;
}

void index_release_if_empty(KREL_INSTANCE *inst) {
    if (inst->conn_by_node_count > 0) return;
    free(inst->conn_by_node);
    inst->conn_by_node = nullptr;
    inst->conn_by_node_capacity = 0;
}

// Files the connection under its indexed_node_id at its place in list order.
void index_insert(KREL_INSTANCE *inst, DEZE_CONN *deze) {
    deze_node_slot *slot = index_slot(inst, deze->indexed_node_id);
    DEZE_CONN *head = slot->first;
    deze->same_id_prev = nullptr;
    deze->same_id_next = nullptr;
    if (!head || head->list_seq < deze->list_seq) {
        deze->same_id_next = head;
        if (head) head->same_id_prev = deze;
        *slot = {deze->indexed_node_id, deze};
        return;
    }
    DEZE_CONN *before = head;
    while (before->same_id_next && before->same_id_next->list_seq > deze->list_seq)
        before = before->same_id_next;
    deze->same_id_next = before->same_id_next;
    deze->same_id_prev = before;
    if (before->same_id_next) before->same_id_next->same_id_prev = deze;
    before->same_id_next = deze;
}

// Takes the connection out of its chain; false when it was not indexed.
bool index_remove(KREL_INSTANCE *inst, DEZE_CONN *deze) {
    if (!inst->conn_by_node) return false;
    DEZE_CONN *next = deze->same_id_next;
    if (deze->same_id_prev) {
        deze->same_id_prev->same_id_next = next;
        if (next) next->same_id_prev = deze->same_id_prev;
    } else {
        deze_node_slot *slot = index_slot(inst, deze->indexed_node_id);
        if (slot->first != deze) return false;
        if (next) {
            next->same_id_prev = nullptr;
            slot->first = next;
        } else {
            index_clear_slot(inst, static_cast<size_t>(slot - inst->conn_by_node));
        }
    }
    deze->same_id_prev = deze->same_id_next = nullptr;
    return true;
}

// Sends a stored inner packet again through the connection's first link,
// whatever that link's state.
void send_deze_packet(DEZE_CONN *deze, const uint8_t *pkt, size_t len) {
    if (!deze->links) {
        DEBUG_WARN(DEBUG_CATEGORY_CONNECTION, "send_deze_packet: no links available for node %llu",
                   deze_local_node(deze->instance));
        return;
    }
    if (len > DEZE_RETRANSMIT_MAX) return;
    if (deze->wire == DEZE_WIRE_NET) { // sealed by the session, not the secure channel
        net_send_inner(deze, deze->links, pkt, len);
        return;
    }
    alignas(DEZE_DGRAM) uint8_t block[sizeof(DEZE_DGRAM) + DEZE_RETRANSMIT_MAX];
    auto *dgram = reinterpret_cast<DEZE_DGRAM *>(block);
    deze_dgram_fill(dgram, deze->links, pkt, static_cast<uint16_t>(len));
    deze_encrypt_send(dgram);
}

// The link of the sent list that points at the first packet with this id,
// or null.
sent_packet **find_sent(DEZE_CONN *deze, uint16_t id) {
    for (sent_packet **p = &deze->sent_list; *p; p = &(*p)->next)
        if ((*p)->id == id) return p;
    return nullptr;
}

void retransmit_packet(DEZE_CONN *deze, uint16_t id) {
    sent_packet **where = find_sent(deze, id);
    if (!where) return;
    send_deze_packet(deze, (*where)->data, (*where)->data_len);
    deze->retransmissions_count++;
}

void update_metrics(DEZE_CONN *deze, uint16_t rtt) {
    deze->rtt_last = rtt;
}

// One acknowledged id: the packet leaves the sent list and its echoed
// timestamp gives the round-trip time.
void acknowledge(DEZE_CONN *deze, uint16_t id, uint16_t echoed) {
    sent_packet **where = find_sent(deze, id);
    if (!where) return;
    sent_packet *sp = *where;
    *where = sp->next;
    deze->unacked_bytes -= sp->payload_len;
    update_metrics(deze, timestamp_diff(get_current_timestamp(), echoed));
    free(sp->data);
    free(sp);
}

// Outcome of reading one section.
enum class walk_step { next, payload, truncated };

walk_step ack_section(DEZE_CONN *deze, const uint8_t *s, size_t remaining, size_t *used) {
    if (remaining < 2) return walk_step::truncated;
    const size_t count = s[1];
    const size_t size = ACK_FIXED + ACK_ENTRY * count;
    if (remaining < size) return walk_step::truncated;
    for (size_t i = 0; i < count; i++) {
        const uint8_t *e = s + 2 + ACK_ENTRY * i;
        acknowledge(deze, deze_read_be16(e), deze_read_be16(e + 2));
    }
    deze->last_rx_ack_id = deze_read_be16(s + size - 2);
    *used = size;
    return walk_step::next;
}

// Ids one inner packet has asked to resend so far: each is resent once per
// packet, however often its sections name it (a packet of requests would
// otherwise make a peer send hundreds of times the bytes it received).
struct resent_ids {
    uint64_t bits[65536 / 64];
    bool cleared;

    // True the first time an id is named in the packet.
    bool first_time(uint16_t id) {
        if (!cleared) {
            memset(bits, 0, sizeof bits);
            cleared = true;
        }
        uint64_t &word = bits[id / 64];
        const uint64_t bit = uint64_t{1} << (id % 64);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
};

walk_step retransmit_section(DEZE_CONN *deze, const uint8_t *s, size_t remaining, size_t *used,
                             resent_ids *resent) {
    const size_t extra = s[0] & 0x0F;
    const size_t size = RETRANSMIT_FIXED + 2 * extra;
    if (remaining < size) return walk_step::truncated;
    for (size_t i = 0; i <= extra; i++) {
        const uint16_t id = deze_read_be16(s + 1 + 2 * i);
        if (resent->first_time(id)) retransmit_packet(deze, id);
    }
    *used = size;
    return walk_step::next;
}

// What the section walk found: where the payload lies, if anywhere.
struct walk_result {
    bool truncated;
    uint8_t bad_type;
    bool has_payload;
    const uint8_t *payload;
    size_t payload_len;
};

walk_result walk_sections(DEZE_CONN *deze, const uint8_t *data, size_t n) {
    walk_result r{};
    resent_ids resent; // cleared on the first request only
    resent.cleared = false;
    size_t off = DEZE_INNER_HEADER;
    while (off < n) {
        const uint8_t type = data[off];
        const size_t remaining = n - off;
        if (type == DEZE_SECTION_PAYLOAD) {
            r.has_payload = true;
            r.payload = data + off + 1;
            r.payload_len = remaining - 1;
            return r;
        }
        size_t used = 1;
        walk_step step = walk_step::next;
        if (type == DEZE_SECTION_ACK)
            step = ack_section(deze, data + off, remaining, &used);
        else if ((type & 0xF0) == DEZE_SECTION_RETRANSMIT)
            step = retransmit_section(deze, data + off, remaining, &used, &resent);
        if (step == walk_step::truncated) {
            r.truncated = true;
            r.bad_type = type;
            return r;
        }
        off += used;
    }
    return r;
}

// "[DEZE DEBUG] deze_conn_input: id=%u, len=%zu, first bytes: %02x %02x %02x
// %02x %02x": printed for every inner packet, so it is built by hand. Bytes
// beyond a shorter packet show as 00.
void print_arrival(uint16_t id, const uint8_t *data, size_t n) {
    uint8_t shown[FIRST_BYTES_SHOWN] = {};
    memcpy(shown, data, n < FIRST_BYTES_SHOWN ? n : FIRST_BYTES_SHOWN);
    char buf[128];
    deze_line line = deze_line_over(buf);
    deze_line_text(&line, "[DEZE DEBUG] deze_conn_input: id=");
    deze_line_uint(&line, id);
    deze_line_text(&line, ", len=");
    deze_line_uint(&line, n);
    deze_line_text(&line, ", first bytes:");
    for (uint8_t b : shown) {
        deze_line_char(&line, ' ');
        deze_line_hex_byte(&line, b);
    }
    deze_line_char(&line, '\n');
    deze_line_print(&line);
}

// ---- the receive list ---------------------------------------------------------
// A new id goes before the first node, in list order, whose id does not come
// before it. That rule is applied run by run (see rx_packet): a run is an
// arc of consecutive ids, and moving up from an id that comes before x, the
// first id that does not is x itself. So unless x is already stored (and
// then nothing is inserted), a run whose first id comes before x holds no
// id that does not, and the node sought is the first node of the first run
// whose first id does not come before x. The walk therefore costs one step
// per run, not per node: in-order arrival keeps a single run (two once the
// stored ids span more than half the id space), each gap adds one.

// How many ids the run starting at `first` holds: 1 to 65536.
uint32_t run_length(const rx_packet *first) {
    return static_cast<uint32_t>(static_cast<uint16_t>(first->run_last->id - first->id)) + 1;
}

// Where a new id goes: between the run `after` (null: at the head of the
// list) and the run `before` (null: at the end).
struct rx_place {
    bool duplicate;
    rx_packet *after;
    rx_packet *before;
};

rx_place rx_locate(const DEZE_CONN *deze, uint16_t id) {
    rx_place place{};
    bool found = false;
    for (rx_packet *run = deze->rx_list; run; run = run->run_next) {
        if (static_cast<uint16_t>(id - run->id) < run_length(run)) {
            place.duplicate = true;
            return place;
        }
        if (found) continue; // every run is still looked at for the duplicate test
        if (id_compare(run->id, id) >= 0) {
            place.before = run;
            found = true;
        } else {
            place.after = run;
        }
    }
    return place;
}

// Links the node in at its place and joins it to the runs on either side
// when its id continues them.
void rx_insert(DEZE_CONN *deze, rx_packet *node, const rx_place &at) {
    rx_packet *after = at.after;
    rx_packet *before = at.before;
    rx_packet **link = after ? &after->run_last->next : &deze->rx_list;
    node->next = *link;
    *link = node;
    const bool joins_after = after && static_cast<uint16_t>(after->run_last->id + 1) == node->id;
    const bool joins_before = before && static_cast<uint16_t>(node->id + 1) == before->id;
    rx_packet *ends = joins_before ? before->run_last : node;
    rx_packet *then = joins_before ? before->run_next : before;
    if (joins_before) before->run_last = before->run_next = nullptr;
    if (joins_after) {
        after->run_last = ends;
        after->run_next = then;
        return;
    }
    node->run_last = ends;
    node->run_next = then;
    if (after) after->run_next = node;
}

// Files a new packet in one block with its payload; false when memory ran
// out (logged, nothing stored).
bool rx_store(DEZE_CONN *deze, uint16_t id, uint16_t ts, const walk_result &w, const rx_place &at) {
    const size_t payload_len = w.has_payload ? w.payload_len : 0;
    auto *node = static_cast<rx_packet *>(malloc(sizeof(rx_packet) + payload_len));
    if (!node && payload_len > 0) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "deze_conn_input: failed to allocate %zu bytes for payload data from node "
                    "%llu",
                    payload_len, deze_local_node(deze->instance));
        return false;
    }
    if (!node) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "deze_conn_input: failed to allocate memory for rx packet from node %llu",
                    deze_local_node(deze->instance));
        return false;
    }
    *node = rx_packet{};
    node->id = id;
    node->timestamp = ts;
    node->has_payload = w.has_payload ? 1 : 0;
    if (payload_len > 0) {
        node->data = reinterpret_cast<uint8_t *>(node + 1);
        memcpy(node->data, w.payload, payload_len);
        node->data_len = static_cast<uint16_t>(payload_len);
        deze->bytes_received_total += static_cast<uint32_t>(payload_len);
    }
    rx_insert(deze, node, at);
    if (id_compare(id, deze->last_rx_id) > 0) deze->last_rx_id = id;
    return true;
}

void owe_ack(DEZE_CONN *deze, uint16_t id, uint16_t ts) {
    if (deze->pending_ack_count >= DEZE_PENDING_MAX) return;
    deze->pending_ack_ids[deze->pending_ack_count] = id;
    deze->pending_ack_timestamps[deze->pending_ack_count] = ts;
    deze->pending_ack_count++;
}

} // namespace

DEZE_CONN *deze_connection_create(KREL_INSTANCE *instance) {
    if (!instance) return nullptr;
    auto *deze = static_cast<DEZE_CONN *>(calloc(1, sizeof(DEZE_CONN)));
    if (!deze) return nullptr;
    // A table that cannot grow counts as a record that cannot be made.
    if (!index_reserve(instance)) {
        free(deze);
        return nullptr;
    }
    deze->instance = instance;
    deze->mtu = DEZE_CONN_MTU;
    if (!open_context_and_queues(deze)) {
        index_release_if_empty(instance);
        free(deze);
        return nullptr;
    }
    queue_set_callback(deze->input_queue, tx_queue_callback, deze);
    deze->bandwidth = DEZE_CONN_BANDWIDTH;
    deze->bytes_allowed = 0;
    deze->last_sent_timestamp = get_current_timestamp();
    deze_conn_reset(deze);
    DEBUG_INFO(DEBUG_CATEGORY_DEZE,
               "deze_connection_create: created instance with node_id=%llu, mtu=%d",
               deze_local_node(deze->instance), deze->mtu);
    deze->next = instance->connections;
    instance->connections = deze;
    instance->connections_count++;
    deze->list_seq = instance->conn_seq++;
    index_insert(instance, deze); // under peer_node_id 0, like the record
    instance->conn_by_node_count++;
    return deze;
}

void deze_conn_set_peer_node_id(DEZE_CONN *deze, uint64_t node_id) {
    if (!deze) return;
    deze->peer_node_id = node_id;
    KREL_INSTANCE *inst = deze->instance;
    if (!inst || !index_remove(inst, deze)) return;
    deze->indexed_node_id = node_id;
    index_insert(inst, deze);
}

DEZE_CONN *deze_conn_find_peer(KREL_INSTANCE *instance, uint64_t node_id) {
    if (!instance) return nullptr;
    if (instance->conn_by_node) {
        DEZE_CONN *first = index_slot(instance, node_id)->first;
        if (!first || first->peer_node_id == node_id) return first;
    }
    // No table, or a write of peer_node_id went past the index: the walk.
    for (DEZE_CONN *deze = instance->connections; deze; deze = deze->next)
        if (deze->peer_node_id == node_id) return deze;
    return nullptr;
}

void deze_conn_reset(DEZE_CONN *deze) {
    if (!deze) return;
    DEBUG_INFO(DEBUG_CATEGORY_DEZE, "deze_conn_reset: resetting instance");
    release_traffic(deze);
    deze->rtt_last = deze->rtt_avg_10 = deze->rtt_avg_100 = deze->jitter = 0;
    deze->rtt_history_idx = deze->rtt_history_count = 0;
    deze->unacked_bytes = 0;
    deze->window_size = DEZE_CONN_WINDOW_SIZE;
    deze->bytes_sent_total = deze->unique_packets_sent = deze->bytes_received_total = 0;
    deze->retransmissions_count = deze->ack_packets_count = 0;
    deze->control_packets_count = deze->total_packets_sent = 0;
    deze->next_tx_id = 1;
    deze->last_sent_id = deze->last_rx_id = deze->last_delivered_id = 0;
    deze->pending_ack_count = deze->pending_retransmit_count = 0;
    deze->last_acked_id = deze->last_rx_ack_id = 0;
    deze->retrans_timer_period = DEZE_CONN_RETRANS_PERIOD;
    deze->next_retrans_time = 0;
    deze->window_blocked = 0;
    deze->oldest_missing_id = deze->missing_since_time = 0;
}

void deze_connection_close(DEZE_CONN *deze) {
    if (!deze) return;
    DEBUG_INFO(DEBUG_CATEGORY_DEZE, "deze_connection_close: destroying instance");
    release_traffic(deze);
    net_peer_free(deze->net_peer);
    queue_free(deze->input_queue);
    queue_free(deze->output_queue);
    while (deze->links)
        deze_link_close(deze->links);
    unlink_from_instance(deze);
    if (deze->instance && index_remove(deze->instance, deze)) {
        deze->instance->conn_by_node_count--;
        index_release_if_empty(deze->instance);
    }
    deze_reliable_free(deze);
    sc_wipe_ctx(&deze->crypto_ctx); // also the copies of its key in the cipher contexts
    free(deze);
}

void deze_conn_prefetch_rx(const DEZE_CONN *deze) {
    if (!deze) return;
    const secure_channel &ctx = deze->crypto_ctx;
    __builtin_prefetch(ctx.session_key);
    __builtin_prefetch(&ctx.rx_counter, 1);
    __builtin_prefetch(&deze->rx_list);
    __builtin_prefetch(&deze->last_rx_id, 1);
    // The owed acknowledgements: both ends of both arrays and the count.
    __builtin_prefetch(&deze->pending_ack_ids[0], 1);
    __builtin_prefetch(&deze->pending_ack_ids[DEZE_PENDING_MAX - 1], 1);
    __builtin_prefetch(&deze->pending_ack_timestamps[0], 1);
    __builtin_prefetch(&deze->pending_ack_timestamps[DEZE_PENDING_MAX - 1], 1);
    __builtin_prefetch(&deze->pending_ack_count, 1);
}

void deze_conn_prefetch_rx_list(const DEZE_CONN *deze) {
    if (deze && deze->rx_list) __builtin_prefetch(deze->rx_list, 1);
}

void deze_conn_prefetch_rx_end(const DEZE_CONN *deze) {
    if (deze && deze->rx_list) __builtin_prefetch(deze->rx_list->run_last, 1);
}

void deze_conn_input(DEZE_DGRAM *pkt) {
    if (!pkt || !pkt->link || !pkt->link->deze) return;
    DEZE_CONN *deze = pkt->link->deze;
    if (deze->reliable) { // a net-wire connection whose transport is in use
        deze_reliable_input(deze, pkt);
        return;
    }
    const size_t n = pkt->data_len;
    if (n < DEZE_INNER_HEADER) {
        DEBUG_WARN(DEBUG_CATEGORY_DEZE,
                   "deze_conn_input: packet too short (%zu bytes) from node %llu", n,
                   deze_local_node(deze->instance));
        return;
    }
    const uint8_t *data = pkt->data;
    const uint16_t id = deze_read_be16(data);
    const uint16_t ts = deze_read_be16(data + 2);
    // With many peers, the list's nodes and the far fields of the record
    // are out of cache by the time a peer's next packet comes: the loads
    // start here and overlap the printing (the receive path asked for the
    // record and the list's head already, see deze_conn_prefetch_rx).
    deze_conn_prefetch_rx_end(deze);
    __builtin_prefetch(&deze->last_rx_id, 1);
    __builtin_prefetch(&deze->pending_ack_count, 1);
    // The net wire prints no line per datagram; its drops are counted.
    if (deze->wire != DEZE_WIRE_NET) print_arrival(id, data, n);
    const walk_result w = walk_sections(deze, data, n);
    if (w.truncated) {
        DEBUG_WARN(DEBUG_CATEGORY_DEZE,
                   "deze_conn_input: section 0x%02x runs past the end of the packet (%zu bytes), "
                   "packet dropped, from node %llu",
                   static_cast<unsigned>(w.bad_type), n, deze_local_node(deze->instance));
        return;
    }
    const rx_place at = rx_locate(deze, id);
    if (!at.duplicate && !rx_store(deze, id, ts, w, at)) return;
    owe_ack(deze, id, ts);
}

void deze_get_stats(DEZE_CONN *deze, size_t *packets_sent, size_t *packets_recv,
                    size_t *pool_allocs, size_t *pool_reuse) {
    if (!deze) return;
    if (packets_sent) *packets_sent = deze->total_packets_sent;
    if (packets_recv) *packets_recv = deze->bytes_received_total / 100;
    if ((pool_allocs || pool_reuse) && deze->instance)
        memory_pool_get_stats(deze->instance->pkt_pool, pool_allocs, pool_reuse);
}

#include "ll_queue.h"

#include <cstdlib>

#include "debug_config.h"

#define QLOG(...) DEBUG_DEBUG(DEBUG_CATEGORY_LL_QUEUE, __VA_ARGS__)

static_assert(sizeof(ll_entry) % alignof(void *) == 0 && sizeof(ll_entry) % 8 == 0,
              "the payload right after the header stays 8-byte aligned");

// ---- Waiters -----------------------------------------------------------------

namespace {

// A walk over a queue's waiters that is in progress on this thread. Waiter
// callbacks may cancel other waiters or run a nested walk (by putting or
// getting); whoever unlinks a waiter moves every cursor that points at it, so
// no walk ever steps onto a released record. New waiters go to the front of
// the list, behind every cursor, so a walk never reaches them.
struct waiter_walk {
    ll_queue *q;
    queue_waiter *next;
    waiter_walk *outer;
};

thread_local waiter_walk *active_walks = nullptr;

// The queue's pool, when its objects can hold a waiter record; a pool of
// smaller objects is passed over so that a record never overruns its block.
// Taking and giving back decide alike, so a record returns where it came from.
memory_pool *waiter_pool(const ll_queue *q) {
    return q->pool && q->pool->object_size >= sizeof(queue_waiter) ? q->pool : nullptr;
}

queue_waiter *take_waiter_record(ll_queue *q) {
    memory_pool *pool = waiter_pool(q);
    void *p = pool ? memory_pool_alloc(pool) : calloc(1, sizeof(queue_waiter));
    return static_cast<queue_waiter *>(p);
}

void give_waiter_record(ll_queue *q, queue_waiter *w) {
    if (memory_pool *pool = waiter_pool(q))
        memory_pool_free(pool, w);
    else
        free(w);
}

bool threshold_met(const ll_queue *q, int max_packets, size_t max_bytes) {
    return q->count <= max_packets && (max_bytes == 0 || q->total_bytes <= max_bytes);
}

const char *byte_check_text(size_t max_bytes) {
    return max_bytes ? "enabled" : "disabled";
}

// Takes w out of the list; false when it is not in it.
bool unlink_waiter(ll_queue *q, queue_waiter *w) {
    for (queue_waiter **link = &q->waiters; *link; link = &(*link)->next) {
        if (*link != w) continue;
        *link = w->next;
        for (waiter_walk *walk = active_walks; walk; walk = walk->outer)
            if (walk->q == q && walk->next == w) walk->next = w->next;
        w->next = nullptr;
        return true;
    }
    return false;
}

// Fires the satisfied waiters, most recently registered first; each fires
// once and is released after its callback returns.
void check_waiters(ll_queue *q) {
    QLOG("check_waiters: checking waiters, count=%d, bytes=%zu", q->count, q->total_bytes);
    waiter_walk walk{q, q->waiters, active_walks};
    active_walks = &walk;
    while (queue_waiter *w = walk.next) {
        walk.next = w->next;
        if (!threshold_met(q, w->max_packets, w->max_bytes)) {
            QLOG("check_waiters: condition NOT met, count=%d>%d or bytes=%zu>%zu "
                 "(max_bytes_check=%s)",
                 q->count, w->max_packets, q->total_bytes, w->max_bytes,
                 byte_check_text(w->max_bytes));
            continue;
        }
        QLOG("check_waiters: condition met, calling callback, count=%d<=%d, bytes=%zu<=%zu "
             "(max_bytes_check=%s)",
             q->count, w->max_packets, q->total_bytes, w->max_bytes, byte_check_text(w->max_bytes));
        unlink_waiter(q, w);
        w->callback(q, w->callback_arg);
        give_waiter_record(q, w);
    }
    active_walks = walk.outer;
}

} // namespace

queue_waiter *queue_wait_threshold(ll_queue *q, int max_packets, size_t max_bytes,
                                   queue_threshold_callback_fn callback, void *arg) {
    if (!q || !callback) return nullptr;
    queue_waiter *w = take_waiter_record(q);
    if (!w) return nullptr;
    *w = queue_waiter{max_packets, max_bytes, callback, arg, nullptr};
    if (threshold_met(q, max_packets, max_bytes)) {
        QLOG("queue_wait_threshold: condition already met, count=%d<=%d, bytes=%zu<=%zu, "
             "calling callback",
             q->count, max_packets, q->total_bytes, max_bytes);
        callback(q, arg);
        give_waiter_record(q, w);
        return nullptr;
    }
    QLOG("queue_wait_threshold: registering waiter, count=%d, bytes=%zu, max_packets=%d, "
         "max_bytes=%zu",
         q->count, q->total_bytes, max_packets, max_bytes);
    w->next = q->waiters;
    q->waiters = w;
    QLOG("queue_wait_threshold: waiter registered successfully");
    return w;
}

void queue_cancel_wait(ll_queue *q, queue_waiter *waiter) {
    if (!q || !waiter) return;
    if (unlink_waiter(q, waiter)) give_waiter_record(q, waiter);
}

void queue_get_pool_stats(ll_queue *q, size_t *waiter_allocations, size_t *waiter_reuse) {
    if (!q) return;
    size_t allocations = 0, reuse = 0;
    if (q->pool) memory_pool_get_stats(q->pool, &allocations, &reuse);
    if (waiter_allocations) *waiter_allocations = allocations;
    if (waiter_reuse) *waiter_reuse = reuse;
}

// ---- Queue -------------------------------------------------------------------

ll_queue *queue_new(UASYNC *ua, memory_pool *pool) {
    auto *q = static_cast<ll_queue *>(calloc(1, sizeof(ll_queue)));
    if (!q) return nullptr;
    q->size_limit = -1;
    q->ua = ua;
    q->pool = pool;
    return q;
}

void queue_free(ll_queue *q) {
    if (!q) return;
    QLOG("queue_free: freeing queue %p, head=%p, tail=%p, count=%d", static_cast<void *>(q),
         static_cast<void *>(q->head), static_cast<void *>(q->tail), q->count);
    int index = 0;
    for (ll_entry *e = q->head; e;) {
        ll_entry *next = e->next;
        QLOG("queue_free: releasing entry %p (entry %d), ref_count=%d", static_cast<void *>(e),
             index++, e->ref_count);
        e->next = nullptr; // a surviving entry is no longer queued
        queue_entry_free(e);
        e = next;
    }
    index = 0;
    for (queue_waiter *w = q->waiters; w;) {
        queue_waiter *next = w->next;
        QLOG("queue_free: freeing waiter %p (waiter %d)", static_cast<void *>(w), index++);
        give_waiter_record(q, w);
        w = next;
    }
    if (q->resume_timeout_id) {
        QLOG("queue_free: cancelling resume timeout %p", q->resume_timeout_id);
        uasync_cancel_timeout(q->ua, q->resume_timeout_id);
    }
    QLOG("queue_free: freeing queue structure %p", static_cast<void *>(q));
    free(q);
}

void queue_set_callback(ll_queue *q, queue_callback_fn cbk_fn, void *arg) {
    if (!q) return;
    q->callback = cbk_fn;
    q->callback_arg = arg;
}

void queue_set_size_limit(ll_queue *q, int lim) {
    if (q) q->size_limit = lim;
}

int queue_entry_count(ll_queue *q) {
    return q ? q->count : 0;
}

namespace {

// Fired by the loop's timer processing: re-arms the consumer and hands it the
// head entry, which stays queued.
void queue_resume_timeout_cb(void *arg) {
    auto *q = static_cast<ll_queue *>(arg);
    q->resume_timeout_id = nullptr;
    if (!q->callback) return;
    q->callback_suspended = 0;
    if (q->head) q->callback(q, q->head, q->callback_arg);
}

} // namespace

void queue_resume_callback(ll_queue *q) {
    if (!q || !q->callback || q->resume_timeout_id) return;
    q->resume_timeout_id = uasync_set_timeout(q->ua, 0, q, queue_resume_timeout_cb);
}

// ---- Entries -----------------------------------------------------------------

ll_entry *queue_entry_new(size_t data_size) {
    if (data_size > SIZE_MAX - sizeof(ll_entry)) return nullptr;
    auto *e = static_cast<ll_entry *>(malloc(sizeof(ll_entry) + data_size));
    if (!e) return nullptr;
    e->next = nullptr;
    e->size = data_size;
    e->ref_count = 1;
    QLOG("queue_entry_new: created entry %p, size=%zu, ref_count=%d", static_cast<void *>(e),
         data_size, 1);
    return e;
}

void queue_entry_free(ll_entry *entry) {
    if (!entry) return;
    QLOG("queue_entry_free: entry=%p, ref_count=%d", static_cast<void *>(entry), entry->ref_count);
    if (entry->ref_count <= 0) {
        DEBUG_ERROR(DEBUG_CATEGORY_LL_QUEUE, "queue_entry_free: entry %p has invalid ref_count=%d",
                    static_cast<void *>(entry), entry->ref_count);
        return;
    }
    entry->ref_count--;
    if (entry->ref_count == 0) {
        QLOG("queue_entry_free: actually freeing entry %p", static_cast<void *>(entry));
        free(entry);
        return;
    }
    QLOG("queue_entry_free: decremented ref_count to %d for entry %p", entry->ref_count,
         static_cast<void *>(entry));
}

namespace {

// The two kinds of put differ in where the entry is linked, in the name
// their lines carry (as the function and at the start of the message) and in
// whether calling the consumer suspends it.
struct put_kind {
    const char *name;
    bool at_front;
    bool suspends;
};

constexpr put_kind PUT_LAST = {"queue_entry_put", false, true};
constexpr put_kind PUT_FIRST = {"queue_entry_put_first", true, false};

void link_entry(ll_queue *q, ll_entry *entry, bool at_front) {
    if (at_front) {
        entry->next = q->head;
        q->head = entry;
        if (!q->tail) q->tail = entry;
        return;
    }
    entry->next = nullptr;
    if (q->tail)
        q->tail->next = entry;
    else
        q->head = entry;
    q->tail = entry;
}

} // namespace

// A line of a put, written in the name of the public operation.
#define PUT_LOG(kind, format, ...)                                                                 \
    DEBUG_LOG_AS(DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_LL_QUEUE, (kind).name, "%s: " format,           \
                 (kind).name, __VA_ARGS__)

namespace {

bool at_size_limit(const ll_queue *q) {
    return q->size_limit >= 0 && q->count >= q->size_limit;
}

int put_entry(ll_queue *q, ll_entry *entry, const put_kind &kind) {
    if (!q || !entry) return -1;
    void *e = entry;
    PUT_LOG(kind, "entry=%p, size=%zu, count=%d", e, entry->size, q->count);
    if (at_size_limit(q)) {
        PUT_LOG(kind, "size limit exceeded, freeing entry %p", e);
        queue_entry_free(entry);
        return -1;
    }
    entry->ref_count++;
    link_entry(q, entry, kind.at_front);
    q->count++;
    q->total_bytes += entry->size;
    PUT_LOG(kind, "added entry %p, new count=%d, total_bytes=%zu, ref_count=%d", e, q->count,
            q->total_bytes, entry->ref_count);
    if (!q->callback_suspended && q->callback) {
        PUT_LOG(kind, "calling callback for entry %p", e);
        if (kind.suspends) q->callback_suspended = 1;
        q->callback(q, entry, q->callback_arg);
    }
    if (q->waiters) check_waiters(q);
    return 0;
}

} // namespace

int queue_entry_put(ll_queue *q, ll_entry *entry) {
    return put_entry(q, entry, PUT_LAST);
}

int queue_entry_put_first(ll_queue *q, ll_entry *entry) {
    return put_entry(q, entry, PUT_FIRST);
}

ll_entry *queue_entry_get(ll_queue *q) {
    if (!q || !q->head) return nullptr;
    ll_entry *entry = q->head;
    QLOG("queue_entry_get: retrieving entry %p, size=%zu, ref_count=%d", static_cast<void *>(entry),
         entry->size, entry->ref_count);
    q->head = entry->next;
    if (!q->head) q->tail = nullptr;
    q->count--;
    q->total_bytes -= entry->size;
    QLOG("queue_entry_get: removed entry %p, new count=%d, total_bytes=%zu",
         static_cast<void *>(entry), q->count, q->total_bytes);
    entry->ref_count--;
    entry->next = nullptr;
    q->callback_suspended = 1;
    QLOG("queue_entry_get: about to call check_waiters, count=%d", q->count);
    if (q->waiters) check_waiters(q);
    return entry;
}

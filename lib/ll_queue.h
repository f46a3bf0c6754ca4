// FIFO of reference-counted packet entries for one event loop, with a
// consumer callback that is suspended after each delivery and resumed through
// a zero-delay timer, and one-shot waiters on count and byte thresholds.
#pragma once

#include <cstddef>

#include "memory_pool.h"
#include "u_async.h"

// Header of one entry; the payload of size bytes follows it directly in the
// same allocation (reach it with queue_entry_data).
struct ll_entry {
    ll_entry *next; // next entry in the queue; null at the tail and when not queued
    size_t size;    // payload bytes
    int ref_count;  // references held; the block is freed when it drops to 0
};

struct ll_queue;

typedef void (*queue_callback_fn)(ll_queue *q, ll_entry *entry, void *arg);
typedef void (*queue_threshold_callback_fn)(ll_queue *q, void *arg);

// One registered threshold wait; satisfied when count <= max_packets and
// (max_bytes == 0 or total_bytes <= max_bytes). One-shot.
struct queue_waiter {
    int max_packets;
    size_t max_bytes; // 0 turns the byte test off
    queue_threshold_callback_fn callback;
    void *callback_arg;
    queue_waiter *next;
};

struct ll_queue {
    ll_entry *head;             // next to be got
    ll_entry *tail;             // last entry
    int count;                  // entries queued
    size_t total_bytes;         // sum of size over the queued entries
    int size_limit;             // maximum count a put accepts; negative: no limit (-1 at creation)
    queue_callback_fn callback; // consumer callback, or null
    void *callback_arg;
    int callback_suspended;  // 1 while put must not call the consumer
    void *resume_timeout_id; // pending resumption timer, or null
    UASYNC *ua;              // loop that runs the resumption
    queue_waiter *waiters;   // most recently registered first
    memory_pool *pool;       // source of waiter records; null: the system allocator
};

// The payload bytes just past the header.
inline void *queue_entry_data(ll_entry *entry) {
    return entry + 1;
}

// New empty queue on loop ua, armed, without limit, callback or waiters;
// waiter records come from pool (null: the system allocator). Null when it
// cannot be allocated.
ll_queue *queue_new(UASYNC *ua, memory_pool *pool);

// Drops one reference per queued entry, releases the waiters without calling
// them, cancels a pending resumption and frees the queue. Null does nothing.
void queue_free(ll_queue *q);

// Installs the consumer callback; the suspension state is unchanged.
void queue_set_callback(ll_queue *q, queue_callback_fn cbk_fn, void *arg);

// Arms one zero-delay timer (unless one is pending or no callback is set)
// that re-arms the consumer and calls it with the head entry, if any, from
// the loop's timer processing. A failed arm leaves resume_timeout_id null.
void queue_resume_callback(ll_queue *q);

// Stores the limit; negative means no limit. Null q does nothing.
void queue_set_size_limit(ll_queue *q, int lim);

// New entry of data_size payload bytes (uninitialised) with ref_count 1, or
// null when it cannot be allocated.
ll_entry *queue_entry_new(size_t data_size);

// Drops one reference and frees the block at 0. An entry whose count is
// already 0 or less is left alone and an ERROR line is logged. Null does
// nothing.
void queue_entry_free(ll_entry *entry);

// Appends entry and takes a reference (0). Calls an armed consumer once and
// suspends it, then checks the waiters. Refused (-1) for a null argument, or
// when the size limit is reached: the entry then loses one reference.
int queue_entry_put(ll_queue *q, ll_entry *entry);

// As queue_entry_put, but links entry in front of the head and leaves the
// consumer armed after calling it.
int queue_entry_put_first(ll_queue *q, ll_entry *entry);

// Removes and returns the head entry, dropping the queue's reference without
// freeing (the caller releases it with queue_entry_free); suspends the
// consumer and checks the waiters. Null for a null or empty queue, with
// nothing changed.
ll_entry *queue_entry_get(ll_queue *q);

// Entries queued; 0 for a null queue.
int queue_entry_count(ll_queue *q);

// Registers a one-shot waiter. When the condition already holds, calls
// callback at once and returns null; null also for a null q or callback or
// when no record can be had. Otherwise the registered waiter.
queue_waiter *queue_wait_threshold(ll_queue *q, int max_packets, size_t max_bytes,
                                   queue_threshold_callback_fn callback, void *arg);

// Unregisters and releases waiter; one not in the list (e.g. already fired)
// changes nothing.
void queue_cancel_wait(ll_queue *q, queue_waiter *waiter);

// The pool's allocation and reuse counters, or zeros without a pool, into the
// non-null out-pointers. Null q stores nothing.
void queue_get_pool_stats(ll_queue *q, size_t *waiter_allocations, size_t *waiter_reuse);

// Binary min-heap of timer entries keyed by an unsigned 64-bit expiration,
// with lazy deletion: cancel marks an entry in place, and a marked entry is
// discarded (its data released) only when it reaches the top. The mark is
// either the entry's own flag (timeout_heap_cancel, which must search for the
// entry) or one the owner keeps in its data and the heap reads through a
// cancel test (no search: the owner marks its record and is done).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t TimeoutTime;

// One element, stored by value in the heap array.
struct TimeoutEntry {
    TimeoutTime expiration; // the key; the smallest key is on top
    void *data;             // the caller's item
    int deleted;            // 0 live, 1 cancelled
};

// Releases the data of a discarded (cancelled) entry.
typedef void (*timeout_heap_free_fn)(void *user_data, void *data);

// Nonzero when the owner has marked data as cancelled; the entry then counts
// as deleted exactly as if its flag were set.
typedef int (*timeout_heap_cancelled_fn)(void *user_data, void *data);

struct TimeoutHeap {
    TimeoutEntry *heap;                 // implicit binary tree: children of k at 2k+1, 2k+2
    size_t size;                        // entries in use, deleted ones included
    size_t capacity;                    // entries allocated; only ever grows
    size_t freed_count;                 // deleted entries discarded and released; never reset
    void *user_data;                    // first argument of free_callback
    timeout_heap_free_fn free_callback; // null: discarded data goes to free()
    timeout_heap_cancelled_fn cancelled_test; // null: only the entry's flag marks it deleted
};

// New empty heap with room for initial_capacity entries (0 is allowed: the
// first push grows it to 1). Null when the record or the array cannot be
// allocated; nothing is left allocated then.
TimeoutHeap *timeout_heap_create(size_t initial_capacity);

// Frees the array and the record; the data of entries still held is not
// touched. Null does nothing.
void timeout_heap_destroy(TimeoutHeap *h);

// Inserts a live entry. -1 when the array cannot be grown: the heap is
// unchanged and the caller still owns data. h must not be null.
int timeout_heap_push(TimeoutHeap *h, TimeoutTime expiration, void *data);

// Discards (and releases) deleted entries on top, then copies the earliest
// live entry into *out without removing it. -1 when no live entry is left
// (every deleted entry has been released by then). h must not be null.
int timeout_heap_peek(TimeoutHeap *h, TimeoutEntry *out);

// As peek, but also removes the entry; ownership of its data goes back to the
// caller. out->deleted is always 0. -1 when no live entry is left.
int timeout_heap_pop(TimeoutHeap *h, TimeoutEntry *out);

// Discards (and releases) every deleted entry wherever it stands, not only
// those on top, counting each in freed_count, and returns how many. The live
// entries keep their keys and data and the heap order holds over them: the
// survivors are packed in array order and, when any entry went, the tree is
// rebuilt bottom up. Costs O(size): one deletion test per entry and the
// rebuild. Equal keys may then come out in another order than they would
// have. h must not be null.
size_t timeout_heap_discard_deleted(TimeoutHeap *h);

// Marks the first entry (in array order) whose key AND data both match as
// deleted; nothing moves. -1 when no entry matches. An entry already marked
// can be matched again. Costs a scan of the array, O(size); owners with a
// cancel test mark their data instead. h must not be null.
int timeout_heap_cancel(TimeoutHeap *h, TimeoutTime expiration, void *data);

// Installs the release callback and its first argument. Null h does nothing.
void timeout_heap_set_free_callback(TimeoutHeap *h, void *user_data, timeout_heap_free_fn callback);

// Asks the processor to load the first min(size, max_entries) entries of the
// array into its cache ahead of use; nothing observable changes. For a heap
// about to be popped after its owner slept, when every pop would otherwise
// wait for its cold lines one after another. h must not be null.
void timeout_heap_prefetch(const TimeoutHeap *h, size_t max_entries);

// Installs the cancel test, called with the release callback's first
// argument; entries whose data it answers nonzero for are deleted, and peek
// and pop discard and release them as they reach the top, counting them in
// freed_count. Null h does nothing; a null test removes it.
void timeout_heap_set_cancel_test(TimeoutHeap *h, timeout_heap_cancelled_fn test);

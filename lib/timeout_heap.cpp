#include "timeout_heap.h"

#include <cstdlib>

TimeoutHeap *timeout_heap_create(size_t initial_capacity) {
    auto *h = static_cast<TimeoutHeap *>(calloc(1, sizeof(TimeoutHeap)));
    if (!h) return nullptr;
    if (initial_capacity > 0) {
        h->heap = static_cast<TimeoutEntry *>(calloc(initial_capacity, sizeof(TimeoutEntry)));
        if (!h->heap) {
            free(h);
            return nullptr;
        }
    }
    h->capacity = initial_capacity;
    return h;
}

void timeout_heap_destroy(TimeoutHeap *h) {
    if (!h) return;
    free(h->heap);
    free(h);
}

namespace {

bool grow(TimeoutHeap *h) {
    size_t new_capacity = h->capacity ? h->capacity * 2 : 1;
    if (new_capacity < h->capacity || new_capacity > SIZE_MAX / sizeof(TimeoutEntry)) return false;
    void *p = realloc(h->heap, new_capacity * sizeof(TimeoutEntry));
    if (!p) return false;
    h->heap = static_cast<TimeoutEntry *>(p);
    h->capacity = new_capacity;
    return true;
}

// Both sifts move a hole instead of swapping, which leaves every entry where
// the swaps would: an entry rises only past parents with a strictly greater
// key.
void sift_up(TimeoutHeap *h, size_t k) {
    const TimeoutEntry moving = h->heap[k];
    while (k > 0) {
        size_t parent = (k - 1) / 2;
        if (!(moving.expiration < h->heap[parent].expiration)) break;
        h->heap[k] = h->heap[parent];
        k = parent;
    }
    h->heap[k] = moving;
}

// The right child is chosen only when its key is strictly smaller than the
// left one's; the entry sinks only below a strictly smaller key.
void sift_down(TimeoutHeap *h, size_t k) {
    const TimeoutEntry moving = h->heap[k];
    for (;;) {
        size_t left = 2 * k + 1;
        if (left >= h->size) break;
        size_t child = left;
        size_t right = left + 1;
        if (right < h->size && h->heap[right].expiration < h->heap[left].expiration) child = right;
        if (!(h->heap[child].expiration < moving.expiration)) break;
        h->heap[k] = h->heap[child];
        k = child;
    }
    h->heap[k] = moving;
}

void remove_root(TimeoutHeap *h) {
    h->size--;
    if (h->size == 0) return;
    h->heap[0] = h->heap[h->size];
    sift_down(h, 0);
}

void release_data(TimeoutHeap *h, void *data) {
    if (h->free_callback)
        h->free_callback(h->user_data, data);
    else
        free(data);
}

// An entry is deleted by its own flag or, with a cancel test installed, by
// the mark its owner keeps in the data.
bool is_deleted(const TimeoutHeap *h, const TimeoutEntry &e) {
    return e.deleted || (h->cancelled_test && h->cancelled_test(h->user_data, e.data));
}

void discard_deleted(TimeoutHeap *h) {
    while (h->size > 0 && is_deleted(h, h->heap[0])) {
        void *data = h->heap[0].data;
        remove_root(h);
        release_data(h, data);
        h->freed_count++;
    }
}

} // namespace

int timeout_heap_push(TimeoutHeap *h, TimeoutTime expiration, void *data) {
    if (h->size == h->capacity && !grow(h)) return -1;
    h->heap[h->size] = TimeoutEntry{expiration, data, 0};
    h->size++;
    sift_up(h, h->size - 1);
    return 0;
}

int timeout_heap_peek(TimeoutHeap *h, TimeoutEntry *out) {
    discard_deleted(h);
    if (h->size == 0) return -1;
    *out = h->heap[0];
    return 0;
}

int timeout_heap_pop(TimeoutHeap *h, TimeoutEntry *out) {
    discard_deleted(h);
    if (h->size == 0) return -1;
    *out = h->heap[0];
    remove_root(h);
    return 0;
}

size_t timeout_heap_discard_deleted(TimeoutHeap *h) {
    size_t kept = 0;
    for (size_t i = 0; i < h->size; i++) {
        if (is_deleted(h, h->heap[i]))
            release_data(h, h->heap[i].data);
        else
            h->heap[kept++] = h->heap[i];
    }
    const size_t discarded = h->size - kept;
    h->size = kept;
    h->freed_count += discarded;
    // Floyd's rebuild: every subtree below k is a heap once k is sifted.
    if (discarded > 0)
        for (size_t k = kept / 2; k-- > 0;)
            sift_down(h, k);
    return discarded;
}

int timeout_heap_cancel(TimeoutHeap *h, TimeoutTime expiration, void *data) {
    // A linear scan in array order, O(size): the heap keeps no index from
    // data to position. Owners that cancel often mark their data instead
    // (timeout_heap_set_cancel_test).
    for (size_t i = 0; i < h->size; i++) {
        if (h->heap[i].expiration == expiration && h->heap[i].data == data) {
            h->heap[i].deleted = 1;
            return 0;
        }
    }
    return -1;
}

void timeout_heap_set_free_callback(TimeoutHeap *h, void *user_data,
                                    timeout_heap_free_fn callback) {
    if (!h) return;
    h->user_data = user_data;
    h->free_callback = callback;
}

void timeout_heap_prefetch(const TimeoutHeap *h, size_t max_entries) {
    constexpr size_t LINE_BYTES = 64;
    const size_t n = h->size < max_entries ? h->size : max_entries;
    const char *bytes = reinterpret_cast<const char *>(h->heap);
    for (size_t off = 0; off < n * sizeof(TimeoutEntry); off += LINE_BYTES)
        __builtin_prefetch(bytes + off);
}

void timeout_heap_set_cancel_test(TimeoutHeap *h, timeout_heap_cancelled_fn test) {
    if (!h) return;
    h->cancelled_test = test;
}

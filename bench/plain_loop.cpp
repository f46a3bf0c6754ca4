/*
 * Runs one-shot timers from a binary min-heap ordered by due time in milliseconds.
 * plain_timer_start inserts an entry pointing at the caller's record, and plain_loop_pass fires
 * what is due, sleeps until the next entry and fires again. Cancelling only marks the record, so
 * it must stay valid until its entry is popped.
 */
#include "plain_loop.h"

#include <cstdlib>
#include <poll.h>
#include <sys/time.h>

static uint64_t now_ms(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

int plain_loop_init(plain_loop *loop, size_t initial_capacity) {
    loop->size = 0;
    // Must not be 0, since growth doubles the capacity.
    loop->capacity = initial_capacity > 0 ? initial_capacity : 16;
    loop->heap = static_cast<plain_heap_entry *>(malloc(loop->capacity * sizeof(plain_heap_entry)));
    return loop->heap != nullptr ? 0 : -1;
}

void plain_loop_free(plain_loop *loop) {
    free(loop->heap);
    loop->heap = nullptr;
    loop->size = loop->capacity = 0;
}

int plain_timer_start(plain_loop *loop, plain_timer *t, uint32_t delay_ms) {
    // Growth comes first, so a failed realloc leaves the loop and the record unchanged.
    if (loop->size == loop->capacity) {
        size_t cap = loop->capacity * 2;
        auto *h =
            static_cast<plain_heap_entry *>(realloc(loop->heap, cap * sizeof(plain_heap_entry)));
        if (h == nullptr) return -1;
        loop->heap = h;
        loop->capacity = cap;
    }
    // A record whose cancelled entry is still queued must not be started again: clearing the flag
    // would revive that entry too.
    t->cancelled = 0;
    plain_heap_entry e{now_ms() + delay_ms, t};
    size_t k = loop->size++;
    while (k > 0) {
        size_t parent = (k - 1) / 2;
        if (loop->heap[parent].due_ms <= e.due_ms) break;
        loop->heap[k] = loop->heap[parent];
        k = parent;
    }
    loop->heap[k] = e;
    return 0;
}

void plain_timer_cancel(plain_timer *t) {
    t->cancelled = 1;
}

// Needs a non-empty heap. The last entry is taken out and the hole at the root moves down past
// smaller children until that entry fits.
static void pop_root(plain_loop *loop) {
    plain_heap_entry last = loop->heap[--loop->size];
    size_t k = 0, n = loop->size;
    for (;;) {
        size_t child = 2 * k + 1;
        if (child >= n) break;
        if (child + 1 < n && loop->heap[child + 1].due_ms < loop->heap[child].due_ms) child++;
        if (loop->heap[child].due_ms >= last.due_ms) break;
        loop->heap[k] = loop->heap[child];
        k = child;
    }
    if (n > 0) loop->heap[k] = last;
}

static void fire_due(plain_loop *loop) {
    uint64_t now = now_ms();
    while (loop->size > 0 && loop->heap[0].due_ms <= now) {
        plain_timer *t = loop->heap[0].timer;
        // Popped before the callback runs, so the callback may start timers, even this one, and
        // change the heap.
        pop_root(loop);
        if (!t->cancelled) t->cb(t->arg);
    }
}

void plain_loop_pass(plain_loop *loop) {
    fire_due(loop);
    // Cancelled records on top need no wait.
    while (loop->size > 0 && loop->heap[0].timer->cancelled)
        pop_root(loop);
    if (loop->size == 0) return;
    uint64_t now = now_ms();
    // The comparison guards the unsigned subtraction: due 1050 at 1020 waits 30 ms, while an entry
    // already due waits 0 instead of wrapping.
    int wait = loop->heap[0].due_ms > now ? static_cast<int>(loop->heap[0].due_ms - now) : 0;
    poll(nullptr, 0, wait);
    fire_due(loop);
}

size_t plain_loop_pending(const plain_loop *loop) {
    return loop->size;
}

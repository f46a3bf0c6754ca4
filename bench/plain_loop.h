// A plain poll-and-heap timer loop: the smallest thing that does the job,
// used as the floor against which the event loop's timer cost is read.
// Timer records belong to the caller (no allocation per timer); the heap
// holds (due time, record) pairs by value; cancellation only marks the
// record, which is dropped when it reaches the top. Due times are wall-clock
// milliseconds, as in the event loop.
#pragma once

#include <cstddef>
#include <cstdint>

struct plain_timer {
    void (*cb)(void *arg);
    void *arg;
    int cancelled;
};

struct plain_heap_entry {
    uint64_t due_ms;
    plain_timer *timer;
};

struct plain_loop {
    plain_heap_entry *heap;
    size_t size;
    size_t capacity;
};

// 0, or -1 when the heap cannot be allocated.
int plain_loop_init(plain_loop *loop, size_t initial_capacity);
void plain_loop_free(plain_loop *loop);
// Arms t to fire delay_ms from now. 0, or -1 when the heap cannot grow.
int plain_timer_start(plain_loop *loop, plain_timer *t, uint32_t delay_ms);
// Marks t cancelled; it never fires.
void plain_timer_cancel(plain_timer *t);
// One pass: fires due timers, sleeps in poll() until the next one is due (or
// not at all when none is pending), fires what became due.
void plain_loop_pass(plain_loop *loop);
// Timers in the heap, cancelled ones included.
size_t plain_loop_pending(const plain_loop *loop);

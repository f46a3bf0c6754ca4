// Timer records of one event loop, carved from page-aligned blocks that the
// loop keeps until it is destroyed. Private to the loop (lib/u_async).
//
// Why blocks: a timer cancelled long before it surfaces in the heap is
// discarded after the loop has slept, when its record has long left the
// cache. The block header keeps, beside the records, one bit per record
// for "free" and one for "cancelled", so that discarding a cancelled timer
// reads and writes only the header line its record maps to (found by
// rounding the record's address down to the block), never the record: a
// thousand cancellations cost a handful of header lines instead of a
// thousand cold records. Taking the lowest free record of a block also hands
// out records in address order, which a burst of arming walks sequentially.
//
// A released record rests until TIMER_RECORDS_RESTING others have been
// released after it, and only then is handed out again: a stale handle (the
// caller's fault: a handle dies when its timer has run) then names a dead
// record instead of the next timer armed, so cancelling through it stops
// nothing live. AddressSanitizer builds poison a released record for as long
// as it rests, so such a use is reported.
#pragma once

#include <cstddef>
#include <cstdint>

struct timeout_node;
struct timer_block;

inline constexpr size_t TIMER_RECORDS_RESTING = 64;

// All blocks of one loop. Owned by the loop record; zero-filled is empty.
struct timer_records {
    timer_block *partial; // blocks with at least one free record
    timer_block *all;     // every block, for timer_records_free_all
    // Released records not yet free, oldest at resting_next once full.
    timeout_node *resting[TIMER_RECORDS_RESTING];
    size_t resting_count;
    size_t resting_next;
};

// A zero-filled record, or null when no block can be allocated.
timeout_node *timer_records_take(timer_records *r);

// Gives a record back for a later take; its contents are dead from here on.
// node must come from timer_records_take of the same r.
void timer_records_release(timer_records *r, timeout_node *node);

// The cancellation mark kept in the block header. Cleared when the record is
// taken; set by the loop's cancel; read by the heap's cancel test.
void timer_records_mark_cancelled(timeout_node *node);
bool timer_records_cancelled(const timeout_node *node);

// Frees every block; records still taken die with them. r is empty after.
void timer_records_free_all(timer_records *r);

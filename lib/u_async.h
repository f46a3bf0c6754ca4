// Single-threaded poll-based event loop: one-shot timers in time-base units
// of 0.1 ms (due times kept in whole wall-clock milliseconds) and a table of
// watched descriptors, with a self-pipe to end a blocked wait from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

#include "timeout_heap.h"
#include "u_async_records.h"

// Delays given to the loop count units of 0.1 ms: 10 units are 1 ms.
constexpr int UASYNC_TB_PER_MS = 10;
constexpr int UASYNC_TB_PER_SECOND = 10000;
// Initial number of descriptor slots and of heap entries.
constexpr int UASYNC_INITIAL_SLOTS = 16;
constexpr size_t UASYNC_INITIAL_TIMERS = 16;
// Descriptors that can be registered: 0 .. UASYNC_MAX_FD.
constexpr int UASYNC_MAX_FD = 1023;
// A pass never waits longer than 24 hours, in milliseconds.
constexpr uint64_t UASYNC_MAX_WAIT_MS = 86400000ULL;

typedef int err_t;
typedef void (*timeout_callback_t)(void *arg);
typedef void (*socket_callback_t)(int fd, void *user_data);

struct UASYNC;

// One armed timer; the timer handle is the address of this record. It is
// released by the loop once it has fired, once the heap discards it after
// cancellation, or when the loop is destroyed. A released record may be
// handed out again by a later uasync_set_timeout of the same loop.
struct timeout_node {
    void *arg;                   // passed to the callback
    timeout_callback_t callback; // null once cancelled
    uint64_t expiration_ms;      // absolute due time in wall-clock ms; the heap key
    UASYNC *ua;                  // owning loop, for the release counters
    int cancelled;               // 1 once cancelled; never runs; the heap's deleted mark
};

// One descriptor registration; the registration handle is the address of
// this record. Each slot of the table points at its own separately allocated
// node, so a handle does not move when the table's arrays grow. A slot's node
// lives until the loop is destroyed and is reused by later registrations in
// that slot; after removal it records fd -1.
struct socket_node {
    int fd;                       // the descriptor; -1 while the slot is free
    socket_callback_t read_cbk;   // readable; may be null
    socket_callback_t write_cbk;  // writable; may be null
    socket_callback_t except_cbk; // error, hang-up, invalid descriptor or urgent data
    void *user_data;              // passed to every callback
    int active;                   // 1 while the slot holds a registration
    // Private to the loop: the table's registration number when this
    // registration was made. A pass dispatches only to registrations whose
    // number it had already seen when it built its poll set, so one that took
    // over the same node during the pass's callbacks waits for the next pass.
    uint64_t serial;
};

// The descriptor table, private to the loop. All four arrays always have
// capacity entries.
//
// poll_slots mirrors the slots in one contiguous array so that building a
// pass's poll set reads no node: for every slot i, poll_slots[i].fd equals
// index_to_fd[i] (-1 for a free slot, which poll_slots also gives no events),
// and for an active slot poll_slots[i].events are the events its callbacks
// ask for. revents is never used there. One writer in u_async.cpp sets a
// slot's descriptor in both arrays, so this holds by construction.
struct socket_array {
    socket_node **sockets; // per slot, its node (allocated on first use) or null
    int *fd_to_index;      // per descriptor value below capacity: its slot, or -1
    int *index_to_fd;      // per slot: its descriptor, or -1
    pollfd *poll_slots;    // per slot: the poll entry it contributes (see above)
    int capacity;          // slots, and descriptor values fd_to_index covers
    int count;             // active registrations
    int max_fd;            // highest descriptor ever registered; -1 initially; never lowered
    uint64_t last_serial;  // serial of the latest registration made; 0 before any
};

struct UASYNC {
    TimeoutHeap *timeout_heap; // pending timers keyed by expiration_ms, data timeout_node
    socket_array *sockets;     // registrations
    size_t timer_alloc_count;  // timer records allocated
    size_t timer_free_count;   // timer records released
    size_t socket_alloc_count; // registrations made
    size_t socket_free_count;  // registrations ended
    int wakeup_pipe[2];        // read end, write end; both -1 without a pipe
    int wakeup_initialized;    // 1 when the pipe exists
    // Private to the loop: the blocks its timer records are taken from (a
    // released record is reused by a later arming); freed by uasync_destroy.
    timer_records records;
    // Private to the loop: the buffers a pass builds its poll set in (entries
    // for pass_capacity descriptors), kept between passes; pass_running is 1
    // while a pass uses them.
    pollfd *pass_fds;
    int *pass_slots;
    int pass_capacity;
    int pass_running;
    // Private to the loop: counts every change to its live timers (armed,
    // cancelled, fired). While it has not moved since a pass last looked,
    // the earliest live timer is still the one seen then, kept here
    // (next_seen_live 0: there was none), and a pass reads it from here
    // instead of peeking the heap, which tests the entry's cancellation in
    // its record block. A zero-filled loop has seen an empty heap.
    uint64_t timer_edits;
    uint64_t next_seen_edits;
    TimeoutEntry next_seen;
    int next_seen_live;
};

// New loop with an empty 16-slot table, an empty heap and, when possible, a
// wake-up pipe (a missing pipe is logged as a warning and tolerated). The
// first call in the process resets the debug log to its defaults. Null on
// allocation failure, with nothing left allocated.
UASYNC *uasync_create(void);

// Frees pending timers without running them, ends every registration
// (descriptors stay open), closes the pipe and frees the loop. Logs an
// imbalance of the leak counters; calls abort() when one survives cleanup.
// Null does nothing.
void uasync_destroy(UASYNC *ua);

// Creates a missing table (16 slots) or heap (capacity 16) of ua; nothing
// else. Null does nothing.
void uasync_init_instance(UASYNC *ua);

// Arms a one-shot timer due timeout_tb units (0.1 ms) from now, truncated to
// the millisecond; 0 is due at once. Null for a null callback, a negative
// delay, a null ua or a loop without heap, or on allocation failure; nothing
// stays allocated or counted then. The handle is valid until the callback has
// returned, or after cancellation until the heap releases the record.
void *uasync_set_timeout(UASYNC *ua, int timeout_tb, void *arg, timeout_callback_t callback);

// Marks the timer cancelled so that it never runs, in constant time (the
// mark is in the record; the heap is not searched); its record is released
// when it surfaces in the heap. Allowed from inside the timer's own callback.
// -1 when ua, t_id or the heap is null. t_id must be a valid handle.
err_t uasync_cancel_timeout(UASYNC *ua, void *t_id);

// Releases every cancelled timer now instead of when it would surface in
// the heap (at its due time), and returns how many: their records go back
// to the loop and count as released, the live timers keep their handles and
// due order. For an owner that has cancelled what it armed and is about to
// destroy the loop, whose leak check counts a cancelled timer still in the
// heap as not yet released. Costs O(pending timers), one test of each
// record's mark. No handle of a cancelled timer may be used afterwards. Null
// ua, or a loop without heap, releases nothing.
size_t uasync_discard_cancelled(UASYNC *ua);

// Registers fd (0..1023) with the callbacks (each may be null), growing the
// table when fd is beyond it. Null for a null ua, a descriptor out of range,
// one already registered, a missing table, or when growing or allocating
// fails; the table and existing registrations are unchanged then. The handle
// stays valid when the table grows, until it is removed or the loop destroyed.
void *uasync_add_socket(UASYNC *ua, int fd, socket_callback_t read_cbk, socket_callback_t write_cbk,
                        socket_callback_t except_cbk, void *user_data);

// Ends the registration recorded in s_id (the handle then records fd -1);
// the descriptor is not closed. -1 when ua or s_id is null or the handle
// records no active registration (e.g. a second removal).
err_t uasync_remove_socket(UASYNC *ua, void *s_id);

// One pass: runs due timers, waits in poll (bounded by the next timer and,
// when timeout_tb >= 0, by timeout_tb rounded up to whole ms; a negative
// timeout_tb waits for an event or timer), runs the timers that became due,
// then dispatches descriptor callbacks. A failed poll ends the pass (EINTR
// silently, others reported on standard error). Null ua returns at once.
void uasync_poll(UASYNC *ua, int timeout_tb);

// Runs uasync_poll(ua, -1) for ever; never returns. No program calls it:
// each drives uasync_poll itself so that it can stop (pairprobe on its
// input, the tests and benchmarks on their counts); it stays for a program
// that serves until the process is killed.
[[noreturn]] void uasync_mainloop(UASYNC *ua);

// Stores the four leak counters into the non-null out-pointers; a null ua
// stores nothing.
void uasync_get_stats(UASYNC *ua, size_t *timer_alloc, size_t *timer_free, size_t *socket_alloc,
                      size_t *socket_free);

// Writes one byte to the wake-up pipe, ending a blocked wait; safe from any
// thread. 0 when exactly one byte was written; -1 for a null ua, without a
// pipe, or when the write fails.
int uasync_wakeup(UASYNC *ua);

// The clock of every due time and of the DEZE time base: microseconds of
// the time of day. Never fails.
uint64_t uasync_clock_us(void);

// Puts a clock of the caller's in place of the time of day for every loop
// of the process and for the DEZE time base, so that a test moves time by
// hand and a loop pass then runs the timers that became due; null restores
// the time of day. A pass still waits in poll for as long as its bound and
// the next timer say, in real time: a test on its own clock polls with a
// bound of 0.
typedef uint64_t (*uasync_clock_fn)(void);
void uasync_set_clock(uasync_clock_fn now_us);

// The WRITE end of the wake-up pipe, or -1 for a null ua or without a pipe.
int uasync_get_wakeup_fd(UASYNC *ua);

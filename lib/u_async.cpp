#include "u_async.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "debug_config.h"

static_assert(UASYNC_TB_PER_SECOND == 1000 * UASYNC_TB_PER_MS, "a unit is 0.1 ms");
static_assert(UASYNC_MAX_WAIT_MS <= INT_MAX, "the longest wait must fit poll's int timeout");

// ---- Time ------------------------------------------------------------------
// Every conversion between time-base units (0.1 ms), microseconds and
// milliseconds lives in this section. Due times are wall-clock milliseconds
// read from the time of day, so a clock step moves every pending due time.

namespace {

constexpr int64_t USEC_PER_SECOND = 1000000;
constexpr int64_t USEC_PER_MS = 1000;
constexpr int64_t USEC_PER_TB = USEC_PER_MS / UASYNC_TB_PER_MS;

// The time of day plus timeout_tb units, truncated to the millisecond: the
// delay is added with microsecond precision before the truncation, so a
// short delay armed late in a millisecond may be due in that same one.
// The clock every due time is read from: the time of day unless a test has
// put its own in place (uasync_set_clock). Relaxed: a test sets it before it
// starts the loops that read it.
std::atomic<uasync_clock_fn> clock_override{nullptr};

timeval time_of_day() {
    timeval tv{};
    if (uasync_clock_fn fn = clock_override.load(std::memory_order_relaxed)) {
        const uint64_t us = fn();
        tv.tv_sec = static_cast<time_t>(us / USEC_PER_SECOND);
        tv.tv_usec = static_cast<suseconds_t>(us % USEC_PER_SECOND);
        return tv;
    }
    gettimeofday(&tv, nullptr);
    return tv;
}

uint64_t wall_ms_after(int timeout_tb) {
    const timeval tv = time_of_day();
    int64_t usec = tv.tv_usec + int64_t(timeout_tb % UASYNC_TB_PER_SECOND) * USEC_PER_TB;
    int64_t sec = tv.tv_sec + timeout_tb / UASYNC_TB_PER_SECOND + usec / USEC_PER_SECOND;
    usec %= USEC_PER_SECOND;
    return uint64_t(sec) * 1000 + uint64_t(usec / USEC_PER_MS);
}

// wall_ms_after(0) without the carry arithmetic, which a delay of 0 never
// needs: every pass reads it up to three times.
uint64_t wall_ms_now() {
    const timeval tv = time_of_day();
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec / USEC_PER_MS);
}

// A caller's bound on the wait, rounded up so that a positive bound never
// turns into a busy poll: 1 to 10 units wait 1 ms, 11 wait 2 ms.
int64_t bound_ms(int timeout_tb) {
    return (int64_t(timeout_tb) + UASYNC_TB_PER_MS - 1) / UASYNC_TB_PER_MS;
}

} // namespace

uint64_t uasync_clock_us(void) {
    const timeval tv = time_of_day();
    return uint64_t(tv.tv_sec) * USEC_PER_SECOND + uint64_t(tv.tv_usec);
}

void uasync_set_clock(uasync_clock_fn now_us) {
    clock_override.store(now_us, std::memory_order_relaxed);
}

// ---- Timers ----------------------------------------------------------------

namespace {

// Release callback of the heap: a cancelled timer record is discarded. It
// goes back to its block untouched: only the block header is written.
void timeout_node_free_callback(void *user_data, void *data) {
    auto *ua = static_cast<UASYNC *>(user_data);
    ua->timer_free_count++;
    timer_records_release(&ua->records, static_cast<timeout_node *>(data));
}

// Cancel test of the heap: the mark is the copy of the record's flag in its
// block header, so cancelling needs no search of the heap and discarding
// reads no record.
int timeout_node_cancelled(void *, void *data) {
    return timer_records_cancelled(static_cast<const timeout_node *>(data));
}

TimeoutHeap *create_timer_heap(UASYNC *ua) {
    TimeoutHeap *h = timeout_heap_create(UASYNC_INITIAL_TIMERS);
    if (!h) return nullptr;
    timeout_heap_set_free_callback(h, ua, timeout_node_free_callback);
    timeout_heap_set_cancel_test(h, timeout_node_cancelled);
    return h;
}

// True when the heap holds no entry at all, live or cancelled: peeking would
// discard nothing and find nothing. Lets a pass without timers skip the heap.
bool no_timer_entries(const UASYNC *ua) {
    return !ua->timeout_heap || ua->timeout_heap->size == 0;
}

// The earliest live timer (live false when there is none).
struct next_timer {
    bool live;
    TimeoutEntry entry;
};

void remember_next(UASYNC *ua, const next_timer &next) {
    ua->next_seen_edits = ua->timer_edits;
    ua->next_seen = next.entry;
    ua->next_seen_live = next.live ? 1 : 0;
}

// The heap's earliest live entry now: the one last seen while no timer has
// changed since (see UASYNC::timer_edits), otherwise a peek, which discards
// the cancelled entries before it.
inline next_timer peek_next(UASYNC *ua) {
    if (no_timer_entries(ua)) return {false, {}};
    if (ua->next_seen_edits == ua->timer_edits) return {ua->next_seen_live != 0, ua->next_seen};
    next_timer next{false, {}};
    next.live = timeout_heap_peek(ua->timeout_heap, &next.entry) == 0;
    remember_next(ua, next);
    return next;
}

// Runs every live timer due at the time read once at the start, from
// next->entry, the earliest live one, on; timers armed by a callback join the
// run when they are already due by then. On return *next is the earliest
// live entry left.
void run_due_from(UASYNC *ua, next_timer *next) {
    TimeoutHeap *h = ua->timeout_heap;
    const uint64_t now = wall_ms_now();
    while (next->live && next->entry.expiration <= now) {
        TimeoutEntry e;
        timeout_heap_pop(h, &e);
        ua->timer_edits++;
        auto *node = static_cast<timeout_node *>(e.data);
        if (node->callback && !node->cancelled) node->callback(node->arg);
        node->ua->timer_free_count++;
        timer_records_release(&node->ua->records, node);
        next->live = timeout_heap_peek(h, &next->entry) == 0;
    }
    remember_next(ua, *next);
}

// Timer processing of a pass's first step; a loop without timer entries
// pays only the check, which the compiler keeps inline. The earliest live
// timer left is what the wait is worked out from.
inline next_timer process_timeouts(UASYNC *ua) {
    next_timer next = peek_next(ua);
    if (next.live) run_due_from(ua, &next);
    return next;
}

// Heap entries loaded ahead after a sleep: the first eleven levels of the
// tree (48 KiB), which the walk of every pop passes through.
constexpr size_t PREFETCH_TIMER_ENTRIES = 2047;

// Timer processing after the wait of a pass. A sleep leaves the heap array
// cold, and each pop (or discard of a cancelled timer) walks it one
// dependent load after another; asking for its upper levels at once
// overlaps those misses. A wait of 0 ms slept not at all and skips that.
void process_timeouts_after_wait(UASYNC *ua, int64_t wait_ms) {
    if (no_timer_entries(ua)) return;
    if (wait_ms != 0) timeout_heap_prefetch(ua->timeout_heap, PREFETCH_TIMER_ENTRIES);
    next_timer next = peek_next(ua);
    if (next.live) run_due_from(ua, &next);
}

// Milliseconds until the earliest live timer, capped at a day; -1 when there
// is none (the wait is unbounded).
int64_t next_timer_wait_ms(const next_timer &next) {
    if (!next.live) return -1;
    const uint64_t now = wall_ms_now();
    if (next.entry.expiration <= now) return 0;
    uint64_t wait = next.entry.expiration - now;
    return int64_t(wait < UASYNC_MAX_WAIT_MS ? wait : UASYNC_MAX_WAIT_MS);
}

} // namespace

void *uasync_set_timeout(UASYNC *ua, int timeout_tb, void *arg, timeout_callback_t callback) {
    if (!callback || timeout_tb < 0 || !ua || !ua->timeout_heap) return nullptr;
    timeout_node *node = timer_records_take(&ua->records);
    if (!node) return nullptr;
    ua->timer_alloc_count++;
    node->arg = arg;
    node->callback = callback;
    node->ua = ua;
    node->expiration_ms = wall_ms_after(timeout_tb);
    if (timeout_heap_push(ua->timeout_heap, node->expiration_ms, node) != 0) {
        timer_records_release(&ua->records, node);
        ua->timer_free_count++;
        return nullptr;
    }
    ua->timer_edits++;
    return node;
}

err_t uasync_cancel_timeout(UASYNC *ua, void *t_id) {
    if (!ua || !t_id || !ua->timeout_heap) return -1;
    auto *node = static_cast<timeout_node *>(t_id);
    // Constant time: the mark in the record's block is what the heap's cancel
    // test reads, so the entry stays where it is (the pop order of the others
    // is untouched) and is discarded and counted when it surfaces. A timer
    // cancelled from its own callback is no longer in the heap; marking it is
    // harmless because the record is released once the callback returns.
    node->cancelled = 1;
    node->callback = nullptr;
    timer_records_mark_cancelled(node);
    ua->timer_edits++;
    return 0;
}

size_t uasync_discard_cancelled(UASYNC *ua) {
    if (!ua || !ua->timeout_heap) return 0;
    // The heap's release callback counts each one (timer_free_count). The
    // live timers are the same, but the earliest one is looked up afresh.
    const size_t discarded = timeout_heap_discard_deleted(ua->timeout_heap);
    if (discarded > 0) ua->timer_edits++;
    return discarded;
}

// ---- Descriptor table --------------------------------------------------------
// A registration handle is the address of a socket_node that the slot points
// to. Nodes are separate allocations that live until the loop is destroyed,
// so growing the table (which moves its arrays) never moves a handle, and a
// removed handle still reads fd -1. What a pass needs to build its poll set
// is kept apart from the nodes, in poll_slots (see socket_array).

namespace {

// The poll events a registration asks for: one per callback it has. A
// registration without callbacks still hears of errors and hang-ups.
short events_for(const socket_node *node) {
    short events = 0;
    if (node->read_cbk) events |= POLLIN;
    if (node->write_cbk) events |= POLLOUT;
    if (node->except_cbk) events |= POLLPRI;
    return events;
}

// Checks the invariant tying poll_slots to the slots (debug builds only).
void assert_poll_slots_match([[maybe_unused]] const socket_array *sa) {
#ifndef NDEBUG
    int active = 0;
    for (int i = 0; i < sa->capacity; i++) {
        const socket_node *node = sa->sockets[i];
        assert(sa->poll_slots[i].fd == sa->index_to_fd[i]);
        if (node && node->active) {
            active++;
            assert(node->fd == sa->index_to_fd[i]);
            assert(sa->poll_slots[i].events == events_for(node));
        } else {
            assert(sa->index_to_fd[i] == -1 && sa->poll_slots[i].events == 0);
        }
    }
    assert(active == sa->count);
#endif
}

void free_table_arrays(socket_node **nodes, int *f2i, int *i2f, pollfd *slots) {
    free(nodes);
    free(f2i);
    free(i2f);
    free(slots);
}

// The one writer of a slot's descriptor: index_to_fd and poll_slots change
// together here, so the invariant of socket_array holds by construction.
void set_slot(socket_array *sa, int slot, int fd, short events) {
    sa->index_to_fd[slot] = fd;
    sa->poll_slots[slot] = pollfd{fd, events, 0};
}

// Gives the table new_cap slots (more than it has): all four arrays are
// replaced together, or none is and false is returned. Existing slots keep
// their contents; new slots are free and new map entries -1. A new table is
// one resized from zero slots.
bool resize_table(socket_array *sa, int new_cap) {
    const int old_cap = sa->capacity;
    auto *nodes = static_cast<socket_node **>(calloc(new_cap, sizeof(socket_node *)));
    auto *f2i = static_cast<int *>(malloc(new_cap * sizeof(int)));
    auto *i2f = static_cast<int *>(malloc(new_cap * sizeof(int)));
    auto *slots = static_cast<pollfd *>(malloc(new_cap * sizeof(pollfd)));
    if (!nodes || !f2i || !i2f || !slots) {
        free_table_arrays(nodes, f2i, i2f, slots);
        return false;
    }
    if (old_cap > 0) {
        memcpy(nodes, sa->sockets, old_cap * sizeof(socket_node *));
        memcpy(f2i, sa->fd_to_index, old_cap * sizeof(int));
        memcpy(i2f, sa->index_to_fd, old_cap * sizeof(int));
        memcpy(slots, sa->poll_slots, old_cap * sizeof(pollfd));
    }
    free_table_arrays(sa->sockets, sa->fd_to_index, sa->index_to_fd, sa->poll_slots);
    sa->sockets = nodes;
    sa->fd_to_index = f2i;
    sa->index_to_fd = i2f;
    sa->poll_slots = slots;
    sa->capacity = new_cap;
    for (int i = old_cap; i < new_cap; i++) {
        sa->fd_to_index[i] = -1;
        set_slot(sa, i, -1, 0);
    }
    return true;
}

socket_array *create_table(int capacity) {
    auto *sa = static_cast<socket_array *>(calloc(1, sizeof(socket_array)));
    if (!sa) return nullptr;
    if (!resize_table(sa, capacity)) {
        free(sa);
        return nullptr;
    }
    sa->max_fd = -1;
    return sa;
}

void destroy_table(socket_array *sa) {
    for (int i = 0; i < sa->capacity; i++)
        free(sa->sockets[i]);
    free_table_arrays(sa->sockets, sa->fd_to_index, sa->index_to_fd, sa->poll_slots);
    free(sa);
}

// Doubles the table, or makes room for fd plus 16 when doubling is not
// enough.
bool grow_table(socket_array *sa, int fd) {
    int new_cap = sa->capacity * 2;
    if (fd >= new_cap) new_cap = fd + 16;
    return resize_table(sa, new_cap);
}

// A slot is free exactly when its descriptor is -1, so the scan reads only
// the contiguous index_to_fd array.
int lowest_free_slot(const socket_array *sa) {
    for (int i = 0; i < sa->capacity; i++)
        if (sa->index_to_fd[i] < 0) return i;
    return -1;
}

} // namespace

void *uasync_add_socket(UASYNC *ua, int fd, socket_callback_t read_cbk, socket_callback_t write_cbk,
                        socket_callback_t except_cbk, void *user_data) {
    if (!ua || fd < 0 || fd > UASYNC_MAX_FD || !ua->sockets) return nullptr;
    socket_array *sa = ua->sockets;
    if (fd >= sa->capacity && !grow_table(sa, fd)) return nullptr;
    if (sa->fd_to_index[fd] != -1) return nullptr;
    const int slot = lowest_free_slot(sa);
    if (slot < 0) return nullptr;
    socket_node *node = sa->sockets[slot];
    if (!node) {
        node = static_cast<socket_node *>(calloc(1, sizeof(socket_node)));
        if (!node) return nullptr;
        sa->sockets[slot] = node;
    }
    node->fd = fd;
    node->read_cbk = read_cbk;
    node->write_cbk = write_cbk;
    node->except_cbk = except_cbk;
    node->user_data = user_data;
    node->active = 1;
    node->serial = ++sa->last_serial;
    sa->fd_to_index[fd] = slot;
    set_slot(sa, slot, fd, events_for(node));
    sa->count++;
    if (fd > sa->max_fd) sa->max_fd = fd;
    ua->socket_alloc_count++;
    return node;
}

err_t uasync_remove_socket(UASYNC *ua, void *s_id) {
    if (!ua || !s_id || !ua->sockets) return -1;
    socket_array *sa = ua->sockets;
    auto *node = static_cast<socket_node *>(s_id);
    const int fd = node->fd;
    if (fd < 0 || fd >= sa->capacity) return -1;
    const int slot = sa->fd_to_index[fd];
    if (slot < 0 || sa->sockets[slot] != node || !node->active) return -1;
    node->active = 0;
    node->fd = -1;
    sa->fd_to_index[fd] = -1;
    set_slot(sa, slot, -1, 0);
    sa->count--;
    ua->socket_free_count++;
    return 0;
}

// ---- Lifecycle -------------------------------------------------------------

namespace {

void close_pipe(UASYNC *ua) {
    for (int &end : ua->wakeup_pipe) {
        if (end >= 0) close(end);
        end = -1;
    }
    ua->wakeup_initialized = 0;
}

// Returns the error of a failed pipe(), 0 on success; the caller logs it so
// that the line names the public operation.
int open_wakeup_pipe(UASYNC *ua) {
    // Close-on-exec: programs the process starts do not inherit the pipe.
    if (pipe2(ua->wakeup_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ua->wakeup_pipe[0] = ua->wakeup_pipe[1] = -1;
        return err;
    }
    ua->wakeup_initialized = 1;
    // Only the read end is non-blocking, so that draining it stops when empty.
    const int flags = fcntl(ua->wakeup_pipe[0], F_GETFL);
    if (flags != -1) fcntl(ua->wakeup_pipe[0], F_SETFL, flags | O_NONBLOCK);
    return 0;
}

} // namespace

UASYNC *uasync_create(void) {
    static std::once_flag log_reset;
    std::call_once(log_reset, debug_config_init);

    auto *ua = static_cast<UASYNC *>(calloc(1, sizeof(UASYNC)));
    if (!ua) return nullptr;
    if (const int err = open_wakeup_pipe(ua))
        DEBUG_WARN(DEBUG_CATEGORY_UASYNC, "Failed to create wakeup pipe: %s", strerror(err));
    ua->sockets = create_table(UASYNC_INITIAL_SLOTS);
    ua->timeout_heap = ua->sockets ? create_timer_heap(ua) : nullptr;
    if (!ua->sockets || !ua->timeout_heap) {
        if (ua->sockets) destroy_table(ua->sockets);
        close_pipe(ua);
        free(ua);
        return nullptr;
    }
    return ua;
}

void uasync_init_instance(UASYNC *ua) {
    if (!ua) return;
    if (!ua->sockets) ua->sockets = create_table(UASYNC_INITIAL_SLOTS);
    if (!ua->timeout_heap) ua->timeout_heap = create_timer_heap(ua);
}

namespace {

bool counters_balanced(const UASYNC *ua) {
    return ua->timer_alloc_count == ua->timer_free_count &&
           ua->socket_alloc_count == ua->socket_free_count;
}

// Releases the live timers without running their callbacks (cancelled ones
// go through the release callback on the way); returns how many.
size_t free_pending_timers(UASYNC *ua) {
    size_t freed = 0;
    TimeoutEntry e;
    while (timeout_heap_pop(ua->timeout_heap, &e) == 0) {
        timer_records_release(&ua->records, static_cast<timeout_node *>(e.data));
        ua->timer_free_count++;
        freed++;
    }
    return freed;
}

int count_active(const socket_array *sa) {
    int active = 0;
    for (int i = 0; i < sa->capacity; i++)
        if (sa->sockets[i] && sa->sockets[i]->active) active++;
    return active;
}

} // namespace

void uasync_destroy(UASYNC *ua) {
    if (!ua) return;
    if (!counters_balanced(ua))
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "Memory leaks detected before cleanup: timers %zu/%zu, sockets %zu/%zu",
                    ua->timer_alloc_count, ua->timer_free_count, ua->socket_alloc_count,
                    ua->socket_free_count);
    if (ua->timeout_heap) {
        const size_t freed = free_pending_timers(ua);
        DEBUG_DEBUG(DEBUG_CATEGORY_MEMORY,
                    "Freed %zu timer nodes in destroy, heap freed_count = %zu", freed,
                    ua->timeout_heap->freed_count);
        timeout_heap_destroy(ua->timeout_heap);
        ua->timeout_heap = nullptr;
    }
    timer_records_free_all(&ua->records);
    free(ua->pass_fds);
    free(ua->pass_slots);
    if (ua->sockets) {
        // Registrations end here; the descriptors themselves stay open.
        const int active = count_active(ua->sockets);
        ua->socket_free_count += size_t(active);
        DEBUG_DEBUG(DEBUG_CATEGORY_MEMORY, "Freed %d socket nodes in destroy", active);
        destroy_table(ua->sockets);
        ua->sockets = nullptr;
    }
    if (ua->wakeup_initialized) close_pipe(ua);
    if (counters_balanced(ua)) {
        free(ua);
        return;
    }
    DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                "Memory leaks detected after cleanup: timers %zu/%zu, sockets %zu/%zu",
                ua->timer_alloc_count, ua->timer_free_count, ua->socket_alloc_count,
                ua->socket_free_count);
    abort();
}

// ---- One pass ----------------------------------------------------------------

namespace {

// The poll set of a pass is built in a buffer the loop keeps from pass to
// pass, grown (never shrunk) when the registrations outgrow it: allocating it
// afresh costs a pass about as much as polling one descriptor, and even a
// set on the stack costs the kernel's copy more than one in the heap. False
// when it cannot grow; the pass then ends without waiting, as one whose set
// cannot be allocated.
bool reserve_pass_set(UASYNC *ua, int size) {
    if (size <= ua->pass_capacity) return true;
    const int cap = size > 2 * ua->pass_capacity ? size : 2 * ua->pass_capacity;
    auto *fds = static_cast<pollfd *>(malloc(size_t(cap) * sizeof(pollfd)));
    auto *slots = static_cast<int *>(malloc(size_t(cap) * sizeof(int)));
    if (!fds || !slots) {
        free(fds);
        free(slots);
        return false;
    }
    free(ua->pass_fds);
    free(ua->pass_slots);
    ua->pass_fds = fds;
    ua->pass_slots = slots;
    ua->pass_capacity = cap;
    return true;
}

void drain_wakeup_pipe(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// A registration polled in this pass is still the one the pass polled when it
// is active and was made no later than the pass built its poll set; one
// removed, or removed and replaced in the same node, by an earlier callback
// of the pass gets nothing more.
bool still_registered(const socket_node *node, uint64_t pass_serial) {
    return node->active && node->serial <= pass_serial;
}

void call_if_still_registered(socket_node *node, uint64_t pass_serial,
                              socket_callback_t socket_node::*which) {
    if (!still_registered(node, pass_serial)) return;
    socket_callback_t cb = node->*which;
    if (cb) cb(node->fd, node->user_data);
}

// Error, hang-up or invalid descriptor first, then urgent data, readable and
// writable; each may call a callback of the same registration.
void dispatch_one(socket_node *node, uint64_t pass_serial, short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        call_if_still_registered(node, pass_serial, &socket_node::except_cbk);
    // Deliberately a second call when urgent data comes with an error or
    // hang-up: except_cbk hears once per condition, not once per pass.
    if (revents & POLLPRI) call_if_still_registered(node, pass_serial, &socket_node::except_cbk);
    if (revents & POLLIN) call_if_still_registered(node, pass_serial, &socket_node::read_cbk);
    if (revents & POLLOUT) call_if_still_registered(node, pass_serial, &socket_node::write_cbk);
}

// A pass's poll set. Entry 0 is the wake-up pipe when there is one (first is
// then 1), then the active slots in ascending order, copied from poll_slots.
// When those are exactly slots 0 .. count-1 (the usual case, since a
// registration takes the lowest free slot), entry k stands for slot
// k - first and slots is left unfilled; otherwise slots[k] is the slot of
// entry k.
struct poll_set {
    pollfd *fds;
    int *slots;
    int n;     // entries filled
    int first; // entries before the first registration's
    bool dense;
};

int slot_of(const poll_set &ps, int k) {
    return ps.dense ? k - ps.first : ps.slots[k];
}

void build_poll_set(UASYNC *ua, poll_set *ps) {
    ps->n = 0;
    if (ua->wakeup_initialized) ps->fds[ps->n++] = pollfd{ua->wakeup_pipe[0], POLLIN, 0};
    ps->first = ps->n;
    ps->dense = true;
    const socket_array *sa = ua->sockets;
    if (!sa) return;
    assert_poll_slots_match(sa);
    // The first count slots go over in one copy; they are the active ones
    // unless a removal left a free slot among them.
    pollfd *out = ps->fds + ps->first;
    const pollfd *in = sa->poll_slots;
    bool hole = false;
    for (int k = 0; k < sa->count; k++) {
        out[k] = in[k];
        hole |= in[k].fd < 0;
    }
    if (!hole) {
        ps->n += sa->count;
        return;
    }
    ps->dense = false;
    const pollfd *entry = sa->poll_slots;
    for (int i = 0, taken = 0; i < sa->capacity && taken < sa->count; i++) {
        if (entry[i].fd < 0) continue;
        ps->fds[ps->n] = entry[i];
        ps->slots[ps->n] = i;
        ps->n++;
        taken++;
    }
}

// The number of entries with reports (0 after a timeout), or -1 when the wait
// failed; the pass then ends without running timers.
int wait_in_poll(pollfd *fds, int n, int64_t wait_ms) {
    const int ready = poll(fds, nfds_t(n), int(wait_ms));
    if (ready < 0 && errno != EINTR) perror("poll");
    return ready < 0 ? -1 : ready;
}

// Kept inside uasync_poll: each call level between the caller and poll()
// costs a pass a mispredicted return after the system call (about 8 ns on
// the 15-core VM of the benchmark runs, for example, whose kernel clears the
// return predictions on its way out).
[[gnu::always_inline]] inline void run_pass(UASYNC *ua, pollfd *fds, int *slots, int64_t wait_ms) {
    poll_set ps{fds, slots, 0, 0, true};
    build_poll_set(ua, &ps);
    // Registrations made from here on, by timers or callbacks, are numbered
    // above this and wait for the next pass.
    const uint64_t pass_serial = ua->sockets ? ua->sockets->last_serial : 0;
    int ready = wait_in_poll(fds, ps.n, wait_ms);
    if (ready < 0) return;
    process_timeouts_after_wait(ua, wait_ms);
    // poll counts the entries it reported on; the walk stops after the last.
    for (int i = 0; i < ps.n && ready > 0; i++) {
        const short revents = fds[i].revents;
        if (!revents) continue;
        ready--;
        if (i < ps.first) {
            if (revents & POLLIN) drain_wakeup_pipe(fds[i].fd);
            continue;
        }
        // The node of a polled slot stays allocated until the loop is
        // destroyed, even when a callback grows the table.
        dispatch_one(ua->sockets->sockets[slot_of(ps, i)], pass_serial, revents);
    }
}

// The wait of a pass in ms (-1 unbounded): until the next timer, bounded by
// the caller's limit when timeout_tb is not negative.
int64_t pass_wait_ms(const next_timer &next, int timeout_tb) {
    const int64_t wait_ms = next_timer_wait_ms(next);
    if (timeout_tb < 0) return wait_ms;
    const int64_t limit = bound_ms(timeout_tb);
    return wait_ms < 0 || wait_ms > limit ? limit : wait_ms;
}

} // namespace

void uasync_poll(UASYNC *ua, int timeout_tb) {
    if (!ua) return;
    const int64_t wait_ms = pass_wait_ms(process_timeouts(ua), timeout_tb);
    const int size = (ua->sockets ? ua->sockets->count : 0) + (ua->wakeup_initialized ? 1 : 0);
    if (size == 0) {
        // Nothing to watch: the pass only sleeps out its wait, unless that
        // would be for ever. An interrupted sleep still runs what is due.
        if (wait_ms < 0) return;
        (void)poll(nullptr, 0, int(wait_ms));
        process_timeouts_after_wait(ua, wait_ms);
        return;
    }
    // A pass run from inside a callback of a pass of the same loop must not
    // overwrite the set the outer pass is still walking: it gets its own.
    if (!ua->pass_running) {
        if (!reserve_pass_set(ua, size)) return;
        ua->pass_running = 1;
        run_pass(ua, ua->pass_fds, ua->pass_slots, wait_ms);
        ua->pass_running = 0;
        return;
    }
    auto *fds = static_cast<pollfd *>(malloc(size_t(size) * sizeof(pollfd)));
    auto *slots = static_cast<int *>(malloc(size_t(size) * sizeof(int)));
    if (fds && slots) run_pass(ua, fds, slots, wait_ms);
    free(fds);
    free(slots);
}

void uasync_mainloop(UASYNC *ua) {
    for (;;)
        uasync_poll(ua, -1);
}

void uasync_get_stats(UASYNC *ua, size_t *timer_alloc, size_t *timer_free, size_t *socket_alloc,
                      size_t *socket_free) {
    if (!ua) return;
    if (timer_alloc) *timer_alloc = ua->timer_alloc_count;
    if (timer_free) *timer_free = ua->timer_free_count;
    if (socket_alloc) *socket_alloc = ua->socket_alloc_count;
    if (socket_free) *socket_free = ua->socket_free_count;
}

int uasync_wakeup(UASYNC *ua) {
    if (!ua || !ua->wakeup_initialized) return -1;
    const char byte = 0;
    return write(ua->wakeup_pipe[1], &byte, 1) == 1 ? 0 : -1;
}

int uasync_get_wakeup_fd(UASYNC *ua) {
    if (!ua || !ua->wakeup_initialized) return -1;
    return ua->wakeup_pipe[1];
}

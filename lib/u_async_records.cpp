#include "u_async_records.h"

#include <cstdlib>
#include <cstring>

#include "u_async.h"

#if defined(__SANITIZE_ADDRESS__)
#define UASYNC_RECORDS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UASYNC_RECORDS_ASAN 1
#endif
#endif
#ifdef UASYNC_RECORDS_ASAN
#include <sanitizer/asan_interface.h>
#define UASYNC_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UASYNC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define UASYNC_POISON(p, n) ((void)(p), (void)(n))
#define UASYNC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A block is one page, aligned to its size, so that a record's block is its
// address rounded down.
constexpr size_t BLOCK_BYTES = 4096;
constexpr size_t MAP_WORDS = 2; // 128 bits per map

struct block_header {
    uint64_t free_bits[MAP_WORDS];      // 1: record free
    uint64_t cancelled_bits[MAP_WORDS]; // 1: record cancelled while pending
    timer_block *next_partial;
    timer_block *next_all;
    int on_partial; // 1 while linked in timer_records::partial
};

// With 8-byte pointers the header takes 56 bytes and a record 40, so (4096 - 56) / 40 = 101
// records fit, below the 128 bits of a map.
constexpr size_t fit = (BLOCK_BYTES - sizeof(block_header)) / sizeof(timeout_node);
constexpr size_t RECORDS_PER_BLOCK = fit < 64 * MAP_WORDS ? fit : 64 * MAP_WORDS;

} // namespace

struct timer_block {
    block_header h;
    timeout_node records[RECORDS_PER_BLOCK];
};

static_assert(sizeof(timer_block) <= BLOCK_BYTES, "a block fills at most one page");
static_assert(RECORDS_PER_BLOCK >= 64, "a block holds at least a word of records");

namespace {

// Valid only for a pointer into a block's records; any other address would be rounded down to
// memory that is not a block header.
timer_block *block_of(const timeout_node *node) {
    return reinterpret_cast<timer_block *>(reinterpret_cast<uintptr_t>(node) &
                                           ~uintptr_t(BLOCK_BYTES - 1));
}

size_t index_in_block(const timer_block *b, const timeout_node *node) {
    return size_t(node - b->records);
}

void link_partial(timer_records *r, timer_block *b) {
    b->h.next_partial = r->partial;
    b->h.on_partial = 1;
    r->partial = b;
}

// Returns null with both lists unchanged when allocation fails. Bits past the last record stay 0,
// so they are never handed out.
timer_block *new_block(timer_records *r) {
    auto *b = static_cast<timer_block *>(aligned_alloc(BLOCK_BYTES, BLOCK_BYTES));
    if (!b) return nullptr;
    memset(&b->h, 0, sizeof b->h);
    for (size_t i = 0; i < RECORDS_PER_BLOCK; i++)
        b->h.free_bits[i / 64] |= uint64_t(1) << (i % 64);
    UASYNC_POISON(b->records, sizeof b->records);
    b->h.next_all = r->all;
    r->all = b;
    link_partial(r, b);
    return b;
}

// Index of the lowest free record of a block on the partial list (it has one).
size_t lowest_free(const timer_block *b) {
    // Has no bound: a block with no free bit would send it past the map.
    for (size_t w = 0;; w++)
        if (b->h.free_bits[w]) return w * 64 + size_t(__builtin_ctzll(b->h.free_bits[w]));
}

bool block_full(const timer_block *b) {
    for (uint64_t word : b->h.free_bits)
        if (word) return false;
    return true;
}

} // namespace

timeout_node *timer_records_take(timer_records *r) {
    timer_block *b = r->partial ? r->partial : new_block(r);
    if (!b) return nullptr;
    const size_t i = lowest_free(b);
    const uint64_t bit = uint64_t(1) << (i % 64);
    b->h.free_bits[i / 64] &= ~bit;
    // Release leaves the cancelled bit set, so it is cleared here, or a reused record would start
    // out cancelled.
    b->h.cancelled_bits[i / 64] &= ~bit;
    // b is the list head in either case, so a block that has just filled up is unlinked without a
    // search.
    if (block_full(b)) {
        r->partial = b->h.next_partial;
        b->h.on_partial = 0;
    }
    timeout_node *node = &b->records[i];
    UASYNC_UNPOISON(node, sizeof *node);
    *node = timeout_node{};
    return node;
}

namespace {

// A rested record becomes one that a take may hand out.
void make_free(timer_records *r, timeout_node *node) {
    timer_block *b = block_of(node);
    const size_t i = index_in_block(b, node);
    b->h.free_bits[i / 64] |= uint64_t(1) << (i % 64);
    if (!b->h.on_partial) link_partial(r, b);
}

} // namespace

void timer_records_release(timer_records *r, timeout_node *node) {
    UASYNC_POISON(node, sizeof *node);
    if (r->resting_count < TIMER_RECORDS_RESTING) {
        r->resting[(r->resting_next + r->resting_count++) % TIMER_RECORDS_RESTING] = node;
        return;
    }
    timeout_node *oldest = r->resting[r->resting_next];
    r->resting[r->resting_next] = node;
    r->resting_next = (r->resting_next + 1) % TIMER_RECORDS_RESTING;
    make_free(r, oldest);
}

void timer_records_mark_cancelled(timeout_node *node) {
    timer_block *b = block_of(node);
    const size_t i = index_in_block(b, node);
    b->h.cancelled_bits[i / 64] |= uint64_t(1) << (i % 64);
}

bool timer_records_cancelled(const timeout_node *node) {
    const timer_block *b = block_of(node);
    const size_t i = index_in_block(b, node);
    // Reads the header only, not the record itself. Index 70, for example, is bit 6 of word 1.
    return (b->h.cancelled_bits[i / 64] >> (i % 64)) & 1;
}

void timer_records_free_all(timer_records *r) {
    while (timer_block *b = r->all) {
        r->all = b->h.next_all;
        UASYNC_UNPOISON(b->records, sizeof b->records);
        free(b);
    }
    r->partial = nullptr;
    r->resting_count = r->resting_next = 0;
}

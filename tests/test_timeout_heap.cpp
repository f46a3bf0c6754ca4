#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "timeout_heap.h"

namespace {

struct HeapPtr {
    TimeoutHeap *h;
    explicit HeapPtr(size_t cap) : h(timeout_heap_create(cap)) {}
    ~HeapPtr() { timeout_heap_destroy(h); }
};

// Records every release so tests can see which data the heap discarded.
struct Releases {
    std::vector<void *> data;
    static void cb(void *user, void *d) { static_cast<Releases *>(user)->data.push_back(d); }
};

std::vector<TimeoutTime> pop_keys(TimeoutHeap *h) {
    std::vector<TimeoutTime> keys;
    TimeoutEntry e;
    while (timeout_heap_pop(h, &e) == 0) {
        EXPECT_EQ(e.deleted, 0);
        keys.push_back(e.expiration);
    }
    return keys;
}

std::vector<void *> pop_data(TimeoutHeap *h) {
    std::vector<void *> out;
    TimeoutEntry e;
    while (timeout_heap_pop(h, &e) == 0)
        out.push_back(e.data);
    return out;
}

int tag[8];

} // namespace

TEST(TimeoutHeap, NewHeapIsEmpty) {
    HeapPtr p(16);
    ASSERT_NE(p.h, nullptr);
    EXPECT_EQ(p.h->size, 0u);
    EXPECT_EQ(p.h->capacity, 16u);
    EXPECT_EQ(p.h->freed_count, 0u);
    EXPECT_EQ(p.h->free_callback, nullptr);
    EXPECT_EQ(p.h->user_data, nullptr);
    TimeoutEntry e;
    EXPECT_EQ(timeout_heap_peek(p.h, &e), -1);
    EXPECT_EQ(timeout_heap_pop(p.h, &e), -1);
}

TEST(TimeoutHeap, GrowsByDoublingFromZeroAndFromSixteen) {
    HeapPtr zero(0);
    ASSERT_NE(zero.h, nullptr);
    const size_t expected_cap[] = {1, 2, 4, 4, 8, 8, 8, 8};
    for (size_t i = 0; i < 8; i++) {
        ASSERT_EQ(timeout_heap_push(zero.h, 100 - i, &tag[0]), 0);
        EXPECT_EQ(zero.h->capacity, expected_cap[i]) << "after push " << i + 1;
    }
    HeapPtr sixteen(16);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(timeout_heap_push(sixteen.h, i, &tag[0]), 0);
    EXPECT_EQ(sixteen.h->capacity, 16u);
    ASSERT_EQ(timeout_heap_push(sixteen.h, 99, &tag[0]), 0);
    EXPECT_EQ(sixteen.h->capacity, 32u);
    EXPECT_EQ(sixteen.h->size, 17u);
}

TEST(TimeoutHeap, PopsInKeyOrder) {
    HeapPtr p(2);
    for (TimeoutTime k : {30u, 10u, 20u})
        timeout_heap_push(p.h, k, &tag[0]);
    EXPECT_EQ(pop_keys(p.h), (std::vector<TimeoutTime>{10, 20, 30}));

    // A larger scrambled set, with keys above 2^32 to show they compare as
    // unsigned 64-bit values.
    std::vector<TimeoutTime> keys;
    for (unsigned i = 0; i < 200; i++)
        keys.push_back((i * 7919u) % 211u + (TimeoutTime(i % 3) << 33));
    for (TimeoutTime k : keys)
        timeout_heap_push(p.h, k, &tag[0]);
    std::vector<TimeoutTime> got = pop_keys(p.h);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(got, keys);
}

TEST(TimeoutHeap, PeekLeavesTheRootInPlace) {
    HeapPtr p(4);
    timeout_heap_push(p.h, 5, &tag[1]);
    timeout_heap_push(p.h, 3, &tag[2]);
    TimeoutEntry e;
    ASSERT_EQ(timeout_heap_peek(p.h, &e), 0);
    EXPECT_EQ(e.expiration, 3u);
    EXPECT_EQ(e.data, &tag[2]);
    EXPECT_EQ(p.h->size, 2u);
}

// Equal keys come out in the order the two sift rules give, not FIFO.
TEST(TimeoutHeap, EqualKeysFollowTheSiftRules) {
    struct Case {
        int n;
        std::vector<int> order;
    };
    for (const Case &c : {Case{3, {0, 2, 1}}, Case{4, {0, 3, 2, 1}}}) {
        HeapPtr p(1);
        for (int i = 0; i < c.n; i++)
            timeout_heap_push(p.h, 42, &tag[i]);
        std::vector<void *> want;
        for (int i : c.order)
            want.push_back(&tag[i]);
        EXPECT_EQ(pop_data(p.h), want) << c.n << " equal keys";
    }
}

TEST(TimeoutHeap, CancelledRootIsDiscardedOnPeekAndReleasedOnce) {
    HeapPtr p(4);
    Releases rel;
    timeout_heap_set_free_callback(p.h, &rel, Releases::cb);
    timeout_heap_push(p.h, 10, &tag[1]);
    timeout_heap_push(p.h, 20, &tag[2]);
    ASSERT_EQ(timeout_heap_cancel(p.h, 10, &tag[1]), 0);
    EXPECT_EQ(p.h->size, 2u) << "cancel moves nothing";
    EXPECT_TRUE(rel.data.empty());

    TimeoutEntry e;
    ASSERT_EQ(timeout_heap_peek(p.h, &e), 0);
    EXPECT_EQ(e.data, &tag[2]);
    EXPECT_EQ(rel.data, std::vector<void *>{&tag[1]});
    EXPECT_EQ(p.h->freed_count, 1u);
    ASSERT_EQ(timeout_heap_peek(p.h, &e), 0);
    EXPECT_EQ(rel.data.size(), 1u) << "released exactly once";
}

TEST(TimeoutHeap, AllCancelledPeekReleasesEverything) {
    HeapPtr p(4);
    Releases rel;
    timeout_heap_set_free_callback(p.h, &rel, Releases::cb);
    for (int i = 0; i < 5; i++)
        timeout_heap_push(p.h, 100 + i, &tag[i]);
    for (int i = 4; i >= 0; i--)
        ASSERT_EQ(timeout_heap_cancel(p.h, 100 + i, &tag[i]), 0);
    TimeoutEntry e;
    EXPECT_EQ(timeout_heap_peek(p.h, &e), -1);
    EXPECT_EQ(p.h->size, 0u);
    EXPECT_EQ(p.h->freed_count, 5u);
    EXPECT_EQ(rel.data.size(), 5u);
    EXPECT_EQ(timeout_heap_pop(p.h, &e), -1);
}

TEST(TimeoutHeap, CancelNeedsKeyAndData) {
    HeapPtr p(4);
    Releases rel;
    timeout_heap_set_free_callback(p.h, &rel, Releases::cb);
    EXPECT_EQ(timeout_heap_cancel(p.h, 1, &tag[0]), -1) << "empty heap";
    timeout_heap_push(p.h, 7, &tag[0]);
    timeout_heap_push(p.h, 8, &tag[1]);
    EXPECT_EQ(timeout_heap_cancel(p.h, 8, &tag[0]), -1) << "right data, other key";
    EXPECT_EQ(timeout_heap_cancel(p.h, 7, &tag[1]), -1) << "right key, other data";
    EXPECT_EQ(timeout_heap_cancel(p.h, 7, &tag[0]), 0);
    EXPECT_EQ(timeout_heap_cancel(p.h, 7, &tag[0]), 0) << "a deleted entry matches again";
    EXPECT_EQ(pop_data(p.h), std::vector<void *>{&tag[1]});
    EXPECT_EQ(rel.data, std::vector<void *>{&tag[0]});
}

TEST(TimeoutHeap, WithoutCallbackDiscardedDataIsFreed) {
    HeapPtr p(4);
    void *block = malloc(32); // released by the heap; a leak checker would flag it otherwise
    timeout_heap_push(p.h, 1, block);
    timeout_heap_push(p.h, 2, &tag[0]);
    timeout_heap_cancel(p.h, 1, block);
    TimeoutEntry e;
    ASSERT_EQ(timeout_heap_pop(p.h, &e), 0);
    EXPECT_EQ(e.data, &tag[0]);
    EXPECT_EQ(p.h->freed_count, 1u);
}

TEST(TimeoutHeap, DestroyLeavesRemainingDataAlone) {
    Releases rel;
    TimeoutHeap *h = timeout_heap_create(2);
    timeout_heap_set_free_callback(h, &rel, Releases::cb);
    timeout_heap_push(h, 1, &tag[0]);
    timeout_heap_push(h, 2, &tag[1]);
    timeout_heap_cancel(h, 2, &tag[1]);
    timeout_heap_destroy(h);
    EXPECT_TRUE(rel.data.empty());
    timeout_heap_destroy(nullptr);
    timeout_heap_set_free_callback(nullptr, &rel, Releases::cb);
}

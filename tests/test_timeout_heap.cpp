#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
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

// Discarding takes out every cancelled entry wherever it stands, below live
// ones too, each released once; the live ones are left as a heap (every
// parent no later than its children) and still pop in key order.
TEST(TimeoutHeap, DiscardDeletedTakesOutEveryCancelledEntry) {
    HeapPtr p(4);
    Releases rel;
    timeout_heap_set_free_callback(p.h, &rel, Releases::cb);
    std::vector<int> items(300);
    std::mt19937 rng(1717);
    std::vector<TimeoutTime> live;
    for (size_t i = 0; i < items.size(); i++) {
        const TimeoutTime key = 1000 + rng() % 100; // many equal keys
        ASSERT_EQ(timeout_heap_push(p.h, key, &items[i]), 0);
        if (i % 3 == 1)
            ASSERT_EQ(timeout_heap_cancel(p.h, key, &items[i]), 0);
        else
            live.push_back(key);
    }
    EXPECT_EQ(timeout_heap_discard_deleted(p.h), 100u);
    EXPECT_EQ(rel.data.size(), 100u);
    EXPECT_EQ(p.h->freed_count, 100u);
    ASSERT_EQ(p.h->size, live.size());
    for (size_t k = 1; k < p.h->size; k++) {
        EXPECT_EQ(p.h->heap[k].deleted, 0);
        EXPECT_LE(p.h->heap[(k - 1) / 2].expiration, p.h->heap[k].expiration) << k;
    }
    EXPECT_EQ(timeout_heap_discard_deleted(p.h), 0u) << "nothing left to discard";
    std::sort(live.begin(), live.end());
    EXPECT_EQ(pop_keys(p.h), live);
    EXPECT_EQ(rel.data.size(), 100u) << "none released twice";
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

// ---- Cancellation through a mark in the data, against the scanning heap ----
//
// The event loop cancels a timer by marking its record, which the heap reads
// through its cancel test, instead of searching the array. The oracle below
// is the heap as it was when cancel searched (swapping sifts, the linear
// scan, discard at the top); both are driven by the same random schedules,
// with many equal keys, timers armed and cancelled from inside "callbacks",
// timers cancelling themselves and cancels repeated, and every fire, every
// release and the size and freed count after each step must agree.
namespace {

namespace oracle {

struct Heap {
    std::vector<TimeoutEntry> a;
    size_t freed_count = 0;
    std::function<void(void *)> release;
};

void sift_up(Heap &h, size_t k) {
    while (k > 0) {
        size_t parent = (k - 1) / 2;
        if (!(h.a[k].expiration < h.a[parent].expiration)) break;
        std::swap(h.a[k], h.a[parent]);
        k = parent;
    }
}

void sift_down(Heap &h, size_t k) {
    for (;;) {
        size_t left = 2 * k + 1;
        if (left >= h.a.size()) return;
        size_t child = left;
        if (left + 1 < h.a.size() && h.a[left + 1].expiration < h.a[left].expiration)
            child = left + 1;
        if (!(h.a[child].expiration < h.a[k].expiration)) return;
        std::swap(h.a[k], h.a[child]);
        k = child;
    }
}

void remove_root(Heap &h) {
    h.a[0] = h.a.back();
    h.a.pop_back();
    if (!h.a.empty()) sift_down(h, 0);
}

void push(Heap &h, TimeoutTime key, void *data) {
    h.a.push_back(TimeoutEntry{key, data, 0});
    sift_up(h, h.a.size() - 1);
}

bool peek(Heap &h, TimeoutEntry *out) {
    while (!h.a.empty() && h.a[0].deleted) {
        void *data = h.a[0].data;
        remove_root(h);
        h.release(data);
        h.freed_count++;
    }
    if (h.a.empty()) return false;
    *out = h.a[0];
    return true;
}

bool pop(Heap &h, TimeoutEntry *out) {
    if (!peek(h, out)) return false;
    remove_root(h);
    return true;
}

void cancel(Heap &h, TimeoutTime key, void *data) {
    for (TimeoutEntry &e : h.a)
        if (e.expiration == key && e.data == data) {
            e.deleted = 1;
            return;
        }
}

} // namespace oracle

struct Timer {
    int id;
    TimeoutTime key;
    int cancelled;
};

struct Event {
    char kind; // 'f' fired, 'r' released after cancellation, 'l' left at the end, 's' step
    long value; // the timer's id, or for 's' size * 1000000 + freed count
    bool operator==(const Event &) const = default;
};

// What the loop does with a heap: the marking one as the loop uses it now.
struct MarkedSide {
    TimeoutHeap *h = timeout_heap_create(4);
    std::vector<Event> *trace = nullptr;
    std::vector<Timer *> *pending = nullptr;
    ~MarkedSide() { timeout_heap_destroy(h); }

    static void on_release(void *self, void *data);
    static int is_cancelled(void *, void *data) { return static_cast<Timer *>(data)->cancelled; }
    void start() {
        timeout_heap_set_free_callback(h, this, on_release);
        timeout_heap_set_cancel_test(h, is_cancelled);
    }
    void push(Timer *t) { ASSERT_EQ(timeout_heap_push(h, t->key, t), 0); }
    bool peek(TimeoutEntry *e) { return timeout_heap_peek(h, e) == 0; }
    bool pop(TimeoutEntry *e) { return timeout_heap_pop(h, e) == 0; }
    void cancel(Timer *t) { t->cancelled = 1; }
    long step_value() const { return long(h->size) * 1000000 + long(h->freed_count); }
};

// ... and the scanning one, as the loop used it before.
struct ScanningSide {
    oracle::Heap h;
    std::vector<Event> *trace = nullptr;
    std::vector<Timer *> *pending = nullptr;

    void start();
    void push(Timer *t) { oracle::push(h, t->key, t); }
    bool peek(TimeoutEntry *e) { return oracle::peek(h, e); }
    bool pop(TimeoutEntry *e) { return oracle::pop(h, e); }
    void cancel(Timer *t) {
        oracle::cancel(h, t->key, t);
        t->cancelled = 1;
    }
    long step_value() const { return long(h.a.size()) * 1000000 + long(h.freed_count); }
};

void forget(std::vector<Timer *> *pending, Timer *t) {
    pending->erase(std::find(pending->begin(), pending->end(), t));
}

void MarkedSide::on_release(void *self, void *data) {
    auto *side = static_cast<MarkedSide *>(self);
    side->trace->push_back({'r', static_cast<Timer *>(data)->id});
    forget(side->pending, static_cast<Timer *>(data));
}

void ScanningSide::start() {
    h.release = [this](void *data) {
        trace->push_back({'r', static_cast<Timer *>(data)->id});
        forget(pending, static_cast<Timer *>(data));
    };
}

// One schedule: arms (keys now + 0..3, so ties abound), cancels of any timer
// still in the heap (cancelled ones included), and timer runs as the loop
// does them, whose callbacks arm timers (some due at once, joining the run),
// cancel others and sometimes their own.
template <class Side>
std::vector<Event> run_schedule(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Event> trace;
    std::vector<Timer *> pending;
    std::deque<Timer> timers; // stable addresses
    Side side;
    side.trace = &trace;
    side.pending = &pending;
    side.start();
    TimeoutTime now = 0;
    auto arm = [&](TimeoutTime delay) {
        timers.push_back(Timer{int(timers.size()), now + delay, 0});
        pending.push_back(&timers.back());
        side.push(&timers.back());
    };
    auto cancel_some = [&] {
        if (!pending.empty()) side.cancel(pending[rng() % pending.size()]);
    };
    for (int step = 0; step < 300; step++) {
        const unsigned op = rng() % 10;
        if (op < 5) {
            arm(rng() % 4);
        } else if (op < 7) {
            cancel_some();
        } else {
            now += rng() % 3;
            TimeoutEntry e;
            while (side.peek(&e) && e.expiration <= now) {
                side.pop(&e);
                auto *t = static_cast<Timer *>(e.data);
                forget(&pending, t);
                if (t->cancelled) continue; // the loop skips a cancelled record it pops
                trace.push_back({'f', t->id});
                const unsigned what = rng() % 8;
                if (what < 3) arm(rng() % 3);
                if (what == 1) arm(0);
                if (what == 3 || what == 4) cancel_some();
                if (what == 5) side.cancel(t);
            }
        }
        trace.push_back({'s', side.step_value()});
    }
    TimeoutEntry e;
    while (side.pop(&e))
        trace.push_back({'l', static_cast<Timer *>(e.data)->id});
    trace.push_back({'s', side.step_value()});
    return trace;
}

} // namespace

TEST(TimeoutHeap, MarkedCancellationKeepsTheScanningHeapsOrder) {
    size_t fired = 0, released = 0;
    for (uint32_t seed = 1; seed <= 300; seed++) {
        const std::vector<Event> want = run_schedule<ScanningSide>(seed);
        const std::vector<Event> got = run_schedule<MarkedSide>(seed);
        auto diverge = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
        ASSERT_TRUE(diverge.first == want.end() && diverge.second == got.end())
            << "seed " << seed << " diverges at event " << (diverge.first - want.begin())
            << " of " << want.size();
        for (const Event &ev : want) {
            fired += ev.kind == 'f';
            released += ev.kind == 'r';
        }
    }
    // The schedules really exercise both paths.
    EXPECT_GT(fired, 10000u);
    EXPECT_GT(released, 5000u);
}

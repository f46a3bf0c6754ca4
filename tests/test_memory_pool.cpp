#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory_pool.h"

namespace {

// Ties a pool to the scope of a test. The destructor also runs when a failed ASSERT returns early,
// and it then passes on whatever init gave, null included, which NullArgumentsAreHarmless expects
// destroy to accept.
struct Pool {
    memory_pool *p;
    explicit Pool(size_t size) : p(memory_pool_init(size)) {}
    ~Pool() { memory_pool_destroy(p); }
};

bool all_zero(const void *obj, size_t n) {
    const auto *b = static_cast<const unsigned char *>(obj);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

} // namespace

TEST(MemoryPool, InitStoresSizeAndStartsEmpty) {
    Pool pool(1636);
    ASSERT_NE(pool.p, nullptr);
    EXPECT_EQ(pool.p->object_size, 1636u);
    EXPECT_EQ(pool.p->free_head, nullptr);
    EXPECT_EQ(pool.p->free_count, 0);
    EXPECT_EQ(pool.p->allocations, 0u);
    EXPECT_EQ(pool.p->reuse_count, 0u);
}

TEST(MemoryPool, FirstAllocComesFromTheSystemZeroFilled) {
    Pool pool(256);
    void *obj = memory_pool_alloc(pool.p);
    ASSERT_NE(obj, nullptr);
    EXPECT_TRUE(all_zero(obj, 256));
    EXPECT_EQ(pool.p->allocations, 1u);
    EXPECT_EQ(pool.p->reuse_count, 0u);
    memory_pool_free(pool.p, obj);
}

TEST(MemoryPool, ReusedObjectIsTheSameAndZeroFilled) {
    Pool pool(64);
    void *obj = memory_pool_alloc(pool.p);
    // Dirties every byte, so zeros seen after the reuse must come from the pool wiping the object.
    memset(obj, 0xAB, 64);
    memory_pool_free(pool.p, obj);
    EXPECT_EQ(pool.p->free_count, 1);
    void *again = memory_pool_alloc(pool.p);
    EXPECT_EQ(again, obj);
    EXPECT_TRUE(all_zero(again, 64)) << "the free-list link is wiped too";
    EXPECT_EQ(pool.p->reuse_count, 1u);
    EXPECT_EQ(pool.p->allocations, 1u);
    EXPECT_EQ(pool.p->free_count, 0);
    memory_pool_free(pool.p, again);
}

TEST(MemoryPool, ReuseIsLastInFirstOut) {
    Pool pool(32);
    void *x = memory_pool_alloc(pool.p);
    void *y = memory_pool_alloc(pool.p);
    memory_pool_free(pool.p, x);
    memory_pool_free(pool.p, y);
    EXPECT_EQ(memory_pool_alloc(pool.p), y);
    EXPECT_EQ(memory_pool_alloc(pool.p), x);
    memory_pool_free(pool.p, x);
    memory_pool_free(pool.p, y);
}

TEST(MemoryPool, CachesAtMostSixtyFour) {
    Pool pool(48);
    std::vector<void *> objs;
    // Six more than the cache holds, so the releases of objs[64] to objs[69] must leave free_count
    // at 64.
    for (int i = 0; i < 70; i++)
        objs.push_back(memory_pool_alloc(pool.p));
    EXPECT_EQ(pool.p->allocations, 70u);
    for (void *o : objs)
        memory_pool_free(pool.p, o);
    EXPECT_EQ(pool.p->free_count, MEMORY_POOL_MAX_FREE);
    EXPECT_EQ(pool.p->free_count, 64);
    // The 64 cached ones are the first 64 released, handed out newest first.
    for (int i = 63; i >= 0; i--)
        EXPECT_EQ(memory_pool_alloc(pool.p), objs[i]);
    EXPECT_EQ(pool.p->reuse_count, 64u);
    // The free list is empty again after 64 reuses, so this request needs new memory: 70 + 1 = 71.
    void *fresh = memory_pool_alloc(pool.p);
    EXPECT_EQ(pool.p->allocations, 71u);
    for (int i = 0; i < 64; i++)
        memory_pool_free(pool.p, objs[i]);
    memory_pool_free(pool.p, fresh);
}

TEST(MemoryPool, ObjectsSmallerThanALinkAreNotCached) {
    // One byte too small for a pointer, for example 7 bytes where pointers take 8.
    Pool pool(sizeof(void *) - 1);
    void *obj = memory_pool_alloc(pool.p);
    ASSERT_NE(obj, nullptr);
    memory_pool_free(pool.p, obj); // caching would write the link past the end
    EXPECT_EQ(pool.p->free_count, 0);
    EXPECT_EQ(pool.p->free_head, nullptr);
    memory_pool_free(pool.p, memory_pool_alloc(pool.p));
    EXPECT_EQ(pool.p->allocations, 2u);
    EXPECT_EQ(pool.p->reuse_count, 0u);
}

// The link takes exactly a pointer's bytes: from that size on objects are
// cached and handed out again; below it, never.
TEST(MemoryPool, ObjectsFromPointerSizeOnAreReused) {
    const struct {
        size_t size;
        bool reused;
    } cases[] = {{1, false},
                 {sizeof(void *) - 1, false},
                 {sizeof(void *), true},
                 {sizeof(void *) + 1, true},
                 {2 * sizeof(void *), true}};
    for (const auto &c : cases) {
        Pool pool(c.size);
        void *obj = memory_pool_alloc(pool.p);
        ASSERT_NE(obj, nullptr);
        memset(obj, 0x5A, c.size);
        memory_pool_free(pool.p, obj);
        void *again = memory_pool_alloc(pool.p);
        EXPECT_EQ(again == obj, c.reused) << "size " << c.size;
        EXPECT_EQ(pool.p->reuse_count, c.reused ? 1u : 0u) << "size " << c.size;
        EXPECT_EQ(pool.p->allocations, c.reused ? 1u : 2u) << "size " << c.size;
        EXPECT_TRUE(all_zero(again, c.size)) << "size " << c.size;
        memory_pool_free(pool.p, again);
    }
}

TEST(MemoryPool, NullArgumentsAreHarmless) {
    EXPECT_EQ(memory_pool_alloc(nullptr), nullptr);
    memory_pool_free(nullptr, nullptr);
    memory_pool_destroy(nullptr);
    Pool pool(16);
    memory_pool_free(pool.p, nullptr);
    EXPECT_EQ(pool.p->free_count, 0);
    // Any value but zero works here; it shows whether the call wrote to the outputs despite the
    // null pool.
    size_t a = 7, r = 7;
    memory_pool_get_stats(nullptr, &a, &r);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(r, 7u);
}

TEST(MemoryPool, StatsFillOnlyTheGivenPointers) {
    Pool pool(16);
    void *o = memory_pool_alloc(pool.p);
    memory_pool_free(pool.p, o);
    o = memory_pool_alloc(pool.p);
    size_t a = 99, r = 99;
    memory_pool_get_stats(pool.p, &a, nullptr);
    EXPECT_EQ(a, 1u);
    memory_pool_get_stats(pool.p, nullptr, &r);
    EXPECT_EQ(r, 1u);
    memory_pool_free(pool.p, o);
}

TEST(MemoryPool, DestroyReleasesCachedObjects) {
    memory_pool *p = memory_pool_init(128);
    // Each round reuses the object of the round before, so one object is cached afterwards. The
    // request for a takes it, b needs new memory, and releasing both gives the count of 2.
    for (int i = 0; i < 3; i++)
        memory_pool_free(p, memory_pool_alloc(p));
    void *a = memory_pool_alloc(p);
    void *b = memory_pool_alloc(p);
    memory_pool_free(p, a);
    memory_pool_free(p, b);
    EXPECT_EQ(p->free_count, 2);
    memory_pool_destroy(p); // under the sanitizer build a leak would fail here
}

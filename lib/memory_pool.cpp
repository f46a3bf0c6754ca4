#include "memory_pool.h"

#include <cstdlib>
#include <cstring>

memory_pool *memory_pool_init(size_t object_size) {
    auto *pool = static_cast<memory_pool *>(calloc(1, sizeof(memory_pool)));
    if (!pool) return nullptr;
    pool->object_size = object_size;
    return pool;
}

namespace {

// The link to the next cached object lives in the object's first bytes;
// memcpy keeps that access free of alignment and aliasing assumptions.
void *next_cached(void *obj) {
    void *next;
    memcpy(&next, obj, sizeof next);
    return next;
}

void set_next_cached(void *obj, void *next) {
    memcpy(obj, &next, sizeof next);
}

} // namespace

void *memory_pool_alloc(memory_pool *pool) {
    if (!pool) return nullptr;
    if (pool->free_head) {
        void *obj = pool->free_head;
        pool->free_head = next_cached(obj);
        pool->free_count--;
        pool->reuse_count++;
        memset(obj, 0, pool->object_size);
        return obj;
    }
    pool->allocations++;
    return calloc(1, pool->object_size);
}

namespace {

// An object too small to hold the link cannot be cached without writing
// past its end; such a pool simply frees what it is given.
bool can_cache(const memory_pool *pool) {
    return pool->free_count < MEMORY_POOL_MAX_FREE && pool->object_size >= sizeof(void *);
}

} // namespace

void memory_pool_free(memory_pool *pool, void *obj) {
    if (!pool || !obj) return;
    if (!can_cache(pool)) {
        free(obj);
        return;
    }
    set_next_cached(obj, pool->free_head);
    pool->free_head = obj;
    pool->free_count++;
}

void memory_pool_get_stats(memory_pool *pool, size_t *allocations, size_t *reuse_count) {
    if (!pool) return;
    if (allocations) *allocations = pool->allocations;
    if (reuse_count) *reuse_count = pool->reuse_count;
}

void memory_pool_destroy(memory_pool *pool) {
    if (!pool) return;
    void *obj = pool->free_head;
    while (obj) {
        void *next = next_cached(obj);
        free(obj);
        obj = next;
    }
    free(pool);
}

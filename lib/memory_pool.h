// Fixed-size object cache in front of the system allocator. Every object
// handed out is an ordinary heap block of object_size bytes, zero-filled;
// released objects are kept on a bounded intrusive free list for reuse.
#pragma once

#include <cstddef>

// At most this many released objects are cached; further ones are freed.
constexpr int MEMORY_POOL_MAX_FREE = 64;

struct memory_pool {
    void *free_head;    // first cached object; its first pointer-sized bytes link the next
    int free_count;     // cached objects, 0 to MEMORY_POOL_MAX_FREE
    size_t object_size; // size of every object; below sizeof(void *) nothing is cached
    size_t allocations; // requests to the system allocator, failed ones included
    size_t reuse_count; // objects served from the cache
};

// New empty pool for objects of object_size bytes, or null when the record
// cannot be allocated. A pool whose objects are smaller than a pointer works
// as a plain allocator: it caches nothing.
memory_pool *memory_pool_init(size_t object_size);

// A zero-filled object of object_size bytes: the most recently released
// cached one, else a new block. Null for a null pool or when the system
// allocator fails (the request is still counted in allocations).
void *memory_pool_alloc(memory_pool *pool);

// Gives obj back: cached while fewer than MEMORY_POOL_MAX_FREE are cached
// (and objects can hold the cache's link), freed otherwise. Null pool or
// null obj does nothing. obj must come from this pool (or be a heap block of
// object_size bytes).
void memory_pool_free(memory_pool *pool, void *obj);

// Stores the two counters into the non-null out-pointers; a null pool stores
// nothing.
void memory_pool_get_stats(memory_pool *pool, size_t *allocations, size_t *reuse_count);

// Frees every cached object and the pool. Objects held by callers are not
// touched and must not be given back afterwards. Null does nothing.
void memory_pool_destroy(memory_pool *pool);

/*
 * Replaces the process's allocation functions with wrappers that forward to the C library and add
 * up the results in g_tally. The allocating ones pass their result through counted, which skips
 * failed requests; free counts for itself.
 */
#include "malloc_count.h"

#include <cerrno>
#include <cstdlib>
#include <malloc.h>

// The C library's allocator under its internal names, so that the shim
// neither recurses nor needs the dynamic loader to find the real functions.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {
malloc_tally g_tally;

void *counted(void *p, size_t size) {
    if (p != nullptr) {
        g_tally.calls++;
        g_tally.bytes += size;
    }
    return p;
}
} // namespace

malloc_tally malloc_count_now(void) {
    return g_tally;
}

extern "C" {

void *malloc(size_t size) noexcept {
    return counted(__libc_malloc(size), size);
}

void *calloc(size_t n, size_t size) noexcept {
    // The product may wrap, but calloc returns null for such a request, so the wrapped size is
    // never added.
    return counted(__libc_calloc(n, size), n * size);
}

void *realloc(void *p, size_t size) noexcept {
    // The old block is not added to frees: malloc, realloc, free gives two calls and one free.
    return counted(__libc_realloc(p, size), size);
}

void *memalign(size_t alignment, size_t size) noexcept {
    return counted(__libc_memalign(alignment, size), size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return counted(__libc_memalign(alignment, size), size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    // The second test demands a power of two: 24 is a multiple of 8, but 24 & 23 is 16, so it is
    // refused.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *p = counted(__libc_memalign(alignment, size), size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void free(void *p) noexcept {
    if (p != nullptr) g_tally.frees++;
    __libc_free(p);
}

} // extern "C"

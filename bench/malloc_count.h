// Allocation-counting shim for the memory family. Linked into that program
// only: it replaces malloc, calloc, realloc, the aligned allocators and free
// for the whole process (the C++ operators new and delete and libcrypto's
// allocations go through them too), hands every request to the C library's
// own allocator and counts it. Single-threaded use; the counters are plain
// process-wide totals that only grow.
#pragma once

#include <cstddef>
#include <cstdint>

struct malloc_tally {
    uint64_t calls; // successful allocations (realloc counts as one)
    uint64_t bytes; // bytes requested by them (for realloc: the new size)
    uint64_t frees; // free calls with a non-null pointer
};

// The totals so far.
malloc_tally malloc_count_now(void);

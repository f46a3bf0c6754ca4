// The small steps that the transport's source files share; see the header.
// Nothing here calls into another transport file, so every one of them can
// stand on this one.
#include "deze_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "krel_instance.h"

void *deze_table_alloc(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    // From half a huge page on: what rounding up wastes stays below half.
    if (bytes < kHugePage / 2) return calloc(1, bytes);
    if (bytes > SIZE_MAX - kHugePage) return nullptr;
    const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void *block = aligned_alloc(kHugePage, rounded);
    if (!block) return nullptr;
    madvise(block, rounded, MADV_HUGEPAGE); // a hint: where refused, small pages serve
    memset(block, 0, bytes);
    return block;
}

unsigned long long deze_local_node(const KREL_INSTANCE *instance) {
    return instance ? static_cast<unsigned long long>(instance->node_id) : 0ULL;
}

UASYNC *deze_conn_loop(const DEZE_CONN *deze) {
    return deze->instance ? deze->instance->ua : nullptr;
}

void deze_dgram_fill(DEZE_DGRAM *dgram, DEZE_LINK *link, const uint8_t *data, uint16_t len) {
    dgram->link = link;
    dgram->data_len = len;
    dgram->noencrypt_len = 0;
    dgram->timestamp = 0;
    memcpy(dgram->data, data, len);
}

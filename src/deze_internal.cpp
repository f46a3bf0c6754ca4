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

namespace {

uint64_t tag_of(const uint8_t *dgram, size_t len) {
    uint64_t tag;
    memcpy(&tag, dgram + len - sizeof tag, sizeof tag);
    return tag;
}

} // namespace

void deze_conn_note_sent(DEZE_CONN *deze, const uint8_t *dgram, size_t len) {
    if (!deze || !dgram || len < sizeof(uint64_t) || len > UINT16_MAX) return;
    const unsigned at = deze->sent_next % DEZE_SENT_RING;
    deze->sent_tags[at] = tag_of(dgram, len);
    deze->sent_lens[at] = static_cast<uint16_t>(len);
    deze->sent_next = static_cast<uint8_t>((at + 1) % DEZE_SENT_RING);
}

int deze_conn_sent_recently(const DEZE_CONN *deze, const uint8_t *dgram, size_t len) {
    if (!deze || !dgram || len < sizeof(uint64_t)) return 0;
    const uint64_t tag = tag_of(dgram, len);
    for (int i = 0; i < DEZE_SENT_RING; i++)
        if (deze->sent_lens[i] == len && deze->sent_tags[i] == tag) return 1;
    return 0;
}

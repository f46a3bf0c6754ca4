#include "net_replay.h"

namespace {

constexpr uint64_t WORD_BITS = 64;

size_t slot_of(uint64_t counter) {
    return static_cast<size_t>(counter / WORD_BITS) & (NET_REPLAY_WORDS - 1);
}

uint64_t bit_of(uint64_t counter) {
    return 1ull << (counter % WORD_BITS);
}

// Clears the words that the window enters as greatest moves up to counter:
// those after the greatest's word up to counter's own, at most the whole ring.
void advance(NET_REPLAY *w, uint64_t counter) {
    const uint64_t from = w->greatest / WORD_BITS;
    const uint64_t to = counter / WORD_BITS;
    const uint64_t steps = to - from < NET_REPLAY_WORDS ? to - from : NET_REPLAY_WORDS;
    for (uint64_t i = 1; i <= steps; i++)
        w->bits[slot_of((from + i) * WORD_BITS)] = 0;
    w->greatest = counter;
}

} // namespace

net_result net_replay_check(const NET_REPLAY *w, uint64_t counter) {
    if (counter >= NET_REJECT_AFTER_MESSAGES) return NET_DROP_COUNTER;
    if (!w->any || counter > w->greatest) return NET_OK;
    if (w->greatest - counter >= NET_REPLAY_WINDOW) return NET_DROP_OLD;
    return (w->bits[slot_of(counter)] & bit_of(counter)) != 0 ? NET_DROP_DUPLICATE : NET_OK;
}

net_result net_replay_accept(NET_REPLAY *w, uint64_t counter) {
    const net_result r = net_replay_check(w, counter);
    if (r != NET_OK) return r;
    if (!w->any) {
        w->any = true;
        w->greatest = counter;
    } else if (counter > w->greatest) {
        advance(w, counter);
    }
    w->bits[slot_of(counter)] |= bit_of(counter);
    return NET_OK;
}

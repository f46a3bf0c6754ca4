// Initiations through the net wire's receive path (see fuzz_net_pair.h for
// the input layout). The genuine one is B's next initiation to A; A takes it
// as a next session and answers it. Anything that differs from it before
// mac2 (mac2 is read only under load) must leave A without a next session
// and unanswered.
#include "fuzz_common.h"
#include "fuzz_net_pair.h"

KREL_FUZZ_TARGET(net_initiation) {
    krel_fuzz::quiet_log_once();
    krel_fuzz::NetPair pair;
    if (net_peer_initiate(pair.b.peer(), net_clock_monotonic(), false) != 0) abort();
    const std::vector<uint8_t> genuine = krel_fuzz::NetPair::take(pair.a);
    bool kept = false;
    const auto dgram =
        krel_fuzz::shape_input(data, size, genuine, NET_INIT_OFF_MAC2, &kept);
    pair.feed_a(dgram);
    const bool answered = testkit::readable(pair.b.sock->fd, 0);
    if (kept != (pair.a.peer()->next != nullptr) || kept != answered) abort();
    return 0;
}

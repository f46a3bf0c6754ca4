// Responses through the net wire's receive path (see fuzz_net_pair.h for the
// input layout). The genuine one is B's answer to A's next initiation; it
// makes A's new current session. Anything that differs from it before mac2
// must leave A's sessions as they were, and its handshake still waiting.
#include "fuzz_common.h"
#include "fuzz_net_pair.h"

KREL_FUZZ_TARGET(net_response) {
    krel_fuzz::quiet_log_once();
    krel_fuzz::NetPair pair;
    if (net_peer_initiate(pair.a.peer(), net_clock_monotonic(), false) != 0) abort();
    krel_fuzz::NetPair::pump(pair.b);
    const std::vector<uint8_t> genuine = krel_fuzz::NetPair::take(pair.a);
    const NET_SESSION *before = pair.a.peer()->current;
    bool kept = false;
    const auto dgram = krel_fuzz::shape_input(data, size, genuine, NET_RESP_OFF_MAC2, &kept);
    pair.feed_a(dgram);
    const bool replaced = pair.a.peer()->current != before;
    const bool waiting = pair.a.peer()->handshake.state == NET_HS_INITIATED;
    if (kept != replaced || kept == waiting) abort();
    return 0;
}

// Cookie replies through the net wire's receive path (see fuzz_net_pair.h
// for the input layout). The genuine one is B's answer, under load, to A's
// next initiation; A keeps its cookie for the next one. Anything that
// differs from it must leave A without a cookie.
#include "fuzz_common.h"
#include "fuzz_net_pair.h"

KREL_FUZZ_TARGET(net_cookie) {
    krel_fuzz::quiet_log_once();
    krel_fuzz::NetPair pair;
    NET_WIRE *bw = net_wire_of(pair.b.inst);
    bw->load.threshold = 1;
    const uint64_t now = net_clock_monotonic();
    for (int i = 0; i < 4; i++)
        net_load_count(&bw->load, now);
    if (net_peer_initiate(pair.a.peer(), now, false) != 0) abort();
    krel_fuzz::NetPair::pump(pair.b);
    const std::vector<uint8_t> genuine = krel_fuzz::NetPair::take(pair.a);
    if (genuine.size() != NET_COOKIE_REPLY_SIZE) abort();
    bool kept = false;
    const auto dgram = krel_fuzz::shape_input(data, size, genuine, genuine.size(), &kept);
    pair.feed_a(dgram);
    if (kept != pair.a.peer()->cookie.valid) abort();
    return 0;
}

// Data messages through the net wire's receive path (see fuzz_net_pair.h for
// the input layout). The genuine one is an inner packet B sends A on their
// session; A hands it to the connection. Anything that differs from it must
// reach no connection input, and leave the window where it was: the genuine
// message, fed after it, still opens.
#include "fuzz_common.h"
#include "fuzz_net_pair.h"

namespace {

size_t stored(const DEZE_CONN *c) {
    size_t n = 0;
    for (const rx_packet *p = c->rx_list; p; p = p->next)
        n++;
    return n;
}

} // namespace

KREL_FUZZ_TARGET(net_data) {
    krel_fuzz::quiet_log_once();
    krel_fuzz::NetPair pair;
    const uint8_t packet[] = {0x01, 0x02, 0x00, 0x10, 0x00, 'f', 'u', 'z', 'z'};
    if (net_send_inner(pair.b.conn, nullptr, packet, sizeof packet) != 0) abort();
    const std::vector<uint8_t> genuine = krel_fuzz::NetPair::take(pair.a);
    bool kept = false;
    const auto dgram = krel_fuzz::shape_input(data, size, genuine, genuine.size(), &kept);
    pair.feed_a(dgram);
    if ((stored(pair.a.conn) == 1) != kept) abort();
    if (!kept) {
        pair.feed_a(genuine);
        if (stored(pair.a.conn) != 1) abort();
    }
    return 0;
}

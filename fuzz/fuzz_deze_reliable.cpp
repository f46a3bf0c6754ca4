// Inner packets, ACK and request sections above all, through the real
// receive path of a net-wire connection whose reliable transport is in use:
// a caller seals each packet under its session and sends it over loopback;
// the answerer's socket reads it, opens it and hands it to the transport.
//
// Input layout:
//   1 byte                 packets the answerer sends first (ids 1 to n, so
//                          that ACKs and requests meet a sent list)
//   then any number of     1-byte step of the loop's clock in milliseconds
//   packets                (the transport's timers run after each packet),
//                          2-byte big-endian length (low 11 bits) and that
//                          many bytes: the inner packet, sealed as it is
// After every packet: the sent list holds consecutive ids, as many as the
// transport counts, with unacked_bytes the payload of those not yet
// acknowledged; each list's memory stays within its half of the limit; at
// most 32 acknowledgements and requests are owed. What the answerer sends
// is read by the caller's receive path; every input starts from reset
// connections.
#include <cstdlib>
#include <cstring>

#include "deze_reliable.h"
#include "fuzz_common.h"
#include "fuzz_instance.h"
#include "testkit/net_pair.h"
#include "net/net_clock.h"
#include "net/net_peer.h"
#include "net/net_send.h"
#include "net/net_session.h"

namespace {

// The loop's clock while an input runs: it moves only as inputs say, so
// that the transport's timers run when an input wants them to.
uint64_t g_loop_us = 0;
uint64_t loop_clock() {
    return g_loop_us;
}

// B calls A: B seals the inputs, A's transport receives them.
struct Fixture {
    testkit::NetPair net;
    uint64_t delivered = 0;
};

void on_deliver(DEZE_CONN *, const uint8_t *, size_t, void *arg) {
    static_cast<Fixture *>(arg)->delivered++;
}

void pump(const Fixture &f) {
    for (bool moved = true; moved;) {
        moved = false;
        for (const testkit::NetEnd *e : {&f.net.a, &f.net.b})
            while (testkit::readable(e->sock->fd, 0)) {
                deze_connections_read_callback(e->sock->fd, e->sock);
                moved = true;
            }
    }
}

// A fresh session between the two, made when the current one is near its
// rekey age (a long fuzz run outlives several).
void ensure_session(Fixture &f) {
    NET_PEER *p = f.net.b.peer();
    const uint64_t now = net_clock_monotonic();
    if (p->current && now - p->current->created < 100 * NET_UNITS_PER_SECOND) return;
    net_peer_initiate(p, now, false);
    pump(f);
    if (!f.net.b.peer()->current) abort();
}

Fixture &fixture() {
    static Fixture *f = [] {
        auto *x = new Fixture;
        krel_fuzz::quiet_log_when_fuzzing();
        if (deze_set_delivery(x->net.a.conn, on_deliver, x) != 0) abort();
        g_loop_us = uasync_clock_us();
        return x;
    }();
    return *f;
}

void check_invariants(const DEZE_CONN *conn) {
    deze_reliable_stats st{};
    deze_reliable_get_stats(conn, &st);
    uint32_t count = 0, unacked = 0;
    for (const sent_packet *s = conn->sent_list; s; s = s->next) {
        if (s->next && static_cast<uint16_t>(s->id + 1) != s->next->id) abort();
        if (s->need_ack) unacked += s->payload_len;
        count++;
    }
    if (count != st.sent_packets || unacked != conn->unacked_bytes) abort();
    if (st.sent_bytes > st.memory_limit / 2 || st.reorder_bytes > st.memory_limit / 2) abort();
    if (conn->pending_ack_count > DEZE_PENDING_MAX ||
        conn->pending_retransmit_count > DEZE_PENDING_MAX)
        abort();
    if (st.reorder_packets > DEZE_REORDER_IDS_MAX) abort();
}

} // namespace

KREL_FUZZ_TARGET(deze_reliable) {
    Fixture &f = fixture();
    ensure_session(f);
    uasync_set_clock(loop_clock);
    size_t off = 0;
    const size_t first = size > 0 ? data[off++] : 0;
    uint8_t payload[32] = {};
    for (size_t i = 0; i < first; i++)
        deze_send(f.net.a.conn, payload, sizeof payload);
    while (size - off >= 3) {
        g_loop_us += uint64_t{data[off++]} * 1000;
        size_t len = (size_t{data[off]} << 8 | data[off + 1]) & 0x7FF;
        off += 2;
        if (len > size - off) len = size - off;
        if (len > 0) net_send_inner(f.net.b.conn, nullptr, data + off, len);
        off += len;
        pump(f);
        uasync_poll(f.net.a.inst->ua, 0);
        check_invariants(f.net.a.conn);
    }
    // Back to the state every input starts from.
    deze_conn_reset(f.net.a.conn);
    deze_conn_reset(f.net.b.conn);
    pump(f);
    uasync_set_clock(nullptr);
    return 0;
}

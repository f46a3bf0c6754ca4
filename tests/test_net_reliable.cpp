// The reliable transport over the real net wire: two endpoints in one
// process on loopback, a handshake between them, then payloads through
// deze_send, the session's seal, UDP, the wire's receive path and
// delivery. Both the wire's clocks and the loop's clock are the test's, so
// no repair timer depends on how fast the machine is.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "deze_reliable.h"
#include "deze_setup.h"
#include "net_scenario_support.h"

namespace {

using namespace net_scenario;

uint64_t g_loop_us = 0;
uint64_t loop_clock() {
    return g_loop_us;
}

struct Counted {
    uint64_t delivered = 0;
    uint32_t next_seq = 0;
    bool in_order = true;
};

void on_deliver(DEZE_CONN *, const uint8_t *p, size_t n, void *arg) {
    auto *c = static_cast<Counted *>(arg);
    const uint32_t seq = n >= 4 ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                                      uint32_t{p[2]} << 8 | p[3]
                                : UINT32_MAX;
    if (seq != c->next_seq) c->in_order = false;
    c->next_seq = seq + 1;
    c->delivered++;
}

// A caller whose link points straight at the answerer's socket.
struct DirectPair {
    FakeClocks clocks;
    std::unique_ptr<NetNode> answerer, caller;
    Counted got;

    DirectPair() {
        g_loop_us = 1700000000ULL * 1000000;
        uasync_set_clock(loop_clock);
        answerer = std::make_unique<NetNode>(0xB0B);
        caller = std::make_unique<NetNode>(0xA11CE);
        answerer->add_peer(caller->inst()->my_keys.public_key, 0);
        const sockaddr_storage to = loopback4(answerer->port());
        caller->add_peer(answerer->inst()->my_keys.public_key, 0, &to);
    }
    ~DirectPair() { uasync_set_clock(nullptr); }
    DirectPair(const DirectPair &) = delete;
    DirectPair &operator=(const DirectPair &) = delete;

    // Runs the receive path on what waits at both sockets, until nothing
    // does. Loopback queues a datagram at its receiver before sendto
    // returns, so a round that finds nothing ends it.
    void settle() {
        for (size_t moved = 1; moved > 0;) {
            moved = 0;
            for (DEZE_SOCKET *s : {answerer->sock, caller->sock})
                while (readable(s->fd, 0)) {
                    deze_connections_read_callback(s->fd, s);
                    moved++;
                }
        }
    }
    // Both clocks on by `units`, then the timers of the wire and the loops.
    void advance(uint64_t units) {
        clocks.advance(units);
        g_loop_us += units * 100;
        net_wire_run_timers(caller->inst());
        net_wire_run_timers(answerer->inst());
        uasync_poll(caller->inst()->ua, 0);
        uasync_poll(answerer->inst()->ua, 0);
        settle();
    }
};

TEST(NetReliable, AMillionPacketsThroughOneConnectionWithFlatMemory) {
    DirectPair p;
    net_peer_start(p.caller->peer());
    p.settle();
    ASSERT_NE(p.caller->peer()->current, nullptr);
    ASSERT_EQ(deze_set_delivery(p.answerer->conn, on_deliver, &p.got), 0);
    ASSERT_EQ(deze_set_delivery(p.caller->conn, nullptr, nullptr), 0);
    constexpr uint32_t kPackets = 1000000; // ids wrap fifteen times
    constexpr uint32_t kBatch = 50;        // sent per tenth of a millisecond
    uint8_t payload[64] = {};
    std::vector<size_t> held;
    size_t most = 0;
    for (uint32_t seq = 0; seq < kPackets; seq++) {
        payload[0] = uint8_t(seq >> 24), payload[1] = uint8_t(seq >> 16),
        payload[2] = uint8_t(seq >> 8), payload[3] = uint8_t(seq);
        ASSERT_EQ(deze_send(p.caller->conn, payload, sizeof payload), 0);
        if (seq % kBatch == kBatch - 1) {
            p.advance(1);
            deze_reliable_stats a{}, b{};
            deze_reliable_get_stats(p.caller->conn, &a);
            deze_reliable_get_stats(p.answerer->conn, &b);
            most = std::max(most, a.sent_bytes + b.reorder_bytes);
        }
        if (seq % 100000 == 99999) {
            held.push_back(most);
            most = 0;
        }
    }
    for (int i = 0; i < 10000; i++) // a second for the last acknowledgements
        p.advance(1);
    EXPECT_EQ(p.got.delivered, kPackets);
    EXPECT_TRUE(p.got.in_order);
    deze_reliable_stats a{};
    deze_reliable_get_stats(p.caller->conn, &a);
    EXPECT_EQ(a.sent_packets, 0u);
    EXPECT_EQ(a.sent_evicted, 0u);
    // Memory depends on what is in flight, not on how many ids went by.
    ASSERT_EQ(held.size(), 10u);
    EXPECT_LE(*std::max_element(held.begin() + 5, held.end()),
              *std::max_element(held.begin(), held.begin() + 5) * 5 / 4 + 4096);
}

// A client section's transport_memory is the connection's limit, and puts
// its transport in use; without the key a connection keeps the default.
TEST(NetReliable, TransportMemoryOfAClientSectionIsTheConnectionsLimit) {
    FakeClocks clocks;
    TestNode a(0xA);
    CFG_SERVER *wan = a.add_server("wan", loopback4(free_port()));
    wan->wire = CFG_WIRE_NET;
    CFG_CLIENT *small = a.add_client("small", TestNode(0xB).public_key_hex().c_str());
    small->transport_memory = 100000;
    TestNode::add_link(small, wan, loopback4(free_port()));
    a.add_client("plain", TestNode(0xC).public_key_hex().c_str());
    capture([&] { ASSERT_EQ(init_connections(a.inst), 0); });
    // The sections' list is newest first, and so is the connections': the
    // one of "small" was made last.
    const DEZE_CONN *limited = a.inst->connections;
    const DEZE_CONN *plain = limited->next;
    ASSERT_NE(plain, nullptr);
    deze_reliable_stats st{};
    deze_reliable_get_stats(limited, &st);
    EXPECT_EQ(st.memory_limit, 100000u);
    EXPECT_EQ(plain->reliable, nullptr);
}

} // namespace

// The net wire's sending side and repair of lost packets, between two
// connections joined by a scripted path in memory: every inner packet a
// side transmits is queued with the path's delay for its link and
// direction, and dropped or doubled as the script says. Time moves only on
// the test's clock (the loop's and the DEZE clock), so loss, delay and the
// bound are exact and every run sees the same events.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "deze.h"
#include "deze_reliable.h"
#include "deze_test_support.h"
#include "deze_wire.h"

namespace {

using deze_test::loopback4;
using deze_test::TestNode;

uint64_t g_now_us = 0;
uint64_t test_clock() {
    return g_now_us;
}

enum dir { a_to_b = 0, b_to_a = 1 };

// What one transmitted inner packet holds, read back by the tests.
struct seen_packet {
    uint16_t id;
    bool data;
    std::vector<uint16_t> requested;
    bool ack;
};

seen_packet parse(const std::vector<uint8_t> &p) {
    seen_packet s{deze_read_be16(p.data()), false, {}, false};
    size_t off = 4;
    while (off < p.size()) {
        const uint8_t t = p[off];
        if (t == 0x00) {
            s.data = true;
            break;
        }
        if (t == 0x01) {
            s.ack = true;
            off += 6 + 4 * size_t{p[off + 1]};
        } else if ((t & 0xF0) == 0x10) {
            const size_t ids = (t & 0x0F) + 1u;
            for (size_t i = 0; i < ids; i++)
                s.requested.push_back(deze_read_be16(&p[off + 1 + 2 * i]));
            off += 5 + 2 * ids;
        } else {
            off++;
        }
    }
    return s;
}

// Seq number a test payload carries in its first four bytes.
uint32_t seq_of(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct Pair;

// One end: a bare instance with one net-wire connection whose links are
// numbered like the other end's (link i of one end is link i of the other).
struct End {
    TestNode node;
    DEZE_CONN *deze = nullptr;
    std::vector<DEZE_LINK *> links;
    std::vector<uint32_t> delivered; // seq numbers, in delivery order
    std::vector<uint64_t> delivered_at;

    explicit End(uint64_t id) : node(id) {
        deze = deze_connection_create(node.inst);
        deze->wire = DEZE_WIRE_NET;
    }
    DEZE_LINK *add_link(uint16_t port) {
        sockaddr_storage a = loopback4(port);
        DEZE_LINK *l = deze_link_new(deze, nullptr, &a, 1);
        links.push_back(l);
        return l;
    }
    deze_reliable_stats stats() const {
        deze_reliable_stats s{};
        deze_reliable_get_stats(deze, &s);
        return s;
    }
};

struct queued {
    uint64_t due_us;
    int dir;
    size_t link;
    std::vector<uint8_t> bytes;
};

struct Pair {
    End a{0xA}, b{0xB};
    // Fate of the index-th packet of a direction on a link: true to drop.
    std::function<bool(int dir, size_t index, const std::vector<uint8_t> &)> drop =
        [](int, size_t, const std::vector<uint8_t> &) { return false; };
    bool duplicate_all = false;
    std::vector<uint64_t> delay_us{5000}; // one way, per link
    std::vector<bool> link_down;
    std::multimap<uint64_t, queued> in_flight; // by due time, equal times in sending order
    size_t count[2] = {0, 0};
    std::vector<std::vector<uint8_t>> log[2]; // every packet transmitted, kept when asked
    bool keep_log = false;
    uint64_t bytes[2] = {0, 0};

    explicit Pair(size_t links = 1) {
        g_now_us = 1700000000ULL * 1000000;
        uasync_set_clock(test_clock);
        for (size_t i = 0; i < links; i++) {
            a.add_link(static_cast<uint16_t>(4000 + i));
            b.add_link(static_cast<uint16_t>(5000 + i));
        }
        delay_us.resize(links, delay_us[0]);
        link_down.resize(links, false);
        deze_set_transmit(a.deze, transmit_a, this);
        deze_set_transmit(b.deze, transmit_b, this);
        deze_set_delivery(a.deze, on_deliver, &a);
        deze_set_delivery(b.deze, on_deliver, &b);
    }
    ~Pair() { uasync_set_clock(nullptr); }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    static void on_deliver(DEZE_CONN *, const uint8_t *p, size_t n, void *arg) {
        auto *end = static_cast<End *>(arg);
        end->delivered.push_back(n >= 4 ? seq_of(p) : UINT32_MAX);
        end->delivered_at.push_back(g_now_us);
    }
    int carry(int d, const DEZE_LINK *link, const uint8_t *p, size_t n) {
        const End &from = d == a_to_b ? a : b;
        const size_t li = static_cast<size_t>(
            std::find(from.links.begin(), from.links.end(), link) - from.links.begin());
        std::vector<uint8_t> bytes_(p, p + n);
        if (keep_log) log[d].push_back(bytes_);
        bytes[d] += n;
        const size_t index = count[d]++;
        if (link_down[li] || drop(d, index, bytes_)) return 0;
        for (int copies = duplicate_all ? 2 : 1; copies > 0; copies--)
            in_flight.emplace(g_now_us + delay_us[li], queued{g_now_us + delay_us[li], d, li, bytes_});
        return 0;
    }
    static int transmit_a(DEZE_LINK *l, const uint8_t *p, size_t n, void *arg) {
        return static_cast<Pair *>(arg)->carry(a_to_b, l, p, n);
    }
    static int transmit_b(DEZE_LINK *l, const uint8_t *p, size_t n, void *arg) {
        return static_cast<Pair *>(arg)->carry(b_to_a, l, p, n);
    }

    // Hands every packet due by now to its receiver, then runs both loops'
    // due timers. Delivery happens outside the transmit call, as on a wire.
    void deliver_due() {
        while (!in_flight.empty() && in_flight.begin()->first <= g_now_us) {
            queued q = std::move(in_flight.begin()->second);
            in_flight.erase(in_flight.begin());
            End &to = q.dir == a_to_b ? b : a;
            alignas(DEZE_DGRAM) uint8_t block[sizeof(DEZE_DGRAM) + 2048];
            auto *dg = reinterpret_cast<DEZE_DGRAM *>(block);
            dg->link = to.links[q.link];
            dg->data_len = static_cast<uint16_t>(q.bytes.size());
            memcpy(dg->data, q.bytes.data(), q.bytes.size());
            deze_conn_input(dg);
        }
        uasync_poll(a.node.inst->ua, 0);
        uasync_poll(b.node.inst->ua, 0);
    }
    void advance(uint64_t us, uint64_t step_us = 100) {
        for (uint64_t t = 0; t < us; t += step_us) {
            g_now_us += step_us;
            deliver_due();
        }
    }
    // Sends n payloads from `from`, one every gap_us, carrying seq numbers
    // first..first+n-1 and size bytes each.
    void stream(End &from, uint32_t first, uint32_t n, uint64_t gap_us = 100, size_t size = 100) {
        std::vector<uint8_t> p(size, 0x5A);
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t seq = first + i;
            p[0] = uint8_t(seq >> 24), p[1] = uint8_t(seq >> 16), p[2] = uint8_t(seq >> 8),
            p[3] = uint8_t(seq);
            ASSERT_EQ(deze_send(from.deze, p.data(), p.size()), 0);
            advance(gap_us, gap_us);
        }
    }
    // Lets every repair finish: well past the longest bound.
    void drain() { advance(2 * 1000 * 1000, 500); }
};

// Delivered seq numbers rise strictly: in order and each at most once.
void expect_in_order(const std::vector<uint32_t> &d) {
    for (size_t i = 1; i < d.size(); i++)
        ASSERT_LT(d[i - 1], d[i]) << "at delivery " << i;
}

TEST(Reliable, InprocConnectionsAreLeftAlone) {
    TestNode node{1};
    DEZE_CONN *deze = deze_connection_create(node.inst);
    uint8_t p[8] = {};
    EXPECT_EQ(deze_send(deze, p, sizeof p), -1);
    EXPECT_EQ(deze_set_delivery(deze, nullptr, nullptr), -1);
    EXPECT_EQ(deze_set_transmit(deze, nullptr, nullptr), -1);
    EXPECT_EQ(deze_set_memory_limit(deze, DEZE_MEMORY_DEFAULT), -1);
    EXPECT_EQ(deze->reliable, nullptr);
    EXPECT_EQ(deze->next_tx_timer, nullptr);
    EXPECT_EQ(deze->retransmit_timer, nullptr);
}

TEST(Reliable, PayloadsArriveInOrderAndTheSentListEmpties) {
    Pair path;
    path.stream(path.a, 0, 1000);
    path.drain();
    ASSERT_EQ(path.b.delivered.size(), 1000u);
    expect_in_order(path.b.delivered);
    const deze_reliable_stats sa = path.a.stats();
    EXPECT_EQ(sa.sent_packets, 0u);
    EXPECT_EQ(sa.sent_bytes, 0u);
    EXPECT_EQ(path.a.deze->unacked_bytes, 0u);
    EXPECT_EQ(path.a.deze->next_tx_id, 1001);
    EXPECT_EQ(path.a.deze->last_acked_id, 1000);
    EXPECT_EQ(sa.resent, 0u);
    EXPECT_EQ(path.b.stats().reorder_packets, 0u);
    // The round trip is the path's 10 ms plus at most the acknowledgement delay.
    const DEZE_LINK *l = path.a.links[0];
    EXPECT_GE(l->srtt_x8 / 8, 100u);
    EXPECT_LE(l->srtt_x8 / 8, 100u + DEZE_ACK_DELAY);
}

TEST(Reliable, AGapIsAskedForAndResent) {
    Pair path;
    path.keep_log = true;
    path.drop = [](int d, size_t i, const std::vector<uint8_t> &) { return d == a_to_b && i == 5; };
    path.stream(path.a, 0, 20);
    path.drain();
    ASSERT_EQ(path.b.delivered.size(), 20u);
    expect_in_order(path.b.delivered);
    // B asked for id 6 (the sixth packet) once; A sent it again once.
    std::vector<uint16_t> asked;
    for (const auto &p : path.log[b_to_a])
        for (uint16_t id : parse(p).requested)
            asked.push_back(id);
    EXPECT_EQ(asked, std::vector<uint16_t>{6});
    EXPECT_EQ(path.a.stats().resent, 1u);
    EXPECT_EQ(path.a.deze->retransmissions_count, 1u);
    EXPECT_EQ(path.b.stats().skipped, 0u);
}

TEST(Reliable, WhatNeverComesIsSkippedAtTheBound) {
    Pair path;
    path.keep_log = true;
    // Packet id 6 is lost every time it is sent; nothing else is.
    path.drop = [](int d, size_t, const std::vector<uint8_t> &p) {
        return d == a_to_b && parse(p).data && parse(p).id == 6;
    };
    path.stream(path.a, 0, 20);
    path.drain();
    ASSERT_EQ(path.b.delivered.size(), 19u);
    expect_in_order(path.b.delivered);
    EXPECT_EQ(std::count(path.b.delivered.begin(), path.b.delivered.end(), 5u), 0);
    const deze_reliable_stats sb = path.b.stats();
    EXPECT_EQ(sb.skipped, 1u);
    EXPECT_EQ(sb.requested, uint64_t{DEZE_REPAIR_ROUNDS});
    EXPECT_EQ(path.a.stats().resent, uint64_t{DEZE_REPAIR_ROUNDS});
    // Id 7 came 0.1 ms after 6 was sent and waited for the bound: three
    // retry intervals of the measured 10 ms round trip (plus deviation),
    // never more than the largest bound.
    const uint64_t arrived7 = 1700000000ULL * 1000000 + 6 * 100 + 5000;
    const uint64_t waited = path.b.delivered_at[5] - arrived7;
    EXPECT_GE(waited, 3 * 100 * uint64_t{DEZE_RETRY_MIN});
    EXPECT_LE(waited, 3 * 100 * uint64_t{DEZE_RETRY_INITIAL} + 2000);
    // The later ones were delivered right after it.
    EXPECT_EQ(path.b.delivered_at[6], path.b.delivered_at[5]);
}

TEST(Reliable, ALostTailIsProbedAndAControlPacketRevealsUnseenIds) {
    Pair path;
    // The last of ten is lost the first time: no later packet reveals it,
    // so the sender sends it again when no acknowledgement comes.
    path.drop = [](int d, size_t i, const std::vector<uint8_t> &) { return d == a_to_b && i == 9; };
    path.stream(path.a, 0, 10);
    path.drain();
    ASSERT_EQ(path.b.delivered.size(), 10u);
    expect_in_order(path.b.delivered);
    EXPECT_EQ(path.a.stats().resent, 1u);
    // A control packet carries the sender's next id: B learns of ids it
    // never saw (the first sending of all three lost) and asks for them,
    // long before a tail probe (at least 100 ms) would have come.
    Pair quiet;
    std::set<uint16_t> seen;
    quiet.drop = [&](int d, size_t, const std::vector<uint8_t> &p) {
        const seen_packet sp = parse(p);
        return d == a_to_b && sp.data && sp.id <= 3 && seen.insert(sp.id).second;
    };
    quiet.stream(quiet.a, 0, 3);
    quiet.stream(quiet.b, 0, 1); // A owes an acknowledgement: a bare ACK, id 4
    quiet.advance(50 * 1000);
    EXPECT_EQ(quiet.b.delivered, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(quiet.b.stats().requested, 3u);
    EXPECT_EQ(quiet.a.stats().control_packets, 1u);
}

TEST(Reliable, NothingIsDeliveredTwice) {
    Pair path;
    path.duplicate_all = true;
    path.drop = [](int, size_t i, const std::vector<uint8_t> &) { return i % 20 == 3; };
    path.stream(path.a, 0, 2000);
    path.stream(path.b, 0, 500);
    path.drain();
    expect_in_order(path.b.delivered);
    expect_in_order(path.a.delivered);
    EXPECT_EQ(path.b.delivered.size(), 2000u);
    EXPECT_EQ(path.a.delivered.size(), 500u);
    EXPECT_GT(path.b.stats().duplicates, 1000u);
}

TEST(Reliable, BothWaysAcknowledgementsRideOnData) {
    Pair path;
    for (int i = 0; i < 500; i++) {
        path.stream(path.a, uint32_t(i), 1, 50);
        path.stream(path.b, uint32_t(i), 1, 50);
    }
    path.drain();
    EXPECT_EQ(path.a.delivered.size(), 500u);
    EXPECT_EQ(path.b.delivered.size(), 500u);
    // Nearly every acknowledgement went out beside a payload.
    EXPECT_LT(path.a.stats().control_packets, 10u);
    EXPECT_LT(path.b.stats().control_packets, 10u);
}

// The residual loss at 5% each way over 100,000 packets, for both scripts.
struct LossCase {
    const char *name;
    std::function<bool(int, size_t, const std::vector<uint8_t> &)> drop;
};

class ResidualLoss : public ::testing::TestWithParam<int> {};

TEST_P(ResidualLoss, AtFivePercentEachWayAtMostOneInTwoThousandIsMissing) {
    std::mt19937 gen(20270103);
    std::bernoulli_distribution lose(0.05);
    LossCase cases[] = {
        {"every 20th", [](int, size_t i, const std::vector<uint8_t> &) { return i % 20 == 19; }},
        {"random 5%", [&](int, size_t, const std::vector<uint8_t> &) { return lose(gen); }},
    };
    const LossCase &c = cases[GetParam()];
    Pair path;
    path.drop = c.drop;
    constexpr uint32_t kPackets = 100000;
    path.stream(path.a, 0, kPackets, 100, 200);
    path.drain();
    expect_in_order(path.b.delivered);
    const deze_reliable_stats sa = path.a.stats(), sb = path.b.stats();
    const uint64_t missing = kPackets - path.b.delivered.size();
    EXPECT_EQ(missing, sb.skipped + sb.skipped_memory);
    printf("%s: %llu of %u missing at delivery (%.4f%%); repair: %llu resends, %llu requests, "
           "%llu bytes (%.2f%% of %llu sent)\n",
           c.name, (unsigned long long)missing, kPackets, 100.0 * double(missing) / kPackets,
           (unsigned long long)sa.resent, (unsigned long long)sb.requested,
           (unsigned long long)(sa.repair_bytes + sb.repair_bytes),
           100.0 * double(sa.repair_bytes + sb.repair_bytes) / double(path.bytes[a_to_b]),
           (unsigned long long)path.bytes[a_to_b]);
    EXPECT_LE(missing * 2000, uint64_t{kPackets});
    EXPECT_EQ(sa.sent_evicted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ResidualLoss, ::testing::Values(0, 1));

TEST(Reliable, MemoryStaysWithinTheLimitAndTheOldestGoes) {
    Pair path;
    ASSERT_EQ(deze_set_memory_limit(path.a.deze, DEZE_MEMORY_MIN - 1), -1);
    ASSERT_EQ(deze_set_memory_limit(path.a.deze, DEZE_MEMORY_MIN), 0);
    ASSERT_EQ(deze_set_memory_limit(path.b.deze, DEZE_MEMORY_MIN), 0);
    // Nothing comes back to A, so its sent list only ever grows.
    path.drop = [](int d, size_t, const std::vector<uint8_t> &) { return d == b_to_a; };
    size_t most = 0;
    for (int i = 0; i < 200; i++) {
        path.stream(path.a, uint32_t(i), 1, 100, 1000);
        most = std::max(most, path.a.stats().sent_bytes);
    }
    EXPECT_LE(most, DEZE_MEMORY_MIN / 2);
    EXPECT_GT(path.a.stats().sent_evicted, 150u);
    // B lost id 1 for good and files everything after it until its half is full.
    Pair hole;
    deze_set_memory_limit(hole.b.deze, DEZE_MEMORY_MIN);
    hole.drop = [](int d, size_t, const std::vector<uint8_t> &p) {
        return d == a_to_b && parse(p).data && parse(p).id == 1;
    };
    most = 0;
    for (int i = 0; i < 200; i++) {
        hole.stream(hole.a, uint32_t(i), 1, 10, 1000);
        most = std::max(most, hole.b.stats().reorder_bytes);
    }
    for (int i = 0; i < 100; i++) { // all arrived, long before the bound
        hole.advance(100);
        most = std::max(most, hole.b.stats().reorder_bytes);
    }
    EXPECT_LE(most, DEZE_MEMORY_MIN / 2);
    EXPECT_GT(most, DEZE_MEMORY_MIN / 2 - 2 * 1100);
    EXPECT_EQ(hole.b.stats().skipped, 0u);
    EXPECT_EQ(hole.b.stats().skipped_memory, 1u);
    hole.drain();
    EXPECT_EQ(hole.b.delivered.size(), 199u);
    expect_in_order(hole.b.delivered);
}

TEST(Reliable, TheQuickestLinkHeardCarriesAndALinkThatFallsSilentIsLeft) {
    Pair path(2);
    path.delay_us = {20000, 2000}; // link 0: 40 ms round trip, link 1: 4 ms
    // Both links heard (a packet of B on each), neither measured: the first goes.
    path.stream(path.b, 0, 1);
    path.drain();
    for (DEZE_LINK *l : path.a.links) // as the session's keepalives would
        l->last_recv_local_time = get_current_time_units();
    path.stream(path.a, 0, 200, 1000);
    EXPECT_GT(path.a.links[0]->rtt_samples, 0u);
    EXPECT_GT(path.a.links[1]->rtt_samples, 0u);
    EXPECT_EQ(deze_reliable_pick_link(path.a.deze), path.a.links[1]);
    // Link 1 goes silent both ways; after a keepalive interval A moves to link 0.
    path.link_down[1] = true;
    path.link_down[0] = false;
    path.stream(path.b, 1, 1); // B still sends on link 1: lost
    path.advance(uint64_t{DEZE_LINK_KEEPALIVE} * 1000000 / 2, 10000);
    path.a.links[0]->last_recv_local_time = get_current_time_units(); // link 0 still heard
    EXPECT_EQ(deze_reliable_pick_link(path.a.deze), path.a.links[1]);
    path.advance(uint64_t{DEZE_LINK_KEEPALIVE} * 1000000 / 2 + 1000000, 10000);
    path.a.links[0]->last_recv_local_time = get_current_time_units();
    EXPECT_EQ(deze_reliable_pick_link(path.a.deze), path.a.links[0]);
    const size_t before = path.b.delivered.size();
    path.stream(path.a, 1000, 50, 1000);
    path.drain();
    EXPECT_EQ(path.b.delivered.size(), before + 50);
    expect_in_order(path.b.delivered);
}

TEST(Reliable, IdsWrapManyTimesWithFlatMemory) {
    Pair path;
    path.drop = [](int, size_t i, const std::vector<uint8_t> &) { return i % 20 == 7; };
    constexpr uint32_t kPackets = 300000; // ids wrap four times
    constexpr uint32_t kChunk = 10000;
    std::vector<size_t> held; // most held by both lists, chunk by chunk
    for (uint32_t done = 0; done < kPackets; done += kChunk) {
        size_t most = 0;
        for (uint32_t i = 0; i < kChunk; i += 100) {
            path.stream(path.a, done + i, 100, 20, 64);
            most = std::max(most, path.a.stats().sent_bytes + path.b.stats().reorder_bytes);
        }
        held.push_back(most);
    }
    path.drain();
    EXPECT_LE(kPackets - path.b.delivered.size(), kPackets / 2000);
    expect_in_order(path.b.delivered);
    EXPECT_EQ(path.a.stats().sent_evicted, 0u);
    // What is held depends on the rate and the round trip, not on how many
    // ids went by: the last wraps hold no more than the first.
    const size_t first = *std::max_element(held.begin(), held.begin() + 5);
    const size_t last = *std::max_element(held.end() - 5, held.end());
    EXPECT_LE(last, first + first / 4) << first << " then " << last;
    EXPECT_LE(*std::max_element(held.begin(), held.end()), DEZE_MEMORY_DEFAULT / 4);
    EXPECT_EQ(path.a.stats().sent_bytes, 0u);
    EXPECT_EQ(path.b.stats().reorder_bytes, 0u);
}

TEST(Reliable, ResetEmptiesBothListsAndKeepsTheCallbacks) {
    Pair path;
    path.drop = [](int d, size_t i, const std::vector<uint8_t> &) { return d == a_to_b && i == 3; };
    path.stream(path.a, 0, 100); // B holds what came after the lost one
    ASSERT_GT(path.b.stats().reorder_packets, 0u);
    deze_conn_reset(path.a.deze);
    deze_conn_reset(path.b.deze);
    path.in_flight.clear(); // what the old session carried is not opened any more
    EXPECT_EQ(path.a.stats().sent_packets, 0u);
    EXPECT_EQ(path.a.stats().sent_bytes, 0u);
    EXPECT_EQ(path.b.stats().reorder_packets, 0u);
    EXPECT_EQ(path.a.deze->sent_list, nullptr);
    EXPECT_EQ(path.a.deze->next_tx_id, 1);
    EXPECT_EQ(path.a.deze->retransmit_timer, nullptr);
    path.b.delivered.clear();
    path.stream(path.a, 1000, 100);
    path.drain();
    EXPECT_EQ(path.b.delivered.size(), 100u);
    expect_in_order(path.b.delivered);
}

// One side's transport starts afresh in the middle of both streams (its
// process was restarted; what was in flight is gone with the old session)
// while the other carries on: the live sender's ids lie anywhere against
// the fresh receiver's start, and the live receiver still holds the last id
// it delivered of the old life, against which the fresh sender's ids start
// over from 1. Delivery resumes both ways within the bound and nothing is
// delivered twice in either life of a receiver.
struct RestartCase {
    const char *name;
    uint16_t first_id; // where both sides' ids began, before the restart
    bool restart_a;
    uint64_t renumberings; // of the fresh sender: 1 where the live receiver takes its ids for late
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restart, DeliveryResumesBothWaysWithinTheBoundAndNothingTwice) {
    const RestartCase &c = GetParam();
    Pair path;
    for (End *e : {&path.a, &path.b}) {
        e->deze->next_tx_id = c.first_id;
        e->deze->last_delivered_id = e->deze->last_rx_id = static_cast<uint16_t>(c.first_id - 1);
    }
    End &fresh = c.restart_a ? path.a : path.b;
    End &live = c.restart_a ? path.b : path.a;
    constexpr uint32_t kBefore = 600, kAfter = 600;
    for (uint32_t i = 0; i < kBefore; i++) {
        path.stream(path.a, i, 1, 50);
        path.stream(path.b, i, 1, 50);
    }
    deze_conn_reset(fresh.deze);
    path.in_flight.clear();
    const uint64_t restarted_at = g_now_us;
    const size_t fresh_old = fresh.delivered.size();
    for (uint32_t i = kBefore; i < kBefore + kAfter; i++) {
        path.stream(path.a, i, 1, 50);
        path.stream(path.b, i, 1, 50);
    }
    path.drain();
    // The live receiver: one life, strictly rising; the fresh one: each life.
    expect_in_order(live.delivered);
    const std::vector<uint32_t> fresh_new(fresh.delivered.begin() + long(fresh_old),
                                          fresh.delivered.end());
    expect_in_order(fresh_new);
    for (End *to : {&live, &fresh}) {
        const char *side = to == &live ? "live" : "fresh";
        // Everything sent after the restart arrives, both ways...
        const std::set<uint32_t> got(to->delivered.begin(), to->delivered.end());
        for (uint32_t seq = kBefore; seq < kBefore + kAfter; seq++)
            ASSERT_TRUE(got.count(seq)) << side << " lacks " << seq;
        // ...the first of them within the longest bound (before any round
        // trip is measured), the acknowledgement delay and a round trip.
        const size_t at = size_t(std::find(to->delivered.begin(), to->delivered.end(), kBefore) -
                                 to->delivered.begin());
        EXPECT_LE(to->delivered_at[at] - restarted_at,
                  (DEZE_REPAIR_ROUNDS * uint64_t{DEZE_RETRY_INITIAL} + DEZE_ACK_DELAY) * 100 + 10000)
            << side;
    }
    // Only a fresh sender whose ids the live receiver took for late moved
    // them; the live sender kept its own.
    EXPECT_EQ(fresh.stats().renumberings, c.renumberings);
    EXPECT_EQ(live.stats().renumberings, 0u);
    EXPECT_EQ(fresh.stats().sent_packets, 0u);
    EXPECT_EQ(live.stats().sent_packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, Restart,
    ::testing::Values(RestartCase{"FromOne", 1, false, 1}, RestartCase{"FromOneA", 1, true, 1},
                      RestartCase{"FromThreeThousand", 3000, false, 1},
                      // the live ids lie just before the fresh receiver's start (taken
                      // for late ones once); the fresh ids just after the live receiver's
                      RestartCase{"BeforeTheWrap", 64000, false, 0},
                      RestartCase{"BeforeTheWrapA", 64000, true, 0},
                      // the live ids wrapped shortly before the restart
                      RestartCase{"AcrossTheWrap", 64700, false, 0},
                      // the live receiver starts over at the fresh ids
                      RestartCase{"FarBehind", 20000, false, 0}),
    [](const ::testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

} // namespace

// The net wire's timer rules, initiation limits, index table and clock seam:
// all driven by explicit times, so minutes pass without waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <set>
#include <vector>

#include "net/net_clock.h"
#include "net/net_index.h"
#include "net/net_ratelimit.h"
#include "net/net_timers.h"

namespace {

constexpr uint64_t S = NET_UNITS_PER_SECOND;

// ---- timers ---------------------------------------------------------------------

TEST(NetTimers, RoundRetriesEveryRekeyTimeoutAndGivesUpAtAttemptTime) {
    net_timers t{};
    const uint64_t start = 100 * S;
    const uint64_t jitter = S / 4;
    net_timers_initiation_sent(&t, start, jitter);
    EXPECT_TRUE(net_timers_in_round(&t));
    EXPECT_EQ(net_timers_next(&t), start + NET_REKEY_TIMEOUT + jitter);
    EXPECT_EQ(net_timers_expire(&t, start + NET_REKEY_TIMEOUT + jitter - 1), 0u);
    // Every retry is due REKEY_TIMEOUT + jitter after the one before, until
    // the round has lasted REKEY_ATTEMPT_TIME.
    uint64_t now = start;
    int retries = 0;
    for (;;) {
        now = net_timers_next(&t);
        const unsigned a = net_timers_expire(&t, now);
        if (a & NET_TIMER_GIVE_UP) {
            EXPECT_EQ(a & NET_TIMER_RETRY, 0u);
            break;
        }
        ASSERT_EQ(a, unsigned{NET_TIMER_RETRY});
        retries++;
        net_timers_initiation_sent(&t, now, jitter);
    }
    EXPECT_GE(now - start, NET_REKEY_ATTEMPT_TIME);
    EXPECT_LT(now - start, NET_REKEY_ATTEMPT_TIME + NET_REKEY_TIMEOUT + NET_REKEY_JITTER);
    EXPECT_EQ(retries, 17); // 18 initiations of 5.25 s in 90 s
    EXPECT_FALSE(net_timers_in_round(&t));
    // Nothing but the wipe of the keys is left.
    EXPECT_EQ(net_timers_next(&t), now + NET_ZERO_KEYS_AFTER);
}

TEST(NetTimers, SessionMadeEndsTheRoundAndMovesTheWipe) {
    net_timers t{};
    net_timers_initiation_sent(&t, 10 * S, 0);
    net_timers_session_made(&t, 11 * S);
    EXPECT_FALSE(net_timers_in_round(&t));
    EXPECT_EQ(net_timers_next(&t), 11 * S + NET_ZERO_KEYS_AFTER);
    EXPECT_EQ(net_timers_expire(&t, 11 * S + NET_ZERO_KEYS_AFTER), unsigned{NET_TIMER_ZERO_KEYS});
    EXPECT_EQ(net_timers_next(&t), 0u);
}

TEST(NetTimers, PassiveKeepaliveAfterDataReceivedUnlessSomethingWasSent) {
    net_timers t{};
    net_timers_data_received(&t, 5 * S);
    net_timers_data_received(&t, 8 * S); // one keepalive answers both
    EXPECT_EQ(net_timers_next(&t), 5 * S + NET_KEEPALIVE_TIMEOUT);
    EXPECT_EQ(net_timers_expire(&t, 15 * S), unsigned{NET_TIMER_KEEPALIVE});
    EXPECT_EQ(net_timers_next(&t), 0u);

    net_timers_data_received(&t, 20 * S);
    net_timers_any_sent(&t, 21 * S); // a reply went out: nothing is owed
    EXPECT_EQ(net_timers_expire(&t, 40 * S), 0u);
}

TEST(NetTimers, SentDataWithoutAnswerStartsAHandshake) {
    net_timers t{};
    const uint64_t j = S / 10;
    net_timers_data_sent(&t, 30 * S, j);
    net_timers_data_sent(&t, 33 * S, j); // armed by the first unanswered send
    const uint64_t due = 30 * S + NET_KEEPALIVE_TIMEOUT + NET_REKEY_TIMEOUT + j;
    EXPECT_EQ(net_timers_next(&t), due);
    EXPECT_EQ(net_timers_expire(&t, due), unsigned{NET_TIMER_HANDSHAKE});

    net_timers_data_sent(&t, 60 * S, j);
    net_timers_any_received(&t, 61 * S); // heard from the peer
    EXPECT_EQ(net_timers_expire(&t, 100 * S), 0u);
}

TEST(NetTimers, PersistentKeepaliveAfterThatLongWithoutSending) {
    net_timers t{};
    net_timers_set_persistent(&t, 25);
    net_timers_any_sent(&t, 50 * S);
    EXPECT_EQ(net_timers_next(&t), 75 * S);
    net_timers_any_sent(&t, 60 * S); // any send starts it over
    EXPECT_EQ(net_timers_expire(&t, 75 * S), 0u);
    EXPECT_EQ(net_timers_expire(&t, 85 * S), unsigned{NET_TIMER_KEEPALIVE});
    // Off: nothing is armed by sending.
    net_timers_set_persistent(&t, 0);
    net_timers_any_sent(&t, 90 * S);
    EXPECT_EQ(net_timers_next(&t), 0u);
}

TEST(NetTimers, NextIsTheEarliestOfAllDeadlines) {
    net_timers t{};
    net_timers_set_persistent(&t, 7);
    net_timers_any_sent(&t, 100 * S);          // 107
    net_timers_data_received(&t, 98 * S);      // 108
    net_timers_data_sent(&t, 100 * S, 0);      // 115
    net_timers_initiation_sent(&t, 101 * S, 0); // 106
    EXPECT_EQ(net_timers_next(&t), 106 * S);
    EXPECT_EQ(net_timers_expire(&t, 115 * S),
              unsigned{NET_TIMER_RETRY | NET_TIMER_KEEPALIVE | NET_TIMER_HANDSHAKE});
    EXPECT_EQ(net_timers_next(&t), 0u);
}

// ---- clock seam -------------------------------------------------------------------

struct FakeClock {
    uint64_t mono = 5 * S;
    net_wall_time wall{1700000000, 5};
};

TEST(NetClock, TheSeamMovesTheTwoClocksApart) {
    FakeClock fake;
    net_clock_source src{[](void *a) { return static_cast<FakeClock *>(a)->mono; },
                         [](void *a) { return static_cast<FakeClock *>(a)->wall; }, &fake};
    net_clock_install(&src);
    EXPECT_EQ(net_clock_monotonic(), 5 * S);
    fake.mono += 180 * S; // three minutes pass on the monotonic clock only
    EXPECT_EQ(net_clock_monotonic(), 185 * S);
    EXPECT_EQ(net_clock_wall().seconds, 1700000000u);
    fake.wall.seconds -= 3600; // the wall clock steps back; timers do not see it
    EXPECT_EQ(net_clock_wall().seconds, 1699996400u);
    EXPECT_EQ(net_clock_monotonic(), 185 * S);
    net_clock_install(nullptr);
    const uint64_t a = net_clock_monotonic();
    EXPECT_GE(net_clock_monotonic(), a);
    EXPECT_GT(net_clock_wall().seconds, 1700000000u);
}

// ---- initiation limits --------------------------------------------------------------

sockaddr_storage v4(const char *ip, uint16_t port) {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    return ss;
}

TEST(NetRatelimit, TwentyASecondWithABurstOfFivePerSourceAddress) {
    auto rl = std::make_unique<net_ratelimit>();
    net_ratelimit_init(rl.get());
    const sockaddr_storage a = v4("192.0.2.1", 1000);
    const sockaddr_storage a_other_port = v4("192.0.2.1", 2000);
    const sockaddr_storage b = v4("192.0.2.2", 1000);
    const uint64_t t0 = 50 * S;
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(net_ratelimit_allow(rl.get(), &a, t0)) << i;
    EXPECT_FALSE(net_ratelimit_allow(rl.get(), &a, t0));
    EXPECT_FALSE(net_ratelimit_allow(rl.get(), &a_other_port, t0)); // the port is no new source
    EXPECT_TRUE(net_ratelimit_allow(rl.get(), &b, t0));             // another address is
    EXPECT_FALSE(net_ratelimit_allow(rl.get(), &a, t0 + S / 20 - 1));
    EXPECT_TRUE(net_ratelimit_allow(rl.get(), &a, t0 + S / 20));
    // A steady 20 a second passes, a 21st does not.
    int passed = 0;
    for (int i = 1; i <= 40; i++)
        passed += net_ratelimit_allow(rl.get(), &a, t0 + S / 20 + i * S / 40);
    EXPECT_EQ(passed, 20);
    // After a quiet second the burst is back, and no more than it.
    passed = 0;
    for (int i = 0; i < 10; i++)
        passed += net_ratelimit_allow(rl.get(), &a, t0 + 5 * S);
    EXPECT_EQ(passed, 5);
}

TEST(NetRatelimit, LoadIsTheRateOverTheLastSecond) {
    net_load_meter m{};
    m.threshold = 10;
    const uint64_t t0 = 7 * S;
    for (int i = 0; i < 10; i++)
        net_load_count(&m, t0 + i * S / 100);
    EXPECT_FALSE(net_load_under(&m, t0 + S / 10));
    net_load_count(&m, t0 + S / 10);
    EXPECT_TRUE(net_load_under(&m, t0 + S / 10));
    for (int i = 0; i < 9; i++)
        net_load_count(&m, t0 + S / 2);
    EXPECT_TRUE(net_load_under(&m, t0 + S + S / 20)); // most of them within the last second
    EXPECT_FALSE(net_load_under(&m, t0 + 2 * S));
    EXPECT_FALSE(net_load_under(&m, t0 + 60 * S));
    net_load_meter dflt{};
    EXPECT_FALSE(net_load_under(&dflt, 0));
}

// ---- indices ----------------------------------------------------------------------

TEST(NetIndex, FreshNonzeroIndicesFoundUntilRemoved) {
    net_index_table t{};
    std::vector<uint32_t> ids;
    std::set<uint32_t> distinct;
    auto *peer = reinterpret_cast<NET_PEER *>(0x1000);
    for (int i = 0; i < 3000; i++) {
        const uint32_t id = net_index_add(&t, i % 2 ? NET_INDEX_SESSION : NET_INDEX_HANDSHAKE,
                                          peer, nullptr);
        ASSERT_NE(id, 0u);
        ids.push_back(id);
        distinct.insert(id);
    }
    EXPECT_EQ(distinct.size(), ids.size());
    for (size_t i = 0; i < ids.size(); i += 2)
        net_index_remove(&t, ids[i]);
    for (size_t i = 0; i < ids.size(); i++) {
        const net_index_slot *s = net_index_find(&t, ids[i]);
        if (i % 2 == 0) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->kind, NET_INDEX_SESSION);
            EXPECT_EQ(s->peer, peer);
        }
    }
    // Removed slots are used again without the table growing without end.
    for (int round = 0; round < 20; round++) {
        const uint32_t id = net_index_add(&t, NET_INDEX_SESSION, peer, nullptr);
        net_index_remove(&t, id);
    }
    EXPECT_LE(t.capacity, 8192u);
    EXPECT_EQ(net_index_find(&t, 0), nullptr);
    net_index_free(&t);
    EXPECT_EQ(net_index_find(&t, ids[1]), nullptr);
}

} // namespace

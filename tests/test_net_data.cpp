// Data messages and the replay window: a session's two directions after a
// real handshake, every header field, each drop reason reached by a crafted
// message, and the window against a plain model of what it must accept.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "net_test_support.h"

namespace {

using namespace net_test;

// Two sessions of one handshake: the initiator's and the responder's.
struct session_pair {
    session_keys i, r;
    session_pair() {
        handshake_pair hp;
        hp.initiate(0x01000001);
        hp.respond(0x02000002);
        hp.complete(&i.k, &r.k);
    }
};

bytes seal(const NET_SESSION_KEYS &s, uint64_t counter, const bytes &plain) {
    bytes msg(NET_DATA_MIN_SIZE + plain.size());
    EXPECT_EQ(net_data_seal(&s, counter, plain.data(), plain.size(), msg.data()), 0);
    return msg;
}

net_result open(NET_SESSION_KEYS &s, const bytes &msg, bytes *plain = nullptr) {
    bytes out(msg.size());
    const net_result r = net_data_open(&s, msg.data(), msg.size(), out.data(), nullptr);
    if (plain != nullptr && r == NET_OK)
        *plain = bytes(out.begin(), out.begin() + static_cast<long>(msg.size() - 32));
    return r;
}

bytes pattern(size_t len, uint8_t seed) {
    bytes p(len);
    for (size_t j = 0; j < len; j++)
        p[j] = static_cast<uint8_t>(seed + 31 * j);
    return p;
}

TEST(NetData, RoundTripBothDirectionsWithEveryField) {
    session_pair sp;
    EXPECT_EQ(sp.i.k.remote_index, 0x02000002u);
    EXPECT_EQ(sp.r.k.remote_index, 0x01000001u);
    uint64_t counter = 0;
    for (size_t len : {size_t{0}, size_t{1}, size_t{64}, size_t{1400}, NET_DATA_MAX_PLAINTEXT}) {
        SCOPED_TRACE(len);
        const bytes plain = pattern(len, static_cast<uint8_t>(len));
        for (bool from_initiator : {true, false}) {
            NET_SESSION_KEYS &from = from_initiator ? sp.i.k : sp.r.k;
            NET_SESSION_KEYS &to = from_initiator ? sp.r.k : sp.i.k;
            const uint64_t n = (counter++ << 33) | 0x5A;
            const bytes msg = seal(from, n, plain);
            ASSERT_EQ(msg.size(), 32 + len);
            EXPECT_EQ(msg[0], NET_MSG_DATA);
            EXPECT_EQ(msg[1] | msg[2] | msg[3], 0);
            EXPECT_EQ(net_data_receiver(msg.data()), to.local_index);
            EXPECT_EQ(net_read_le64(msg.data() + NET_DATA_OFF_COUNTER), n);
            uint64_t got = 0;
            bytes out(msg.size());
            ASSERT_EQ(net_data_open(&to, msg.data(), msg.size(), out.data(), &got), NET_OK);
            EXPECT_EQ(got, n);
            EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(len)), plain);
        }
    }
}

// Sealed where the plaintext already lies (msg + 16) and opened in place.
TEST(NetData, InPlace) {
    session_pair sp;
    const bytes plain = pattern(300, 3);
    bytes msg(NET_DATA_MIN_SIZE + plain.size());
    std::memcpy(msg.data() + NET_DATA_HEADER_SIZE, plain.data(), plain.size());
    ASSERT_EQ(
        net_data_seal(&sp.i.k, 9, msg.data() + NET_DATA_HEADER_SIZE, plain.size(), msg.data()), 0);
    EXPECT_EQ(msg, seal(sp.i.k, 9, plain));
    uint8_t *inner = msg.data() + NET_DATA_HEADER_SIZE;
    ASSERT_EQ(net_data_open(&sp.r.k, msg.data(), msg.size(), inner, nullptr), NET_OK);
    EXPECT_EQ(bytes(inner, inner + plain.size()), plain);
}

// Each drop of the data path, in its order: size and reserved bytes, the
// receiver index, the counter (before any AEAD), then the tag; no drop moves
// the window, so the genuine message still opens afterwards.
TEST(NetData, DropReasons) {
    session_pair sp;
    const bytes good = seal(sp.i.k, 5, pattern(64, 1));

    bytes m = good;
    m.resize(31);
    EXPECT_EQ(open(sp.r.k, m), NET_DROP_SIZE);
    m = good;
    m[0] = NET_MSG_RESPONSE;
    EXPECT_EQ(open(sp.r.k, m), NET_DROP_SIZE);
    m = good;
    m[2] = 1;
    EXPECT_EQ(open(sp.r.k, m), NET_DROP_RESERVED);
    EXPECT_EQ(open(sp.i.k, good), NET_DROP_UNKNOWN_INDEX) << "our own message reflected";

    for (size_t at : {size_t{4 + 4}, size_t{16}, size_t{16 + 63}, good.size() - 1}) {
        m = good;
        m[at] ^= 0x01;
        EXPECT_EQ(open(sp.r.k, m), NET_DROP_DECRYPT) << at;
    }
    // A forged counter far ahead fails its tag and leaves the window alone.
    m = good;
    net_put_le64(m.data() + NET_DATA_OFF_COUNTER, 1000000);
    EXPECT_EQ(open(sp.r.k, m), NET_DROP_DECRYPT);
    EXPECT_FALSE(sp.r.k.replay.any);

    bytes plain;
    ASSERT_EQ(open(sp.r.k, good, &plain), NET_OK);
    EXPECT_EQ(plain, pattern(64, 1));
    EXPECT_EQ(open(sp.r.k, good), NET_DROP_DUPLICATE);

    const bytes ahead = seal(sp.i.k, 5 + NET_REPLAY_WINDOW + 1, {});
    ASSERT_EQ(open(sp.r.k, ahead), NET_OK);
    EXPECT_EQ(open(sp.r.k, seal(sp.i.k, 5 + 1, {})), NET_DROP_OLD) << "window counters below";
    EXPECT_EQ(open(sp.r.k, seal(sp.i.k, 5 + 2, {})), NET_OK) << "the oldest in the window";

    // Counters from REJECT_AFTER_MESSAGES on: never sealed, and refused
    // before the tag is looked at.
    EXPECT_EQ(net_data_seal(&sp.i.k, NET_REJECT_AFTER_MESSAGES, nullptr, 0, m.data()), -1);
    ASSERT_EQ(net_data_seal(&sp.i.k, NET_REJECT_AFTER_MESSAGES - 1, nullptr, 0, m.data()), 0);
    m.resize(NET_DATA_MIN_SIZE);
    const bytes last = m;
    for (uint64_t n : {NET_REJECT_AFTER_MESSAGES, UINT64_MAX}) {
        net_put_le64(m.data() + NET_DATA_OFF_COUNTER, n);
        EXPECT_EQ(open(sp.r.k, m), NET_DROP_COUNTER) << n;
    }
    EXPECT_EQ(open(sp.r.k, last), NET_OK) << "the last counter a session may use";
}

TEST(NetData, KeysAreWipedAndReleased) {
    NET_TRANSPORT_KEYS t{};
    std::memset(t.send, 0x11, sizeof t.send);
    std::memset(t.recv, 0x22, sizeof t.recv);
    t.local_index = 7;
    t.remote_index = 8;
    NET_SESSION_KEYS s{};
    ASSERT_EQ(net_session_keys_init(&s, &t), 0);
    const NET_TRANSPORT_KEYS zero{};
    EXPECT_EQ(std::memcmp(&t, &zero, sizeof t), 0) << "the raw keys are wiped once keyed";
    EXPECT_EQ(s.local_index, 7u);
    EXPECT_EQ(s.remote_index, 8u);
    net_session_keys_release(&s);
    EXPECT_EQ(s.send, nullptr);
    uint8_t msg[NET_DATA_MIN_SIZE];
    EXPECT_EQ(net_data_seal(&s, 0, nullptr, 0, msg), -1);
    net_session_keys_release(&s); // twice is harmless
}

// The window against a set of every counter accepted: random jumps forward
// and back around the window's edge, including jumps past the whole ring.
TEST(NetReplay, AgreesWithAModel) {
    NET_REPLAY w{};
    std::set<uint64_t> seen;
    uint64_t greatest = 0;
    std::mt19937_64 rng(12345);
    for (int step = 0; step < 200000; step++) {
        uint64_t c;
        const uint64_t pick = rng() % 16;
        if (seen.empty() || pick < 5)
            c = greatest + rng() % 70;
        else if (pick < 6)
            c = greatest + NET_REPLAY_WINDOW * (1 + rng() % 3);
        else
            c = greatest - std::min<uint64_t>(greatest, rng() % (NET_REPLAY_WINDOW + 100));
        net_result expected = NET_OK;
        if (!seen.empty() && c <= greatest && greatest - c >= NET_REPLAY_WINDOW)
            expected = NET_DROP_OLD;
        else if (seen.count(c))
            expected = NET_DROP_DUPLICATE;
        ASSERT_EQ(net_replay_check(&w, c), expected) << "step " << step << " counter " << c;
        const bool authentic = rng() % 8 != 0; // some fail their tag: checked, never accepted
        if (!authentic) continue;
        ASSERT_EQ(net_replay_accept(&w, c), expected);
        if (expected == NET_OK) {
            seen.insert(c);
            greatest = std::max(greatest, c);
        }
    }
}

TEST(NetReplay, EdgesOfTheWindow) {
    NET_REPLAY w{};
    EXPECT_EQ(net_replay_accept(&w, 0), NET_OK);
    EXPECT_EQ(net_replay_accept(&w, 0), NET_DROP_DUPLICATE);
    EXPECT_EQ(net_replay_accept(&w, 100000), NET_OK);
    EXPECT_EQ(net_replay_check(&w, 100000 - NET_REPLAY_WINDOW), NET_DROP_OLD);
    EXPECT_EQ(net_replay_accept(&w, 100000 - NET_REPLAY_WINDOW + 1), NET_OK);
    EXPECT_EQ(net_replay_accept(&w, 99999), NET_OK);
    EXPECT_EQ(net_replay_accept(&w, 99999), NET_DROP_DUPLICATE);
    EXPECT_EQ(net_replay_check(&w, NET_REJECT_AFTER_MESSAGES), NET_DROP_COUNTER);
    EXPECT_EQ(net_replay_accept(&w, NET_REJECT_AFTER_MESSAGES - 1), NET_OK);
    EXPECT_EQ(net_replay_check(&w, 99999), NET_DROP_OLD);
    EXPECT_GE(NET_REPLAY_WINDOW, 2048u);
}

} // namespace

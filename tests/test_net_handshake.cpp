// The net wire's handshake and message checks: a handshake between fresh
// keys with every field of both messages checked, then each reason the
// message layer drops an initiation or a response for, reached by a crafted
// message that passes every earlier check.
#include <gtest/gtest.h>

#include <cstring>

#include "net_test_support.h"

namespace {

using namespace net_test;

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0) return false;
    return true;
}

TEST(NetMessages, TypeSizeAndReservedBytes) {
    struct {
        uint8_t type;
        size_t len;
        net_result expected;
    } const cases[] = {
        {NET_MSG_INITIATION, 224, NET_OK},
        {NET_MSG_INITIATION, 223, NET_DROP_SIZE},
        {NET_MSG_INITIATION, 225, NET_DROP_SIZE},
        {NET_MSG_RESPONSE, 134, NET_OK},
        {NET_MSG_RESPONSE, 133, NET_DROP_SIZE},
        {NET_MSG_RESPONSE, 224, NET_DROP_SIZE},
        {NET_MSG_COOKIE_REPLY, 52, NET_OK},
        {NET_MSG_COOKIE_REPLY, 53, NET_DROP_SIZE},
        {NET_MSG_DATA, 32, NET_OK},
        {NET_MSG_DATA, 1500, NET_OK},
        {NET_MSG_DATA, 31, NET_DROP_SIZE},
        {0, 32, NET_DROP_SIZE},
        {5, 224, NET_DROP_SIZE},
        {NET_MSG_DATA, 3, NET_DROP_SIZE},
    };
    uint8_t buf[1500] = {};
    for (const auto &c : cases) {
        buf[0] = c.type;
        uint8_t type = 0xFF;
        EXPECT_EQ(net_message_check(buf, c.len, &type), c.expected)
            << int(c.type) << " of " << c.len << " bytes";
        if (c.expected == NET_OK) {
            EXPECT_EQ(type, c.type);
        }
    }
    EXPECT_EQ(net_message_check(nullptr, 224, nullptr), NET_DROP_SIZE);
    for (size_t at = 1; at <= 3; at++) {
        buf[0] = NET_MSG_DATA;
        buf[at] = 0x80;
        EXPECT_EQ(net_message_check(buf, 32, nullptr), NET_DROP_RESERVED) << at;
        buf[at] = 0;
    }
    EXPECT_STREQ(net_result_name(NET_DROP_MAC1), "mac1");
    EXPECT_STREQ(net_result_name(NET_DROP_DUPLICATE), "duplicate");
    EXPECT_STREQ(net_result_name(NET_RESULT_COUNT), "?");
}

// Seconds first, then nanoseconds rounded down to 2^24: two times within
// one grain give the same timestamp, and a later grain is later.
TEST(NetMessages, TimestampsOrderAndGrain) {
    uint8_t a[NET_TIMESTAMP_SIZE], b[NET_TIMESTAMP_SIZE];
    net_timestamp_make(1700000000, 117440512 + 5, a);
    EXPECT_EQ(hex(a, sizeof a), "400000006553f10007000000");
    net_timestamp_make(1700000000, 117440512 + (1u << 24) - 1, b);
    EXPECT_FALSE(net_timestamp_after(b, a));
    net_timestamp_make(1700000000, 117440512 + (1u << 24), b);
    EXPECT_TRUE(net_timestamp_after(b, a));
    net_timestamp_make(1699999999, 999999999, b);
    EXPECT_TRUE(net_timestamp_after(a, b));
    EXPECT_FALSE(net_timestamp_after(a, a));
}

TEST(NetHandshake, RoundTripCarriesEveryField) {
    handshake_pair hp;
    hp.p1.mtu = 1280;
    hp.p1.keepalive = 0;
    hp.initiate(0xDEADBEEF);
    const uint8_t *m = hp.initiation;
    EXPECT_EQ(m[0], NET_MSG_INITIATION);
    EXPECT_TRUE(all_zero(m + 1, 3));
    EXPECT_EQ(net_read_le32(m + NET_OFF_SENDER), 0xDEADBEEFu);
    EXPECT_TRUE(all_zero(m + NET_INIT_OFF_MAC2, NET_MAC_SIZE)) << "no cookie: mac2 is zero";
    EXPECT_EQ(hp.hs_i.state, NET_HS_INITIATED);

    uint8_t remote_static[NET_KEY_SIZE];
    ASSERT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, m, remote_static), NET_OK);
    EXPECT_EQ(hex(remote_static, 64), hex(hp.initiator.public_key, 64));
    EXPECT_EQ(hp.hs_r.remote_index, 0xDEADBEEFu);
    NET_P1 p1{};
    ASSERT_EQ(net_initiation_finish(&hp.hs_r, &hp.responder, nullptr, m, &p1), NET_OK);
    EXPECT_EQ(hex(p1.timestamp, 12), hex(hp.p1.timestamp, 12));
    EXPECT_EQ(p1.node_id, 0x0102030405060708ull);
    EXPECT_EQ(p1.mtu, 1280);
    EXPECT_EQ(p1.keepalive, 0);

    const NET_KEYPAIR e = fresh_keypair();
    hp.p2 = {0xA1A2A3A4A5A6A7A8ull, 9000};
    ASSERT_EQ(net_response_create(&hp.hs_r, &e, 0x01020304, &hp.p2, hp.response), 0);
    const uint8_t *r = hp.response;
    EXPECT_EQ(r[0], NET_MSG_RESPONSE);
    EXPECT_TRUE(all_zero(r + 1, 3));
    EXPECT_EQ(net_read_le32(r + NET_OFF_SENDER), 0x01020304u);
    EXPECT_EQ(net_read_le32(r + NET_RESP_OFF_RECEIVER), 0xDEADBEEFu);
    EXPECT_EQ(hex(r + NET_RESP_OFF_EPHEMERAL, 64), hex(e.public_key, 64));
    ASSERT_EQ(net_macs_write(hp.response, sizeof hp.response, hp.mac1_to_initiator, nullptr), 0);

    NET_P2 p2{};
    ASSERT_EQ(net_response_consume(&hp.hs_i, &hp.initiator, r, &p2), NET_OK);
    EXPECT_EQ(p2.node_id, 0xA1A2A3A4A5A6A7A8ull);
    EXPECT_EQ(p2.mtu, 9000);
    EXPECT_TRUE(all_zero(hp.hs_i.ephemeral_private, NET_PRIVATE_SIZE)) << "e is wiped once used";
    EXPECT_EQ(hex(hp.hs_i.ck, 32), hex(hp.hs_r.ck, 32));
    EXPECT_EQ(hex(hp.hs_i.h, 32), hex(hp.hs_r.h, 32));

    NET_TRANSPORT_KEYS ki{}, kr{};
    ASSERT_EQ(net_split(&hp.hs_i, &ki), 0);
    ASSERT_EQ(net_split(&hp.hs_r, &kr), 0);
    EXPECT_TRUE(all_zero(&hp.hs_i, sizeof hp.hs_i)) << "split wipes the handshake";
    EXPECT_TRUE(all_zero(&hp.hs_r, sizeof hp.hs_r));
    EXPECT_EQ(hex(ki.send, 32), hex(kr.recv, 32));
    EXPECT_EQ(hex(ki.recv, 32), hex(kr.send, 32));
    EXPECT_NE(hex(ki.send, 32), hex(ki.recv, 32));
    EXPECT_EQ(ki.local_index, 0xDEADBEEFu);
    EXPECT_EQ(ki.remote_index, 0x01020304u);
    EXPECT_EQ(kr.local_index, 0x01020304u);
    EXPECT_EQ(kr.remote_index, 0xDEADBEEFu);
    EXPECT_EQ(net_split(&hp.hs_i, &ki), -1) << "a wiped handshake splits no more";
    EXPECT_TRUE(all_zero(&ki, sizeof ki));
}

// A cached static-static secret gives the same bytes as the DH it stands for.
TEST(NetHandshake, CachedStaticSecretGivesTheSameMessages) {
    handshake_pair hp;
    const NET_KEYPAIR e = fresh_keypair();
    uint8_t ss[NET_SECRET_SIZE], ss_r[NET_SECRET_SIZE];
    ASSERT_EQ(net_static_secret(&hp.initiator, hp.responder.public_key, ss), 0);
    ASSERT_EQ(net_static_secret(&hp.responder, hp.initiator.public_key, ss_r), 0);
    EXPECT_EQ(hex(ss, 32), hex(ss_r, 32));
    uint8_t a[NET_INITIATION_SIZE], b[NET_INITIATION_SIZE];
    NET_HANDSHAKE h1{}, h2{};
    ASSERT_EQ(net_initiation_create(&h1, &hp.initiator, hp.responder.public_key, nullptr, &e, 7,
                                    &hp.p1, a),
              0);
    ASSERT_EQ(
        net_initiation_create(&h2, &hp.initiator, hp.responder.public_key, ss, &e, 7, &hp.p1, b),
        0);
    EXPECT_EQ(hex(a, sizeof a), hex(b, sizeof b));
    uint8_t remote[NET_KEY_SIZE];
    NET_P1 p1{};
    ASSERT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, a, remote), NET_OK);
    ASSERT_EQ(net_initiation_finish(&hp.hs_r, &hp.responder, ss_r, a, &p1), NET_OK);
    EXPECT_EQ(hex(hp.hs_r.ck, 32), hex(h1.ck, 32));
    net_handshake_wipe(&h1);
    net_handshake_wipe(&h2);
}

// Points a message may carry that the key check refuses.
struct bad_key {
    const char *what;
    uint8_t key[NET_KEY_SIZE];
};

std::vector<bad_key> bad_keys(const NET_KEYPAIR &valid) {
    std::vector<bad_key> keys(4);
    keys[0].what = "all zero";
    keys[1].what = "off the curve";
    std::memcpy(keys[1].key, valid.public_key, NET_KEY_SIZE);
    keys[1].key[63] ^= 1;
    keys[2].what = "x not below p";
    std::memset(keys[2].key, 0xFF, NET_KEY_SIZE);
    keys[3].what = "the generator";
    uint8_t one[NET_PRIVATE_SIZE] = {};
    one[31] = 1;
    EXPECT_EQ(crypto_p256_compute_public_key(one, keys[3].key), 1);
    return keys;
}

// Each reason an initiation that passed size and mac1 is dropped: a bad
// clear ephemeral key (no DH is spent on it), a sealed static key that does
// not open, a decrypted static key that fails the check, a sealed P1 that
// does not open, and P1 nanoseconds not below 10^9.
TEST(NetHandshake, InitiationDropReasons) {
    handshake_pair hp;
    hp.initiate();
    uint8_t remote[NET_KEY_SIZE];
    NET_P1 p1{};

    for (const bad_key &k : bad_keys(hp.initiator)) {
        uint8_t m[NET_INITIATION_SIZE];
        std::memcpy(m, hp.initiation, sizeof m);
        std::memcpy(m + NET_INIT_OFF_EPHEMERAL, k.key, NET_KEY_SIZE);
        ASSERT_EQ(net_macs_write(m, sizeof m, hp.mac1_to_responder, nullptr), 0);
        ASSERT_EQ(net_mac1_check(m, sizeof m, hp.mac1_to_responder), NET_OK);
        EXPECT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, m, remote), NET_DROP_KEY)
            << k.what;
        EXPECT_TRUE(all_zero(&hp.hs_r, sizeof hp.hs_r));
    }

    for (size_t at : {NET_INIT_OFF_STATIC, NET_INIT_OFF_P1 - 1}) {
        uint8_t m[NET_INITIATION_SIZE];
        std::memcpy(m, hp.initiation, sizeof m);
        m[at] ^= 0x01;
        EXPECT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, m, remote), NET_DROP_DECRYPT)
            << at;
    }

    // A static key sealed by a sender that presents a bad key as its own.
    for (const bad_key &k : bad_keys(hp.initiator)) {
        NET_KEYPAIR liar = hp.initiator;
        std::memcpy(liar.public_key, k.key, NET_KEY_SIZE);
        NET_HANDSHAKE hs{};
        uint8_t m[NET_INITIATION_SIZE];
        const NET_KEYPAIR e = fresh_keypair();
        ASSERT_EQ(
            net_initiation_create(&hs, &liar, hp.responder.public_key, nullptr, &e, 1, &hp.p1, m),
            0);
        EXPECT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, m, remote), NET_DROP_KEY)
            << k.what;
        net_handshake_wipe(&hs);
    }

    {
        uint8_t m[NET_INITIATION_SIZE];
        std::memcpy(m, hp.initiation, sizeof m);
        m[NET_INIT_OFF_P1 + 3] ^= 0x40;
        ASSERT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, m, remote), NET_OK);
        EXPECT_EQ(net_initiation_finish(&hp.hs_r, &hp.responder, nullptr, m, &p1),
                  NET_DROP_DECRYPT);
        EXPECT_TRUE(all_zero(&hp.hs_r, sizeof hp.hs_r));
    }

    // Nanoseconds 10^9 - 1 pass; 10^9 and above are dropped.
    for (uint32_t nanos : {999999999u, 1000000000u, 0xFFFFFFFFu}) {
        NET_P1 odd = hp.p1;
        const uint8_t be[4] = {uint8_t(nanos >> 24), uint8_t(nanos >> 16), uint8_t(nanos >> 8),
                               uint8_t(nanos)};
        std::memcpy(odd.timestamp + 8, be, 4);
        NET_HANDSHAKE hs{};
        uint8_t m[NET_INITIATION_SIZE];
        const NET_KEYPAIR e = fresh_keypair();
        ASSERT_EQ(net_initiation_create(&hs, &hp.initiator, hp.responder.public_key, nullptr, &e, 1,
                                        &odd, m),
                  0);
        ASSERT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, m, remote), NET_OK);
        EXPECT_EQ(net_initiation_finish(&hp.hs_r, &hp.responder, nullptr, m, &p1),
                  nanos < 1000000000u ? NET_OK : NET_DROP_TIMESTAMP)
            << nanos;
        net_handshake_wipe(&hs);
    }

    // Finishing or answering out of order is refused.
    net_handshake_wipe(&hp.hs_r);
    EXPECT_EQ(net_initiation_finish(&hp.hs_r, &hp.responder, nullptr, hp.initiation, &p1),
              NET_DROP_CRYPTO);
    const NET_KEYPAIR e = fresh_keypair();
    EXPECT_EQ(net_response_create(&hp.hs_r, &e, 1, &hp.p2, hp.response), -1);
}

// An initiation for another responder fails mac1 there; with a mac1 made
// for this responder it still fails to open.
TEST(NetHandshake, InitiationForAnotherResponder) {
    handshake_pair hp;
    const NET_KEYPAIR other = fresh_keypair();
    NET_HANDSHAKE hs{};
    uint8_t m[NET_INITIATION_SIZE];
    uint8_t other_mac1[NET_MAC1_KEY_SIZE];
    ASSERT_EQ(net_mac1_key(other.public_key, other_mac1), 0);
    const NET_KEYPAIR e = fresh_keypair();
    ASSERT_EQ(
        net_initiation_create(&hs, &hp.initiator, other.public_key, nullptr, &e, 1, &hp.p1, m), 0);
    ASSERT_EQ(net_macs_write(m, sizeof m, other_mac1, nullptr), 0);
    EXPECT_EQ(net_mac1_check(m, sizeof m, hp.mac1_to_responder), NET_DROP_MAC1);
    ASSERT_EQ(net_macs_write(m, sizeof m, hp.mac1_to_responder, nullptr), 0);
    uint8_t remote[NET_KEY_SIZE];
    EXPECT_EQ(net_initiation_consume(&hp.hs_r, &hp.responder, m, remote), NET_DROP_DECRYPT);
    net_handshake_wipe(&hs);
}

// Each reason a response that passed size and mac1 is dropped; none of them
// disturbs the waiting handshake, which the genuine response then completes.
TEST(NetHandshake, ResponseDropReasonsLeaveTheHandshakeWaiting) {
    handshake_pair hp;
    hp.initiate(0x0A0B0C0D);
    hp.respond();
    const NET_HANDSHAKE before = hp.hs_i;
    NET_P2 p2{};

    for (const bad_key &k : bad_keys(hp.responder)) {
        uint8_t m[NET_RESPONSE_SIZE];
        std::memcpy(m, hp.response, sizeof m);
        std::memcpy(m + NET_RESP_OFF_EPHEMERAL, k.key, NET_KEY_SIZE);
        EXPECT_EQ(net_response_consume(&hp.hs_i, &hp.initiator, m, &p2), NET_DROP_KEY) << k.what;
    }
    for (size_t at :
         {NET_RESP_OFF_P2, NET_RESP_OFF_MAC1 - 1, NET_RESP_OFF_EPHEMERAL + 5, NET_OFF_SENDER}) {
        uint8_t m[NET_RESPONSE_SIZE];
        std::memcpy(m, hp.response, sizeof m);
        m[at] ^= 0x02;
        const net_result r = net_response_consume(&hp.hs_i, &hp.initiator, m, &p2);
        // A changed ephemeral is mostly off the curve; when it is not, the
        // tag fails. A changed sender index is not sealed: it opens.
        if (at == NET_OFF_SENDER) {
            EXPECT_EQ(r, NET_OK);
            hp.hs_i = before;
        } else {
            EXPECT_TRUE(r == NET_DROP_DECRYPT || r == NET_DROP_KEY) << at << " " << int(r);
        }
    }
    {
        uint8_t m[NET_RESPONSE_SIZE];
        std::memcpy(m, hp.response, sizeof m);
        net_put_le32(m + NET_RESP_OFF_RECEIVER, 0x0A0B0C0E);
        EXPECT_EQ(net_response_consume(&hp.hs_i, &hp.initiator, m, &p2), NET_DROP_UNKNOWN_INDEX);
    }
    EXPECT_EQ(std::memcmp(&before, &hp.hs_i, sizeof before), 0) << "the handshake still waits";

    ASSERT_EQ(net_response_consume(&hp.hs_i, &hp.initiator, hp.response, &p2), NET_OK);
    EXPECT_EQ(net_response_consume(&hp.hs_i, &hp.initiator, hp.response, &p2),
              NET_DROP_UNKNOWN_INDEX)
        << "a completed handshake waits for no response";
}

TEST(NetHandshake, FreshEphemeralKeys) {
    NET_KEYPAIR a{}, b{};
    ASSERT_EQ(net_ephemeral_generate(&a), 0);
    ASSERT_EQ(net_ephemeral_generate(&b), 0);
    EXPECT_NE(hex(a.private_key, 32), hex(b.private_key, 32));
    EXPECT_EQ(crypto_p256_valid_public_key(a.public_key), CRYPTO_PUBKEY_VALID);
    EXPECT_EQ(net_ephemeral_generate(nullptr), -1);
}

} // namespace

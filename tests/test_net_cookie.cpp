// mac1, mac2, cookie secrets and cookie replies: what a side checks before
// any DH, and the round that makes an initiator under load prove its
// address. Each drop is reached by a message that passes the earlier checks.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/un.h>

#include "net_test_support.h"

namespace {

using namespace net_test;

constexpr uint64_t T0 = 5000000; // a monotonic time in ms, well past zero

NET_COOKIE_SECRETS secrets_at(uint64_t now, uint8_t fill) {
    NET_COOKIE_SECRETS s{};
    uint8_t fresh[NET_COOKIE_SECRET_SIZE];
    std::memset(fresh, fill, sizeof fresh);
    net_cookie_secret_replace(&s, now, fresh);
    return s;
}

void replace(NET_COOKIE_SECRETS *s, uint64_t now, uint8_t fill) {
    uint8_t fresh[NET_COOKIE_SECRET_SIZE];
    std::memset(fresh, fill, sizeof fresh);
    net_cookie_secret_replace(s, now, fresh);
}

// mac1 covers every byte before it, and only this receiver's key makes it.
TEST(NetCookie, Mac1CoversTheMessage) {
    handshake_pair hp;
    hp.initiate();
    hp.respond();
    ASSERT_EQ(net_mac1_check(hp.initiation, NET_INITIATION_SIZE, hp.mac1_to_responder), NET_OK);
    ASSERT_EQ(net_mac1_check(hp.response, NET_RESPONSE_SIZE, hp.mac1_to_initiator), NET_OK);
    EXPECT_EQ(net_mac1_check(hp.initiation, NET_INITIATION_SIZE, hp.mac1_to_initiator),
              NET_DROP_MAC1);
    for (size_t at = 0; at < NET_INIT_OFF_MAC2; at += 7) {
        uint8_t m[NET_INITIATION_SIZE];
        std::memcpy(m, hp.initiation, sizeof m);
        m[at] ^= 0x10;
        EXPECT_EQ(net_mac1_check(m, sizeof m, hp.mac1_to_responder), NET_DROP_MAC1) << at;
    }
    uint8_t m[NET_INITIATION_SIZE];
    std::memcpy(m, hp.initiation, sizeof m);
    m[NET_INIT_OFF_MAC2] ^= 1; // mac2 is not covered by mac1
    EXPECT_EQ(net_mac1_check(m, sizeof m, hp.mac1_to_responder), NET_OK);
    EXPECT_EQ(net_mac1_check(hp.initiation, NET_RESPONSE_SIZE, hp.mac1_to_responder),
              NET_DROP_MAC1);
    EXPECT_EQ(net_macs_write(m, 100, hp.mac1_to_responder, nullptr), -1);
    EXPECT_EQ(net_mac1_of(m, 100), nullptr);
    EXPECT_EQ(net_mac1_of(m, sizeof m), m + NET_INIT_OFF_MAC1);
}

TEST(NetCookie, SourceBytesByFamily) {
    EXPECT_EQ(hex(source_of(AF_INET, "192.0.2.7", 0x1234).data(), 6), "c00002071234");
    const bytes v6 = source_of(AF_INET6, "2001:db8::9", 443);
    EXPECT_EQ(hex(v6.data(), v6.size()), "20010db800000000000000000000000901bb");
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    uint8_t out[NET_SOURCE_MAX];
    EXPECT_EQ(net_source_bytes(&unix_addr, out), 0u);
}

// The secret is replaced every 120 s and the one before it kept; a secret
// left unreplaced for two lifetimes is not kept as the previous one.
TEST(NetCookie, SecretLifetimes) {
    NET_COOKIE_SECRETS s{};
    EXPECT_TRUE(net_cookie_secret_due(&s, T0));
    replace(&s, T0, 0x11);
    EXPECT_TRUE(s.has_current);
    EXPECT_FALSE(s.has_previous);
    EXPECT_FALSE(net_cookie_secret_due(&s, T0 + NET_COOKIE_SECRET_MS - 1));
    EXPECT_TRUE(net_cookie_secret_due(&s, T0 + NET_COOKIE_SECRET_MS));
    replace(&s, T0 + NET_COOKIE_SECRET_MS, 0x22);
    EXPECT_TRUE(s.has_previous);
    EXPECT_EQ(s.previous[0], 0x11);
    EXPECT_EQ(s.current[0], 0x22);
    replace(&s, T0 + 3 * NET_COOKIE_SECRET_MS, 0x33);
    EXPECT_FALSE(s.has_previous);
    EXPECT_EQ(s.previous[0], 0);
    net_cookie_secrets_wipe(&s);
    EXPECT_FALSE(s.has_current);
    EXPECT_EQ(s.current[0], 0);
}

// mac2 passes with a cookie of the current or the previous secret for the
// message's own source, and fails for any other source, secret or byte.
TEST(NetCookie, Mac2ChecksSourceAndSecret) {
    handshake_pair hp;
    hp.initiate();
    const bytes source = source_of(AF_INET, "198.51.100.2", 40000);
    NET_COOKIE_SECRETS s = secrets_at(T0, 0x5A);
    EXPECT_EQ(net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &s, source.data(), source.size()),
              NET_DROP_MAC2)
        << "no cookie: zero mac2";

    uint8_t cookie[NET_COOKIE_SIZE];
    ASSERT_EQ(net_cookie_make(s.current, source.data(), source.size(), cookie), 0);
    ASSERT_EQ(net_macs_write(hp.initiation, NET_INITIATION_SIZE, hp.mac1_to_responder, cookie), 0);
    EXPECT_EQ(net_mac1_check(hp.initiation, NET_INITIATION_SIZE, hp.mac1_to_responder), NET_OK);
    EXPECT_EQ(net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &s, source.data(), source.size()),
              NET_OK);

    for (const bytes &other :
         {source_of(AF_INET, "198.51.100.2", 40001), source_of(AF_INET, "198.51.100.3", 40000),
          source_of(AF_INET6, "::ffff:198.51.100.2", 40000)})
        EXPECT_EQ(
            net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &s, other.data(), other.size()),
            NET_DROP_MAC2);
    uint8_t m[NET_INITIATION_SIZE];
    std::memcpy(m, hp.initiation, sizeof m);
    m[NET_INIT_OFF_MAC1] ^= 1; // mac2 covers mac1
    EXPECT_EQ(net_mac2_check(m, sizeof m, &s, source.data(), source.size()), NET_DROP_MAC2);

    replace(&s, T0 + NET_COOKIE_SECRET_MS, 0x6B);
    EXPECT_EQ(net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &s, source.data(), source.size()),
              NET_OK)
        << "a cookie of the previous secret";
    replace(&s, T0 + 2 * NET_COOKIE_SECRET_MS, 0x7C);
    EXPECT_EQ(net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &s, source.data(), source.size()),
              NET_DROP_MAC2)
        << "two replacements later";
    const NET_COOKIE_SECRETS none{};
    EXPECT_EQ(
        net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &none, source.data(), source.size()),
        NET_DROP_MAC2);
}

// Under load: the initiation without mac2 is answered with a cookie reply,
// the initiator opens it with the mac1 it sent, and its next initiation
// (fresh ephemeral, same source) passes mac2 and completes the handshake.
TEST(NetCookie, CookieReplyRoundTrip) {
    handshake_pair hp;
    hp.initiate(0x99887766);
    const bytes source = source_of(AF_INET6, "2001:db8::1", 51820);
    const NET_COOKIE_SECRETS s = secrets_at(T0, 0x42);
    ASSERT_EQ(net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &s, source.data(), source.size()),
              NET_DROP_MAC2);
    const uint8_t nonce[NET_COOKIE_NONCE_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t reply[NET_COOKIE_REPLY_SIZE];
    ASSERT_EQ(net_cookie_reply_create(&s, hp.responder.public_key, source.data(), source.size(),
                                      hp.initiation, NET_INITIATION_SIZE, nonce, reply),
              0);
    uint8_t type = 0;
    ASSERT_EQ(net_message_check(reply, sizeof reply, &type), NET_OK);
    EXPECT_EQ(type, NET_MSG_COOKIE_REPLY);
    EXPECT_EQ(net_read_le32(reply + NET_COOKIE_OFF_RECEIVER), 0x99887766u);
    EXPECT_EQ(hex(reply + NET_COOKIE_OFF_NONCE, 12), hex(nonce, 12));

    const uint8_t *mac1 = net_mac1_of(hp.initiation, NET_INITIATION_SIZE);
    uint8_t cookie[NET_COOKIE_SIZE], expected[NET_COOKIE_SIZE];
    ASSERT_EQ(net_cookie_reply_consume(reply, hp.responder.public_key, mac1, cookie), NET_OK);
    ASSERT_EQ(net_cookie_make(s.current, source.data(), source.size(), expected), 0);
    EXPECT_EQ(hex(cookie, 16), hex(expected, 16));

    NET_COOKIE_HELD held{};
    EXPECT_EQ(net_cookie_usable(&held, T0), nullptr);
    net_cookie_hold(&held, cookie, T0);
    ASSERT_NE(net_cookie_usable(&held, T0 + NET_COOKIE_USABLE_MS - 1), nullptr);
    EXPECT_EQ(net_cookie_usable(&held, T0 + NET_COOKIE_USABLE_MS), nullptr);

    hp.initiate(0x99887767);
    ASSERT_EQ(net_macs_write(hp.initiation, NET_INITIATION_SIZE, hp.mac1_to_responder,
                             net_cookie_usable(&held, T0 + 1)),
              0);
    EXPECT_EQ(net_mac2_check(hp.initiation, NET_INITIATION_SIZE, &s, source.data(), source.size()),
              NET_OK);
    hp.respond();
    session_keys si, sr;
    hp.complete(&si.k, &sr.k);
}

// A cookie reply opens only for the message it answers and only under the
// replying side's key; any changed byte fails.
TEST(NetCookie, CookieReplyDropReasons) {
    handshake_pair hp;
    hp.initiate();
    hp.respond();
    const bytes source = source_of(AF_INET, "127.0.0.1", 9);
    const NET_COOKIE_SECRETS s = secrets_at(T0, 0x24);
    const uint8_t nonce[NET_COOKIE_NONCE_SIZE] = {9};
    uint8_t reply[NET_COOKIE_REPLY_SIZE];
    // A reply to a response (the initiator's side replying) has its layout.
    ASSERT_EQ(net_cookie_reply_create(&s, hp.initiator.public_key, source.data(), source.size(),
                                      hp.response, NET_RESPONSE_SIZE, nonce, reply),
              0);
    EXPECT_EQ(net_read_le32(reply + NET_COOKIE_OFF_RECEIVER),
              net_read_le32(hp.response + NET_OFF_SENDER));
    const uint8_t *mac1 = net_mac1_of(hp.response, NET_RESPONSE_SIZE);
    uint8_t cookie[NET_COOKIE_SIZE];
    ASSERT_EQ(net_cookie_reply_consume(reply, hp.initiator.public_key, mac1, cookie), NET_OK);
    EXPECT_EQ(net_cookie_reply_consume(reply, hp.responder.public_key, mac1, cookie),
              NET_DROP_DECRYPT)
        << "sealed under the other side's key";
    EXPECT_EQ(net_cookie_reply_consume(reply, hp.initiator.public_key,
                                       net_mac1_of(hp.initiation, NET_INITIATION_SIZE), cookie),
              NET_DROP_DECRYPT)
        << "for another message";
    for (size_t at = NET_COOKIE_OFF_NONCE; at < NET_COOKIE_REPLY_SIZE; at += 5) {
        uint8_t r[NET_COOKIE_REPLY_SIZE];
        std::memcpy(r, reply, sizeof r);
        r[at] ^= 0x08;
        EXPECT_EQ(net_cookie_reply_consume(r, hp.initiator.public_key, mac1, cookie),
                  NET_DROP_DECRYPT)
            << at;
    }
    const NET_COOKIE_SECRETS none{};
    EXPECT_EQ(net_cookie_reply_create(&none, hp.initiator.public_key, source.data(), source.size(),
                                      hp.response, NET_RESPONSE_SIZE, nonce, reply),
              -1);
    EXPECT_EQ(net_cookie_reply_create(&s, hp.initiator.public_key, source.data(), source.size(),
                                      hp.response, 52, nonce, reply),
              -1);
}

} // namespace

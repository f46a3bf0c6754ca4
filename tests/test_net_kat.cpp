// The net wire against the known answers of an independent implementation:
// every message, chaining key, handshake hash, transport key, cookie and
// data message of the three vectors, byte for byte, made by the initiator's
// and the responder's functions in turn (each side reads what the other
// made), with the inputs the file's header derives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net_test_support.h"

namespace {

using namespace net_test;

struct vector_inputs {
    int v;
    uint32_t initiator_index, responder_index;
    uint64_t seconds;
    uint16_t keepalive, responder_mtu;
};

constexpr vector_inputs VECTORS[] = {
    {1, 0x10203041, 0xA0B0C0D1, 1700000100, 25, 1400},
    {2, 0x10203042, 0xA0B0C0D2, 1700000200, 0, 1400},
    {3, 0x10203043, 0xA0B0C0D3, 1700000300, 10, 1280},
};

constexpr uint32_t KAT_NANOS = 117440512; // 7 * 2^24

bytes sha256_of(const std::string &label) {
    bytes d(CRYPTO_SHA256_SIZE);
    EXPECT_EQ(crypto_sha256(label.data(), label.size(), d.data()), 1);
    return d;
}

// scalar(L) = (SHA-256(L) mod (n - 1)) + 1. The digests of the file's labels
// lie below n - 1 (checked against the listed keys), so this is the digest
// plus one.
NET_KEYPAIR keypair_of(const std::string &label) {
    NET_KEYPAIR k{};
    const bytes d = sha256_of(label);
    std::memcpy(k.private_key, d.data(), sizeof k.private_key);
    for (int i = 31; i >= 0 && ++k.private_key[i] == 0; i--) {
    }
    EXPECT_EQ(crypto_p256_compute_public_key(k.private_key, k.public_key), 1);
    return k;
}

// "netwire-kat-v<v>" then suffix, appended piece by piece (see kat_bytes).
std::string vector_label(int v, const char *suffix) {
    std::string label = "netwire-kat-v";
    label += std::to_string(v);
    label += suffix;
    return label;
}

bytes cookie_nonce(int v) {
    bytes d = sha256_of(vector_label(v, "-cookie-nonce"));
    d.resize(NET_COOKIE_NONCE_SIZE);
    return d;
}

NET_COOKIE_SECRETS secrets_from(const std::string &label) {
    NET_COOKIE_SECRETS s{};
    const bytes secret = sha256_of(label);
    net_cookie_secret_replace(&s, 1000, secret.data());
    return s;
}

bytes plaintext(size_t len, bool r2i) {
    bytes p(len);
    for (size_t j = 0; j < len; j++)
        p[j] = static_cast<uint8_t>(j + len + (r2i ? 0x80 : 0));
    return p;
}

NET_P1 p1_of(const vector_inputs &in, uint64_t seconds, uint32_t nanos) {
    NET_P1 p1{{}, 0x0102030405060708ull, 1420, in.keepalive};
    net_timestamp_make(seconds, nanos, p1.timestamp);
    return p1;
}

// The two sides of one vector, their handshake state and their sessions.
struct kat_run {
    const vector_inputs &in;
    NET_KEYPAIR si = kat_keypair(in.v, "initiator_static");
    NET_KEYPAIR sr = kat_keypair(in.v, "responder_static");
    uint8_t mac1_to_i[NET_MAC1_KEY_SIZE] = {};
    uint8_t mac1_to_r[NET_MAC1_KEY_SIZE] = {};
    NET_HANDSHAKE hs_i{}, hs_r{};
    uint8_t initiation[NET_INITIATION_SIZE] = {};
    uint8_t response[NET_RESPONSE_SIZE] = {};
    session_keys keys_i, keys_r;

    explicit kat_run(const vector_inputs &v) : in(v) {
        EXPECT_EQ(net_mac1_key(si.public_key, mac1_to_i), 0);
        EXPECT_EQ(net_mac1_key(sr.public_key, mac1_to_r), 0);
    }

    void initiate(const uint8_t *cookie) {
        const NET_KEYPAIR e = kat_keypair(in.v, "initiator_ephemeral");
        const NET_P1 p1 = p1_of(in, in.seconds, KAT_NANOS);
        ASSERT_EQ(net_initiation_create(&hs_i, &si, sr.public_key, nullptr, &e, in.initiator_index,
                                        &p1, initiation),
                  0);
        EXPECT_EQ(hex(hs_i.ck, 32), kat_hex(in.v, "ck_init"));
        EXPECT_EQ(hex(hs_i.h, 32), kat_hex(in.v, "h_init"));
        ASSERT_EQ(net_macs_write(initiation, sizeof initiation, mac1_to_r, cookie), 0);
        EXPECT_EQ(hex(initiation, sizeof initiation), kat_hex(in.v, "initiation"));
    }

    // The responder reads the initiation: P1's fields, then its state.
    void consume_initiation() {
        ASSERT_EQ(net_mac1_check(initiation, sizeof initiation, mac1_to_r), NET_OK);
        uint8_t remote_static[NET_KEY_SIZE];
        ASSERT_EQ(net_initiation_consume(&hs_r, &sr, initiation, remote_static), NET_OK);
        EXPECT_EQ(hex(remote_static, NET_KEY_SIZE), hex(si.public_key, NET_KEY_SIZE));
        NET_P1 p1{};
        ASSERT_EQ(net_initiation_finish(&hs_r, &sr, nullptr, initiation, &p1), NET_OK);
        uint8_t p1_bytes[NET_P1_SIZE];
        net_p1_write(&p1, p1_bytes);
        EXPECT_EQ(hex(p1_bytes, sizeof p1_bytes), kat_hex(in.v, "p1"));
        EXPECT_EQ(p1.keepalive, in.keepalive);
        EXPECT_EQ(hs_r.remote_index, in.initiator_index);
        EXPECT_EQ(hex(hs_r.ck, 32), kat_hex(in.v, "ck_init"));
        EXPECT_EQ(hex(hs_r.h, 32), kat_hex(in.v, "h_init"));
    }

    void respond(const uint8_t *cookie) {
        const NET_KEYPAIR e = kat_keypair(in.v, "responder_ephemeral");
        const NET_P2 p2{0x1112131415161718ull, in.responder_mtu};
        ASSERT_EQ(net_response_create(&hs_r, &e, in.responder_index, &p2, response), 0);
        EXPECT_EQ(hex(hs_r.ck, 32), kat_hex(in.v, "ck_resp"));
        EXPECT_EQ(hex(hs_r.h, 32), kat_hex(in.v, "h_resp"));
        ASSERT_EQ(net_macs_write(response, sizeof response, mac1_to_i, cookie), 0);
        EXPECT_EQ(hex(response, sizeof response), kat_hex(in.v, "response"));
    }

    void consume_response() {
        ASSERT_EQ(net_mac1_check(response, sizeof response, mac1_to_i), NET_OK);
        NET_P2 p2{};
        ASSERT_EQ(net_response_consume(&hs_i, &si, response, &p2), NET_OK);
        uint8_t p2_bytes[NET_P2_SIZE];
        net_p2_write(&p2, p2_bytes);
        EXPECT_EQ(hex(p2_bytes, sizeof p2_bytes), kat_hex(in.v, "p2"));
        EXPECT_EQ(hex(hs_i.ck, 32), kat_hex(in.v, "ck_resp"));
        EXPECT_EQ(hex(hs_i.h, 32), kat_hex(in.v, "h_resp"));
    }

    void split() {
        NET_TRANSPORT_KEYS ki{}, kr{};
        ASSERT_EQ(net_split(&hs_i, &ki), 0);
        ASSERT_EQ(net_split(&hs_r, &kr), 0);
        EXPECT_EQ(hex(ki.send, 32), kat_hex(in.v, "key_i2r"));
        EXPECT_EQ(hex(ki.recv, 32), kat_hex(in.v, "key_r2i"));
        EXPECT_EQ(hex(kr.send, 32), kat_hex(in.v, "key_r2i"));
        EXPECT_EQ(hex(kr.recv, 32), kat_hex(in.v, "key_i2r"));
        EXPECT_EQ(ki.local_index, in.initiator_index);
        EXPECT_EQ(ki.remote_index, in.responder_index);
        EXPECT_EQ(kr.local_index, in.responder_index);
        EXPECT_EQ(kr.remote_index, in.initiator_index);
        ASSERT_EQ(net_session_keys_init(&keys_i.k, &ki), 0);
        ASSERT_EQ(net_session_keys_init(&keys_r.k, &kr), 0);
    }

    // One direction's data messages: sealed to the known bytes, opened by
    // the other side to the plaintext.
    void data(bool r2i, const uint64_t (&counters)[4], const size_t (&lengths)[4]) {
        NET_SESSION_KEYS &from = r2i ? keys_r.k : keys_i.k;
        NET_SESSION_KEYS &to = r2i ? keys_i.k : keys_r.k;
        for (int m = 0; m < 4; m++) {
            std::string name = r2i ? "data_r2i_" : "data_i2r_";
            name += std::to_string(counters[m]);
            name += '_';
            name += std::to_string(lengths[m]);
            SCOPED_TRACE(name);
            const bytes plain = plaintext(lengths[m], r2i);
            bytes msg(NET_DATA_MIN_SIZE + plain.size());
            ASSERT_EQ(net_data_seal(&from, counters[m], plain.data(), plain.size(), msg.data()), 0);
            EXPECT_EQ(hex(msg.data(), msg.size()), kat_hex(in.v, name));
            bytes opened(plain.size() + 1);
            uint64_t counter = 0;
            ASSERT_EQ(net_data_open(&to, msg.data(), msg.size(), opened.data(), &counter), NET_OK);
            EXPECT_EQ(counter, counters[m]);
            EXPECT_EQ(bytes(opened.begin(), opened.begin() + static_cast<long>(plain.size())),
                      plain);
        }
    }

    void all_data() {
        data(false, {0, 1, 2, 1ull << 32}, {0, 1, 64, 1400});
        data(true, {0, 1, 1ull << 32, (1ull << 32) + 1}, {64, 0, 1, 1400});
    }
};

TEST(NetKnownAnswers, InputsFollowTheFileRules) {
    for (const vector_inputs &in : VECTORS) {
        SCOPED_TRACE(in.v);
        const std::pair<const char *, std::string> roles[] = {
            {"initiator_static", "netwire-kat-initiator-static"},
            {"responder_static", "netwire-kat-responder-static"},
            {"initiator_ephemeral", vector_label(in.v, "-initiator-ephemeral")},
            {"responder_ephemeral", vector_label(in.v, "-responder-ephemeral")},
        };
        for (const auto &[role, label] : roles) {
            const NET_KEYPAIR listed = kat_keypair(in.v, role);
            const NET_KEYPAIR derived = keypair_of(label);
            EXPECT_EQ(hex(derived.private_key, 32), hex(listed.private_key, 32)) << role;
            EXPECT_EQ(hex(derived.public_key, 64), hex(listed.public_key, 64)) << role;
        }
        uint8_t idx[4];
        net_put_le32(idx, in.initiator_index);
        EXPECT_EQ(hex(idx, 4), kat_hex(in.v, "initiator_index"));
        net_put_le32(idx, in.responder_index);
        EXPECT_EQ(hex(idx, 4), kat_hex(in.v, "responder_index"));
        const NET_P1 p1 = p1_of(in, in.seconds, KAT_NANOS);
        uint8_t p1_bytes[NET_P1_SIZE];
        net_p1_write(&p1, p1_bytes);
        EXPECT_EQ(hex(p1_bytes, sizeof p1_bytes), kat_hex(in.v, "p1"));
    }
}

TEST(NetKnownAnswers, PlainHandshake) {
    kat_run run(VECTORS[0]);
    run.initiate(nullptr);
    run.consume_initiation();
    run.respond(nullptr);
    run.consume_response();
    run.split();
    run.all_data();
}

// The responder is under load: the first initiation carries no mac2 and gets
// a cookie reply; the retried one carries mac2 from that cookie and passes.
TEST(NetKnownAnswers, CookieRoundUnderLoad) {
    const vector_inputs &in = VECTORS[1];
    kat_run run(in);
    const NET_COOKIE_SECRETS secrets = secrets_from("netwire-kat-responder-cookie-secret");
    const bytes source = source_of(AF_INET, "127.0.0.1", 51820);
    EXPECT_EQ(hex(source.data(), source.size()), kat_hex(2, "source"));

    NET_HANDSHAKE first{};
    uint8_t first_msg[NET_INITIATION_SIZE];
    const NET_KEYPAIR e1 = keypair_of("netwire-kat-v2-initiator-ephemeral-first");
    const NET_P1 p1_first = p1_of(in, 1700000195, 486539264);
    ASSERT_EQ(net_initiation_create(&first, &run.si, run.sr.public_key, nullptr, &e1, 0x0F0E0D0C,
                                    &p1_first, first_msg),
              0);
    ASSERT_EQ(net_macs_write(first_msg, sizeof first_msg, run.mac1_to_r, nullptr), 0);
    EXPECT_EQ(hex(first_msg, sizeof first_msg), kat_hex(2, "initiation_first"));

    ASSERT_EQ(net_mac1_check(first_msg, sizeof first_msg, run.mac1_to_r), NET_OK);
    EXPECT_EQ(net_mac2_check(first_msg, sizeof first_msg, &secrets, source.data(), source.size()),
              NET_DROP_MAC2);
    uint8_t reply[NET_COOKIE_REPLY_SIZE];
    const bytes nonce = cookie_nonce(2);
    ASSERT_EQ(net_cookie_reply_create(&secrets, run.sr.public_key, source.data(), source.size(),
                                      first_msg, sizeof first_msg, nonce.data(), reply),
              0);
    EXPECT_EQ(hex(reply, sizeof reply), kat_hex(2, "cookie_reply"));

    ASSERT_EQ(net_message_check(reply, sizeof reply, nullptr), NET_OK);
    EXPECT_EQ(net_read_le32(reply + NET_COOKIE_OFF_RECEIVER), first.local_index);
    uint8_t cookie[NET_COOKIE_SIZE];
    ASSERT_EQ(net_cookie_reply_consume(reply, run.sr.public_key,
                                       net_mac1_of(first_msg, sizeof first_msg), cookie),
              NET_OK);
    EXPECT_EQ(hex(cookie, sizeof cookie), kat_hex(2, "cookie"));
    net_handshake_wipe(&first);

    run.initiate(cookie);
    EXPECT_EQ(net_mac2_check(run.initiation, sizeof run.initiation, &secrets, source.data(),
                             source.size()),
              NET_OK);
    run.consume_initiation();
    run.respond(nullptr);
    run.consume_response();
    run.split();
    run.all_data();
}

// mac2 on both messages: the initiation's from the responder's cookie for
// 127.0.0.1:51820, the response's from the initiator's cookie for
// [::1]:51821; and the cookie reply that carried the latter.
TEST(NetKnownAnswers, MacsOnBothMessagesAndAnIpv6Cookie) {
    const vector_inputs &in = VECTORS[2];
    kat_run run(in);
    const NET_COOKIE_SECRETS secrets_r = secrets_from("netwire-kat-responder-cookie-secret");
    const NET_COOKIE_SECRETS secrets_i = secrets_from("netwire-kat-initiator-cookie-secret");
    EXPECT_EQ(hex(secrets_r.current, 32), kat_hex(3, "cookie_secret_responder"));
    EXPECT_EQ(hex(secrets_i.current, 32), kat_hex(3, "cookie_secret_initiator"));
    const bytes source_i = source_of(AF_INET, "127.0.0.1", 51820);
    const bytes source_r = source_of(AF_INET6, "::1", 51821);
    EXPECT_EQ(hex(source_r.data(), source_r.size()), kat_hex(3, "source_of_response"));

    uint8_t cookie_i[NET_COOKIE_SIZE], cookie_r[NET_COOKIE_SIZE];
    ASSERT_EQ(net_cookie_make(secrets_r.current, source_i.data(), source_i.size(), cookie_i), 0);
    ASSERT_EQ(net_cookie_make(secrets_i.current, source_r.data(), source_r.size(), cookie_r), 0);
    EXPECT_EQ(hex(cookie_i, 16), kat_hex(3, "cookie_initiation"));
    EXPECT_EQ(hex(cookie_r, 16), kat_hex(3, "cookie_response"));

    run.initiate(cookie_i);
    EXPECT_EQ(net_mac2_check(run.initiation, sizeof run.initiation, &secrets_r, source_i.data(),
                             source_i.size()),
              NET_OK);
    run.consume_initiation();
    run.respond(cookie_r);
    EXPECT_EQ(net_mac2_check(run.response, sizeof run.response, &secrets_i, source_r.data(),
                             source_r.size()),
              NET_OK);

    uint8_t reply[NET_COOKIE_REPLY_SIZE];
    const bytes nonce = cookie_nonce(3);
    ASSERT_EQ(net_cookie_reply_create(&secrets_i, run.si.public_key, source_r.data(),
                                      source_r.size(), run.response, sizeof run.response,
                                      nonce.data(), reply),
              0);
    EXPECT_EQ(hex(reply, sizeof reply), kat_hex(3, "cookie_reply_to_response"));
    uint8_t cookie[NET_COOKIE_SIZE];
    ASSERT_EQ(net_cookie_reply_consume(reply, run.si.public_key,
                                       net_mac1_of(run.response, sizeof run.response), cookie),
              NET_OK);
    EXPECT_EQ(hex(cookie, 16), kat_hex(3, "cookie_response"));

    run.consume_response();
    run.split();
    run.all_data();
}

} // namespace

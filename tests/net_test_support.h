// Fixtures of the net wire's tests: the known answers of netwire_kat.txt as
// one name-to-bytes table, the vectors' key pairs, and a handshake run
// through to its two sessions' keys.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <string>

#include "net_cookie.h"
#include "net_data.h"
#include "net_handshake.h"
#include "test_support.h"

namespace net_test {

using krel_test::bytes;
using krel_test::from_hex;
using krel_test::to_hex;

// Every "vN.name = hex" line of the file, by its full name.
inline const std::map<std::string, std::string> &kat() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> all;
        for (const auto &record :
             krel_test::read_kat_records(std::string(KREL_TEST_DATA_DIR) + "/netwire_kat.txt"))
            all.insert(record.begin(), record.end());
        return all;
    }();
    return table;
}

inline bytes kat_bytes(int v, const std::string &name) {
    // Appended piece by piece: GCC 12 reports a false -Wrestrict for a
    // literal + std::string chain at -O2 and above (its bug 105651).
    std::string key = "v";
    key += std::to_string(v);
    key += '.';
    key += name;
    const auto it = kat().find(key);
    EXPECT_NE(it, kat().end()) << key;
    return it == kat().end() ? bytes{} : from_hex(it->second);
}

inline std::string kat_hex(int v, const std::string &name) {
    const bytes b = kat_bytes(v, name);
    return to_hex(b.data(), b.size());
}

inline std::string hex(const uint8_t *p, size_t n) {
    return to_hex(p, n);
}

// A key pair from the file's private and public key of one role
// ("initiator_static", "responder_ephemeral", ...).
inline NET_KEYPAIR kat_keypair(int v, const std::string &role) {
    NET_KEYPAIR k{};
    const bytes priv = kat_bytes(v, role + "_priv");
    const bytes pub = kat_bytes(v, role + "_pub");
    if (priv.size() == sizeof k.private_key) std::memcpy(k.private_key, priv.data(), priv.size());
    if (pub.size() == sizeof k.public_key) std::memcpy(k.public_key, pub.data(), pub.size());
    return k;
}

inline NET_KEYPAIR fresh_keypair() {
    NET_KEYPAIR k{};
    EXPECT_EQ(net_ephemeral_generate(&k), 0);
    return k;
}

// The source address bytes of an IPv4 or IPv6 address text and a port.
inline bytes source_of(int family, const char *address, uint16_t port) {
    sockaddr_storage ss{};
    ss.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_pton(AF_INET, address, &a->sin_addr);
        a->sin_port = htons(port);
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        a->sin6_port = htons(port);
    }
    uint8_t out[NET_SOURCE_MAX];
    const size_t n = net_source_bytes(&ss, out);
    return bytes(out, out + n);
}

// Two peers with fresh static keys and the messages of one handshake between
// them, run by the public functions in the receive order (mac1 first).
struct handshake_pair {
    NET_KEYPAIR initiator = fresh_keypair();
    NET_KEYPAIR responder = fresh_keypair();
    uint8_t mac1_to_initiator[NET_MAC1_KEY_SIZE] = {};
    uint8_t mac1_to_responder[NET_MAC1_KEY_SIZE] = {};
    NET_HANDSHAKE hs_i{};
    NET_HANDSHAKE hs_r{};
    NET_P1 p1{{}, 0x0102030405060708ull, 1420, 25};
    NET_P2 p2{0x1112131415161718ull, 1400};
    uint8_t initiation[NET_INITIATION_SIZE] = {};
    uint8_t response[NET_RESPONSE_SIZE] = {};

    handshake_pair() {
        net_timestamp_make(1700000000, 117440512, p1.timestamp);
        EXPECT_EQ(net_mac1_key(initiator.public_key, mac1_to_initiator), 0);
        EXPECT_EQ(net_mac1_key(responder.public_key, mac1_to_responder), 0);
    }
    ~handshake_pair() {
        net_handshake_wipe(&hs_i);
        net_handshake_wipe(&hs_r);
    }

    // The initiator's message, with its macs.
    void initiate(uint32_t index = 0x11223344) {
        const NET_KEYPAIR e = fresh_keypair();
        ASSERT_EQ(net_initiation_create(&hs_i, &initiator, responder.public_key, nullptr, &e, index,
                                        &p1, initiation),
                  0);
        ASSERT_EQ(net_macs_write(initiation, sizeof initiation, mac1_to_responder, nullptr), 0);
    }

    // The responder's side of the initiation, then its response.
    void respond(uint32_t index = 0x55667788) {
        uint8_t remote_static[NET_KEY_SIZE];
        NET_P1 got{};
        ASSERT_EQ(net_mac1_check(initiation, sizeof initiation, mac1_to_responder), NET_OK);
        ASSERT_EQ(net_initiation_consume(&hs_r, &responder, initiation, remote_static), NET_OK);
        ASSERT_EQ(std::memcmp(remote_static, initiator.public_key, NET_KEY_SIZE), 0);
        ASSERT_EQ(net_initiation_finish(&hs_r, &responder, nullptr, initiation, &got), NET_OK);
        const NET_KEYPAIR e = fresh_keypair();
        ASSERT_EQ(net_response_create(&hs_r, &e, index, &p2, response), 0);
        ASSERT_EQ(net_macs_write(response, sizeof response, mac1_to_initiator, nullptr), 0);
    }

    // Both sides' session keys after the initiator has read the response.
    void complete(NET_SESSION_KEYS *si, NET_SESSION_KEYS *sr) {
        NET_P2 got{};
        ASSERT_EQ(net_mac1_check(response, sizeof response, mac1_to_initiator), NET_OK);
        ASSERT_EQ(net_response_consume(&hs_i, &initiator, response, &got), NET_OK);
        NET_TRANSPORT_KEYS ki{}, kr{};
        ASSERT_EQ(net_split(&hs_i, &ki), 0);
        ASSERT_EQ(net_split(&hs_r, &kr), 0);
        ASSERT_EQ(net_session_keys_init(si, &ki), 0);
        ASSERT_EQ(net_session_keys_init(sr, &kr), 0);
    }
};

// Session keys released at the end of a test.
struct session_keys {
    NET_SESSION_KEYS k{};
    session_keys() = default;
    ~session_keys() { net_session_keys_release(&k); }
    session_keys(const session_keys &) = delete;
    session_keys &operator=(const session_keys &) = delete;
};

} // namespace net_test

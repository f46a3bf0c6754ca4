// The allowed-prefix table: longest prefix over both families, against a
// plain scan of every prefix; duplicates and edges of the lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "net_allowed.h"

namespace {

// Stand-ins for peers: the table only compares and returns the pointers.
DEZE_CONN *peer(uintptr_t n) {
    return reinterpret_cast<DEZE_CONN *>(n * 16);
}

struct table_t {
    NET_ALLOWED *t = net_allowed_create();
    ~table_t() { net_allowed_free(t); }
};

struct prefix_t {
    bool v6;
    uint8_t addr[16];
    uint8_t len;
    DEZE_CONN *peer;
};

// Whether addr lies in p: the model, bit by bit.
bool holds(const prefix_t &p, const uint8_t *addr) {
    for (unsigned i = 0; i < p.len; i++) {
        const unsigned byte = i / 8, bit = 7 - i % 8;
        if (((p.addr[byte] >> bit) & 1) != ((addr[byte] >> bit) & 1)) return false;
    }
    return true;
}

DEZE_CONN *scan(const std::vector<prefix_t> &all, bool v6, const uint8_t *addr) {
    const prefix_t *best = nullptr;
    for (const auto &p : all)
        if (p.v6 == v6 && holds(p, addr) && (!best || p.len > best->len)) best = &p;
    return best ? best->peer : nullptr;
}

TEST(NetAllowed, LongestPrefixOfEitherFamily) {
    table_t t;
    const uint8_t net8[4] = {10, 0, 0, 0}, net16[4] = {10, 1, 0, 0}, host[4] = {10, 1, 2, 3};
    const uint8_t any[16] = {}, v6net[16] = {0xfd, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(net_allowed_add(t.t, false, net8, 8, peer(1)), 0);
    ASSERT_EQ(net_allowed_add(t.t, false, net16, 16, peer(2)), 0);
    ASSERT_EQ(net_allowed_add(t.t, false, host, 32, peer(3)), 0);
    ASSERT_EQ(net_allowed_add(t.t, true, v6net, 64, peer(4)), 0);
    ASSERT_EQ(net_allowed_add(t.t, true, any, 0, peer(5)), 0);

    const struct {
        bool v6;
        std::vector<uint8_t> addr;
        DEZE_CONN *want;
    } cases[] = {
        {false, {10, 1, 2, 3}, peer(3)},
        {false, {10, 1, 2, 4}, peer(2)},
        {false, {10, 2, 0, 1}, peer(1)},
        {false, {11, 0, 0, 1}, nullptr},
        {true, {0xfd, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}, peer(4)},
        {true, {0xfd, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9}, peer(5)},
        // An IPv4 address never meets an IPv6 prefix, ::/0 included.
        {false, {0, 0, 0, 0}, nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(net_allowed_lookup(t.t, c.v6, c.addr.data()), c.want)
            << static_cast<int>(c.addr[0]) << "." << static_cast<int>(c.addr[1]);
}

TEST(NetAllowed, HostBitsClearedAndDuplicatesKeepTheirFirstPeer) {
    table_t t;
    const uint8_t a[4] = {192, 168, 7, 9}, b[4] = {192, 168, 7, 200};
    ASSERT_EQ(net_allowed_add(t.t, false, a, 24, peer(1)), 0);
    EXPECT_EQ(net_allowed_add(t.t, false, b, 24, peer(2)), 1); // the same 192.168.7.0/24
    EXPECT_EQ(t.t->count, 1u);
    EXPECT_EQ(t.t->entries[0].addr[3], 0);
    const uint8_t q[4] = {192, 168, 7, 1};
    EXPECT_EQ(net_allowed_lookup(t.t, false, q), peer(1));
    // The same bits under another length are another prefix.
    EXPECT_EQ(net_allowed_add(t.t, false, a, 23, peer(2)), 0);
    EXPECT_EQ(net_allowed_add(t.t, false, a, 33, peer(2)), -1);
    const uint8_t v6[16] = {};
    EXPECT_EQ(net_allowed_add(t.t, true, v6, 129, peer(2)), -1);
    EXPECT_EQ(net_allowed_add(nullptr, false, a, 8, peer(2)), -1);
    EXPECT_EQ(net_allowed_add(t.t, false, a, 8, nullptr), -1);
    EXPECT_EQ(net_allowed_lookup(nullptr, false, q), nullptr);
    EXPECT_EQ(net_allowed_lookup(t.t, false, nullptr), nullptr);
}

// Thousands of random prefixes of both families, clustered so that they
// nest, against the scan at random addresses and at every prefix's own.
TEST(NetAllowed, AgreesWithAScanOfEveryPrefix) {
    std::mt19937 rng(23);
    table_t t;
    std::vector<prefix_t> all;
    for (int i = 0; i < 3000; i++) {
        prefix_t p{};
        p.v6 = rng() % 2 == 0;
        const unsigned bytes = p.v6 ? 16 : 4;
        for (unsigned k = 0; k < bytes; k++)
            p.addr[k] = static_cast<uint8_t>(k < 2 ? 0x0A + rng() % 2 : rng());
        p.len = static_cast<uint8_t>(rng() % ((p.v6 ? 128 : 32) + 1));
        p.peer = peer(static_cast<uintptr_t>(i + 1));
        uint8_t masked[16];
        net_allowed_mask(p.addr, p.len, masked);
        memcpy(p.addr, masked, sizeof masked);
        const int rc = net_allowed_add(t.t, p.v6, p.addr, p.len, p.peer);
        ASSERT_GE(rc, 0);
        if (rc == 0) all.push_back(p);
    }
    for (int i = 0; i < 20000; i++) {
        uint8_t addr[16];
        const bool v6 = i % 2 == 0;
        if (i % 4 < 2) {
            const prefix_t &p = all[rng() % all.size()];
            memcpy(addr, p.addr, 16);
            addr[(v6 ? 15 : 3)] ^= static_cast<uint8_t>(rng() % 4);
        } else {
            for (auto &b : addr)
                b = static_cast<uint8_t>(rng());
            addr[0] = static_cast<uint8_t>(0x0A + rng() % 2);
        }
        ASSERT_EQ(net_allowed_lookup(t.t, v6, addr), scan(all, v6, addr)) << "query " << i;
    }
}

} // namespace

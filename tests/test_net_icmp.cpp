// The ICMP and ICMPv6 errors of the data plane: exact bytes of each kind
// (checked against an independent computation), checksums, how much is
// quoted, and the packets that must get no answer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net_icmp.h"
#include "test_support.h"

namespace {

using krel_test::bytes;
using krel_test::from_hex;
using krel_test::to_hex;

// An echo request 10.9.0.1 -> 10.9.0.7 (DF, TTL 64) and fd00::1 -> fd00::7.
const char *const PING4 = "4500001c12344000400114940a0900010a0900070800f7fc00010002";
const char *const PING6 = "6000000000083a40fd000000000000000000000000000001"
                          "fd0000000000000000000000000000078000000000010002";

std::string build(net_icmp_kind kind, const bytes &packet, uint32_t mtu) {
    uint8_t out[NET_ICMP_MAX];
    const size_t n = net_icmp_build(kind, packet.data(), packet.size(), mtu, out);
    return to_hex(out, n);
}

TEST(NetIcmp, ExactBytesOfEachError) {
    const struct {
        net_icmp_kind kind;
        const char *packet;
        uint32_t mtu;
        std::string want;
    } cases[] = {
        {NET_ICMP_NO_ROUTE, PING4, 1380,
         std::string("4500003800000000400166ac0a0900070a090001") + "0300fcff00000000" + PING4},
        {NET_ICMP_TOO_BIG, PING4, 1380,
         std::string("4500003800000000400166ac0a0900070a090001") + "0304f79700000564" + PING4},
        {NET_ICMP_NO_ROUTE, PING6, 1280,
         std::string("6000000000383a40fd000000000000000000000000000007"
                     "fd000000000000000000000000000001") +
             "0100f02d00000000" + PING6},
        {NET_ICMP_TOO_BIG, PING6, 1280,
         std::string("6000000000383a40fd000000000000000000000000000007"
                     "fd000000000000000000000000000001") +
             "0200ea2d00000500" + PING6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(build(c.kind, from_hex(c.packet), c.mtu), c.want) << c.kind << " " << c.packet;
}

// A packet of n bytes: the whole of `head`, then a counting payload.
bytes sized(const char *head, size_t n) {
    bytes p = from_hex(head);
    const size_t kept = p.size();
    p.resize(n);
    for (size_t i = kept; i < n; i++)
        p[i] = static_cast<uint8_t>(i);
    return p;
}

// The first n bytes of hex.
bytes first(const char *hex, size_t n) {
    bytes p = from_hex(hex);
    p.resize(n);
    return p;
}

TEST(NetIcmp, QuotesWhatFitsAndEveryChecksumHolds) {
    for (size_t n : {29, 548, 549, 1400}) {
        bytes p = sized(PING4, n);
        uint8_t out[NET_ICMP_MAX];
        const size_t len = net_icmp_build(NET_ICMP_TOO_BIG, p.data(), p.size(), 1300, out);
        ASSERT_EQ(len, std::min<size_t>(28 + n, NET_ICMP4_MAX)) << n;
        EXPECT_EQ(out[2] << 8 | out[3], static_cast<int>(len));
        EXPECT_EQ(net_icmp_checksum(out, 20, 0), 0) << "IPv4 header, " << n;
        EXPECT_EQ(net_icmp_checksum(out + 20, len - 20, 0), 0) << "ICMP, " << n;
        EXPECT_EQ(memcmp(out + 28, p.data(), len - 28), 0);
    }
    for (size_t n : {49, 1232, 1233, 1400}) {
        bytes p = sized(PING6, n);
        uint8_t out[NET_ICMP_MAX];
        const size_t len = net_icmp_build(NET_ICMP_NO_ROUTE, p.data(), p.size(), 0, out);
        ASSERT_EQ(len, std::min<size_t>(48 + n, NET_ICMP6_MAX)) << n;
        EXPECT_EQ(out[4] << 8 | out[5], static_cast<int>(len - 40));
        // The sum over the pseudo-header and the message is all ones.
        uint8_t pseudo[40] = {};
        memcpy(pseudo, out + 8, 32);
        pseudo[34] = static_cast<uint8_t>((len - 40) >> 8);
        pseudo[35] = static_cast<uint8_t>(len - 40);
        pseudo[39] = 58;
        std::vector<uint8_t> all(pseudo, pseudo + 40);
        all.insert(all.end(), out + 40, out + len);
        EXPECT_EQ(net_icmp_checksum(all.data(), all.size(), 0), 0) << n;
        EXPECT_EQ(memcmp(out + 48, p.data(), len - 48), 0);
    }
}

// Sets byte `at` of a copy of hex to v.
bytes with(const char *hex, size_t at, uint8_t v) {
    bytes p = from_hex(hex);
    p[at] = v;
    return p;
}

TEST(NetIcmp, NoErrorForWhatMustNotBeAnswered) {
    bytes unreachable4 =
        from_hex(std::string("4500001c00000000400100000a0900010a090007") + "0300000000000000");
    bytes unreachable6 = with(PING6, 40, 1);
    const struct {
        const char *what;
        bytes packet;
    } cases[] = {
        {"an ICMP error", unreachable4},
        {"an ICMPv6 error", unreachable6},
        {"a later fragment", with(PING4, 7, 0x10)},
        {"an IPv4 multicast destination", with(PING4, 16, 224)},
        {"the IPv4 broadcast",
         from_hex("4500001c12344000400114940a090001ffffffff0800f7fc00010002")},
        {"an IPv4 source 0.x", with(PING4, 12, 0)},
        {"an IPv4 loopback source", with(PING4, 12, 127)},
        {"an IPv6 multicast source", with(PING6, 8, 0xff)},
        {"an IPv6 multicast destination", with(PING6, 24, 0xff)},
        {"IPv4 header length below 20", with(PING4, 0, 0x44)},
        {"IPv4 header longer than the packet", with(PING4, 0, 0x48)},
        {"neither IPv4 nor IPv6", with(PING4, 0, 0x55)},
        {"19 bytes of IPv4", first(PING4, 19)},
        {"39 bytes of IPv6", first(PING6, 39)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(build(NET_ICMP_NO_ROUTE, c.packet, 0), "") << c.what;
        EXPECT_EQ(build(NET_ICMP_TOO_BIG, c.packet, 1280), "") << c.what;
    }
    // The unspecified and the loopback IPv6 source.
    bytes p = from_hex(PING6);
    memset(p.data() + 8, 0, 16);
    EXPECT_EQ(build(NET_ICMP_NO_ROUTE, p, 0), "");
    p[23] = 1;
    EXPECT_EQ(build(NET_ICMP_NO_ROUTE, p, 0), "");
    // An echo request is answered: an informational ICMP message is no error.
    EXPECT_NE(build(NET_ICMP_NO_ROUTE, from_hex(PING4), 0), "");
    uint8_t out[NET_ICMP_MAX];
    EXPECT_EQ(net_icmp_build(NET_ICMP_NO_ROUTE, nullptr, 28, 0, out), 0u);
}

} // namespace

// The data plane's decisions apart from the device: where a packet read
// from the device goes (longest prefix, no peer, too big for the peer's
// MTU), and which packets a peer delivers reach the device (the source
// check through the same table); a link's host name resolved again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "deze_records.h"
#include "net_allowed.h"
#include "net_mtu.h"
#include "net_peer.h"
#include "net_plane.h"
#include "net_resolve.h"
#include "net_scenario_support.h"

namespace {

using packet_t = std::vector<uint8_t>;

// An IPv4 or IPv6 packet of len bytes from src to dst (text addresses).
packet_t packet(const char *src, const char *dst, size_t len) {
    packet_t p(len, 0);
    const bool v6 = strchr(src, ':') != nullptr;
    p[0] = v6 ? 0x60 : 0x45;
    inet_pton(v6 ? AF_INET6 : AF_INET, src, p.data() + (v6 ? 8 : 12));
    inet_pton(v6 ? AF_INET6 : AF_INET, dst, p.data() + (v6 ? 24 : 16));
    return p;
}

// Two peers: a holds 10.77.0.2/32 and fd77::2/128, b the wider
// 10.77.0.0/24 and fd77::/64 around them.
struct two_peers {
    NET_PEER peer_a{}, peer_b{};
    DEZE_CONN a{}, b{};
    NET_ALLOWED *table = net_allowed_create();
    two_peers() {
        a.net_peer = &peer_a;
        b.net_peer = &peer_b;
        add("10.77.0.2", 32, &a);
        add("fd77::2", 128, &a);
        add("10.77.0.0", 24, &b);
        add("fd77::", 64, &b);
    }
    ~two_peers() { net_allowed_free(table); }
    void add(const char *addr, uint8_t len, DEZE_CONN *conn) {
        uint8_t bytes[16] = {};
        const bool v6 = strchr(addr, ':') != nullptr;
        inet_pton(v6 ? AF_INET6 : AF_INET, addr, bytes);
        ASSERT_EQ(net_allowed_add(table, v6, bytes, len, conn), 0);
    }
    net_plane_route_t route(const packet_t &p, DEZE_CONN **conn, unsigned *mtu) const {
        return net_plane_route(table, p.data(), p.size(), conn, mtu);
    }
};

TEST(NetPlane, APacketFromTheDeviceGoesToTheLongestPrefixsPeer) {
    two_peers t;
    const struct {
        const char *dst;
        net_plane_route_t want;
        const DEZE_CONN *peer;
    } cases[] = {
        {"10.77.0.2", NET_PLANE_SEND, &t.a},       {"10.77.0.5", NET_PLANE_SEND, &t.b},
        {"fd77::2", NET_PLANE_SEND, &t.a},         {"fd77::5", NET_PLANE_SEND, &t.b},
        {"10.78.0.1", NET_PLANE_NO_PEER, nullptr}, {"fd78::1", NET_PLANE_NO_PEER, nullptr},
    };
    for (const auto &c : cases) {
        DEZE_CONN *conn = nullptr;
        unsigned mtu = 0;
        const char *src = strchr(c.dst, ':') ? "fd77::1" : "10.77.0.1";
        EXPECT_EQ(t.route(packet(src, c.dst, 84), &conn, &mtu), c.want) << c.dst;
        if (c.peer) {
            EXPECT_EQ(conn, c.peer) << c.dst;
        }
    }
    DEZE_CONN *conn = nullptr;
    unsigned mtu = 0;
    packet_t short4 = packet("10.77.0.1", "10.77.0.2", 20);
    short4.resize(19);
    EXPECT_EQ(t.route(short4, &conn, &mtu), NET_PLANE_NOT_IP);
    packet_t options_cut = packet("10.77.0.1", "10.77.0.2", 20);
    options_cut[0] = 0x46; // 24 bytes of header said, 20 there
    EXPECT_EQ(t.route(options_cut, &conn, &mtu), NET_PLANE_NOT_IP);
    packet_t v5 = packet("10.77.0.1", "10.77.0.2", 84);
    v5[0] = 0x55;
    EXPECT_EQ(t.route(v5, &conn, &mtu), NET_PLANE_NOT_IP);
}

TEST(NetPlane, APacketAboveThePeersMtuIsTooBig) {
    two_peers t;
    const struct {
        uint16_t announced;
        size_t len;
        net_plane_route_t want;
        unsigned mtu;
    } cases[] = {
        {1280, 1280, NET_PLANE_SEND, 1280},
        {1280, 1281, NET_PLANE_TOO_BIG, 1280},
        // None announced, or more than the transport carries: its limit.
        {0, NET_PAYLOAD_MAX, NET_PLANE_SEND, NET_PAYLOAD_MAX},
        {0, NET_PAYLOAD_MAX + 1, NET_PLANE_TOO_BIG, NET_PAYLOAD_MAX},
        {9000, 1500, NET_PLANE_TOO_BIG, NET_PAYLOAD_MAX},
    };
    for (const auto &c : cases)
        for (const char *dst : {"10.77.0.2", "fd77::2"}) {
            t.peer_a.mtu = c.announced;
            DEZE_CONN *conn = nullptr;
            unsigned mtu = 0;
            const char *src = strchr(dst, ':') ? "fd77::1" : "10.77.0.1";
            EXPECT_EQ(t.route(packet(src, dst, c.len), &conn, &mtu), c.want)
                << dst << " " << c.announced << " " << c.len;
            EXPECT_EQ(mtu, c.mtu) << dst << " " << c.announced << " " << c.len;
        }
}

TEST(NetPlane, ADeliveredPacketNeedsASourceTheTableGivesToItsPeer) {
    two_peers t;
    const struct {
        const char *src;
        const DEZE_CONN *from;
        int want;
    } cases[] = {
        {"10.77.0.2", &t.a, 0},
        {"fd77::2", &t.a, 0},
        {"10.77.0.5", &t.b, 0},
        {"fd77::5", &t.b, 0},
        // Inside b's prefix, but a holds the longer one: a's alone.
        {"10.77.0.2", &t.b, 2},
        {"fd77::2", &t.b, 2},
        // Inside b's prefix and not a's.
        {"10.77.0.5", &t.a, 2},
        {"fd77::5", &t.a, 2},
        {"10.99.0.1", &t.a, 2},
        {"2001:db8::1", &t.b, 2},
    };
    for (const auto &c : cases) {
        const char *dst = strchr(c.src, ':') ? "fd77::1" : "10.77.0.1";
        const packet_t p = packet(c.src, dst, 60);
        EXPECT_EQ(net_plane_source_check(t.table, c.from, p.data(), p.size()), c.want)
            << c.src << (c.from == &t.a ? " from a" : " from b");
    }
    const packet_t p = packet("10.77.0.2", "10.77.0.1", 60);
    EXPECT_EQ(net_plane_source_check(t.table, &t.a, p.data(), 19), 1);
    const uint8_t junk[48] = {0x70};
    EXPECT_EQ(net_plane_source_check(t.table, &t.a, junk, sizeof junk), 1);
}

// A link= line naming its peer "localhost", read when the name led to
// 127.0.0.9: resolving it again moves the link to 127.0.0.1, the file's
// record with it; a numeric address is never resolved again.
TEST(NetResolve, ALinkByHostNameMovesWhereTheNameNowLeads) {
    net_scenario::NetNode a(0xA), b(0xB);
    sockaddr_storage stale = testkit::loopback4(b.port());
    reinterpret_cast<sockaddr_in *>(&stale)->sin_addr.s_addr = htonl(0x7F000009);
    a.add_peer(b.inst()->my_keys.public_key, 0, &stale);
    CFG_SERVER srv{};
    srv.ip = a.sock->local_addr;
    CFG_CLIENT_LINK by_name{};
    by_name.local_srv = &srv;
    by_name.remote_addr = stale;
    snprintf(by_name.remote_text, sizeof by_name.remote_text, "localhost:%u", b.port());
    CFG_CLIENT cli{};
    cli.links = &by_name;

    ASSERT_EQ(net_resolve_client_links(a.peer(), &cli), 1);
    const sockaddr_storage now = testkit::loopback4(b.port());
    ASSERT_NE(a.conn->links, nullptr);
    EXPECT_EQ(a.conn->links->next, nullptr);
    EXPECT_EQ(memcmp(&a.conn->links->remote_addr, &now, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(memcmp(&by_name.remote_addr, &now, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(net_resolve_client_links(a.peer(), &cli), 0); // unchanged: stays

    // The same link written as a number is left as it is.
    by_name.remote_addr = a.conn->links->remote_addr;
    snprintf(by_name.remote_text, sizeof by_name.remote_text, "127.0.0.9:%u", b.port());
    EXPECT_EQ(net_resolve_client_links(a.peer(), &cli), 0);
    EXPECT_EQ(memcmp(&a.conn->links->remote_addr, &now, sizeof(sockaddr_in)), 0);
}

} // namespace

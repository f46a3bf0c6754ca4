// Setup of an instance's DEZE sockets, connections and links from its
// configuration.
#include "deze_setup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "deze_connections.h"
#define DEZE_TEST_ALLOC_FAILURES
#include "deze_test_support.h"

using namespace deze_test;

namespace {

// ---- setup from configuration -------------------------------------------------

TEST(Setup, ServersWithoutClients) {
    TestNode node{1};
    node.add_server("b", loopback4(0));
    node.add_server("a", loopback4(0));
    int r = -1;
    const Captured out = capture([&] { r = init_connections(node.inst); });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(contains(out.out, "Initialized server a on 127.0.0.1:0 (links: 0)\n")) << out.out;
    EXPECT_TRUE(contains(out.out, "Initialized server b on 127.0.0.1:0 (links: 0)\n"));
    EXPECT_LT(out.out.find("server a"), out.out.find("server b")); // list order
    EXPECT_TRUE(contains(out.out, "Initialized 0 connections\n"));
    EXPECT_EQ(node.inst->deze_sockets->next->next, nullptr);
    EXPECT_EQ(init_connections(nullptr), -1);
}

TEST(Setup, FailingServerIsReportedAndSkipped) {
    TestNode node{1};
    sockaddr_storage odd{};
    odd.ss_family = 1;
    node.add_server("bad", odd);
    const Captured out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    EXPECT_TRUE(contains(out.err, "ERROR: Failed to create socket for server bad\n")) << out.err;
    EXPECT_EQ(node.inst->deze_sockets, nullptr);
}

TEST(Setup, LinksWithoutAMatchingSocket) {
    TestNode node{1};
    TestNode peer{2};
    CFG_SERVER *v6 = node.add_server("six", loopback6(0));
    node.add_server("four", loopback4(0));
    CFG_CLIENT *cli = node.add_client("c", peer.public_key_hex().c_str());
    TestNode::add_link(cli, v6, loopback4(5555));
    CFG_SERVER elsewhere{};
    elsewhere.ip = loopback4(1); // no socket is bound there
    TestNode::add_link(cli, &elsewhere, loopback4(5556));
    TestNode::add_link(cli, nullptr, loopback4(5557)); // skipped silently
    int r = -1;
    const Captured out = capture([&] { r = init_connections(node.inst); });
    EXPECT_EQ(r, 0);
    size_t lines = 0;
    for (size_t at = 0;
         (at = out.err.find("ERROR: No socket found for client c link\n", at)) != std::string::npos;
         at++)
        lines++;
    EXPECT_EQ(lines, 2u) << out.err;
    EXPECT_TRUE(contains(out.out, "Added client c with 0 links\n"));
    EXPECT_TRUE(contains(out.out, "Initialized 1 connections\n"));
    EXPECT_EQ(node.inst->connections->links, nullptr);
}

// Two servers on 127.0.0.1 (`first` set up first) and one client with a link
// over each, the link over `first` made first; the setup's output.
struct TwoServersOneClient {
    struct Server {
        const char *name;
        uint16_t port;
    };
    TestNode peer{2};
    UdpPeer a, b;
    Captured out;
    TwoServersOneClient(TestNode &node, Server first, Server second) {
        CFG_SERVER *later = node.add_server(second.name, loopback4(second.port));
        CFG_SERVER *earlier = node.add_server(first.name, loopback4(first.port));
        CFG_CLIENT *cli = node.add_client("c", peer.public_key_hex().c_str());
        TestNode::add_link(cli, later, b.addr());
        TestNode::add_link(cli, earlier, a.addr());
        out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    }
};

TEST(Setup, Ipv6ServerLineShowsTheAddressAndPort) {
    TestNode node{1};
    const uint16_t port = free_port();
    node.add_server("six", loopback6(port));
    const Captured out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    EXPECT_TRUE(contains(out.out, "Initialized server six on ::1:" + std::to_string(port) +
                                      " (links: 0)\n"))
        << out.out;
}

// Only an IPv4 socket serves an IPv4 local server, whatever the bytes of
// the other family's record hold at the same offsets: an IPv6 record keeps
// its flow information where an IPv4 one keeps the address.
TEST(Setup, SocketAndLocalServerOfDifferentFamiliesNeverMatch) {
    struct Case {
        const char *what;
        bool socket_v6;
    };
    const Case cases[] = {{"IPv6 socket, IPv4 server", true}, {"IPv4 socket, IPv6 server", false}};
    for (const Case &c : cases) {
        TestNode node{1};
        TestNode peer{2};
        const uint16_t port = free_port();
        sockaddr_storage v4 = loopback4(port);
        sockaddr_storage v6 = loopback6(port);
        if (c.socket_v6)
            reinterpret_cast<sockaddr_in *>(&v4)->sin_addr.s_addr = 0; // 0.0.0.0, flow info 0
        else // flow information equal to the IPv4 address 127.0.0.1
            reinterpret_cast<sockaddr_in6 *>(&v6)->sin6_flowinfo = htonl(INADDR_LOOPBACK);
        sockaddr_storage bound = c.socket_v6 ? v6 : v4;
        DEZE_SOCKET *e_sock = nullptr;
        capture([&] { e_sock = deze_socket_add(node.inst, &bound, 0, 0, 0); });
        ASSERT_NE(e_sock, nullptr) << c.what;
        CFG_SERVER local{};
        local.ip = c.socket_v6 ? v4 : v6;
        CFG_CLIENT *cli = node.add_client("c", peer.public_key_hex().c_str());
        TestNode::add_link(cli, &local, loopback4(5555));
        const Captured out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
        EXPECT_TRUE(contains(out.err, "ERROR: No socket found for client c link\n"))
            << c.what << ": " << out.err;
        EXPECT_TRUE(contains(out.out, "Added client c with 0 links\n")) << c.what;
        EXPECT_EQ(e_sock->num_channels, 0u) << c.what;
    }
}

// Two sockets on 127.0.0.1: each client link takes the one on its local
// server's port, not the newest socket on the address.
TEST(Setup, SocketOnTheSameAddressIsChosenByPort) {
    TestNode node{1};
    const uint16_t p1 = free_port();
    uint16_t p2 = free_port();
    while (p2 == p1)
        p2 = free_port();
    TwoServersOneClient setup(node, {"older", p1}, {"newer", p2});
    const Captured &out = setup.out;
    EXPECT_TRUE(contains(out.out, "Added client c with 2 links\n")) << out.out << out.err;
    DEZE_SOCKET *sock_newer = node.inst->deze_sockets;
    ASSERT_NE(sock_newer, nullptr);
    DEZE_SOCKET *sock_older = sock_newer->next;
    ASSERT_NE(sock_older, nullptr);
    ASSERT_EQ(bound_port(sock_older->fd), p1);
    ASSERT_EQ(bound_port(sock_newer->fd), p2);
    const DEZE_CONN *deze = node.inst->connections;
    ASSERT_EQ(count_links(deze), 2u);
    EXPECT_EQ(deze->links->conn, sock_older); // the link over "older" was made first
    EXPECT_EQ(deze->links->next->conn, sock_newer);
    EXPECT_EQ(sock_older->num_channels, 1u);
    EXPECT_EQ(sock_newer->num_channels, 1u);
}

TEST(Setup, NoSocketsAtAll) {
    TestNode node{1};
    CFG_SERVER srv{};
    srv.ip = loopback4(0);
    CFG_CLIENT *cli = node.add_client("lonely", "");
    TestNode::add_link(cli, &srv, loopback4(5555));
    const Captured out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    EXPECT_TRUE(contains(out.err, "WARN: init_connections: no peer public key configured for "
                                  "client lonely\n"));
    EXPECT_TRUE(contains(out.err, "ERROR: No socket found for client lonely link\n"));
    EXPECT_EQ(node.inst->connections->peer_node_id, 0u);
}

TEST(Setup, ClientsWithoutConnectionsFail) {
    if (!alloc_failures_available()) GTEST_SKIP() << "needs the allocation shim";
    TestNode node{1};
    node.add_client("b", "");
    node.add_client("a", "");
    int r = 0;
    Captured out;
    {
        FailingAlloc fail(alloc_fn::calloc, sizeof(DEZE_CONN));
        out = capture([&] { r = init_connections(node.inst); });
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out.err, "ERROR: Failed to create DEZE connection for client a\n"
                       "ERROR: Failed to create DEZE connection for client b\n"
                       "ERROR: Clients configured but no connections initialized\n");
    EXPECT_FALSE(contains(out.out, "Initialized"));
}

TEST(Setup, FailedLinkIsReportedAndNotCounted) {
    if (!alloc_failures_available()) GTEST_SKIP() << "needs the allocation shim";
    TestNode node{1};
    TestNode peer{2};
    static_assert(sizeof(DEZE_LINK) != sizeof(DEZE_SOCKET) &&
                  sizeof(DEZE_LINK) != sizeof(DEZE_CONN));
    CFG_SERVER *own = node.add_server("own", loopback4(0));
    CFG_CLIENT *cli = node.add_client("p", peer.public_key_hex().c_str());
    TestNode::add_link(cli, own, loopback4(5555));
    Captured out;
    {
        FailingAlloc fail(alloc_fn::calloc, sizeof(DEZE_LINK));
        out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    }
    EXPECT_TRUE(contains(out.err, "ERROR: Failed to create link for client p\n")) << out.err;
    EXPECT_TRUE(contains(out.out, "Added client p with 0 links\n")) << out.out;
    EXPECT_EQ(node.inst->connections->links, nullptr);
}

TEST(Setup, TwoLinksOverOneServerBothSendAtOnce) {
    TestNode node{1};
    TestNode peer{2};
    UdpPeer a, b;
    CFG_SERVER *own = node.add_server("own", loopback4(0));
    CFG_CLIENT *cli = node.add_client("p", peer.public_key_hex().c_str());
    TestNode::add_link(cli, own, a.addr());
    TestNode::add_link(cli, own, b.addr());
    const Captured out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    EXPECT_TRUE(
        contains(out.out, "INFO: init_connections: setting peer public key for client p\n"));
    EXPECT_TRUE(contains(out.out, "INFO: init_connections: successfully set peer public key for "
                                  "client p\n"));
    EXPECT_TRUE(contains(out.out, "Added client p with 2 links\n")) << out.out;
    EXPECT_TRUE(contains(out.out, "Initialized 1 connections\n"));
    DEZE_CONN *deze = node.inst->connections;
    EXPECT_EQ(deze->peer_node_id, 1u);
    EXPECT_EQ(count_links(deze), 2u);
    EXPECT_EQ(deze->links->conn, deze->links->next->conn);
    EXPECT_EQ(node.inst->deze_sockets->num_channels, 2u);
    EXPECT_EQ(a.receive().size(), 91u);
    EXPECT_EQ(b.receive().size(), 91u);
}

// Two client sections with one peer key would share the key's nonce guard,
// so that the connection sealing first holds the other up: the section
// later in the file (whatever the case of its key text) is refused with its
// line and makes no connection, no link and no request.
TEST(Setup, SecondClientWithOnePeerKeyIsRefused) {
    TestNode node{1};
    TestNode peer{2};
    UdpPeer a, b;
    CFG_SERVER *own = node.add_server("own", loopback4(0));
    CFG_CLIENT *first = node.add_client("first", peer.public_key_hex().c_str());
    std::string upper = peer.public_key_hex();
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    CFG_CLIENT *second = node.add_client("second", upper.c_str());
    TestNode::add_link(first, own, a.addr());
    TestNode::add_link(second, own, b.addr());
    const Captured out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    EXPECT_TRUE(contains(out.err, "ERROR: init_connections: client second has the peer public key "
                                  "of client first; not set up\n"))
        << out.err;
    EXPECT_TRUE(contains(out.out, "Added client first with 1 links\n")) << out.out;
    EXPECT_FALSE(contains(out.out, "Added client second"));
    EXPECT_TRUE(contains(out.out, "Initialized 1 connections\n"));
    EXPECT_EQ(node.inst->connections_count, 1);
    EXPECT_EQ(a.receive().size(), 91u);
    EXPECT_TRUE(b.receive(20).empty());
}

TEST(Setup, RefusedPeerKeyStillGetsLinks) {
    TestNode node{1};
    UdpPeer a;
    CFG_SERVER *own = node.add_server("own", loopback4(0));
    CFG_CLIENT *cli = node.add_client("p", std::string(128, 'z').c_str());
    TestNode::add_link(cli, own, a.addr());
    const Captured out = capture([&] { EXPECT_EQ(init_connections(node.inst), 0); });
    EXPECT_TRUE(contains(out.err, "ERROR: init_connections: failed to set peer public key for "
                                  "client p\n"));
    EXPECT_TRUE(contains(out.out, "[DEZE] encrypt_send error 2\n")); // cannot seal its INIT
    DEZE_CONN *deze = node.inst->connections;
    ASSERT_NE(deze->links, nullptr);
    EXPECT_NE(deze->links->init_timer, nullptr);
    EXPECT_EQ(deze->links->send_errors, 1u);
}

// Two servers on one address and port: the second bind fails and is
// reported; a client link naming either server uses the socket that exists.
TEST(Setup, TwoServersOnOneAddressShareTheSocketThatWasMade) {
    TestNode node{1};
    const uint16_t port = free_port();
    TwoServersOneClient setup(node, {"first", port}, {"second", port});
    const Captured &out = setup.out;
    EXPECT_TRUE(contains(out.err, "bind: Address already in use\n"
                                  "ERROR: Failed to create socket for server second\n"))
        << out.err;
    EXPECT_TRUE(contains(out.out, "Initialized server first on 127.0.0.1:" + std::to_string(port) +
                                      " (links: 0)\n"))
        << out.out;
    EXPECT_FALSE(contains(out.out, "Initialized server second"));
    EXPECT_TRUE(contains(out.out, "Added client c with 2 links\n")) << out.out;
    DEZE_SOCKET *only = node.inst->deze_sockets;
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->next, nullptr);
    const DEZE_CONN *deze = node.inst->connections;
    ASSERT_EQ(count_links(deze), 2u);
    EXPECT_EQ(deze->links->conn, only);
    EXPECT_EQ(deze->links->next->conn, only);
    EXPECT_EQ(only->num_channels, 2u);
}

} // namespace

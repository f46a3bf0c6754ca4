// DEZE sockets and the receive path: socket setup and removal, every kind
// of read result, the server side of the handshake, INIT responses and
// inner packets on known links.
#include "deze_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/resource.h>

#include "deze_connections.h"
#define DEZE_TEST_ALLOC_FAILURES
#include "deze_test_support.h"

using namespace deze_test;

// Reads fail with EINTR this many more times before they reach the system:
// the receive path's reads are taken here, ahead of the C library's.
static int g_interrupted_reads = 0;

extern "C" ssize_t recvfrom(int fd, void *buf, size_t n, int flags, sockaddr *addr,
                            socklen_t *addr_len) {
    using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
    static const auto system_recvfrom = reinterpret_cast<recvfrom_fn>(dlsym(RTLD_NEXT, "recvfrom"));
    if (g_interrupted_reads > 0) {
        g_interrupted_reads--;
        errno = EINTR;
        return -1;
    }
    return system_recvfrom(fd, buf, n, flags, addr, addr_len);
}

namespace {

// ---- sockets ----------------------------------------------------------------

TEST(Socket, BoundSocketIsListedRegisteredAndNonBlocking) {
    TestNode node{1};
    DEZE_SOCKET *e_sock = nullptr;
    const Captured out = capture([&] { e_sock = node.bind_loopback(); });
    ASSERT_NE(e_sock, nullptr);
    EXPECT_EQ(node.inst->deze_sockets, e_sock);
    EXPECT_EQ(e_sock->instance, node.inst);
    EXPECT_NE(e_sock->socket_id, nullptr);
    EXPECT_TRUE(fcntl(e_sock->fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(e_sock->local_addr.ss_family, AF_INET);
    char expected[256];
    snprintf(expected, sizeof expected,
             "[DEZE] Successfully bound socket to local address, family=2\n"
             "INFO: Registered DEZE socket with uasync (fd=%d)\n"
             "[DEZE] Socket %p (fd=%d) registered and active\n",
             e_sock->fd, static_cast<void *>(e_sock), e_sock->fd);
    EXPECT_EQ(out.out, expected);
    DEZE_SOCKET *second = node.bind_loopback();
    EXPECT_EQ(node.inst->deze_sockets, second);
    EXPECT_EQ(second->next, e_sock);
}

TEST(Socket, NullAddressGivesAnUnboundRegisteredSocket) {
    TestNode node{1};
    DEZE_SOCKET *e_sock = deze_socket_add(node.inst, nullptr, 0, 0, 0);
    ASSERT_NE(e_sock, nullptr);
    EXPECT_NE(e_sock->socket_id, nullptr);
    const sockaddr_storage zero{};
    EXPECT_EQ(memcmp(&e_sock->local_addr, &zero, sizeof zero), 0);
    EXPECT_EQ(deze_socket_add(nullptr, nullptr, 0, 0, 0), nullptr);
}

TEST(Socket, Ipv6IsBoundAndUnknownFamilyRefused) {
    TestNode node{1};
    sockaddr_storage a6 = loopback6(0);
    DEZE_SOCKET *s6 = deze_socket_add(node.inst, &a6, 0, 0, 0);
    if (s6) { // hosts without IPv6 skip this
        EXPECT_EQ(s6->local_addr.ss_family, AF_INET6);
    }
    sockaddr_storage odd{};
    odd.ss_family = 1;
    const Captured out =
        capture([&] { EXPECT_EQ(deze_socket_add(node.inst, &odd, 0, 0, 0), nullptr); });
    EXPECT_EQ(out.err, "ERROR: Unsupported address family: 1\n");
}

TEST(Socket, BindFailureIsReportedAndLeavesNothing) {
    TestNode node{1};
    DEZE_SOCKET *first = node.bind_loopback();
    sockaddr_storage same = loopback4(bound_port(first->fd));
    const Captured out =
        capture([&] { EXPECT_EQ(deze_socket_add(node.inst, &same, 0, 0, 0), nullptr); });
    EXPECT_EQ(out.err, "bind: Address already in use\n");
    const std::string port = std::to_string(bound_port(first->fd));
    EXPECT_EQ(out.out, "[DEZE] Failed to bind socket to address family 2\n"
                       "[DEZE] Failed to bind to 127.0.0.1:" +
                           port + "\n");
    EXPECT_EQ(node.inst->deze_sockets, first);
    EXPECT_EQ(first->next, nullptr);
}

// Each failing step of the set-up ends it with null and gives back what the
// steps before it took: no record on the list, no descriptor left open.
TEST(Socket, EveryFailedStepLeavesNoDescriptor) {
    const auto open_descriptors = [] {
        size_t n = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            n++;
        }
        return n;
    };
    TestNode node{1};
    DEZE_SOCKET *first = node.bind_loopback();
    ASSERT_NE(first, nullptr);
    sockaddr_storage taken = loopback4(bound_port(first->fd));
    sockaddr_storage odd{};
    odd.ss_family = 1;
    struct Case {
        const char *what;
        const sockaddr_storage *ip;
        bool no_descriptor_left; // the socket call itself fails
        const char *err;
    };
    const Case cases[] = {
        {"unknown family", &odd, false, "ERROR: Unsupported address family: 1\n"},
        {"socket refused", nullptr, true, "ERROR: Failed to create socket: Too many open files\n"},
        {"bind refused", &taken, false, "bind: Address already in use\n"},
    };
    for (const Case &c : cases) {
        const size_t before = open_descriptors();
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        const Captured out = capture([&] {
            rlimit tight = saved;
            if (c.no_descriptor_left) tight.rlim_cur = before - 1; // the count's own is closed
            setrlimit(RLIMIT_NOFILE, &tight);
            EXPECT_EQ(deze_socket_add(node.inst, c.ip, 0, 0, 0), nullptr) << c.what;
            setrlimit(RLIMIT_NOFILE, &saved);
        });
        EXPECT_EQ(out.err, c.err) << c.what;
        EXPECT_EQ(open_descriptors(), before) << c.what;
        EXPECT_EQ(node.inst->deze_sockets, first) << c.what;
        EXPECT_EQ(first->next, nullptr) << c.what;
    }
}

TEST(Socket, RemoveEndsRegistrationClosesDescriptorAndLinks) {
    TestNode node{1};
    DEZE_SOCKET *keep = node.bind_loopback();
    DEZE_SOCKET *e_sock = node.bind_loopback();
    DEZE_CONN *deze = deze_connection_create(node.inst);
    for (uint16_t p = 9000; p < 9003; p++) {
        sockaddr_storage a = loopback4(p);
        deze_link_new(deze, e_sock, &a, 1);
    }
    sockaddr_storage dup = loopback4(9000);
    deze_link_new(deze, e_sock, &dup, 1); // out of the table: its hash is taken
    ASSERT_EQ(count_links(deze), 4u);
    const int fd = e_sock->fd;
    size_t added = 0, ended = 0;
    const Captured out = capture([&] { deze_socket_remove(e_sock); });
    char expected[160];
    snprintf(expected, sizeof expected, "[DEZE] Removing socket %p, fd=%d\n[DEZE] Closed fd=%d\n",
             static_cast<void *>(e_sock), fd, fd);
    EXPECT_EQ(out.out, expected);
    EXPECT_EQ(deze->links, nullptr);
    EXPECT_EQ(node.inst->deze_sockets, keep);
    EXPECT_EQ(keep->next, nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    uasync_get_stats(node.inst->ua, nullptr, nullptr, &added, &ended);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(ended, 1u);
    deze_socket_remove(nullptr);
}

// ---- receive path and handshake ----------------------------------------------

// A server endpoint and a peer played by the test: its socket, its key
// pair and its sealing context toward the server.
struct Receive : testing::Test {
    TestNode server{0xAAAA, 1400};
    DEZE_SOCKET *e_sock = nullptr;
    uint16_t port = 0;
    UdpPeer wire;
    TestNode keys{0xC1}; // holds the peer's key pair
    sc_context_t ctx{};

    void SetUp() override {
        e_sock = server.bind_loopback();
        ASSERT_NE(e_sock, nullptr);
        port = bound_port(e_sock->fd);
    }
    SC_MYKEYS &peer_keys() { return keys.inst->my_keys; }
    // A fresh peer context: counters at 0, as for a first request.
    void fresh_context() { peer_context(&ctx, &peer_keys(), server.inst->my_keys.public_key); }
    // Sends bytes to the server and runs the receive path on them.
    Captured deliver(const std::vector<uint8_t> &bytes) {
        wire.send_to(port, bytes);
        return capture([&] { EXPECT_TRUE(pump(e_sock)); });
    }
    // The genuine first request from the test's socket.
    void handshake(uint8_t code = 2, uint64_t node_id = 0xC1) {
        fresh_context();
        deliver(init_datagram(&ctx, peer_keys(), init_message(code, node_id)));
    }
    std::vector<uint8_t> open_reply() {
        std::vector<uint8_t> d = wire.receive();
        std::vector<uint8_t> plain(d.size() + 16);
        size_t n = 0;
        EXPECT_EQ(sc_decrypt(&ctx, d.data(), d.size(), plain.data(), &n), SC_OK);
        plain.resize(n);
        return plain;
    }
    void expect_rejected(const Captured &c, int code, size_t count, const char *what) {
        const std::string n = std::to_string(code);
        EXPECT_TRUE(contains(c.out, "deze_connections_read_callback: error " + n + "\n"))
            << what << ": " << c.out;
        EXPECT_TRUE(contains(c.err, "ERROR: deze_connections_read_callback: error " + n + "\n"))
            << what << ": " << c.err;
        EXPECT_EQ(e_sock->errorcode, code) << what;
        EXPECT_EQ(e_sock->pkt_format_errors, count) << what;
    }
};

TEST_F(Receive, UnknownAddressErrorsFromCraftedDatagrams) {
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> make;
        int code;
        const char *line;
    };
    TestNode stranger{0xD0};
    const Case cases[] = {
        {"one byte", [] { return std::vector<uint8_t>{2}; }, 1, nullptr},
        {"64 bytes", [] { return std::vector<uint8_t>(64, 7); }, 1, nullptr},
        {"65 bytes, key all zero", [] { return std::vector<uint8_t>(65, 0); }, 2,
         "ERROR: deze_connections_read_callback: failed to set peer public key during init\n"},
        {"valid key, garbage seal",
         [&] {
             std::vector<uint8_t> d(27, 0x55);
             d.insert(d.end(), peer_keys().public_key, peer_keys().public_key + 64);
             return d;
         },
         3, "ERROR: deze_connections_read_callback: failed to decrypt init packet\n"},
        {"sealed under an unrelated key",
         [&] {
             fresh_context();
             std::vector<uint8_t> d = seal(&ctx, init_message(2, 0xC1));
             d.insert(d.end(), stranger.inst->my_keys.public_key,
                      stranger.inst->my_keys.public_key + 64);
             return d;
         },
         3, nullptr},
        {"code 7",
         [&] {
             fresh_context();
             return init_datagram(&ctx, peer_keys(), init_message(7, 0xC1));
         },
         4, nullptr},
        {"code 3 from an unknown address",
         [&] {
             fresh_context();
             return init_datagram(&ctx, peer_keys(), init_message(3, 0xC1));
         },
         4, nullptr},
        {"request shorter than its fields",
         [&] {
             fresh_context();
             return init_datagram(&ctx, peer_keys(), {2, 0, 0, 0, 0, 0, 0, 0, 0xC1, 5, 0xdc, 0});
         },
         4, nullptr},
        {"only a timestamp",
         [&] {
             fresh_context();
             return init_datagram(&ctx, peer_keys(), {});
         },
         4, nullptr},
    };
    size_t count = 0;
    for (const Case &c : cases) {
        const Captured out = deliver(c.make());
        expect_rejected(out, c.code, ++count, c.what);
        if (c.line) {
            EXPECT_TRUE(contains(out.err, c.line)) << c.what << ": " << out.err;
        }
        EXPECT_EQ(server.inst->connections, nullptr) << c.what;
        EXPECT_EQ(e_sock->num_channels, 0u) << c.what;
    }
    EXPECT_TRUE(wire.receive(20).empty()); // none was answered
}

TEST_F(Receive, RequestCreatesConnectionAndLinkAndIsAnswered) {
    fresh_context();
    const Captured out = deliver(init_datagram(&ctx, peer_keys(), init_message(2, 0xC1)));
    EXPECT_TRUE(contains(out.out, "[DEZE DEBUG] Send INIT RESPONSE\n")) << out.out;
    EXPECT_TRUE(contains(out.out, "[DEZE DUMP] RECV in:: len=91; dump: "));
    DEZE_CONN *deze = server.inst->connections;
    ASSERT_NE(deze, nullptr);
    EXPECT_EQ(deze->peer_node_id, 0xC1u);
    EXPECT_EQ(memcmp(deze->crypto_ctx.peer_public_key, peer_keys().public_key, 64), 0);
    ASSERT_NE(deze->links, nullptr);
    EXPECT_EQ(deze->links->is_server, 1);
    EXPECT_EQ(deze->links->init_timer, nullptr);
    sockaddr_storage from = wire.addr();
    EXPECT_EQ(deze_link_find_by_addr(e_sock, &from), deze->links);
    EXPECT_EQ(e_sock->pkt_format_errors, 0u);

    const std::vector<uint8_t> reply = open_reply();
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 2, reply.end()),
              (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0x05, 0x78}));
}

TEST_F(Receive, KnownLinkErrorsAndInnerPackets) {
    handshake();
    ASSERT_EQ(open_reply().size(), 13u);
    DEZE_CONN *deze = server.inst->connections;

    // A decrypted message whose first byte is 2 is an inner packet here.
    Captured out = deliver(seal(&ctx, {2, 0x10, 0x00, 0x05, 0x00, 'h', 'i'}));
    EXPECT_TRUE(contains(out.out, "[DEZE]  code=2\n")) << out.out;
    EXPECT_TRUE(
        contains(out.out, "[DEZE DUMP] RECV decrypted:: len=7; dump: 02 10 00 05 00 68 69 \n"));
    ASSERT_NE(deze->rx_list, nullptr);
    EXPECT_EQ(deze->rx_list->id, 0x0210);
    EXPECT_EQ(deze->links->last_recv_timestamp, 0x1234);
    EXPECT_NE(deze->links->last_recv_local_time, 0u);

    // Three digits and the line break: the next line starts on a line of
    // its own.
    out = deliver(seal(&ctx, {255, 0x10, 0x00, 0x06, 0x00}));
    EXPECT_TRUE(contains(out.out, "[DEZE]  code=255\n")) << out.out;

    out = deliver(seal(&ctx, {}));
    expect_rejected(out, 46, 1, "only a timestamp");

    // A retried request does not open as a whole; it has the shape of one
    // (its clear tail is the connection's peer key) and is answered as one,
    // with the connection's context going on.
    const std::vector<uint8_t> retry = init_datagram(&ctx, peer_keys(), init_message(2, 0xC1));
    out = deliver(retry);
    EXPECT_EQ(e_sock->pkt_format_errors, 1u) << out.out;
    EXPECT_TRUE(contains(out.out, "[DEZE DEBUG] Send INIT RESPONSE\n"));
    EXPECT_EQ(deze->rx_list, nullptr); // code 2 resets
    ASSERT_EQ(open_reply().size(), 13u);

    // The same bytes again: opened before, so they are refused.
    out = deliver(retry);
    expect_rejected(out, 6, 2, "replayed request");
    EXPECT_TRUE(contains(out.err, "ERROR: deze_connections_read_callback: failed to decrypt packet "
                                  "from node 43690\n"));
    EXPECT_TRUE(wire.receive(20).empty()); // not answered again
}

TEST_F(Receive, InitResponseOnAKnownLink) {
    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        bool resets;
        int error;
    };
    const Case cases[] = {
        {"code 3", {3, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x05, 0x00}, true, 0},
        {"code 5", {5, 0, 0, 0, 0, 0, 0, 0x12, 0x35, 0x04, 0xff}, false, 0},
        {"code 3 short", {3, 1, 2}, true, 13},
        {"code 5 one byte short", {5, 0, 0, 0, 0, 0, 0, 0, 9, 0x05}, false, 13},
    };
    handshake();
    open_reply();
    DEZE_CONN *deze = server.inst->connections;
    DEZE_LINK *link = deze->links;
    size_t errors = 0;
    for (const Case &k : cases) {
        deliver(seal(&ctx, {0x00, 0x01, 0, 0})); // something a reset would release
        ASSERT_NE(deze->rx_list, nullptr) << k.what;
        link->initialized = 0;
        link->mtu = 1500;
        deze->peer_node_id = 0xC1;
        const Captured out = deliver(seal(&ctx, k.msg));
        EXPECT_EQ(deze->rx_list == nullptr, k.resets) << k.what;
        if (k.error) {
            expect_rejected(out, k.error, ++errors, k.what);
            EXPECT_EQ(link->initialized, 0) << k.what;
            EXPECT_EQ(deze->peer_node_id, 0xC1u) << k.what;
            continue;
        }
        const uint64_t node = 0x1200 + k.msg[8];
        const int mtu = (k.msg[9] << 8) | k.msg[10];
        const std::string lines =
            "INFO: Received INIT_RESPONSE from server_node_id=" + std::to_string(node) +
            ", mtu=" + std::to_string(mtu) +
            "\n[DEZE] Link initialized successfully! Server node_id=" + std::to_string(node) +
            ", mtu=" + std::to_string(mtu) + "\n";
        EXPECT_TRUE(contains(out.out, lines)) << k.what << ": " << out.out;
        EXPECT_EQ(e_sock->pkt_format_errors, errors) << k.what;
        EXPECT_EQ(link->initialized, 1) << k.what;
        EXPECT_EQ(link->mtu, mtu) << k.what;
        EXPECT_EQ(deze->peer_node_id, node) << k.what;
    }
}

// Datagrams of the connection's own peer on the retry path of a server
// link (they do not open as a whole, since a clear tail follows the seal)
// that are not a retried request of that peer: a wrong code or node id, a
// message one byte longer or shorter, the tail of another key. Each is
// refused as a datagram that does not open (error 6), is not answered and
// resets nothing; a genuine retry afterwards still is answered.
TEST_F(Receive, MalformedRetriesOfTheKnownPeerAreRefused) {
    TestNode stranger{0xD0};
    handshake();
    ASSERT_EQ(open_reply().size(), 13u);
    DEZE_CONN *deze = server.inst->connections;
    deliver(seal(&ctx, {0x01, 0x07, 0x00, 0x00, 0x00, 'k'})); // something a reset would release
    ASSERT_NE(deze->rx_list, nullptr);
    std::vector<uint8_t> longer = init_message(2, 0xC1), shorter = init_message(2, 0xC1);
    longer.push_back(0);
    shorter.pop_back();
    const std::vector<uint8_t> stranger_tail(stranger.inst->my_keys.public_key,
                                             stranger.inst->my_keys.public_key + 64);
    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        const std::vector<uint8_t> *tail; // null: the peer's key
    };
    const Case cases[] = {
        {"code 7", init_message(7, 0xC1), nullptr},
        {"code 3", init_message(3, 0xC1), nullptr},
        {"another node id", init_message(2, 0xC2), nullptr},
        {"a byte longer", longer, nullptr},
        {"a byte shorter", shorter, nullptr},
        {"another key's tail", init_message(2, 0xC1), &stranger_tail},
    };
    size_t count = 0;
    for (const Case &c : cases) {
        std::vector<uint8_t> d = c.tail ? seal(&ctx, c.msg) : init_datagram(&ctx, peer_keys(), c.msg);
        if (c.tail) d.insert(d.end(), c.tail->begin(), c.tail->end());
        const Captured out = deliver(d);
        expect_rejected(out, 6, ++count, c.what);
        EXPECT_FALSE(contains(out.out, "Send INIT RESPONSE")) << c.what;
        EXPECT_TRUE(wire.receive(20).empty()) << c.what << ": answered";
        EXPECT_NE(deze->rx_list, nullptr) << c.what << ": reset";
        EXPECT_EQ(server.inst->connections_count, 1) << c.what;
    }
    deliver(init_datagram(&ctx, peer_keys(), init_message(2, 0xC1)));
    EXPECT_EQ(open_reply().size(), 13u) << "a genuine retry is answered";
    EXPECT_EQ(e_sock->pkt_format_errors, count);
}

// A client connection whose server is played by the test, through two
// server addresses: over the first link a server answers and sends 20
// inner packets, so that the counters 0 .. 15 lie below the connection's
// window; then the server starts over (its counters at 0 again, in a later
// second) and a second link asks it, as a path that joins later does.
struct RestartedServer : testing::Test {
    TestNode client{0xC1C1};
    TestNode server{0x5E}; // holds the server's key pair
    DEZE_SOCKET *e_sock = nullptr;
    DEZE_CONN *deze = nullptr;
    DEZE_LINK *first = nullptr, *second = nullptr;
    UdpPeer wire_a, wire_b; // the server's two addresses
    sc_context_t sctx{};

    void SetUp() override {
        e_sock = client.bind_loopback();
        ASSERT_NE(e_sock, nullptr);
        deze = deze_connection_create(client.inst);
        ASSERT_NE(deze, nullptr);
        ASSERT_EQ(sc_set_peer_public_key(&deze->crypto_ctx,
                                         reinterpret_cast<const char *>(server_keys().public_key),
                                         0),
                  SC_OK);
        deze->peer_node_id = 1;
        first = link_to(wire_a);
        start_server();
        deliver(wire_a, seal(&sctx, response(3, 0x5E, 1400)));
        ASSERT_EQ(first->initialized, 1);
        for (uint8_t i = 0; i < 20; i++)
            deliver(wire_a, seal(&sctx, {0x01, i, 0x00, 0x00, 0x00, 'x'}));
        ASSERT_GT(deze->crypto_ctx.rx_counter, SC_RX_WINDOW);
        start_server(); // the restart
        second = link_to(wire_b);
        ASSERT_NE(second->init_timer, nullptr);
    }
    // The retry timers go with the connection, and their records with a pass.
    void TearDown() override {
        deze_connection_close(deze);
        uasync_poll(client.inst->ua, 0);
    }
    SC_MYKEYS &server_keys() { return server.inst->my_keys; }
    void start_server() { peer_context(&sctx, &server_keys(), client.inst->my_keys.public_key); }
    DEZE_LINK *link_to(const UdpPeer &wire) {
        const sockaddr_storage to = wire.addr();
        DEZE_LINK *link = nullptr;
        capture([&] { link = deze_link_new(deze, e_sock, &to, 0); });
        EXPECT_NE(link, nullptr);
        EXPECT_EQ(wire.receive().size(), DEZE_INIT_DATAGRAM); // its first request
        return link;
    }
    static std::vector<uint8_t> response(uint8_t code, uint64_t node_id, uint16_t mtu) {
        std::vector<uint8_t> m = init_message(code, node_id);
        m.resize(9);
        m.push_back(static_cast<uint8_t>(mtu >> 8));
        m.push_back(static_cast<uint8_t>(mtu));
        return m;
    }
    Captured deliver(const UdpPeer &wire, const std::vector<uint8_t> &bytes) {
        EXPECT_TRUE(testkit::send_to(wire.fd, loopback4(bound_port(e_sock->fd)), bytes.data(),
                                     bytes.size()));
        return capture([&] { EXPECT_TRUE(pump(e_sock)); });
    }
    size_t stored() const {
        size_t n = 0;
        for (const rx_packet *p = deze->rx_list; p; p = p->next)
            n++;
        return n;
    }
};

// The restarted server's response, sealed at a counter below the window,
// completes the second link's handshake in full: the connection is reset,
// the node id and MTU are taken, the retry timer is cancelled.
TEST_F(RestartedServer, ItsResponseIsProcessedInFull) {
    ASSERT_EQ(stored(), 20u);
    const Captured out = deliver(wire_b, seal(&sctx, response(3, 0x5E02, 1280)));
    EXPECT_EQ(e_sock->pkt_format_errors, 0u) << out.err;
    EXPECT_EQ(second->initialized, 1);
    EXPECT_EQ(second->mtu, 1280);
    EXPECT_EQ(second->init_timer, nullptr);
    EXPECT_EQ(deze->peer_node_id, 0x5E02u);
    EXPECT_EQ(deze_conn_find_peer(client.inst, 0x5E02), deze);
    EXPECT_EQ(stored(), 0u) << "code 3 resets";
    EXPECT_TRUE(contains(out.out, "[DEZE] Link initialized successfully! Server node_id=24066, "
                                  "mtu=1280\n"))
        << out.out;
}

// From the restarted server, 25-byte look-alikes that are no response (a
// request's or an inner packet's code) and responses one byte longer or
// shorter: each is refused as a datagram that does not open (error 6), and
// the link keeps waiting with its timer, nothing reset.
TEST_F(RestartedServer, MalformedResponsesAreRefused) {
    std::vector<uint8_t> longer = response(5, 0x5E02, 1280), shorter = response(5, 0x5E02, 1280);
    longer.push_back(0);
    shorter.pop_back();
    const std::pair<const char *, std::vector<uint8_t>> cases[] = {
        {"code 2", response(2, 0x5E02, 1280)},
        {"code 4", response(4, 0x5E02, 1280)},
        {"code 7", response(7, 0x5E02, 1280)},
        {"a byte longer", longer},
        {"a byte shorter", shorter},
    };
    size_t count = 0;
    for (const auto &[what, msg] : cases) {
        const Captured out = deliver(wire_b, seal(&sctx, msg));
        EXPECT_EQ(e_sock->errorcode, 6) << what;
        EXPECT_EQ(e_sock->pkt_format_errors, ++count) << what;
        EXPECT_TRUE(contains(out.err, "ERROR: deze_connections_read_callback: error 6\n"))
            << what << ": " << out.err;
        EXPECT_EQ(second->initialized, 0) << what;
        EXPECT_NE(second->init_timer, nullptr) << what;
        EXPECT_EQ(second->mtu, DEZE_LINK_MTU) << what;
        EXPECT_EQ(deze->peer_node_id, 0x5Eu) << what;
        EXPECT_EQ(stored(), 20u) << what;
    }
    deliver(wire_b, seal(&sctx, response(5, 0x5E02, 1280)));
    EXPECT_EQ(second->initialized, 1) << "the genuine response after them";
    EXPECT_EQ(stored(), 20u) << "code 5 does not reset";
}

TEST_F(Receive, AllocationFailuresAreErrors55And66) {
    if (!alloc_failures_available()) GTEST_SKIP() << "needs the allocation shim";
    fresh_context();
    Captured out;
    {
        FailingAlloc fail(alloc_fn::calloc, sizeof(DEZE_CONN));
        out = deliver(init_datagram(&ctx, peer_keys(), init_message(2, 0xC1)));
    }
    expect_rejected(out, 55, 1, "no connection");
    EXPECT_EQ(server.inst->connections, nullptr);

    fresh_context();
    {
        FailingAlloc fail(alloc_fn::calloc, sizeof(DEZE_LINK));
        out = deliver(init_datagram(&ctx, peer_keys(), init_message(2, 0xC1)));
    }
    expect_rejected(out, 66, 2, "no link for a new connection");
    EXPECT_EQ(server.inst->connections, nullptr); // closed again
    EXPECT_EQ(server.inst->connections_count, 0);

    handshake();
    ASSERT_EQ(e_sock->pkt_format_errors, 2u);
    UdpPeer other;
    sc_context_t ctx2{};
    peer_context(&ctx2, &peer_keys(), server.inst->my_keys.public_key);
    other.send_to(port, init_datagram(&ctx2, peer_keys(), init_message(2, 0xC1)));
    {
        FailingAlloc fail(alloc_fn::calloc, sizeof(DEZE_LINK));
        out = capture([&] { EXPECT_TRUE(pump(e_sock)); });
    }
    expect_rejected(out, 66, 3, "no second link");
    EXPECT_EQ(server.inst->connections_count, 1); // the known connection stays
    EXPECT_EQ(count_links(server.inst->connections), 1u);
    EXPECT_TRUE(other.receive(20).empty());
}

TEST_F(Receive, SecondAddressSameKeyAddsALinkAndCodeFourDoesNotReset) {
    handshake(2, 0xC1);
    open_reply();
    DEZE_CONN *deze = server.inst->connections;
    deliver(seal(&ctx, {0x00, 0x07, 0, 0}));
    ASSERT_NE(deze->rx_list, nullptr);

    // A second path of the same client: its request goes on the client's
    // one context.
    UdpPeer other;
    other.send_to(port, init_datagram(&ctx, peer_keys(), init_message(4, 0xC1)));
    const Captured out = capture([&] { EXPECT_TRUE(pump(e_sock)); });
    EXPECT_EQ(e_sock->pkt_format_errors, 0u) << out.out;
    EXPECT_EQ(server.inst->connections_count, 1);
    EXPECT_EQ(count_links(deze), 2u);
    EXPECT_NE(deze->rx_list, nullptr); // code 4: no reset

    std::vector<uint8_t> d = other.receive();
    std::vector<uint8_t> plain(64);
    size_t n = 0;
    ASSERT_EQ(sc_decrypt(&ctx, d.data(), d.size(), plain.data(), &n), SC_OK);
    ASSERT_EQ(n, 13u);
    EXPECT_EQ(plain[2], 5);
}

TEST_F(Receive, SameNodeIdUnderAnotherKeyIsErrorFive) {
    handshake(2, 0xC1);
    open_reply();
    TestNode impostor{0xC1};
    UdpPeer other;
    sc_context_t ictx{};
    peer_context(&ictx, &impostor.inst->my_keys, server.inst->my_keys.public_key);
    other.send_to(port, init_datagram(&ictx, impostor.inst->my_keys, init_message(2, 0xC1)));
    const Captured out = capture([&] { EXPECT_TRUE(pump(e_sock)); });
    expect_rejected(out, 5, 1, "other key");
    EXPECT_EQ(server.inst->connections_count, 1);
    EXPECT_EQ(count_links(server.inst->connections), 1u);
}

TEST_F(Receive, EmptyPoolDropsSilently) {
    memory_pool_destroy(server.inst->pkt_pool);
    server.inst->pkt_pool = nullptr;
    fresh_context();
    deliver(init_datagram(&ctx, peer_keys(), init_message(2, 0xC1)));
    EXPECT_EQ(server.inst->connections, nullptr);
    EXPECT_EQ(e_sock->pkt_format_errors, 0u);
}

// An empty datagram is dropped and counted with the code its address
// gets: from an unknown address it is too short for a request (1), on a
// known link it does not open (6).
TEST_F(Receive, EmptyDatagramIsDroppedAndCounted) {
    Captured out = deliver({});
    expect_rejected(out, 1, 1, "from an unknown address");
    EXPECT_TRUE(contains(out.out, "[DEZE DUMP] RECV in:: len=0; dump: \n")) << out.out;
    EXPECT_EQ(server.inst->connections, nullptr);
    handshake();
    ASSERT_EQ(open_reply().size(), 13u);
    out = deliver({});
    expect_rejected(out, 6, 2, "on a known link");
    EXPECT_EQ(server.inst->connections_count, 1);
    EXPECT_TRUE(wire.receive(20).empty());
}

TEST_F(Receive, NothingToReadIsPrintedNotCounted) {
    const Captured out = capture([&] { deze_connections_read_callback(e_sock->fd, e_sock); });
    EXPECT_EQ(out.out, "[DEZE] recvfrom failed or no data, recv_len=-1, errno=" +
                           std::to_string(EAGAIN) + "\n");
    EXPECT_EQ(e_sock->pkt_format_errors, 0u);
    deze_connections_read_callback(e_sock->fd, nullptr);
}

// A read that a signal interrupts is tried again and gets its datagram
// (here one byte from an unknown address: error 1).
TEST_F(Receive, InterruptedReadIsTriedAgain) {
    g_interrupted_reads = 2;
    const Captured out = deliver({7});
    EXPECT_EQ(g_interrupted_reads, 0);
    EXPECT_FALSE(contains(out.out, "recvfrom failed")) << out.out;
    EXPECT_TRUE(contains(out.out, "[DEZE DUMP] RECV in:: len=1; dump: 07 \n")) << out.out;
    expect_rejected(out, 1, 1, "one byte");
}

// A read that fails for good (here the descriptor is no socket) prints its
// error and counts nothing: the error belongs to no datagram.
TEST_F(Receive, FailedReadIsPrintedNotCounted) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const Captured out = capture([&] { deze_connections_read_callback(p[0], e_sock); });
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(out.out, "[DEZE] recvfrom failed or no data, recv_len=-1, errno=" +
                           std::to_string(ENOTSOCK) + "\n");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(e_sock->pkt_format_errors, 0u);
}

// Two endpoints of this process, set up from their configuration records.
struct Handshake : testing::Test {
    TestNode server{0x5E5E, 1400};
    TestNode client{0xC11E};
    DEZE_SOCKET *server_sock = nullptr;

    void SetUp() override {
        server.add_server("main", loopback4(0));
        ASSERT_EQ(init_connections(server.inst), 0);
        server_sock = server.inst->deze_sockets;
        ASSERT_NE(server_sock, nullptr);
        CFG_SERVER *own = client.add_server("own", loopback4(0));
        CFG_CLIENT *cli = client.add_client("srv", server.public_key_hex().c_str());
        TestNode::add_link(cli, own, loopback4(bound_port(server_sock->fd)));
        ASSERT_EQ(init_connections(client.inst), 0);
    }
};

TEST_F(Handshake, ClientLearnsServerNodeAndMtu) {
    DEZE_CONN *cc = client.inst->connections;
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->peer_node_id, 1u);
    DEZE_LINK *link = cc->links;
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(pump(server_sock));
    DEZE_CONN *sc = server.inst->connections;
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->peer_node_id, 0xC11Eu);

    const Captured out = capture([&] { EXPECT_TRUE(pump(client.inst->deze_sockets)); });
    EXPECT_TRUE(
        contains(out.out, "INFO: Received INIT_RESPONSE from server_node_id=24158, mtu=1400\n"))
        << out.out;
    EXPECT_TRUE(contains(out.out,
                         "[DEZE] Link initialized successfully! Server node_id=24158, mtu=1400\n"));
    EXPECT_EQ(link->initialized, 1);
    EXPECT_EQ(link->init_timer, nullptr);
    EXPECT_EQ(link->mtu, 1400);
    EXPECT_EQ(cc->peer_node_id, 0x5E5Eu);

    // Ready both ways: an inner packet from the client reaches the server's
    // connection.
    const uint8_t pkt[] = {0x00, 0x01, 0x00, 0x00, 0x00, 'o', 'k'};
    sockaddr_storage to = loopback4(bound_port(server_sock->fd));
    EXPECT_EQ(deze_connections_send(client.inst->deze_sockets, pkt, sizeof pkt,
                                    reinterpret_cast<sockaddr *>(&to), 16),
              21);
    ASSERT_TRUE(pump(server_sock));
    ASSERT_NE(sc->rx_list, nullptr);
    EXPECT_EQ(sc->rx_list->data_len, 2);
    EXPECT_EQ(memcmp(sc->rx_list->data, "ok", 2), 0);
    EXPECT_EQ(sc->bytes_received_total, 2u);
}

// The receive path holds a datagram's lines while it calls into the secure
// channel, which prints its key check by itself: that line still follows
// the clear key it checks, and the answer's lines follow it.
TEST_F(Receive, KeyCheckLineKeepsItsPlaceAmongTheRequestsLines) {
    fresh_context();
    const std::vector<uint8_t> request = init_datagram(&ctx, peer_keys(), init_message(2, 0xC1));
    std::string key_pairs;
    for (size_t i = request.size() - 64; i < request.size(); i++) {
        char pair[4];
        snprintf(pair, sizeof pair, "%02x ", request[i]);
        key_pairs += pair;
    }
    const Captured out = deliver(request);
    const std::string lines = out.out;
    const size_t dump = lines.find("[DEZE DUMP] RECV in:: len=91; dump: ");
    const size_t check =
        lines.find(key_pairs + "INFO: sc_validate_key: uECC_valid_public_key returned 0\n"
                               "[DEZE DEBUG] Send INIT RESPONSE\n[DEZE DUMP] DEZE_ENCRYPT_SEND: ");
    EXPECT_EQ(dump, 0u) << lines;
    EXPECT_NE(check, std::string::npos) << lines;
}

// ---- socket options and shared server addresses ------------------------------

// SO_MARK only for a positive mark, SO_BINDTODEVICE only for an index that
// names an interface. Without the privilege to set an option the socket
// still comes up, with the failure on standard error.
TEST(Socket, MarkAndDeviceOnlyWhenAsked) {
    struct Case {
        const char *what;
        int so_mark;
        uint32_t netif_index;
        int want_mark;        // when the option could be set
        const char *want_dev; // when the option could be set
    };
    const uint32_t lo = if_nametoindex("lo");
    const Case cases[] = {
        {"nothing asked", 0, 0, 0, ""},
        {"negative mark", -3, 0, 0, ""},
        {"index naming no interface", 0, 0x7ffffff0u, 0, ""},
        {"mark and device", 7, lo, 7, "lo"},
    };
    for (const Case &c : cases) {
        if (c.netif_index == lo && lo == 0) continue; // no loopback device by that name
        TestNode node{1};
        sockaddr_storage any = loopback4(0);
        DEZE_SOCKET *e_sock = nullptr;
        const Captured out = capture(
            [&] { e_sock = deze_socket_add(node.inst, &any, c.netif_index, c.so_mark, 0); });
        ASSERT_NE(e_sock, nullptr) << c.what;
        int mark = -1;
        socklen_t len = sizeof mark;
        ASSERT_EQ(getsockopt(e_sock->fd, SOL_SOCKET, SO_MARK, &mark, &len), 0) << c.what;
        char dev[IF_NAMESIZE] = "";
        len = sizeof dev;
        ASSERT_EQ(getsockopt(e_sock->fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0) << c.what;
        std::string want_err;
        if (c.want_mark != 0 && mark != c.want_mark)
            want_err += "ERROR: Failed to set SO_MARK: " + std::string(strerror(EPERM)) + "\n";
        else
            EXPECT_EQ(mark, c.want_mark) << c.what;
        if (c.want_dev[0] != '\0' && strcmp(dev, c.want_dev) != 0)
            want_err +=
                "ERROR: Failed to bind to interface lo: " + std::string(strerror(EPERM)) + "\n";
        else
            EXPECT_STREQ(dev, c.want_dev) << c.what;
        EXPECT_EQ(out.err, want_err) << c.what;
    }
}

} // namespace

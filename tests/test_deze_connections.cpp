// DEZE links, the send path, INIT requests, sockets, the receive path with
// the handshake, and the setup from configuration.
#include "deze_connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>

#include "deze_dump.h"
#define DEZE_TEST_ALLOC_FAILURES
#include "deze_test_support.h"
#include "lossy_relay.h"

using namespace deze_test;

namespace {

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---- link table -------------------------------------------------------------

struct LinkTable : testing::Test {
    TestNode node{0x51};
    DEZE_CONN *deze = nullptr;
    DEZE_SOCKET e_sock{}; // a table without descriptor: links only use its table here

    void SetUp() override { deze = deze_connection_create(node.inst); }
    void TearDown() override {
        while (deze->links)
            deze_link_close(deze->links);
        free(e_sock.links);
        free(e_sock.staged);
    }
    DEZE_LINK *server_link(uint16_t port) {
        sockaddr_storage a = loopback4(port);
        return deze_link_new(deze, &e_sock, &a, 1);
    }
};

TEST_F(LinkTable, GrowsToEightThenSixteenAndStaysSorted) {
    ASSERT_NE(server_link(7000), nullptr);
    EXPECT_EQ(e_sock.max_channels, 8u);
    for (uint16_t p = 7001; p < 7008; p++)
        server_link(p);
    EXPECT_EQ(e_sock.max_channels, 8u);
    server_link(7008);
    EXPECT_EQ(e_sock.max_channels, 16u);
    ASSERT_EQ(e_sock.num_channels, 9u);
    for (size_t i = 1; i < e_sock.num_channels; i++)
        EXPECT_LT(e_sock.links[i - 1]->ip_port_hash, e_sock.links[i]->ip_port_hash);
    EXPECT_EQ(count_links(deze), 9u);
}

TEST_F(LinkTable, BinarySearchGivesPositionOrInsertionPoint) {
    DEZE_LINK l10{}, l20{}, l30{};
    l10.ip_port_hash = 10;
    l20.ip_port_hash = 20;
    l30.ip_port_hash = 30;
    DEZE_LINK *table[] = {&l10, &l20, &l30};
    DEZE_SOCKET by_hand{};
    by_hand.links = table;
    by_hand.num_channels = by_hand.max_channels = 3;
    EXPECT_EQ(find_link_index(&by_hand, 20), 1);
    EXPECT_EQ(find_link_index(&by_hand, 10), 0);
    EXPECT_EQ(find_link_index(&by_hand, 30), 2);
    EXPECT_EQ(find_link_index(&by_hand, 5), ~0);
    EXPECT_EQ(find_link_index(&by_hand, 40), ~3);
    EXPECT_EQ(find_link_index(&by_hand, 25), ~2);
    EXPECT_EQ(find_link_index(nullptr, 20), -1);
    by_hand.num_channels = 0;
    EXPECT_EQ(find_link_index(&by_hand, 20), -1);
}

TEST_F(LinkTable, NewLinkHasFixedDefaults) {
    DEZE_LINK *link = server_link(7100);
    EXPECT_EQ(link->mtu, 1500);
    EXPECT_EQ(link->keepalive_interval, 30);
    EXPECT_EQ(link->is_server, 1);
    EXPECT_EQ(link->initialized, 0);
    EXPECT_TRUE(deze_link_ready(link)); // a server link is ready while not initialized
    EXPECT_EQ(link->init_timer, nullptr);
    EXPECT_EQ(link->deze, deze);
    EXPECT_EQ(link->conn, &e_sock);
    sockaddr_storage a = loopback4(7100);
    EXPECT_EQ(link->ip_port_hash, sockaddr_hash(&a));
    EXPECT_EQ(memcmp(&link->remote_addr, &a, sizeof a), 0);
    EXPECT_EQ(deze_link_new(deze, &e_sock, nullptr, 1), nullptr);
}

TEST_F(LinkTable, LinksAreAppendedInCreationOrder) {
    DEZE_LINK *a = server_link(7200), *b = server_link(7201), *c = server_link(7202);
    EXPECT_EQ(deze->links, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    deze_link_close(b);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(e_sock.num_channels, 2u);
}

// Closing the last link, or every link, leaves the list's end where the next
// new link is appended.
TEST_F(LinkTable, NewLinkFollowsTheLastOneLeftAfterCloses) {
    DEZE_LINK *a = server_link(7210), *b = server_link(7211);
    deze_link_close(b);
    DEZE_LINK *c = server_link(7212);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->next, nullptr);
    deze_link_close(a);
    deze_link_close(c);
    EXPECT_EQ(deze->links, nullptr);
    DEZE_LINK *d = server_link(7213), *e = server_link(7214);
    EXPECT_EQ(deze->links, d);
    EXPECT_EQ(d->next, e);
    EXPECT_EQ(count_links(deze), 2u);
}

// Closing any one of three links keeps the other two listed in order, and
// a link made afterwards follows them: the list's end moves only when the
// last link goes.
TEST_F(LinkTable, CloseOfAnyLinkKeepsTheOthersAndALaterLinkFollowsThem) {
    for (int gone = 0; gone < 3; gone++) {
        DEZE_LINK *made[3] = {server_link(7220), server_link(7221), server_link(7222)};
        deze_link_close(made[gone]);
        std::vector<DEZE_LINK *> want;
        for (int i = 0; i < 3; i++)
            if (i != gone) want.push_back(made[i]);
        want.push_back(server_link(7223));
        std::vector<DEZE_LINK *> listed;
        for (DEZE_LINK *l = deze->links; l; l = l->next)
            listed.push_back(l);
        EXPECT_EQ(listed, want) << "link " << gone << " closed";
        EXPECT_EQ(e_sock.num_channels, 3u) << "link " << gone << " closed";
        while (deze->links)
            deze_link_close(deze->links);
    }
}

TEST_F(LinkTable, DuplicateAddressStaysOutAndItsCloseKeepsTheFirstEntry) {
    DEZE_CONN *other = deze_connection_create(node.inst);
    DEZE_LINK *first = server_link(7300);
    sockaddr_storage a = loopback4(7300);
    DEZE_LINK *dup = deze_link_new(other, &e_sock, &a, 1);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(other->links, dup); // listed on its connection
    EXPECT_EQ(e_sock.num_channels, 1u);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), first);

    deze_link_close(dup);
    EXPECT_EQ(e_sock.num_channels, 1u);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), first);
    deze_link_close(first);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), nullptr);
}

TEST_F(LinkTable, FindByAddressDistinguishesFamiliesAndPorts) {
    DEZE_LINK *v4 = server_link(7400);
    sockaddr_storage a6 = loopback6(7400);
    DEZE_LINK *v6 = deze_link_new(deze, &e_sock, &a6, 1);
    sockaddr_storage a4 = loopback4(7400), other = loopback4(7401);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a4), v4);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a6), v6);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &other), nullptr);
    EXPECT_EQ(deze_link_find_by_addr(nullptr, &a4), nullptr);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, nullptr), nullptr);
}

// Addresses that share a hash are entered side by side and each finds its
// own link; closing one leaves the other.
TEST_F(LinkTable, CollidingAddressesEachKeepTheirLink) {
    const auto pairs = colliding_addresses(1);
    ASSERT_EQ(pairs.size(), 1u);
    const auto &[a, b] = pairs[0];
    ASSERT_EQ(sockaddr_hash(&a), sockaddr_hash(&b));
    for (uint16_t p = 7500; p < 7510; p++)
        server_link(p);
    DEZE_LINK *la = deze_link_new(deze, &e_sock, &a, 1);
    DEZE_LINK *lb = deze_link_new(deze, &e_sock, &b, 1);
    EXPECT_EQ(e_sock.num_channels, 12u);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), la);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &b), lb);
    const int idx = find_link_index(&e_sock, la->ip_port_hash);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(e_sock.links[idx]->ip_port_hash, la->ip_port_hash);
    deze_link_close(la);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), nullptr);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &b), lb);
}

// A large table takes new links through its staging table; every link stays
// findable across merges and removals, and the main table stays sorted.
TEST_F(LinkTable, LargeTableFindsEveryLinkAcrossMerges) {
    std::vector<DEZE_LINK *> made;
    std::vector<sockaddr_storage> addrs;
    const size_t total = DEZE_LINK_STAGE_FROM + 2 * DEZE_LINK_STAGE_MAX + 17;
    for (size_t i = 0; i < total; i++) {
        addrs.push_back(loopback4(static_cast<uint16_t>(1000 + i)));
        made.push_back(deze_link_new(deze, &e_sock, &addrs.back(), 1));
    }
    EXPECT_EQ(e_sock.num_channels + e_sock.num_staged, total);
    EXPECT_GT(e_sock.num_staged, 0u);
    for (size_t i = 1; i < e_sock.num_channels; i++)
        ASSERT_LE(e_sock.links[i - 1]->ip_port_hash, e_sock.links[i]->ip_port_hash);
    for (size_t i = 0; i < total; i += 7)
        deze_link_close(made[i]);
    for (size_t i = 0; i < total; i++)
        EXPECT_EQ(deze_link_find_by_addr(&e_sock, &addrs[i]), i % 7 ? made[i] : nullptr);
}

// In a table large enough to search through its fence, colliding
// addresses, addresses never entered and every entered one are found as a
// scan of both tables finds them, before and after merges and removals.
TEST_F(LinkTable, LargeTableLookupMatchesAScan) {
    const auto pairs = colliding_addresses(6);
    ASSERT_EQ(pairs.size(), 6u);
    std::vector<sockaddr_storage> in, out;
    for (size_t i = 0; i < DEZE_LINK_STAGE_FROM + DEZE_LINK_STAGE_MAX / 2; i++)
        in.push_back(loopback4(static_cast<uint16_t>(1000 + i)));
    for (size_t i = 0; i < pairs.size(); i++) {
        in.push_back(pairs[i].first);
        (i % 2 ? in : out).push_back(pairs[i].second); // half the partners stay out
    }
    for (uint16_t p = 0; p < 64; p++)
        out.push_back(loopback4(static_cast<uint16_t>(60000 + p)));
    std::vector<DEZE_LINK *> made;
    auto scan = [this](const sockaddr_storage &a) -> DEZE_LINK * {
        for (size_t i = 0; i < e_sock.num_channels; i++)
            if (memcmp(&e_sock.links[i]->remote_addr, &a, sizeof(sockaddr_in)) == 0)
                return e_sock.links[i];
        for (size_t i = 0; i < e_sock.num_staged; i++)
            if (memcmp(&e_sock.staged[i]->remote_addr, &a, sizeof(sockaddr_in)) == 0)
                return e_sock.staged[i];
        return nullptr;
    };
    auto check = [&](const char *when) {
        for (const auto *set : {&in, &out})
            for (const sockaddr_storage &a : *set)
                ASSERT_EQ(deze_link_find_by_addr(&e_sock, &a), scan(a)) << when;
    };
    for (const sockaddr_storage &a : in)
        made.push_back(deze_link_new(deze, &e_sock, &a, 1));
    ASSERT_NE(e_sock.link_fence, nullptr);
    check("filled");
    for (size_t i = 0; i < DEZE_LINK_STAGE_MAX; i++) { // merges the staging table
        in.push_back(loopback4(static_cast<uint16_t>(30000 + i)));
        made.push_back(deze_link_new(deze, &e_sock, &in.back(), 1));
    }
    check("merged");
    for (size_t i = 0; i < made.size(); i += 5)
        deze_link_close(made[i]);
    check("after removals");
}

// Beside each entry the tables keep the link's connection, which the
// receive path loads ahead of the link itself: it must follow its link
// through growth, staging, merges and removals.
TEST_F(LinkTable, EveryEntryKeepsItsLinksConnection) {
    DEZE_CONN *other = deze_connection_create(node.inst);
    ASSERT_NE(other, nullptr);
    std::vector<DEZE_LINK *> made;
    const size_t total = DEZE_LINK_STAGE_FROM + DEZE_LINK_STAGE_MAX + 5;
    for (size_t i = 0; i < total; i++) {
        sockaddr_storage a = loopback4(static_cast<uint16_t>(2000 + i));
        made.push_back(deze_link_new(i % 3 ? deze : other, &e_sock, &a, 1));
    }
    for (size_t i = 0; i < total; i += 5)
        deze_link_close(made[i]);
    ASSERT_GT(e_sock.num_staged, 0u);
    for (size_t i = 0; i < e_sock.num_channels; i++)
        ASSERT_EQ(e_sock.link_conns[i], e_sock.links[i]->deze) << "main entry " << i;
    for (size_t i = 0; i < e_sock.num_staged; i++)
        ASSERT_EQ(e_sock.staged_conns[i], e_sock.staged[i]->deze) << "staged entry " << i;
    deze_connection_close(other);
}

// The link calls with null arguments: null or -1 where they answer, and
// nothing done where they do not; a null record is never dereferenced.
TEST_F(LinkTable, NullArgumentsGiveTheirFailure) {
    DEZE_LINK *link = server_link(7400);
    sockaddr_storage a = loopback4(7400);
    const uint8_t byte = 1;
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&a);
    EXPECT_EQ(deze_link_new(nullptr, &e_sock, &a, 1), nullptr);
    EXPECT_EQ(deze_link_new(deze, &e_sock, nullptr, 1), nullptr);
    EXPECT_EQ(deze_link_find_by_addr(nullptr, &a), nullptr);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, nullptr), nullptr);
    EXPECT_EQ(deze_encrypt_send(nullptr), -1);
    EXPECT_EQ(deze_connections_send(nullptr, &byte, 1, to, sizeof a), -1);
    EXPECT_EQ(deze_connections_send(&e_sock, nullptr, 1, to, sizeof a), -1);
    EXPECT_EQ(deze_connections_send(&e_sock, &byte, 1, nullptr, sizeof a), -1);
    EXPECT_EQ(find_link_index(nullptr, link->ip_port_hash), -1);
    deze_link_prefetch_by_addr(nullptr, &a);
    deze_link_prefetch_by_addr(&e_sock, nullptr);
    deze_link_close(nullptr);
    deze_link_send_init(nullptr);
    deze_link_init_timer_cbk(nullptr);
    DEZE_LINK orphan{}; // no connection: left alone
    deze_link_close(&orphan);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), link);
    EXPECT_EQ(count_links(deze), 1u);
}

TEST(LinkHash, CoversSixteenOrTwentyEightBytes) {
    sockaddr_storage a = loopback4(1);
    const uint32_t h = sockaddr_hash(&a);
    reinterpret_cast<uint8_t *>(&a)[20] = 0xFF; // beyond an IPv4 record
    EXPECT_EQ(sockaddr_hash(&a), h);
    sockaddr_storage b = loopback6(1);
    const uint32_t h6 = sockaddr_hash(&b);
    reinterpret_cast<uint8_t *>(&b)[27] = 0xFF; // scope id, inside an IPv6 record
    EXPECT_NE(sockaddr_hash(&b), h6);
}

// ---- send path --------------------------------------------------------------

// A connection of `node` that seals toward `peer`, with one server link
// from a bound socket to the test's sink.
struct SendPath : testing::Test {
    TestNode node{0x61};
    TestNode peer{0x62};
    UdpPeer sink;
    DEZE_SOCKET *e_sock = nullptr;
    DEZE_CONN *deze = nullptr;
    DEZE_LINK *link = nullptr;
    sc_context_t opener{};

    void SetUp() override {
        e_sock = node.bind_loopback();
        ASSERT_NE(e_sock, nullptr);
        deze = deze_connection_create(node.inst);
        peer_context(&deze->crypto_ctx, &node.inst->my_keys, peer.inst->my_keys.public_key);
        peer_context(&opener, &peer.inst->my_keys, node.inst->my_keys.public_key);
        sockaddr_storage to = sink.addr();
        link = deze_link_new(deze, e_sock, &to, 1);
    }
    // A datagram of `n` message bytes plus `tail` clear bytes on the link.
    std::vector<uint8_t> block(size_t n, uint16_t tail = 0) {
        std::vector<uint8_t> b(sizeof(DEZE_DGRAM) + n + tail);
        auto *d = reinterpret_cast<DEZE_DGRAM *>(b.data());
        d->link = link;
        d->data_len = static_cast<uint16_t>(n + tail);
        d->noencrypt_len = tail;
        for (size_t i = 0; i < n + tail; i++)
            d->data[i] = static_cast<uint8_t>(i);
        return b;
    }
    static DEZE_DGRAM *dg(std::vector<uint8_t> &b) {
        return reinterpret_cast<DEZE_DGRAM *>(b.data());
    }
};

TEST_F(SendPath, ErrorsAreCountedAndPrinted) {
    struct Case {
        const char *what;
        size_t n;
        uint16_t tail;
        int error;
    };
    const Case cases[] = {
        {"nothing to seal", 0, 64, 1},
        {"above 1480 to seal", 1481, 0, 1},
        {"1467 bytes make 1481 on the wire", 1467, 0, 2},
        {"tail pushes past 1480", 1400, 80, 2},
    };
    size_t errors = 0;
    for (const Case &c : cases) {
        std::vector<uint8_t> b = block(c.n, c.tail);
        int r = 0;
        const Captured out = capture([&] { r = deze_encrypt_send(dg(b)); });
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_TRUE(
            contains(out.out, "[DEZE] encrypt_send error " + std::to_string(c.error) + "\n"))
            << c.what << ": " << out.out;
        EXPECT_EQ(link->send_errors, ++errors) << c.what;
    }
    EXPECT_EQ(link->total_encrypted, 0u);
}

TEST_F(SendPath, UnreadyContextIsErrorTwoWithItsLine) {
    sc_init_ctx(&deze->crypto_ctx, &node.inst->my_keys); // no session key any more
    std::vector<uint8_t> b = block(10);
    const Captured out = capture([&] { EXPECT_EQ(deze_encrypt_send(dg(b)), -1); });
    EXPECT_EQ(out.err, "ERROR: deze_encrypt_send: encryption failed for node 97\n");
    EXPECT_TRUE(contains(out.out, "[DEZE] encrypt_send error 2\n"));
}

TEST_F(SendPath, KernelRefusalAndMissingSocketAreErrorThree) {
    const int fd = e_sock->fd;
    e_sock->fd = -1;
    std::vector<uint8_t> b = block(10);
    const Captured out = capture([&] { EXPECT_EQ(deze_encrypt_send(dg(b)), -1); });
    e_sock->fd = fd;
    EXPECT_TRUE(contains(out.out, "[DEZE] encrypt_send error 3\n"));
    link->conn = nullptr;
    EXPECT_EQ(deze_encrypt_send(dg(b)), -1);
    link->conn = e_sock;
    EXPECT_EQ(link->send_errors, 2u);
    EXPECT_EQ(link->total_encrypted, 0u);
}

TEST_F(SendPath, LargestMessageMakesA1480ByteDatagramThatOpens) {
    std::vector<uint8_t> b = block(1466);
    int r = 0;
    const Captured out = capture([&] { r = deze_encrypt_send(dg(b)); });
    EXPECT_EQ(r, 1480);
    EXPECT_EQ(link->total_encrypted, 1480u);
    const uint16_t port = bound_port(sink.fd);
    EXPECT_TRUE(contains(out.out, "[DEZE] Sending packet to 127.0.0.1:" + std::to_string(port) +
                                      ", size=1480\n"))
        << out.out;
    EXPECT_TRUE(contains(out.out, "[DEZE DUMP] DEZE_ENCRYPT_SEND: len=1466; dump: 00 01 02 "));
    std::vector<uint8_t> wire = sink.receive();
    ASSERT_EQ(wire.size(), 1480u);
    std::vector<uint8_t> plain(wire.size());
    size_t n = 0;
    ASSERT_EQ(sc_decrypt(&opener, wire.data(), wire.size(), plain.data(), &n), SC_OK);
    ASSERT_EQ(n, 1468u);
    const uint16_t ts = dg(b)->timestamp;
    EXPECT_EQ(plain[0], ts & 0xFF); // little-endian timestamp
    EXPECT_EQ(plain[1], ts >> 8);
    EXPECT_EQ(memcmp(plain.data() + 2, dg(b)->data, 1466), 0);
}

// One byte is the least there is to seal: with the 64-byte clear tail of an
// INIT request it makes 1 + 14 + 64 bytes on the wire.
TEST_F(SendPath, OneByteToSealGoesOutWithItsClearTail) {
    std::vector<uint8_t> b = block(1, 64);
    int r = 0;
    capture([&] { r = deze_encrypt_send(dg(b)); });
    EXPECT_EQ(r, 79);
    EXPECT_EQ(link->send_errors, 0u);
    EXPECT_EQ(link->total_encrypted, 79u);
    std::vector<uint8_t> wire = sink.receive();
    ASSERT_EQ(wire.size(), 79u);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 15, wire.end()),
              std::vector<uint8_t>(dg(b)->data + 1, dg(b)->data + 65));
    std::vector<uint8_t> plain(wire.size());
    size_t n = 0;
    ASSERT_EQ(sc_decrypt(&opener, wire.data(), 15, plain.data(), &n), SC_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(plain[2], dg(b)->data[0]);
}

// No link, or a link that belongs to no connection: nothing to seal with,
// nothing to count on.
TEST_F(SendPath, DatagramWithoutLinkOrConnectionIsRefused) {
    std::vector<uint8_t> b = block(10);
    DEZE_LINK orphan{};
    orphan.conn = e_sock;
    orphan.remote_addr = sink.addr();
    for (DEZE_LINK *bad : {static_cast<DEZE_LINK *>(nullptr), &orphan}) {
        dg(b)->link = bad;
        int r = 0;
        capture([&] { r = deze_encrypt_send(dg(b)); });
        EXPECT_EQ(r, -1);
    }
    EXPECT_TRUE(sink.receive(50).empty());
    EXPECT_EQ(deze_encrypt_send(nullptr), -1);
}

TEST(Dump, LineFormatAndCutAt160Bytes) {
    std::vector<uint8_t> bytes(200);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i);
    const Captured c = capture([&] {
        dump_packet_bytes("RECV in:", bytes.data(), 3);
        dump_packet_bytes("P", bytes.data(), 200);
        dump_packet_bytes("E", nullptr, 0);
    });
    std::string expected =
        "[DEZE DUMP] RECV in:: len=3; dump: 00 01 02 \n[DEZE DUMP] P: len=200; dump: ";
    char pair[4];
    for (int i = 0; i < 160; i++) {
        snprintf(pair, sizeof pair, "%02x ", i);
        expected += pair;
    }
    expected += "...\n[DEZE DUMP] E: len=0; dump: \n";
    EXPECT_EQ(c.out, expected);
}

// The line builder must give what the formatted-output functions give for
// the forms the transport prints.
std::string built(const std::function<void(deze_line *)> &fill) {
    char buf[128];
    deze_line line = deze_line_over(buf);
    fill(&line);
    return std::string(buf, line.len);
}

TEST(LineBuilder, DecimalFormsMatchPrintf) {
    const unsigned long long unsigned_cases[] = {0, 9, 10, 65535, UINT32_MAX, ULLONG_MAX};
    for (unsigned long long v : unsigned_cases) {
        char want[32];
        snprintf(want, sizeof want, "%llu", v);
        EXPECT_EQ(built([&](deze_line *l) { deze_line_uint(l, v); }), want) << want;
    }
    const long long signed_cases[] = {0,         -1,        1480,      INT_MIN, INT_MAX,
                                      SSIZE_MAX, LLONG_MIN, LLONG_MAX, -10};
    for (long long v : signed_cases) {
        char want[32];
        snprintf(want, sizeof want, "%lld", v);
        EXPECT_EQ(built([&](deze_line *l) { deze_line_int(l, v); }), want) << want;
    }
    // The send line's size is an ssize_t printed with %zd.
    const ssize_t sizes[] = {-1, static_cast<ssize_t>(-SSIZE_MAX - 1), 0, 1480};
    for (ssize_t v : sizes) {
        char want[32];
        snprintf(want, sizeof want, "%zd", v);
        EXPECT_EQ(built([&](deze_line *l) { deze_line_int(l, v); }), want) << want;
    }
}

TEST(LineBuilder, DottedAddressMatchesInetNtop) {
    const char *cases[] = {"0.0.0.0", "255.255.255.255", "127.0.0.1",  "10.0.100.9",
                           "1.0.0.0", "0.0.0.1",         "100.20.3.0", "192.168.255.10"};
    for (const char *text : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, text, &a), 1);
        EXPECT_EQ(built([&](deze_line *l) { deze_line_ipv4(l, &a); }), text);
    }
}

TEST(LineBuilder, HexFormsMatchPrintf) {
    std::string want_bytes, want_pairs, got_bytes;
    uint8_t all[256];
    for (int b = 0; b < 256; b++) {
        all[b] = static_cast<uint8_t>(b);
        char two[4];
        snprintf(two, sizeof two, "%02x", b);
        want_bytes += two;
        want_pairs += std::string(two) + " ";
        got_bytes += built([&](deze_line *l) { deze_line_hex_byte(l, all[b]); });
    }
    EXPECT_EQ(got_bytes, want_bytes);
    char buf[3 * 256];
    deze_line line = deze_line_over(buf);
    deze_line_hex_pairs(&line, all, 256);
    EXPECT_EQ(std::string(buf, line.len), want_pairs);
}

TEST(LineBuilder, FullBufferCutsShortWithoutOverrun) {
    char buf[12];
    memset(buf, '#', sizeof buf);
    deze_line line{buf, 8, 0};
    deze_line_text(&line, "abc");
    deze_line_uint(&line, 123456);
    EXPECT_EQ(std::string(buf, line.len), "abc12345");
    deze_line_char(&line, 'x');
    deze_line_int(&line, -5);
    const uint8_t bytes[] = {1, 2};
    deze_line_hex_pairs(&line, bytes, 2);
    EXPECT_EQ(line.len, 8u);
    EXPECT_EQ(std::string(buf + 8, 4), "####");
    // Hex pairs stop at the last whole pair that fits.
    deze_line pairs{buf, 8, 0};
    deze_line_hex_pairs(&pairs, bytes, 2);
    deze_line_hex_pairs(&pairs, bytes, 2);
    EXPECT_EQ(std::string(buf, pairs.len), "01 02 ");
}

TEST(LineBuilder, LinesKeepTheirPlaceAmongPrintfLines) {
    const Captured c = capture([] {
        printf("first\n");
        char buf[16];
        deze_line line = deze_line_over(buf);
        deze_line_text(&line, "second\n");
        deze_line_print(&line);
        printf("third\n");
        dump_packet_bytes(nullptr, nullptr, 0);
    });
    EXPECT_EQ(c.out, "first\nsecond\nthird\n[DEZE DUMP] : len=0; dump: \n");
}

// ---- INIT requests ----------------------------------------------------------

struct InitRequest : testing::Test {
    TestNode client{0x0102030405060708ULL};
    TestNode server{0x99};
    UdpPeer server_sock; // never answers
    DEZE_SOCKET *e_sock = nullptr;
    DEZE_CONN *deze = nullptr;

    void SetUp() override {
        e_sock = client.bind_loopback();
        deze = deze_connection_create(client.inst);
        peer_context(&deze->crypto_ctx, &client.inst->my_keys, server.inst->my_keys.public_key);
    }
    DEZE_LINK *client_link() {
        sockaddr_storage to = server_sock.addr();
        return deze_link_new(deze, e_sock, &to, 0);
    }
};

TEST_F(InitRequest, FirstRequestIsSentAtCreationWithItsBytes) {
    DEZE_LINK *link = nullptr;
    const Captured out = capture([&] { link = client_link(); });
    ASSERT_NE(link, nullptr);
    const std::string port = std::to_string(bound_port(server_sock.fd));
    EXPECT_TRUE(contains(out.out, "INFO: Sending INIT request to link, node_id=72623859790382856, "
                                  "retry=0\n"))
        << out.out;
    char line[160];
    snprintf(line, sizeof line, "[DEZE] INIT sending to 127.0.0.1:%s, link=%p, conn_fd=%d\n",
             port.c_str(), static_cast<void *>(link), e_sock->fd);
    EXPECT_TRUE(contains(out.out, line)) << out.out;
    EXPECT_EQ(link->init_retry_count, 1);
    EXPECT_EQ(link->init_timeout, 500);
    EXPECT_NE(link->init_timer, nullptr);
    EXPECT_FALSE(deze_link_ready(link));

    std::vector<uint8_t> wire = server_sock.receive();
    ASSERT_EQ(wire.size(), 91u);
    EXPECT_EQ(memcmp(wire.data() + 27, client.inst->my_keys.public_key, 64), 0);
    sc_context_t opener{};
    peer_context(&opener, &server.inst->my_keys, wire.data() + 27);
    uint8_t plain[32];
    size_t n = 0;
    ASSERT_EQ(sc_decrypt(&opener, wire.data(), 27, plain, &n), SC_OK);
    ASSERT_EQ(n, 15u);
    const std::vector<uint8_t> msg(plain + 2, plain + 15);
    EXPECT_EQ(msg, (std::vector<uint8_t>{2, 1, 2, 3, 4, 5, 6, 7, 8, 0x05, 0xdc, 0x00, 0x1e}));
}

TEST_F(InitRequest, RetryRunsOnTheLoopTimer) {
    DEZE_LINK *link = client_link();
    server_sock.receive();
    // The only timer is the retry; the pass waits for it and runs it.
    uasync_poll(client.inst->ua, -1);
    EXPECT_EQ(link->init_retry_count, 2);
    EXPECT_NE(link->init_timer, nullptr);
    EXPECT_EQ(server_sock.receive().size(), 91u);
}

TEST_F(InitRequest, BackOffDoublesEveryTenthRequestUpToFiveSeconds) {
    std::vector<uint16_t> interval(101);
    DEZE_LINK *link = nullptr;
    // Each request arms the retry timer with its interval: due, in whole
    // milliseconds, that long after a moment between the two clock readings.
    auto send_and_check_timer = [&](int sent, const std::function<void()> &send) {
        const uint64_t before = get_current_time_units();
        send();
        const uint64_t after = get_current_time_units();
        ASSERT_EQ(link->init_retry_count, sent);
        interval[sent] = link->init_timeout;
        ASSERT_NE(link->init_timer, nullptr) << sent;
        const uint64_t due = static_cast<const timeout_node *>(link->init_timer)->expiration_ms;
        EXPECT_GE(due, (before + interval[sent]) / 10) << sent;
        EXPECT_LE(due, (after + interval[sent]) / 10) << sent;
    };
    send_and_check_timer(1, [&] { link = client_link(); });
    for (int sent = 2; sent <= 100; sent++) {
        // What the loop does when the timer fires: the handle dies, the
        // callback runs.
        uasync_cancel_timeout(client.inst->ua, link->init_timer);
        send_and_check_timer(sent, [&] { deze_link_init_timer_cbk(link); });
    }
    for (int sent = 1; sent <= 9; sent++)
        EXPECT_EQ(interval[sent], 500) << sent;
    const uint16_t doubled[] = {1000, 2000, 4000, 8000, 16000, 32000};
    for (int step = 0; step < 6; step++)
        for (int sent = 10 * (step + 1); sent < 10 * (step + 2); sent++)
            EXPECT_EQ(interval[sent], doubled[step]) << sent;
    for (int sent = 70; sent <= 100; sent++)
        EXPECT_EQ(interval[sent], 50000) << sent;
}

TEST_F(InitRequest, TimerOnAReadyLinkOnlyForgetsTheHandle) {
    DEZE_LINK *link = client_link();
    uasync_cancel_timeout(client.inst->ua, link->init_timer);
    link->initialized = 1;
    deze_link_init_timer_cbk(link);
    EXPECT_EQ(link->init_timer, nullptr);
    EXPECT_EQ(link->init_retry_count, 1);
    deze_link_init_timer_cbk(nullptr);
}

TEST_F(InitRequest, CloseCancelsTheRetryTimer) {
    DEZE_LINK *link = client_link();
    deze_link_close(link);
    EXPECT_EQ(deze->links, nullptr);
    EXPECT_EQ(e_sock->num_channels, 0u);
    uasync_poll(client.inst->ua, 0);
    size_t alloc = 0, freed = 0;
    uasync_get_stats(client.inst->ua, &alloc, &freed, nullptr, nullptr);
    EXPECT_EQ(alloc, freed);
}

TEST_F(InitRequest, ApplicationSendWaitsForTheHandshake) {
    DEZE_LINK *link = client_link();
    sockaddr_storage to = server_sock.addr();
    const uint8_t data[] = {1, 2, 3};
    const auto *sa = reinterpret_cast<const sockaddr *>(&to);
    EXPECT_EQ(deze_connections_send(nullptr, data, 3, sa, sizeof(sockaddr_in)), -1);
    EXPECT_EQ(deze_connections_send(e_sock, data, 0, sa, sizeof(sockaddr_in)), -1);

    // Retry armed: the line, no extra request.
    Captured out = capture([&] { EXPECT_EQ(deze_connections_send(e_sock, data, 3, sa, 16), -1); });
    EXPECT_EQ(out.out, "INFO: Link not initialized, triggering connection establishment\n");
    EXPECT_EQ(link->init_retry_count, 1);
    // No retry armed: a request goes out at once.
    uasync_cancel_timeout(client.inst->ua, link->init_timer);
    link->init_timer = nullptr;
    deze_connections_send(e_sock, data, 3, sa, 16);
    EXPECT_EQ(link->init_retry_count, 2);

    sockaddr_storage nowhere = loopback4(1);
    out = capture([&] {
        EXPECT_EQ(
            deze_connections_send(e_sock, data, 3, reinterpret_cast<sockaddr *>(&nowhere), 16), -1);
    });
    EXPECT_EQ(out.err, "ERROR: No link found for address\n");
}

TEST_F(SendPath, ApplicationSendOnAReadyLinkSeals) {
    sockaddr_storage to = sink.addr();
    const uint8_t data[] = {9, 8, 7, 6};
    EXPECT_EQ(deze_connections_send(e_sock, data, 4, reinterpret_cast<sockaddr *>(&to), 16), 18);
    EXPECT_EQ(sink.receive().size(), 18u);
}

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

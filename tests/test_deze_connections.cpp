// DEZE links, the send path, INIT requests and the transport's lines. The
// sockets and the receive path are tested in test_deze_socket.cpp, the setup
// from configuration in test_deze_setup.cpp.
#include "deze_connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <functional>
#include <gtest/gtest.h>

#include "deze_dump.h"
#include "deze_test_support.h"
#include "lossy_relay.h"

using namespace deze_test;

namespace {

// ---- link table -------------------------------------------------------------

struct LinkTable : testing::Test {
    // Declared ahead of the connection that SetUp makes from it. The id 0x51 plays no part in the
    // table tests, which look at links, their order and their hashes, not at what a peer would be
    // told.
    TestNode node{0x51};
    DEZE_CONN *deze = nullptr;
    DEZE_SOCKET e_sock{}; // a table without descriptor: links only use its table here

    void SetUp() override { deze = deze_connection_create(node.inst); }
    // The loop ends because closing a link takes it off the connection's list, so the head moves
    // on until it is null. The arrays are freed after that, since a close still takes its entry
    // out of them. `e_sock` is a plain member that deze_socket_add did not make, so its arrays are
    // released by hand here.
    void TearDown() override {
        while (deze->links)
            deze_link_close(deze->links);
        free(e_sock.links);
        free(e_sock.staged);
    }
    // The last argument, 1, makes a server link. Such a link sends no INIT request and arms no
    // retry timer when it is created, which is why these tests can run on a socket record without
    // a descriptor.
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
    // Ports 7000 to 7007 fill the eight places of the first allocation exactly. Port 7008 brings
    // the ninth link, which no longer fits, and the capacity doubles to 16 while the count becomes
    // 9.
    server_link(7008);
    EXPECT_EQ(e_sock.max_channels, 16u);
    ASSERT_EQ(e_sock.num_channels, 9u);
    // The table is ordered by hash, not by port or by age, because the lookup is a binary search
    // on the hash. The strict comparison also requires that these nine addresses have nine
    // different hashes.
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
    // A table put together on the stack, with hashes chosen by hand, makes the expected positions
    // plain. These links are on no connection's list, so TearDown does not try to close or free
    // them.
    DEZE_SOCKET by_hand{};
    by_hand.links = table;
    by_hand.num_channels = by_hand.max_channels = 3;
    EXPECT_EQ(find_link_index(&by_hand, 20), 1);
    EXPECT_EQ(find_link_index(&by_hand, 10), 0);
    EXPECT_EQ(find_link_index(&by_hand, 30), 2);
    // A miss returns the complement of the insertion point, so that it is negative even for
    // position 0. Here 5 belongs before the first entry, which gives ~0 = -1; 40 belongs behind
    // the third, ~3 = -4; 25 belongs between 20 and 30, ~2 = -3.
    EXPECT_EQ(find_link_index(&by_hand, 5), ~0);
    EXPECT_EQ(find_link_index(&by_hand, 40), ~3);
    EXPECT_EQ(find_link_index(&by_hand, 25), ~2);
    // A null socket and an empty table both give -1, the same value as ~0. A caller that undoes
    // the complement gets insertion point 0, which is right for an empty table but must not be
    // used with a null socket.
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
    // The whole sockaddr_storage is compared, not just the part an IPv4 address uses. The link
    // holds its own copy of the address, so the caller's variable may go out of scope once the
    // link is made.
    EXPECT_EQ(memcmp(&link->remote_addr, &a, sizeof a), 0);
    // Without a remote address there is nothing to hash or to send to, so creation gives null
    // instead of a link that no lookup could find.
    EXPECT_EQ(deze_link_new(deze, &e_sock, nullptr, 1), nullptr);
}

TEST_F(LinkTable, LinksAreAppendedInCreationOrder) {
    DEZE_LINK *a = server_link(7200), *b = server_link(7201), *c = server_link(7202);
    EXPECT_EQ(deze->links, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    // Closing the middle link has to join its neighbours: `a` must point at `c` afterwards. The
    // table loses its entry in the same step, which leaves two of the three.
    deze_link_close(b);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(e_sock.num_channels, 2u);
}

// Closing the last link, or every link, leaves the list's end where the next
// new link is appended.
TEST_F(LinkTable, NewLinkFollowsTheLastOneLeftAfterCloses) {
    DEZE_LINK *a = server_link(7210), *b = server_link(7211);
    // Here the closed link is the tail. If the connection kept a reference to it as the end of the
    // list, the next creation would write into a freed link and `c` would not be reachable from
    // `a`.
    deze_link_close(b);
    DEZE_LINK *c = server_link(7212);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->next, nullptr);
    // Emptying the list from the head is the other border case. With no link left, the following
    // one has to become the head again, and the one after it has to hang on that new head.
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
    // The second link to the same address belongs to another connection, so list and table can be
    // told apart: the connection's list takes the link while the socket's table keeps the entry it
    // had.
    DEZE_CONN *other = deze_connection_create(node.inst);
    DEZE_LINK *first = server_link(7300);
    sockaddr_storage a = loopback4(7300);
    DEZE_LINK *dup = deze_link_new(other, &e_sock, &a, 1);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(other->links, dup); // listed on its connection
    EXPECT_EQ(e_sock.num_channels, 1u);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), first);

    // The duplicate has the same address and hash as `first`. Its close must recognise that the
    // entry found under them points to a different link and leave it alone, or datagrams from that
    // address would lose their link while `first` is still open.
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
    // Both links use port 7400, so the port alone cannot decide between them. The address with
    // port 7401 differs from the IPv4 link in the port alone and must find nothing.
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
    // Ten ordinary links come first, so the colliding pair has to be placed among other entries.
    // With the pair that makes 12 entries: equal hashes do not keep an address out, unlike an
    // equal address, which adds no second entry.
    for (uint16_t p = 7500; p < 7510; p++)
        server_link(p);
    DEZE_LINK *la = deze_link_new(deze, &e_sock, &a, 1);
    DEZE_LINK *lb = deze_link_new(deze, &e_sock, &b, 1);
    EXPECT_EQ(e_sock.num_channels, 12u);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), la);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &b), lb);
    // With two entries under one hash the binary search may stop at either of them, so the test
    // checks the hash at that position and not which link is there. The lookup by address has to
    // look at the neighbours with the same hash as well.
    const int idx = find_link_index(&e_sock, la->ip_port_hash);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(e_sock.links[idx]->ip_port_hash, la->ip_port_hash);
    // Both links share a hash, so a removal that went by hash alone could take out the wrong one.
    // The two lookups after it show that the entry of `la` went and that of `lb` stayed.
    deze_link_close(la);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &a), nullptr);
    EXPECT_EQ(deze_link_find_by_addr(&e_sock, &b), lb);
}

// A large table takes new links through its staging table; every link stays
// findable across merges and removals, and the main table stays sorted.
TEST_F(LinkTable, LargeTableFindsEveryLinkAcrossMerges) {
    std::vector<DEZE_LINK *> made;
    std::vector<sockaddr_storage> addrs;
    // The sum takes the table past the size at which staging begins and then through more than two
    // full staging tables. The extra 17 are meant to leave some links staged at the end, which the
    // check on num_staged confirms.
    const size_t total = DEZE_LINK_STAGE_FROM + 2 * DEZE_LINK_STAGE_MAX + 17;
    for (size_t i = 0; i < total; i++) {
        // The vector may move its elements on a later push_back, which would leave earlier element
        // pointers dangling. That does no harm: the pointer passed on the next line is needed
        // during the call only, and the link holds its own copy of the address.
        addrs.push_back(loopback4(static_cast<uint16_t>(1000 + i)));
        made.push_back(deze_link_new(deze, &e_sock, &addrs.back(), 1));
    }
    EXPECT_EQ(e_sock.num_channels + e_sock.num_staged, total);
    EXPECT_GT(e_sock.num_staged, 0u);
    // Equal neighbours are allowed here, in contrast to the nine-link test, because among this
    // many addresses two different ones may share a hash.
    for (size_t i = 1; i < e_sock.num_channels; i++)
        ASSERT_LE(e_sock.links[i - 1]->ip_port_hash, e_sock.links[i]->ip_port_hash);
    // Closing the links at 0, 7, 14 and so on takes entries out in creation order, which is
    // unrelated to hash order. The loop below then expects null for just those indexes and the
    // original link for the others.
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
    // Of the six pairs, those at index 1, 3 and 5 enter whole, so two links share a hash. Those at
    // 0, 2 and 4 enter with one half: the other half finds its hash in the table, yet the lookup
    // must answer null because the address differs.
    for (size_t i = 0; i < pairs.size(); i++) {
        in.push_back(pairs[i].first);
        (i % 2 ? in : out).push_back(pairs[i].second); // half the partners stay out
    }
    // Ports 60000 to 60063 are kept apart from the ranges entered, which start at 1000 and 30000,
    // so these addresses are true misses.
    for (uint16_t p = 0; p < 64; p++)
        out.push_back(loopback4(static_cast<uint16_t>(60000 + p)));
    std::vector<DEZE_LINK *> made;
    // The plain walk over both tables is the reference the fast lookup is measured against.
    // Comparing sizeof(sockaddr_in) bytes is enough because the addresses in both sets are IPv4.
    auto scan = [this](const sockaddr_storage &a) -> DEZE_LINK * {
        for (size_t i = 0; i < e_sock.num_channels; i++)
            if (memcmp(&e_sock.links[i]->remote_addr, &a, sizeof(sockaddr_in)) == 0)
                return e_sock.links[i];
        for (size_t i = 0; i < e_sock.num_staged; i++)
            if (memcmp(&e_sock.staged[i]->remote_addr, &a, sizeof(sockaddr_in)) == 0)
                return e_sock.staged[i];
        return nullptr;
    };
    // An ASSERT inside a lambda leaves the lambda, not the test, so after a mismatch the later
    // stages still run. `when` tells which stage a failure message belongs to.
    auto check = [&](const char *when) {
        for (const auto *set : {&in, &out})
            for (const sockaddr_storage &a : *set)
                ASSERT_EQ(deze_link_find_by_addr(&e_sock, &a), scan(a)) << when;
    };
    for (const sockaddr_storage &a : in)
        made.push_back(deze_link_new(deze, &e_sock, &a, 1));
    // Without the fence the lookup would take another path and the comparison below would say
    // nothing about it. The assertion makes sure the table has grown large enough for this test to
    // mean something.
    ASSERT_NE(e_sock.link_fence, nullptr);
    check("filled");
    for (size_t i = 0; i < DEZE_LINK_STAGE_MAX; i++) { // merges the staging table
        in.push_back(loopback4(static_cast<uint16_t>(30000 + i)));
        made.push_back(deze_link_new(deze, &e_sock, &in.back(), 1));
    }
    check("merged");
    // `made` runs parallel to `in`, so every fifth address entered loses its link. Those addresses
    // stay in `in` on purpose: the scan no longer finds them, and the lookup has to agree.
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
        // Links at indexes divisible by three go to `other`, the rest to `deze`. The owners are
        // thereby mixed throughout the hash order, and a connection array shifted by one place
        // against its links would show up.
        made.push_back(deze_link_new(i % 3 ? deze : other, &e_sock, &a, 1));
    }
    for (size_t i = 0; i < total; i += 5)
        deze_link_close(made[i]);
    // The second loop below would pass without checking anything if the staging table were empty,
    // so the test insists on at least one staged entry.
    ASSERT_GT(e_sock.num_staged, 0u);
    for (size_t i = 0; i < e_sock.num_channels; i++)
        ASSERT_EQ(e_sock.link_conns[i], e_sock.links[i]->deze) << "main entry " << i;
    for (size_t i = 0; i < e_sock.num_staged; i++)
        ASSERT_EQ(e_sock.staged_conns[i], e_sock.staged[i]->deze) << "staged entry " << i;
    // TearDown empties the list of `deze` alone and then frees the tables. The links of `other`
    // are not on that list, so their connection is closed here, while the tables still stand.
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

// A sockaddr_in has 16 bytes and a sockaddr_in6 has 28, and the family decides how many enter the
// hash. Bytes left behind the shorter record must not count: one address would then have two
// hashes, and a lookup could miss its link.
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
    // The far end's context, built from the mirrored key pair. Tests use it to open what the sink
    // received, which proves the bytes on the wire and not just the return value.
    sc_context_t opener{};

    void SetUp() override {
        e_sock = node.bind_loopback();
        ASSERT_NE(e_sock, nullptr);
        deze = deze_connection_create(node.inst);
        // Each side combines its own private key with the other's public key, so the two contexts
        // agree on a session key. The context must be ready before a send, as the link itself does
        // no key setup.
        peer_context(&deze->crypto_ctx, &node.inst->my_keys, peer.inst->my_keys.public_key);
        peer_context(&opener, &peer.inst->my_keys, node.inst->my_keys.public_key);
        sockaddr_storage to = sink.addr();
        // A server link is ready from the start and sends nothing by itself, so the sink receives
        // just what a test sends.
        link = deze_link_new(deze, e_sock, &to, 1);
    }
    // A datagram of `n` message bytes plus `tail` clear bytes on the link.
    std::vector<uint8_t> block(size_t n, uint16_t tail = 0) {
        // The block holds the header, then `n` bytes to seal, then `tail` bytes to send in clear.
        // data_len covers both parts and noencrypt_len the tail, so the length to seal is their
        // difference. For block(1, 64) that is 65 - 64 = 1.
        std::vector<uint8_t> b(sizeof(DEZE_DGRAM) + n + tail);
        auto *d = reinterpret_cast<DEZE_DGRAM *>(b.data());
        d->link = link;
        d->data_len = static_cast<uint16_t>(n + tail);
        d->noencrypt_len = tail;
        for (size_t i = 0; i < n + tail; i++)
            d->data[i] = static_cast<uint8_t>(i);
        return b;
    }
    // The pointer leads into the vector's storage and holds as long as the vector is neither
    // resized nor destroyed. The send writes the timestamp into the same block, which is why a
    // test can read it back afterwards.
    static DEZE_DGRAM *dg(std::vector<uint8_t> &b) {
        return reinterpret_cast<DEZE_DGRAM *>(b.data());
    }
};

TEST_F(SendPath, ErrorsAreCountedAndPrinted) {
    // Two limits are tested. The length to seal must lie between 1 and 1480, otherwise error 1.
    // Sealing adds 14 bytes, and if the result plus the tail exceeds 1480 it is error 2: 1467 + 14
    // = 1481, and 1400 + 14 + 80 = 1494.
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
        // The counter belongs to the link and goes on through the cases, so it must grow by
        // exactly one per failed send, whichever error it was.
        EXPECT_EQ(link->send_errors, ++errors) << c.what;
    }
    EXPECT_EQ(link->total_encrypted, 0u);
}

TEST_F(SendPath, UnreadyContextIsErrorTwoWithItsLine) {
    sc_init_ctx(&deze->crypto_ctx, &node.inst->my_keys); // no session key any more
    std::vector<uint8_t> b = block(10);
    const Captured out = capture([&] { EXPECT_EQ(deze_encrypt_send(dg(b)), -1); });
    // The number in the line is the sending node's own id, 0x61 = 97, not the peer's.
    EXPECT_EQ(out.err, "ERROR: deze_encrypt_send: encryption failed for node 97\n");
    EXPECT_TRUE(contains(out.out, "[DEZE] encrypt_send error 2\n"));
}

TEST_F(SendPath, KernelRefusalAndMissingSocketAreErrorThree) {
    // The descriptor is kept aside and put back, because the socket's owner still has to close it.
    // With -1 in its place sealing succeeds and the kernel refuses the send, which isolates error
    // 3 from the earlier ones.
    const int fd = e_sock->fd;
    e_sock->fd = -1;
    std::vector<uint8_t> b = block(10);
    const Captured out = capture([&] { EXPECT_EQ(deze_encrypt_send(dg(b)), -1); });
    e_sock->fd = fd;
    EXPECT_TRUE(contains(out.out, "[DEZE] encrypt_send error 3\n"));
    // A link without a socket has nothing to send through, and that counts as a send error too.
    // The pointer is restored right after the call so that closing the link later finds its table.
    link->conn = nullptr;
    EXPECT_EQ(deze_encrypt_send(dg(b)), -1);
    link->conn = e_sock;
    EXPECT_EQ(link->send_errors, 2u);
    // The message was sealed before the kernel refused it, yet nothing is added here:
    // total_encrypted counts bytes that were handed over, not bytes that were sealed.
    EXPECT_EQ(link->total_encrypted, 0u);
}

TEST_F(SendPath, LargestMessageMakesA1480ByteDatagramThatOpens) {
    // 1466 is the largest message that fits: the 2-byte timestamp makes 1468, and the seal's own
    // 12 bytes make 1480. One byte more is the case rejected with error 2 above.
    std::vector<uint8_t> b = block(1466);
    int r = 0;
    const Captured out = capture([&] { r = deze_encrypt_send(dg(b)); });
    EXPECT_EQ(r, 1480);
    EXPECT_EQ(link->total_encrypted, 1480u);
    const uint16_t port = bound_port(sink.fd);
    EXPECT_TRUE(contains(out.out, "[DEZE] Sending packet to 127.0.0.1:" + std::to_string(port) +
                                      ", size=1480\n"))
        << out.out;
    // The dump is taken ahead of sealing, so it gives the message length, 1466, and the plain
    // bytes. The line before it gives the size on the wire.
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
    // The message starts behind the two timestamp bytes. Comparing with the block after the send
    // also shows that sealing did not overwrite the caller's data.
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
    // The sealed part is 15 bytes, 1 + 14, so the clear tail starts at offset 15 on the wire. In
    // the block it starts at offset 1, behind the single byte to seal.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 15, wire.end()),
              std::vector<uint8_t>(dg(b)->data + 1, dg(b)->data + 65));
    std::vector<uint8_t> plain(wire.size());
    size_t n = 0;
    // Just the first 15 bytes go to the opener, since the clear tail is not covered by the seal.
    // They open to 3 bytes: the timestamp and then the message byte at index 2.
    ASSERT_EQ(sc_decrypt(&opener, wire.data(), 15, plain.data(), &n), SC_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(plain[2], dg(b)->data[0]);
}

// No link, or a link that belongs to no connection: nothing to seal with,
// nothing to count on.
TEST_F(SendPath, DatagramWithoutLinkOrConnectionIsRefused) {
    std::vector<uint8_t> b = block(10);
    // The orphan has a socket and a real address but no connection, so the missing connection is
    // the sole reason for a refusal. Were it sent anyway, the datagram would reach the sink.
    DEZE_LINK orphan{};
    orphan.conn = e_sock;
    orphan.remote_addr = sink.addr();
    // The cast gives both list elements the same type; a bare nullptr next to a DEZE_LINK pointer
    // would leave the loop's list type undeducible.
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
        // The printed length stays 200 although only 160 bytes are shown, and the three dots mark
        // the cut. A reader of the log can thus tell a shortened dump from a short packet.
        dump_packet_bytes("P", bytes.data(), 200);
        dump_packet_bytes("E", nullptr, 0);
    });
    std::string expected =
        "[DEZE DUMP] RECV in:: len=3; dump: 00 01 02 \n[DEZE DUMP] P: len=200; dump: ";
    // Four characters hold two hex digits, the space and the terminator that snprintf writes.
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
    // The values sit where the number of digits changes or a type ends: 0 must still give one
    // digit, 9 and 10 are on either side of the step from one digit to two, and the last is the
    // largest value the type can hold.
    const unsigned long long unsigned_cases[] = {0, 9, 10, 65535, UINT32_MAX, ULLONG_MAX};
    for (unsigned long long v : unsigned_cases) {
        char want[32];
        snprintf(want, sizeof want, "%llu", v);
        EXPECT_EQ(built([&](deze_line *l) { deze_line_uint(l, v); }), want) << want;
    }
    // LLONG_MIN is the hard case, because its magnitude does not fit in a long long and a plain
    // negation would overflow. The -10 checks that a trailing zero survives behind a sign.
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
    // Three characters for each of the 256 bytes fill this buffer to the last place. A terminator
    // written behind the pairs would run past its end, so the length is what delimits the text.
    char buf[3 * 256];
    deze_line line = deze_line_over(buf);
    deze_line_hex_pairs(&line, all, 256);
    EXPECT_EQ(std::string(buf, line.len), want_pairs);
}

TEST(LineBuilder, FullBufferCutsShortWithoutOverrun) {
    char buf[12];
    memset(buf, '#', sizeof buf);
    // The line is told it has 8 places of a 12-byte buffer. The last four keep their '#' marks,
    // and a write past the limit would change them.
    deze_line line{buf, 8, 0};
    deze_line_text(&line, "abc");
    // "abc" leaves five places and the number has six digits, so the leading five are kept and the
    // last is dropped: 12345. A cut number is therefore a different number, and buffers must be
    // sized for the longest line.
    deze_line_uint(&line, 123456);
    EXPECT_EQ(std::string(buf, line.len), "abc12345");
    // From here on the line is full. Further pieces of every form tried must leave both the length
    // and the bytes behind the limit as they are.
    deze_line_char(&line, 'x');
    deze_line_int(&line, -5);
    const uint8_t bytes[] = {1, 2};
    deze_line_hex_pairs(&line, bytes, 2);
    EXPECT_EQ(line.len, 8u);
    EXPECT_EQ(std::string(buf + 8, 4), "####");
    // Hex pairs stop at the last whole pair that fits.
    deze_line pairs{buf, 8, 0};
    // A pair takes three places, so the first call uses six of the eight. The second finds two
    // left, too few for a whole pair, and adds nothing rather than half a byte.
    deze_line_hex_pairs(&pairs, bytes, 2);
    deze_line_hex_pairs(&pairs, bytes, 2);
    EXPECT_EQ(std::string(buf, pairs.len), "01 02 ");
}

// Lines built by hand and lines from printf have to come out in the order they were issued. If the
// builder wrote past the stdio buffer, "second" could overtake "first" whenever standard output is
// not a terminal.
TEST(LineBuilder, LinesKeepTheirPlaceAmongPrintfLines) {
    const Captured c = capture([] {
        printf("first\n");
        char buf[16];
        deze_line line = deze_line_over(buf);
        deze_line_text(&line, "second\n");
        deze_line_print(&line);
        printf("third\n");
        // A null label is accepted and printed as nothing, and the null data pointer is not read
        // because the length is 0.
        dump_packet_bytes(nullptr, nullptr, 0);
    });
    EXPECT_EQ(c.out, "first\nsecond\nthird\n[DEZE DUMP] : len=0; dump: \n");
}

// ---- INIT requests ----------------------------------------------------------

struct InitRequest : testing::Test {
    // Eight different bytes make the byte order of the id visible in the request, which a small id
    // could not do.
    TestNode client{0x0102030405060708ULL};
    TestNode server{0x99};
    UdpPeer server_sock; // never answers
    DEZE_SOCKET *e_sock = nullptr;
    DEZE_CONN *deze = nullptr;

    void SetUp() override {
        e_sock = client.bind_loopback();
        deze = deze_connection_create(client.inst);
        // The context comes before the links, because a client link seals and sends its first
        // request while it is being created.
        peer_context(&deze->crypto_ctx, &client.inst->my_keys, server.inst->my_keys.public_key);
    }
    // The final 0 makes it a client link: it starts the handshake at once, arms a retry timer and
    // is not ready until the server has answered.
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
    // The expected line contains the link's own address, which is known only after creation, so it
    // is put together here instead of being a constant.
    snprintf(line, sizeof line, "[DEZE] INIT sending to 127.0.0.1:%s, link=%p, conn_fd=%d\n",
             port.c_str(), static_cast<void *>(link), e_sock->fd);
    EXPECT_TRUE(contains(out.out, line)) << out.out;
    // The printed retry number is the count before sending, 0, and the field is the count after
    // it, 1. The timeout is in tenths of a millisecond, so 500 stands for 50 ms.
    EXPECT_EQ(link->init_retry_count, 1);
    EXPECT_EQ(link->init_timeout, 500);
    EXPECT_NE(link->init_timer, nullptr);
    EXPECT_FALSE(deze_link_ready(link));

    std::vector<uint8_t> wire = server_sock.receive();
    // 91 bytes are 13 of message, 14 added by timestamp and seal, and 64 of clear public key. The
    // sealed part is the first 27, and the key starts right there.
    ASSERT_EQ(wire.size(), 91u);
    EXPECT_EQ(memcmp(wire.data() + 27, client.inst->my_keys.public_key, 64), 0);
    sc_context_t opener{};
    // This is what a server has to do: take the key from the clear tail, build a context from it
    // and its own key pair, and open the front with that. The key cannot travel sealed, as the
    // server needs it first.
    peer_context(&opener, &server.inst->my_keys, wire.data() + 27);
    uint8_t plain[32];
    size_t n = 0;
    ASSERT_EQ(sc_decrypt(&opener, wire.data(), 27, plain, &n), SC_OK);
    ASSERT_EQ(n, 15u);
    const std::vector<uint8_t> msg(plain + 2, plain + 15);
    // After the code 2 come the eight id bytes, highest first, then 0x05dc = 1500, the link's MTU,
    // and 0x001e = 30, its keepalive interval, both with the high byte first.
    EXPECT_EQ(msg, (std::vector<uint8_t>{2, 1, 2, 3, 4, 5, 6, 7, 8, 0x05, 0xdc, 0x00, 0x1e}));
}

TEST_F(InitRequest, RetryRunsOnTheLoopTimer) {
    DEZE_LINK *link = client_link();
    // The first request is taken out of the socket here. Otherwise the last check could read that
    // one and pass although no retry was sent.
    server_sock.receive();
    // The only timer is the retry; the pass waits for it and runs it.
    uasync_poll(client.inst->ua, -1);
    EXPECT_EQ(link->init_retry_count, 2);
    EXPECT_NE(link->init_timer, nullptr);
    EXPECT_EQ(server_sock.receive().size(), 91u);
}

TEST_F(InitRequest, BackOffDoublesEveryTenthRequestUpToFiveSeconds) {
    // One place more than there are requests, so that the index is the number of the request and
    // place 0 stays unused.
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
        // The handle is read as the loop's own timer node, because the arming time cannot be seen
        // any other way. A change to that structure has to be followed here.
        const uint64_t due = static_cast<const timeout_node *>(link->init_timer)->expiration_ms;
        // Clock readings and intervals are in tenths of a millisecond and the expiry is in
        // milliseconds. With a first reading of 12345 and an interval of 500 the earliest due time
        // is 12845 / 10 = 1284. The two bounds allow for the time the send itself takes.
        EXPECT_GE(due, (before + interval[sent]) / 10) << sent;
        EXPECT_LE(due, (after + interval[sent]) / 10) << sent;
    };
    send_and_check_timer(1, [&] { link = client_link(); });
    for (int sent = 2; sent <= 100; sent++) {
        // What the loop does when the timer fires: the handle dies, the
        // callback runs.
        uasync_cancel_timeout(client.inst->ua, link->init_timer);
        // Calling the callback directly spares the test the waiting, which would add up to minutes
        // with the longer intervals. The count goes up by one per call, as it would from the loop.
        send_and_check_timer(sent, [&] { deze_link_init_timer_cbk(link); });
    }
    for (int sent = 1; sent <= 9; sent++)
        EXPECT_EQ(interval[sent], 500) << sent;
    // The step comes with the tenth request: 10 to 19 wait 1000, 20 to 29 wait 2000, and so on
    // until 60 to 69 wait 32000. The tenth itself already has the longer interval.
    const uint16_t doubled[] = {1000, 2000, 4000, 8000, 16000, 32000};
    for (int step = 0; step < 6; step++)
        for (int sent = 10 * (step + 1); sent < 10 * (step + 2); sent++)
            EXPECT_EQ(interval[sent], doubled[step]) << sent;
    // The next doubling would give 64000, which is above the limit of 50000, or five seconds. From
    // request 70 on the interval stays at the limit and does not grow or wrap around in its 16
    // bits.
    for (int sent = 70; sent <= 100; sent++)
        EXPECT_EQ(interval[sent], 50000) << sent;
}

TEST_F(InitRequest, TimerOnAReadyLinkOnlyForgetsTheHandle) {
    DEZE_LINK *link = client_link();
    uasync_cancel_timeout(client.inst->ua, link->init_timer);
    // This plays the case in which the answer arrived just before the timer ran. The callback must
    // clear the handle, which is dead by then, and must neither send nor arm again, so the count
    // stays at 1.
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
    // A timer that outlived its link would run with a freed link as its argument. The pass does
    // not wait, and the statistics afterwards must show as many timer blocks freed as allocated.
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
    // A missing socket and an empty message are turned down before the address is looked up, so
    // neither of them touches the link or its retry count.
    EXPECT_EQ(deze_connections_send(nullptr, data, 3, sa, sizeof(sockaddr_in)), -1);
    EXPECT_EQ(deze_connections_send(e_sock, data, 0, sa, sizeof(sockaddr_in)), -1);

    // Retry armed: the line, no extra request.
    Captured out = capture([&] { EXPECT_EQ(deze_connections_send(e_sock, data, 3, sa, 16), -1); });
    EXPECT_EQ(out.out, "INFO: Link not initialized, triggering connection establishment\n");
    EXPECT_EQ(link->init_retry_count, 1);
    // No retry armed: a request goes out at once.
    uasync_cancel_timeout(client.inst->ua, link->init_timer);
    // Cancelling kills the handle but does not clear the link's field. The send looks at that
    // field to decide whether a retry is on its way, so it has to be null to play a link whose
    // handshake stands still.
    link->init_timer = nullptr;
    deze_connections_send(e_sock, data, 3, sa, 16);
    EXPECT_EQ(link->init_retry_count, 2);

    // No link was made for this address. The send does not create one by itself: it reports the
    // missing link and fails.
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
    // The result is the size on the wire, 4 + 14 = 18, not the number of bytes the application
    // passed in.
    EXPECT_EQ(deze_connections_send(e_sock, data, 4, reinterpret_cast<sockaddr *>(&to), 16), 18);
    EXPECT_EQ(sink.receive().size(), 18u);
}

} // namespace

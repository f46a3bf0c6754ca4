// DEZE clock, serial ids and the connection: creation, reset, release and
// the receive side of inner packets.
#include "deze.h"

#include <gtest/gtest.h>
#include <random>
#include <sys/time.h>
#include <unordered_map>

#define DEZE_TEST_ALLOC_FAILURES
#include "deze_test_support.h"
#include "ll_queue.h"

using namespace deze_test;

namespace {

// ---- clock and ids ----------------------------------------------------------

TEST(DezeClock, TimeUnitsFollowTheWallClockInTenthsOfMilliseconds) {
    // The two gettimeofday reads bracket the call, so the result must fall between them. Both
    // bounds are cut down to whole units just as the clock is: 5 s and 123456 us give 5 * 10000 +
    // 1234 = 51234.
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    const uint64_t units = get_current_time_units();
    gettimeofday(&after, nullptr);
    const uint64_t lo = static_cast<uint64_t>(before.tv_sec) * 10000 + before.tv_usec / 100;
    const uint64_t hi = static_cast<uint64_t>(after.tv_sec) * 10000 + after.tv_usec / 100;
    EXPECT_GE(units, lo);
    EXPECT_LE(units, hi);
}

TEST(DezeClock, TimestampIsTheLow16BitsOfTheUnits) {
    // The low 16 bits may wrap between the reads, so a plain comparison of the timestamp with its
    // neighbours could fail. The modular distance does not: with before ending in 65535 and ts at
    // 0 it is 1.
    const uint64_t before = get_current_time_units();
    const uint16_t ts = get_current_timestamp();
    const uint64_t after = get_current_time_units();
    // The timestamp lies in the closed interval [before, after] modulo 65536.
    EXPECT_LE(timestamp_diff(ts, static_cast<uint16_t>(before)), after - before);
}

TEST(DezeClock, TimestampDiffWrapsModulo65536) {
    // The difference is the first argument minus the second, modulo 65536: 5 - 65530 = -65525,
    // plus 65536 is 11. Swapping the arguments gives 65525, not -11, so callers must pass the
    // later timestamp first.
    EXPECT_EQ(timestamp_diff(5, 65530), 11);
    EXPECT_EQ(timestamp_diff(65530, 5), 65525);
    EXPECT_EQ(timestamp_diff(100, 100), 0);
    EXPECT_EQ(timestamp_diff(0, 65535), 1);
}

TEST(DezeClock, IdCompareIsSerialOrderAcrossTheWrap) {
    struct Case {
        uint16_t a, b;
        int sign;
    };
    // Order follows the shorter way round the 16-bit circle. 1 is two steps past 65535, so it
    // comes later; 65535 is four steps before 3. 32767 is the greatest distance that still counts
    // as ahead.
    const Case cases[] = {{1, 65535, 1}, {65535, 1, -1}, {0, 32768, -1}, {7, 7, 0},
                          {32767, 0, 1}, {3, 5, -1},     {65535, 3, -1}};
    for (const Case &c : cases) {
        const int r = id_compare(c.a, c.b);
        // Only the sign carries the order, so the result is reduced to -1, 0 or 1 before
        // comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // At exactly half the id space the result is the lowest 16-bit signed value, which puts 0
    // before 32768.
    EXPECT_EQ(id_compare(0, 32768), -32768);
}

// ---- connection -------------------------------------------------------------

struct ConnTest : testing::Test {
    // 0x1111 is 4369, the node id that the expected log lines contain.
    TestNode node{0x1111};
    DEZE_CONN *deze = nullptr;

    void SetUp() override {
        deze = deze_connection_create(node.inst);
        ASSERT_NE(deze, nullptr);
    }

    // Runs one inner packet through deze_conn_input on a link of deze.
    void input(const std::vector<uint8_t> &pkt, DEZE_LINK *link = nullptr) {
        // The eight spare bytes and the 0xAB fill make a read past the packet show up as a
        // recognisable value. The block dies when this helper returns, so payload that tests
        // inspect afterwards has to be the connection's own copy.
        std::vector<uint8_t> block(sizeof(DEZE_DGRAM) + pkt.size() + 8, 0xAB);
        auto *d = reinterpret_cast<DEZE_DGRAM *>(block.data());
        d->link = link ? link : &fake_link;
        d->data_len = static_cast<uint16_t>(pkt.size());
        d->noencrypt_len = 0;
        memcpy(d->data, pkt.data(), pkt.size());
        // Set on each call because the connection does not exist yet when the fixture is
        // constructed, and a test may replace it.
        fake_link.deze = deze;
        deze_conn_input(d);
    }
    // Puts a packet on the sent list by hand, as if it had been transmitted and not yet
    // acknowledged. The node and its data come from the C allocator and pass to the connection,
    // which unlinks them on an ACK or a reset.
    void add_sent(uint16_t id, uint16_t payload_len, std::vector<uint8_t> data = {1, 2, 3, 4}) {
        auto *sp = static_cast<sent_packet *>(calloc(1, sizeof(sent_packet)));
        sp->id = id;
        sp->payload_len = payload_len;
        sp->data = static_cast<uint8_t *>(malloc(data.size()));
        memcpy(sp->data, data.data(), data.size());
        sp->data_len = static_cast<uint16_t>(data.size());
        // Each new packet becomes the head, so the list runs from the last added to the first.
        sp->next = deze->sent_list;
        deze->sent_list = sp;
        // The counter grows by payload_len, not by the size of the stored bytes, so an ACK has to
        // take off the same payload_len to bring it back.
        deze->unacked_bytes += payload_len;
    }
    std::vector<uint16_t> rx_ids() const {
        std::vector<uint16_t> ids;
        for (const rx_packet *p = deze->rx_list; p; p = p->next)
            ids.push_back(p->id);
        return ids;
    }
    bool on_sent_list(uint16_t id) const {
        for (const sent_packet *p = deze->sent_list; p; p = p->next)
            if (p->id == id) return true;
        return false;
    }

    // Gives input() a link that leads to the connection without being on its list of links.
    // Packets can therefore arrive, while a resend finds nothing to send through.
    DEZE_LINK fake_link{};
};

// Builds the four bytes that open an inner packet: id, then timestamp, both with the high byte
// first. Sections are appended with the operator below.
std::vector<uint8_t> header(uint16_t id, uint16_t ts = 0x0102) {
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(ts >> 8),
            static_cast<uint8_t>(ts)};
}

// The left operand is taken by value, so it can be extended and returned, and adding a vector to
// itself does not insert a range from the vector being changed.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ConnTest, CreationSetsFixedValuesAndListsTheConnection) {
    EXPECT_EQ(deze->mtu, 1500);
    EXPECT_EQ(deze->bandwidth, 10000);
    EXPECT_EQ(deze->bytes_allowed, 0u);
    EXPECT_EQ(deze->window_size, 65536u);
    EXPECT_EQ(deze->next_tx_id, 1);
    EXPECT_EQ(deze->retrans_timer_period, 20);
    EXPECT_EQ(deze->instance, node.inst);
    EXPECT_NE(deze->input_queue, nullptr);
    EXPECT_NE(deze->output_queue, nullptr);
    EXPECT_EQ(deze->crypto_ctx.pk, &node.inst->my_keys);
    EXPECT_EQ(deze->crypto_ctx.initialized, 1);
    EXPECT_EQ(deze->peer_node_id, 0u);
    EXPECT_EQ(node.inst->connections, deze);
    EXPECT_EQ(node.inst->connections_count, 1);

    // New connections go to the head of the instance's list, so the second one points on to the
    // first.
    DEZE_CONN *second = deze_connection_create(node.inst);
    EXPECT_EQ(node.inst->connections, second);
    EXPECT_EQ(second->next, deze);
    EXPECT_EQ(node.inst->connections_count, 2);
    EXPECT_EQ(deze_connection_create(nullptr), nullptr);
}

TEST_F(ConnTest, CreationResetAndCloseLogTheirLines) {
    // The capture starts after SetUp, so the fixture's own connection leaves no lines here.
    // Creation runs a reset before it reports success, which is why the reset line comes first.
    krel_test::LogCapture log(DEBUG_CATEGORY_DEZE);
    deze_connection_close(deze_connection_create(node.inst));
    EXPECT_EQ(log.text(),
              "[INFO] [8] deze_conn_reset: resetting instance\n"
              "[INFO] [8] deze_connection_create: created instance with node_id=4369, mtu=1500\n"
              "[INFO] [8] deze_connection_close: destroying instance\n");
}

TEST_F(ConnTest, CreationFailureUndoesItsStepsAndLogs) {
    if (!alloc_failures_available()) GTEST_SKIP() << "needs the allocation shim";
    struct Case {
        const char *what;
        size_t size;
        // Number of allocations of the given size that succeed before one fails. Both queues have
        // the same size, so sparing one moves the failure from the input queue to the output
        // queue.
        int spared;
        const char *log;
    };
    const Case cases[] = {
        {"record", sizeof(DEZE_CONN), 0, ""},
        {"input queue", sizeof(ll_queue), 0,
         "[ERROR] [32] deze_connection_create: failed to create input queue for node 4369\n"},
        {"output queue", sizeof(ll_queue), 1,
         "[ERROR] [32] deze_connection_create: failed to create output queue for node 4369\n"},
    };
    for (const Case &c : cases) {
        krel_test::LogCapture log(DEBUG_CATEGORY_MEMORY);
        DEZE_CONN *made = nullptr;
        {
            // The inner braces end the forced failure before the checks run, so that it covers the
            // creation alone.
            FailingAlloc fail(alloc_fn::calloc, c.size, c.spared);
            made = deze_connection_create(node.inst);
        }
        EXPECT_EQ(made, nullptr) << c.what;
        EXPECT_EQ(log.text(), c.log) << c.what;
        // A failed creation must leave the list as it was: the fixture's connection is still the
        // head and the count is still 1.
        EXPECT_EQ(node.inst->connections, deze) << c.what;
        EXPECT_EQ(node.inst->connections_count, 1) << c.what;
    }
}

TEST_F(ConnTest, ResetRestoresReceiveStateAndKeepsIdentity) {
    // Leaves one stored packet, one payload byte counted and one ACK owed for id 9, so that the
    // reset has receive state to clear.
    input(header(9) + std::vector<uint8_t>{0x00, 'x'});
    add_sent(4, 10);
    deze->peer_node_id = 77;
    deze->bandwidth = 123;
    deze->bytes_allowed = 5;
    deze->next_tx_id = 99;
    deze->window_size = 1;
    deze->retrans_timer_period = 3;
    deze->rtt_last = 9;
    deze->rtt_history[3] = 42;
    deze->rtt_history_idx = 4;
    deze->pending_retransmit_count = 2;
    deze->last_acked_id = 8;
    deze->window_blocked = 1;
    deze->next_tx_timer = uasync_set_timeout(node.inst->ua, 100000, nullptr, [](void *) {});

    deze_conn_reset(deze);

    EXPECT_EQ(deze->rx_list, nullptr);
    EXPECT_EQ(deze->sent_list, nullptr);
    EXPECT_EQ(deze->next_tx_timer, nullptr);
    EXPECT_EQ(deze->unacked_bytes, 0u);
    EXPECT_EQ(deze->bytes_received_total, 0u);
    EXPECT_EQ(deze->pending_ack_count, 0);
    // Only the count says which slots are valid. A reader must go by pending_ack_count, since old
    // ids remain in the array behind it.
    EXPECT_EQ(deze->pending_ack_ids[0], 9); // the array's contents stay
    EXPECT_EQ(deze->last_rx_id, 0);
    EXPECT_EQ(deze->next_tx_id, 1);
    EXPECT_EQ(deze->window_size, 65536u);
    EXPECT_EQ(deze->retrans_timer_period, 20);
    EXPECT_EQ(deze->rtt_last, 0);
    EXPECT_EQ(deze->rtt_history_idx, 0);
    EXPECT_EQ(deze->rtt_history[3], 42); // the ring's contents stay
    EXPECT_EQ(deze->pending_retransmit_count, 0);
    EXPECT_EQ(deze->last_acked_id, 0);
    EXPECT_EQ(deze->window_blocked, 0);
    // From here on are the values that outlive a reset: the peer's id, the bandwidth, the byte
    // allowance and the mtu. The peer id has to stay, because lookups by peer still find the
    // connection after a reset.
    EXPECT_EQ(deze->peer_node_id, 77u);
    EXPECT_EQ(deze->bandwidth, 123);
    EXPECT_EQ(deze->bytes_allowed, 5u);
    EXPECT_EQ(deze->mtu, 1500);
    deze_conn_reset(nullptr);
}

TEST_F(ConnTest, ResetEmptiesTheQueues) {
    for (int i = 0; i < 3; i++) {
        ll_entry *e = queue_entry_new(8);
        queue_entry_put(deze->output_queue, e); // the creator's reference goes with it
    }
    deze_conn_reset(deze);
    EXPECT_EQ(queue_entry_count(deze->output_queue), 0);
}

TEST_F(ConnTest, CloseTakesTheConnectionOffTheListAndClosesItsLinks) {
    // Created later, so it sits ahead of deze in the list. Closing deze therefore unlinks a
    // connection that is not the head, and the one before it must get the new next pointer.
    DEZE_CONN *other = deze_connection_create(node.inst);
    DEZE_SOCKET *e_sock = node.bind_loopback();
    ASSERT_NE(e_sock, nullptr);
    sockaddr_storage a = loopback4(4000), b = loopback4(4001), c = loopback4(4002);
    // Two links belong to deze and one to the other connection, all on one socket. Closing deze
    // must take exactly its two off the socket, from 3 channels to 1.
    ASSERT_NE(deze_link_new(deze, e_sock, &a, 1), nullptr);
    ASSERT_NE(deze_link_new(deze, e_sock, &b, 1), nullptr);
    ASSERT_NE(deze_link_new(other, e_sock, &c, 1), nullptr);
    EXPECT_EQ(e_sock->num_channels, 3u);

    deze_connection_close(deze);
    deze = nullptr;
    EXPECT_EQ(node.inst->connections, other);
    EXPECT_EQ(other->next, nullptr);
    EXPECT_EQ(node.inst->connections_count, 1);
    EXPECT_EQ(e_sock->num_channels, 1u);
    // The socket's address lookup must forget the links too, or a later datagram from that address
    // would reach a released link.
    EXPECT_EQ(deze_link_find_by_addr(e_sock, &a), nullptr);
    deze_connection_close(nullptr);
}

TEST_F(ConnTest, CloseCancelsArmedTimersAndReleasesQueuedEntries) {
    deze->retransmit_timer = uasync_set_timeout(node.inst->ua, 100000, nullptr, [](void *) {});
    // The input queue's consumer arms a resumption timer on this put.
    queue_entry_put(deze->input_queue, queue_entry_new(16));
    queue_entry_put(deze->output_queue, queue_entry_new(16));
    deze_connection_close(deze);
    // Equal counts mean that no timer is left behind. A timer that close failed to cancel would
    // keep the allocated count above the freed one.
    size_t alloc = 0, freed = 0;
    uasync_poll(node.inst->ua, 0); // the heap discards the cancelled entry
    uasync_get_stats(node.inst->ua, &alloc, &freed, nullptr, nullptr);
    EXPECT_EQ(alloc, freed);
}

// ---- inner packets ----------------------------------------------------------

TEST_F(ConnTest, DatagramWithoutLinkOrConnectionIsIgnored) {
    DEZE_LINK orphan{};
    // Covers both ways of having no connection: no link at all, and a link whose connection
    // pointer is null. The cast gives both list elements the same type.
    for (DEZE_LINK *link : {static_cast<DEZE_LINK *>(nullptr), &orphan}) {
        std::vector<uint8_t> block(sizeof(DEZE_DGRAM) + 8, 0);
        auto *d = reinterpret_cast<DEZE_DGRAM *>(block.data());
        d->link = link;
        d->data_len = 8;
        // The eight bytes form a valid packet, a four-byte header, the payload type and three
        // bytes. Only the missing link or connection can be the reason that nothing is stored. The
        // temporary vector lives until the copy is done.
        memcpy(d->data, (header(9) + std::vector<uint8_t>{0x00, 1, 2, 3}).data(), 8);
        krel_test::LogCapture log(DEBUG_CATEGORY_ALL);
        const Captured out = capture([&] { deze_conn_input(d); });
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(log.text(), "");
    }
    deze_conn_input(nullptr);
    EXPECT_EQ(deze->rx_list, nullptr);
    EXPECT_EQ(deze->pending_ack_count, 0);
}

TEST_F(ConnTest, TooShortPacketIsLoggedAndIgnored) {
    // Three bytes are one short of the header. The length check comes before the arrival line, so
    // standard output stays empty.
    krel_test::LogCapture log(DEBUG_CATEGORY_DEZE);
    const Captured out = capture([&] { input({0, 1, 2}); });
    EXPECT_EQ(log.text(),
              "[WARN] [8] deze_conn_input: packet too short (3 bytes) from node 4369\n");
    EXPECT_EQ(out.out, ""); // no arrival line
    EXPECT_EQ(deze->rx_list, nullptr);
    EXPECT_EQ(deze->pending_ack_count, 0);
}

TEST_F(ConnTest, HeaderOnlyPacketIsStoredAndOwedAnAck) {
    // A packet without sections still takes an id, so it is filed and acknowledged like one that
    // carries payload.
    input(header(7, 0xBEEF));
    ASSERT_NE(deze->rx_list, nullptr);
    EXPECT_EQ(deze->rx_list->id, 7);
    EXPECT_EQ(deze->rx_list->timestamp, 0xBEEF);
    EXPECT_EQ(deze->rx_list->has_payload, 0);
    EXPECT_EQ(deze->last_rx_id, 7);
    ASSERT_EQ(deze->pending_ack_count, 1);
    EXPECT_EQ(deze->pending_ack_ids[0], 7);
    EXPECT_EQ(deze->pending_ack_timestamps[0], 0xBEEF);
}

TEST_F(ConnTest, ArrivalLineShowsZeroForBytesPastThePacket) {
    // The input buffer holds 0xAB after the packet; the line must not show it.
    const Captured c = capture([&] { input(header(0x0102, 0x0304)); });
    // The id is 0x0102 = 258. The line has room for five bytes but the packet has four, so the
    // fifth must print as 00 and not as the 0xAB that follows in the buffer.
    EXPECT_EQ(c.out, "[DEZE DEBUG] deze_conn_input: id=258, len=4, first bytes: 01 02 03 04 00\n");
}

TEST_F(ConnTest, SectionsDecideThePayload) {
    struct Case {
        const char *what;
        std::vector<uint8_t> sections;
        uint8_t has_payload;
        std::vector<uint8_t> payload;
    };
    // Type 0x00 takes the whole rest of the packet as payload, so it can only come last. An
    // unknown type is skipped as a single byte: 0x05 and 0x7F go one at a time, then 0x00 leaves
    // 'z'. In the case without payload, 0x01 opens an ACK with no entries, and its four closing
    // bytes end the packet.
    const Case cases[] = {
        {"no sections", {}, 0, {}},
        {"payload", {0x00, 'a', 'b', 'c'}, 1, {'a', 'b', 'c'}},
        {"payload type as last byte", {0x00}, 1, {}},
        {"unknown types skipped", {0x05, 0x7F, 0x00, 'z'}, 1, {'z'}},
        {"sections without payload", {0x05, 0x01, 0, 0, 0, 0, 0}, 0, {}},
        {"payload swallows section bytes", {0x00, 0x01, 0x00}, 1, {0x01, 0x00}},
    };
    uint16_t id = 100;
    for (const Case &c : cases) {
        input(header(id) + c.sections);
        // The list is ordered by id and still holds the earlier cases' packets, so the new one is
        // found by its id.
        const rx_packet *p = deze->rx_list;
        while (p && p->id != id)
            p = p->next;
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(p->has_payload, c.has_payload) << c.what;
        ASSERT_EQ(p->data_len, c.payload.size()) << c.what;
        // An empty payload sets has_payload but has no bytes, so its data pointer is left alone.
        if (!c.payload.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(p->data, p->data + p->data_len), c.payload) << c.what;
        }
        id++;
    }
    // Only bytes after the type byte count: "abc", 'z' and the two swallowed bytes. The empty
    // payload adds nothing.
    EXPECT_EQ(deze->bytes_received_total, 3u + 1u + 2u);
}

TEST_F(ConnTest, StoreFailureDropsThePacketUnacknowledged) {
    if (!alloc_failures_available()) GTEST_SKIP() << "needs the allocation shim";
    // A stored packet is one block, the node followed by its payload: the
    // block of a packet with payload bytes is reported as the payload.
    struct Case {
        const char *what;
        std::vector<uint8_t> sections;
        size_t block;
        const char *log;
    };
    const Case cases[] = {
        {"node", {}, sizeof(rx_packet),
         "[ERROR] [32] deze_conn_input: failed to allocate memory for rx packet from node 4369\n"},
        {"empty payload", {0x00}, sizeof(rx_packet),
         "[ERROR] [32] deze_conn_input: failed to allocate memory for rx packet from node 4369\n"},
        {"payload", std::vector<uint8_t>{0x00} + std::vector<uint8_t>(777, 0x5A),
         sizeof(rx_packet) + 777,
         "[ERROR] [32] deze_conn_input: failed to allocate 777 bytes for payload data from node "
         "4369\n"},
    };
    for (const Case &c : cases) {
        krel_test::LogCapture log(DEBUG_CATEGORY_MEMORY);
        {
            // The failure is picked by exact block size, so the size has to match the node plus
            // its payload. 777 bytes give a size that stands apart from a bare node's.
            FailingAlloc fail(alloc_fn::malloc, c.block);
            input(header(8) + c.sections);
        }
        EXPECT_EQ(log.text(), c.log) << c.what;
        EXPECT_EQ(deze->rx_list, nullptr) << c.what;
        // No ACK may be owed for a packet that was not stored. An ACK would make the sender drop
        // its copy, and the data could no longer be asked for again.
        EXPECT_EQ(deze->pending_ack_count, 0) << c.what;
        EXPECT_EQ(deze->bytes_received_total, 0u) << c.what;
        EXPECT_EQ(deze->last_rx_id, 0) << c.what;
    }
}

TEST_F(ConnTest, DuplicateIsStoredOnceButOwedTwice) {
    input(header(5) + std::vector<uint8_t>{0x00, 1, 2, 3});
    input(header(5) + std::vector<uint8_t>{0x00, 1, 2, 3});
    EXPECT_EQ(rx_ids(), std::vector<uint16_t>{5});
    EXPECT_EQ(deze->bytes_received_total, 3u);
    // The second copy is acknowledged again because the first ACK may have been lost, and the
    // sender would otherwise keep the packet on its list. The payload is counted once: 3 bytes,
    // not 6.
    EXPECT_EQ(deze->pending_ack_count, 2);
}

TEST_F(ConnTest, ReceiveListKeepsSerialOrderAcrossTheWrap) {
    for (uint16_t id : {5, 3, 65535})
        input(header(id));
    EXPECT_EQ(rx_ids(), (std::vector<uint16_t>{65535, 3, 5}));
    // last_rx_id holds the newest id in serial order, not the latest arrival, which was 65535.
    EXPECT_EQ(deze->last_rx_id, 5);
}

TEST_F(ConnTest, ThirtyThirdAckIsDropped) {
    for (uint16_t id = 1; id <= 33; id++)
        input(header(id, static_cast<uint16_t>(1000 + id)));
    // There is room for 32 owed ACKs, in slots 0 to 31. Ids 1 to 32 fill them, and id 33 is stored
    // without an entry.
    EXPECT_EQ(deze->pending_ack_count, 32);
    EXPECT_EQ(deze->pending_ack_ids[31], 32);
    EXPECT_EQ(rx_ids().size(), 33u); // the packet itself is still stored
}

TEST_F(ConnTest, AckWithoutEntriesOnlySetsLastRxAck) {
    add_sent(3, 10);
    // The section is the type, a count of zero, then two 16-bit closing fields, of which the
    // second becomes last_rx_ack_id. The zero byte after the count belongs to the first field and
    // does not start a payload.
    input(header(1) + std::vector<uint8_t>{0x01, 0, 0x00, 0x09, 0x12, 0x34});
    EXPECT_EQ(deze->last_rx_ack_id, 0x1234);
    EXPECT_TRUE(on_sent_list(3));
    EXPECT_EQ(deze->unacked_bytes, 10u);
    EXPECT_EQ(deze->rx_list->has_payload, 0);
}

TEST_F(ConnTest, AckRemovesTheSentPacketAndMeasuresRtt) {
    add_sent(3, 10);
    add_sent(4, 25);
    // Dating the echo 100 units (10 ms) back gives the round trip a known lower bound. The cast
    // keeps the subtraction modulo 65536 when the clock has just wrapped.
    const uint16_t echoed = static_cast<uint16_t>(get_current_timestamp() - 100);
    // Two entries of id and echoed timestamp: id 4 is on the sent list, id 99 is not. An unknown
    // id must change neither the byte count nor the round-trip time.
    input(header(1) + std::vector<uint8_t>{0x01, 2, 0, 4, static_cast<uint8_t>(echoed >> 8),
                                           static_cast<uint8_t>(echoed), 0, 99, 0, 0, 0, 0, 0, 7});
    EXPECT_FALSE(on_sent_list(4));
    EXPECT_TRUE(on_sent_list(3));
    EXPECT_EQ(deze->unacked_bytes, 10u);
    EXPECT_GE(deze->rtt_last, 100);
    EXPECT_LT(deze->rtt_last, 100 + 10000); // well under a second for the call itself
    EXPECT_EQ(deze->last_rx_ack_id, 7);
}

// Every entry of one ACK section acts, in the order written: the round-trip
// time is the last found entry's, and last_rx follows the entries.
TEST_F(ConnTest, AckWithSeveralEntriesRemovesEachNamedPacket) {
    // The four payloads total 155 bytes. Acknowledging 5, 3 and 4 takes off 40, 10 and 25 and
    // leaves the 80 of id 6.
    add_sent(3, 10);
    add_sent(4, 25);
    add_sent(5, 40);
    add_sent(6, 80);
    const uint16_t now = get_current_timestamp();
    auto entry = [](uint16_t id, uint16_t ts) {
        return std::vector<uint8_t>{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                                    static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts)};
    };
    const std::vector<uint8_t> ack =
        std::vector<uint8_t>{0x01, 4} + entry(5, static_cast<uint16_t>(now - 3000)) +
        entry(77, 0) + entry(3, static_cast<uint16_t>(now - 2000)) +
        entry(4, static_cast<uint16_t>(now - 100)) + std::vector<uint8_t>{0, 1, 0x0A, 0x0B};
    input(header(1) + ack + std::vector<uint8_t>{0x00, 'p'});
    EXPECT_FALSE(on_sent_list(3));
    EXPECT_FALSE(on_sent_list(4));
    EXPECT_FALSE(on_sent_list(5));
    EXPECT_TRUE(on_sent_list(6));
    EXPECT_EQ(deze->unacked_bytes, 80u);
    EXPECT_GE(deze->rtt_last, 100);
    // The upper bound tells the entries apart: those for ids 5 and 3 would give at least 3000 and
    // 2000, while the last one, for id 4, gives 100 plus the time the call took.
    EXPECT_LT(deze->rtt_last, 2000);
    EXPECT_EQ(deze->last_rx_ack_id, 0x0A0B);
    ASSERT_NE(deze->rx_list, nullptr);
    EXPECT_EQ(deze->rx_list->has_payload, 1);
    EXPECT_EQ(deze->rx_list->data_len, 1);
}

// Extends the fixture with what a real send needs: the peer's public key and one link to a local
// UDP socket. Tests can then count the datagrams that arrive and measure them.
struct Resend : ConnTest {
    UdpPeer sink;
    TestNode peer{0x2222};
    DEZE_LINK *link = nullptr;

    void SetUp() override {
        // The base SetUp has to run first, since it creates the connection that the key and the
        // link are attached to.
        ConnTest::SetUp();
        ASSERT_EQ(sc_set_peer_public_key(
                      &deze->crypto_ctx,
                      reinterpret_cast<const char *>(peer.inst->my_keys.public_key), 0),
                  SC_OK);
        DEZE_SOCKET *e_sock = node.bind_loopback();
        sockaddr_storage to = sink.addr();
        link = deze_link_new(deze, e_sock, &to, 1);
        ASSERT_NE(link, nullptr);
    }
};

TEST_F(Resend, RequestResendsStoredPacketsThroughTheFirstLink) {
    add_sent(10, 1, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4});
    add_sent(12, 1, {0xC0, 0xC1, 0xC2});
    // 0x12 names three ids: 10, 11 (not stored), 12; then last_delivered, last_rx.
    input(header(1) + std::vector<uint8_t>{0x12, 0, 10, 0, 11, 0, 12, 0, 0, 0, 0}, link);
    // Id 11 is not on the sent list, so it is skipped and not counted.
    EXPECT_EQ(deze->retransmissions_count, 2u);
    // Each datagram is the stored bytes plus 14: 5 + 14 = 19 for id 10, then 3 + 14 = 17 for id
    // 12, in the order the request names them.
    EXPECT_EQ(sink.receive().size(), 5u + 14u);
    EXPECT_EQ(sink.receive().size(), 3u + 14u);
    EXPECT_TRUE(sink.receive(50).empty());
    EXPECT_TRUE(on_sent_list(10)); // a resent packet stays until acknowledged
}

// One inner packet resends each id once, however often its sections name
// it; the next packet may ask again.
TEST_F(Resend, EachIdIsResentOncePerPacket) {
    add_sent(10, 1, {0xA0});
    add_sent(12, 1, {0xC0});
    std::vector<uint8_t> pkt = header(1);
    for (int i = 0; i < 20; i++) { // 20 sections of sixteen ids, each 10 or 12
        // The low four bits hold the number of ids less one, so 0x1F announces 16. Each section
        // takes 1 + 32 + 4 = 37 bytes, and the 20 sections name the two ids 320 times in all.
        pkt.push_back(0x1F);
        for (int j = 0; j < 16; j++)
            pkt.insert(pkt.end(), {0, static_cast<uint8_t>(j % 2 ? 10 : 12)});
        pkt.insert(pkt.end(), {0, 0, 0, 0});
    }
    input(pkt, link);
    EXPECT_EQ(deze->retransmissions_count, 2u);
    EXPECT_FALSE(sink.receive().empty());
    EXPECT_FALSE(sink.receive().empty());
    EXPECT_TRUE(sink.receive(50).empty());
    // 0x11 announces two ids, both 12. The count rises by one, from 2 to 3, so the record of what
    // was resent lasts for one packet and also covers repeats within a section.
    input(header(2) + std::vector<uint8_t>{0x11, 0, 12, 0, 12, 0, 0, 0, 0}, link);
    EXPECT_EQ(deze->retransmissions_count, 3u);
}

TEST_F(Resend, FailedResendStillCounts) {
    deze_link_close(link);
    sockaddr_storage to = sink.addr();
    link = deze_link_new(deze, nullptr, &to, 1); // no socket: the send fails
    add_sent(10, 1);
    input(header(1) + std::vector<uint8_t>{0x10, 0, 10, 0, 0, 0, 0}, link);
    // The counter records attempts, not deliveries; the failure itself shows in the link's
    // send_errors.
    EXPECT_EQ(deze->retransmissions_count, 1u);
    EXPECT_EQ(link->send_errors, 1u);
}

TEST_F(ConnTest, ResendWithoutLinksIsLogged) {
    add_sent(10, 1);
    krel_test::LogCapture log(DEBUG_CATEGORY_CONNECTION);
    // The packet comes in over fake_link, which is not on the connection's list, so the resend has
    // no link to use.
    input(header(1) + std::vector<uint8_t>{0x10, 0, 10, 0, 0, 0, 0});
    EXPECT_EQ(log.text(), "[WARN] [4] send_deze_packet: no links available for node 4369\n");
    EXPECT_EQ(deze->retransmissions_count, 1u);
}

TEST_F(ConnTest, TruncatedSectionDropsThePacketAfterEarlierSectionsActed) {
    struct Case {
        const char *what;
        std::vector<uint8_t> sections;
        const char *type;
    };
    // Each case falls short of the length its own head announces. Two ACK entries need 2 * 4 + 4 =
    // 12 bytes after the count, and 6 are there. 0x13 announces four ids and needs 8 + 4 = 12,
    // with 4 there. The cases with cut closing fields lack a single byte.
    const Case cases[] = {
        {"ack count alone", {0x01}, "0x01"},
        {"ack entries cut", {0x01, 2, 0, 4, 0, 0, 0, 9}, "0x01"},
        {"ack closing fields cut", {0x01, 0, 0, 0, 0}, "0x01"},
        {"request ids cut", {0x13, 0, 1, 0, 2}, "0x13"},
        {"request closing fields cut", {0x10, 0, 1, 0, 0, 0}, "0x10"},
    };
    uint16_t id = 50;
    for (const Case &c : cases) {
        // Added anew for each case, because the complete ACK removes it every time.
        add_sent(3, 10);
        const uint8_t before = deze->pending_ack_count;
        // A complete ACK for id 3 comes first and takes effect.
        const std::vector<uint8_t> ack{0x01, 1, 0, 3, 0, 0, 0, 0, 0, 0};
        krel_test::LogCapture log(DEBUG_CATEGORY_DEZE);
        input(header(id) + ack + c.sections);
        // Header, complete ACK and cut section: the first case gives 4 + 10 + 1 = 15 bytes.
        const size_t n = 4 + ack.size() + c.sections.size();
        EXPECT_EQ(log.text(), std::string("[WARN] [8] deze_conn_input: section ") + c.type +
                                  " runs past the end of the packet (" + std::to_string(n) +
                                  " bytes), packet dropped, from node 4369\n")
            << c.what;
        EXPECT_FALSE(on_sent_list(3)) << c.what;
        EXPECT_EQ(deze->pending_ack_count, before) << c.what;
        EXPECT_EQ(deze->rx_list, nullptr) << c.what;
        id++;
    }
}

TEST_F(ConnTest, StatsReportCountersAndPool) {
    deze->total_packets_sent = 17;
    deze->bytes_received_total = 1299;
    void *obj = memory_pool_alloc(node.inst->pkt_pool);
    memory_pool_free(node.inst->pkt_pool, obj);
    memory_pool_free(node.inst->pkt_pool, memory_pool_alloc(node.inst->pkt_pool));
    size_t sent = 0, recv = 0, allocs = 0, reuse = 0;
    deze_get_stats(deze, &sent, &recv, &allocs, &reuse);
    EXPECT_EQ(sent, 17u);
    // 1299 received bytes are reported as 12, which is 1299 / 100 rounded down. The figure is
    // derived from bytes and is not a count of packets.
    EXPECT_EQ(recv, 12u);
    // The first request took a new object and the second got the freed one back, so each counter
    // stands at 1 and a reuse does not count as an allocation.
    EXPECT_EQ(allocs, 1u);
    EXPECT_EQ(reuse, 1u);
    size_t only = 0;
    deze_get_stats(deze, nullptr, nullptr, nullptr, &only);
    EXPECT_EQ(only, 1u);
    deze_get_stats(nullptr, &sent, nullptr, nullptr, nullptr);
}

// What a user reads right after a connection is made, and after a reset
// (a restarted peer's INIT), is that nothing has been sent on it.
TEST_F(ConnTest, NewAndResetConnectionsReportNothingSent) {
    size_t sent = 99;
    deze_get_stats(deze, &sent, nullptr, nullptr, nullptr);
    EXPECT_EQ(sent, 0u) << "new";
    deze->total_packets_sent = 41;
    deze_conn_reset(deze);
    sent = 99;
    deze_get_stats(deze, &sent, nullptr, nullptr, nullptr);
    EXPECT_EQ(sent, 0u) << "reset";
}

// ---- receive list at scale ------------------------------------------------------

// The filing rule as a plain walk: stored once, placed before the first id
// that does not come before the new one.
struct RxModel {
    std::vector<uint16_t> ids;
    // One flag for each possible id, so that a repeat is recognised without searching the list.
    std::vector<bool> stored = std::vector<bool>(65536);
    void add(uint16_t id) {
        if (stored[id]) return;
        stored[id] = true;
        auto at = ids.begin();
        // The walk starts at the front and stops at the first id that is not before the new one.
        // Serial order is not transitive over more than half the id space: 0 is before 20000,
        // 20000 before 40000, and 40000 before 0. The result then depends on the order of arrival,
        // so sorting could not stand in for this walk.
        while (at != ids.end() && id_compare(*at, id) < 0)
            ++at;
        ids.insert(at, id);
    }
};

TEST_F(ConnTest, ReceiveListMatchesTheWalkForEveryArrivalOrder) {
    struct Case {
        const char *what;
        std::vector<uint16_t> ids;
    };
    // In the first series, 32770 is the first id that 1 no longer precedes, so it goes to the
    // front; 32771 then lands between it and 1. Any shortcut in the receive list has to reproduce
    // this.
    std::vector<uint16_t> in_order, wrapping, reordered, lossy, scattered;
    for (uint32_t i = 1; i <= 45000; i++) // spans more than half the id space
        in_order.push_back(static_cast<uint16_t>(i));
    for (uint32_t i = 0; i < 36000; i++)
        wrapping.push_back(static_cast<uint16_t>(60000 + i));
    for (uint16_t i = 0; i < 3000; i += 4) // pairs swapped, now and then a late one
        for (uint16_t d : {1, 0, 3, 2})
            reordered.push_back(static_cast<uint16_t>(i + d + (i % 100 == 0 ? 2000 : 0)));
    // A fixed seed makes the series the same in each run, so a failure can be repeated.
    uint32_t rng = 12345;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7FFF; };
    // About one id in ten is left out. Neighbouring steps can produce the same id, 0 * 2 + 2 and 1
    // * 2 + 0 for example, which supplies the repeats.
    for (uint32_t i = 0; i < 20000; i++)
        if (next() % 10 != 0) lossy.push_back(static_cast<uint16_t>(i * 2 + (next() % 3)));
    // The generator yields 15 bits, so a second draw supplies the lowest bit and the ids cover the
    // full 16-bit range.
    for (int i = 0; i < 3000; i++)
        scattered.push_back(static_cast<uint16_t>(next() * 2 + (next() & 1)));
    const Case cases[] = {{"in order", in_order},
                          {"across the wrap", wrapping},
                          {"reordered", reordered},
                          {"lost, repeated and out of order", lossy},
                          {"anywhere", scattered}};
    for (const Case &c : cases) {
        deze_conn_reset(deze);
        RxModel model;
        for (uint16_t id : c.ids) {
            // Timestamp and payload are both computed from the id, so the loop below can tell from
            // each node alone whether its parts belong together.
            input(header(id, static_cast<uint16_t>(id ^ 0x5555)) +
                  std::vector<uint8_t>{0x00, static_cast<uint8_t>(id),
                                       static_cast<uint8_t>(id >> 8)});
            model.add(id);
        }
        ASSERT_EQ(rx_ids(), model.ids) << c.what;
        for (const rx_packet *p = deze->rx_list; p; p = p->next) {
            ASSERT_EQ(p->data_len, 2) << c.what;
            EXPECT_EQ(p->data[0] | (p->data[1] << 8), p->id) << c.what;
            EXPECT_EQ(p->timestamp, static_cast<uint16_t>(p->id ^ 0x5555)) << c.what;
        }
        EXPECT_EQ(deze->bytes_received_total, 2 * model.ids.size()) << c.what;
    }
}

// ---- connections by peer node id ------------------------------------------------

DEZE_CONN *walk_for_peer(KREL_INSTANCE *inst, uint64_t node_id) {
    // The first match wins. As new connections go to the head, that is the most recently created
    // one among those sharing an id, and the index must choose the same one.
    for (DEZE_CONN *deze = inst->connections; deze; deze = deze->next)
        if (deze->peer_node_id == node_id) return deze;
    return nullptr;
}

// Creations, closes anywhere in the list, resets and changes of id, with
// few ids so that many connections share one: the index answers as the
// walk of the list does after every step.
TEST_F(ConnTest, PeerLookupAnswersAsTheWalkOfTheList) {
    // 0 is the id of a connection that has not been given one, so lookups for 0 must work as well.
    const uint64_t ids[] = {0, 1, 2, 0xC0FFEE, ~0ULL, 77};
    std::vector<DEZE_CONN *> live{deze};
    uint32_t rng = 99;
    auto next = [&rng] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7FFF; };
    for (int step = 0; step < 3000; step++) {
        const uint32_t op = next() % 8;
        // Three in eight steps create, and an empty list forces a creation, since the other
        // branches take a remainder by live.size(). Only op 0 also assigns an id; the others leave
        // it at 0.
        if (op < 3 || live.empty()) {
            live.push_back(deze_connection_create(node.inst));
            ASSERT_NE(live.back(), nullptr);
            if (op == 0) deze_conn_set_peer_node_id(live.back(), ids[next() % 6]);
        } else if (op < 5) {
            const size_t k = next() % live.size();
            deze_connection_close(live[k]);
            live.erase(live.begin() + static_cast<long>(k));
        } else if (op < 7) {
            deze_conn_set_peer_node_id(live[next() % live.size()], ids[next() % 6]);
        } else {
            // A reset keeps the peer id, so the answers of the index must not change.
            deze_conn_reset(live[next() % live.size()]);
        }
        for (uint64_t id : ids)
            ASSERT_EQ(deze_conn_find_peer(node.inst, id), walk_for_peer(node.inst, id))
                << "step " << step << ", id " << id;
    }
    EXPECT_EQ(node.inst->connections_count, static_cast<int>(live.size()));
    while (node.inst->connections)
        deze_connection_close(node.inst->connections);
    EXPECT_EQ(node.inst->conn_by_node, nullptr); // released with the last connection
    EXPECT_EQ(deze_conn_find_peer(node.inst, 0), nullptr);
    EXPECT_EQ(deze_conn_find_peer(nullptr, 0), nullptr);
    // The fixture's original connection was closed above, so the pointer is given a live one
    // again.
    deze = deze_connection_create(node.inst);
}

// Thousands of connections under distinct ids, opened, closed and given new
// ids in random order: the index grows through several sizes (every entry,
// the one in its first slot too, moves to the new table) and its deletions
// close gaps in long probe runs. After every step the ids touched, and
// every so often all ids ever used, are looked up against the walk.
TEST_F(ConnTest, PeerLookupWithManyIdsAnswersAsTheWalk) {
    std::mt19937_64 rng(20270103);
    std::vector<uint64_t> ids(6000);
    for (uint64_t &id : ids)
        id = rng();
    std::vector<DEZE_CONN *> live{deze};
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto check_all = [&](int step) {
        std::unordered_map<uint64_t, DEZE_CONN *> first; // the walk, once for every id
        for (DEZE_CONN *c = node.inst->connections; c; c = c->next)
            first.emplace(c->peer_node_id, c);
        size_t wrong = 0;
        for (uint64_t id : ids) {
            auto it = first.find(id);
            if (deze_conn_find_peer(node.inst, id) != (it == first.end() ? nullptr : it->second))
                wrong++;
        }
        EXPECT_EQ(wrong, 0u) << "wrong lookups of " << ids.size() << " after step " << step;
        return wrong == 0;
    };
    for (int step = 0; step < 12000; step++) {
        // First mostly growth, to 3,000 and more connections, then churn.
        const size_t op = pick(step < 4000 ? 4 : 10);
        uint64_t touched = 0;
        if (op < 3 || live.size() < 2) {
            DEZE_CONN *c = deze_connection_create(node.inst);
            ASSERT_NE(c, nullptr);
            deze_conn_set_peer_node_id(c, touched = ids[pick(ids.size())]);
            live.push_back(c);
        } else if (op < 7) {
            const size_t k = pick(live.size());
            touched = live[k]->peer_node_id;
            deze_connection_close(live[k]);
            live[k] = live.back();
            live.pop_back();
        } else {
            DEZE_CONN *c = live[pick(live.size())];
            const uint64_t old_id = c->peer_node_id;
            deze_conn_set_peer_node_id(c, touched = ids[pick(ids.size())]);
            ASSERT_EQ(deze_conn_find_peer(node.inst, old_id), walk_for_peer(node.inst, old_id))
                << "step " << step;
        }
        ASSERT_EQ(deze_conn_find_peer(node.inst, touched), walk_for_peer(node.inst, touched))
            << "step " << step;
        if (step % 1000 == 999 && !check_all(step)) return;
    }
    check_all(12000);
}

TEST_F(ConnTest, PeerLookupSurvivesAWriteThatBypassedTheIndex) {
    deze_conn_set_peer_node_id(deze, 5);
    deze->peer_node_id = 6; // as a test or tool might write it
    // The entry is still filed under 5, but the connection now says 6. The lookup must compare the
    // connection's own id and reject it.
    EXPECT_EQ(deze_conn_find_peer(node.inst, 5), nullptr);
    EXPECT_EQ(deze_conn_find_peer(node.inst, 6), nullptr); // not indexed under 6
    // The field already holds 6, so the setter cannot stop at finding the value unchanged; it has
    // to move the entry from 5 to 6.
    deze_conn_set_peer_node_id(deze, 6); // the next proper write mends it
    EXPECT_EQ(deze_conn_find_peer(node.inst, 6), deze);
}

} // namespace

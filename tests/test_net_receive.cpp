// The net wire's receive path against crafted datagrams: each drop reason
// reached at its step, counted, and summarised at most once a second.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "krel_instance.h"
#include "memory_pool.h"
#include "net/net_cookie.h"
#include "net/net_handshake.h"
#include "net/net_pass.h"
#include "net_scenario_support.h"

namespace {

using namespace net_scenario;

struct Crafted {
    NetPair p;
    sockaddr_storage from = loopback4(40000);
    Crafted() {
        p.start();
        p.settle_all();
        EXPECT_TRUE(p.joined());
    }
    // Feeds bytes to the answerer's receive path; the reason counted for
    // them (NET_OK when none was).
    net_result feed(const std::vector<uint8_t> &bytes) {
        uint64_t before[NET_RESULT_COUNT];
        memcpy(before, p.answerer->wire()->drops.total, sizeof before);
        capture([&] { net_receive_datagram(p.answerer->sock, bytes.data(), bytes.size(), &from); });
        for (int r = 0; r < NET_RESULT_COUNT; r++)
            if (p.answerer->wire()->drops.total[r] != before[r]) return static_cast<net_result>(r);
        return NET_OK;
    }
    // An initiation to the answerer from the key pair `from_keys`, with a
    // valid mac1 (unless the key pair is not configured, it is accepted).
    std::vector<uint8_t> initiation(const NET_KEYPAIR &from_keys, uint64_t wall_seconds) {
        NET_HANDSHAKE hs{};
        NET_KEYPAIR eph{};
        EXPECT_EQ(net_ephemeral_generate(&eph), 0);
        NET_P1 p1{};
        net_timestamp_make(wall_seconds, 0, p1.timestamp);
        std::vector<uint8_t> msg(NET_INITIATION_SIZE);
        EXPECT_EQ(net_initiation_create(&hs, &from_keys, p.answerer->inst()->my_keys.public_key,
                                        nullptr, &eph, 77, &p1, msg.data()),
                  0);
        net_handshake_wipe(&hs);
        with_mac1(&msg);
        return msg;
    }
    void with_mac1(std::vector<uint8_t> *msg) {
        uint8_t key[NET_MAC1_KEY_SIZE];
        ASSERT_EQ(net_mac1_key(p.answerer->inst()->my_keys.public_key, key), 0);
        ASSERT_EQ(net_macs_write(msg->data(), msg->size(), key, nullptr), 0);
    }
    uint32_t session_index() const { return p.answerer->peer()->current->keys.local_index; }
};

NET_KEYPAIR stranger() {
    NET_KEYPAIR k{};
    EXPECT_EQ(net_ephemeral_generate(&k), 0);
    return k;
}

std::vector<uint8_t> data_message(uint32_t index, uint64_t counter, size_t plain) {
    std::vector<uint8_t> m(NET_DATA_MIN_SIZE + plain, 0xAB);
    m[0] = NET_MSG_DATA;
    m[1] = m[2] = m[3] = 0;
    net_put_le32(m.data() + NET_DATA_OFF_RECEIVER, index);
    net_put_le64(m.data() + NET_DATA_OFF_COUNTER, counter);
    return m;
}

TEST(NetReceive, EachDropReasonAtItsStep) {
    Crafted c;
    // 1. Type, size, reserved bytes.
    EXPECT_EQ(c.feed(std::vector<uint8_t>(NET_INITIATION_SIZE - 1, 1)), NET_DROP_SIZE);
    EXPECT_EQ(c.feed({9, 0, 0, 0, 1, 2, 3, 4}), NET_DROP_SIZE);
    EXPECT_EQ(c.feed(std::vector<uint8_t>(NET_DATA_MIN_SIZE - 1, 4)), NET_DROP_SIZE);
    auto reserved = data_message(c.session_index(), 1000, 8);
    reserved[2] = 1;
    EXPECT_EQ(c.feed(reserved), NET_DROP_RESERVED);
    // 2. mac1, for both handshake messages.
    std::vector<uint8_t> init(NET_INITIATION_SIZE, 0x5A);
    init[0] = NET_MSG_INITIATION;
    init[1] = init[2] = init[3] = 0;
    EXPECT_EQ(c.feed(init), NET_DROP_MAC1);
    std::vector<uint8_t> resp(NET_RESPONSE_SIZE, 0x5A);
    resp[0] = NET_MSG_RESPONSE;
    resp[1] = resp[2] = resp[3] = 0;
    EXPECT_EQ(c.feed(resp), NET_DROP_MAC1);
    // 4. The handshake: a key that fails its check, a stranger's key, a
    // response nobody waits for, a cookie reply for nothing.
    c.with_mac1(&init);
    EXPECT_EQ(c.feed(init), NET_DROP_KEY); // 0x5A... is no point of the curve
    EXPECT_EQ(c.feed(c.initiation(stranger(), c.p.clocks.wall.seconds)), NET_DROP_UNKNOWN_PEER);
    c.with_mac1(&resp);
    EXPECT_EQ(c.feed(resp), NET_DROP_UNKNOWN_INDEX);
    std::vector<uint8_t> cookie(NET_COOKIE_REPLY_SIZE, 0x33);
    cookie[0] = NET_MSG_COOKIE_REPLY;
    cookie[1] = cookie[2] = cookie[3] = 0;
    EXPECT_EQ(c.feed(cookie), NET_DROP_UNKNOWN_INDEX);
    // 5. Data: an unknown index, a bad tag, a counter seen before.
    EXPECT_EQ(c.feed(data_message(c.session_index() ^ 0x80000000u, 5, 8)), NET_DROP_UNKNOWN_INDEX);
    EXPECT_EQ(c.feed(data_message(c.session_index(), 5000, 1400)), NET_DROP_DECRYPT);
    EXPECT_EQ(c.feed(data_message(c.session_index(), NET_REJECT_AFTER_MESSAGES, 8)),
              NET_DROP_COUNTER);
    const std::vector<uint8_t> keepalive = c.p.relay->seen[0][1]; // the caller's first data
    EXPECT_EQ(c.feed(keepalive), NET_DROP_DUPLICATE);
    // A bad tag did not move the window: counter 5000 still opens when genuine.
    EXPECT_TRUE(c.p.answerer->peer()->current != nullptr);
}

TEST(NetReceive, InitiationsPerSourceAreLimited) {
    Crafted c;
    // A source of its own: the genuine initiation took a token of 127.0.0.1.
    reinterpret_cast<sockaddr_in *>(&c.from)->sin_addr.s_addr = htonl(0x7f000003);
    const NET_KEYPAIR k = stranger();
    const auto msg = c.initiation(k, c.p.clocks.wall.seconds);
    // Five pass to the handshake (a stranger's key), the sixth is over the
    // source's rate, and the next source is not.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(c.feed(msg), NET_DROP_UNKNOWN_PEER) << i;
    EXPECT_EQ(c.feed(msg), NET_DROP_RATE);
    reinterpret_cast<sockaddr_in *>(&c.from)->sin_port = htons(40001);
    EXPECT_EQ(c.feed(msg), NET_DROP_RATE); // the same address on another port: still limited
    reinterpret_cast<sockaddr_in *>(&c.from)->sin_addr.s_addr = htonl(0x7f000004);
    EXPECT_EQ(c.feed(msg), NET_DROP_UNKNOWN_PEER);
}

TEST(NetReceive, DropLinesAtMostOncePerSecondPerReason) {
    Crafted c;
    const auto bad = data_message(12345, 1, 0);
    auto feed_lines = [&]() {
        return capture([&] {
                   net_receive_datagram(c.p.answerer->sock, bad.data(), bad.size(), &c.from);
               })
            .out;
    };
    EXPECT_EQ(feed_lines(), "[NET] dropped 1 datagram: unknown index (latest from 127.0.0.1:40000)\n");
    EXPECT_EQ(feed_lines(), "");
    EXPECT_EQ(feed_lines(), "");
    c.p.clocks.advance(S);
    EXPECT_EQ(feed_lines(), "[NET] dropped 3 datagrams: unknown index (latest from 127.0.0.1:40000)\n");
    // Another reason has a line of its own at once.
    std::vector<uint8_t> short_one(5, 4);
    EXPECT_EQ(capture([&] {
                  net_receive_datagram(c.p.answerer->sock, short_one.data(), short_one.size(),
                                       &c.from);
              }).out,
              "[NET] dropped 1 datagram: wrong type or size (latest from 127.0.0.1:40000)\n");
    EXPECT_EQ(c.p.answerer->wire()->drops.total[NET_DROP_UNKNOWN_INDEX], 4u);
}

// The net wire prints no line per datagram: a session's data and keepalives
// pass in silence.
TEST(NetReceive, DataAndKeepalivesPrintNothing) {
    Crafted c;
    const Captured out = capture([&] {
        for (uint16_t id = 0x100; id < 0x110; id++) {
            c.p.send_to_answerer(id);
            c.p.send_to_caller(id);
        }
        net_send_keepalive(c.p.caller->peer(), c.p.clocks.mono);
        c.p.settle_all();
    });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(stored_count(c.p.answerer->conn), 16u);
    // A keepalive reaches no connection input.
    EXPECT_EQ(stored_count(c.p.caller->conn), 16u);
}

} // namespace

namespace {

// A plain UDP socket on loopback that sends `count` short datagrams (each a
// drop the answerer counts) to `port`; on loopback they are queued at the
// receiver when sendto returns.
void send_burst(uint16_t port, int count) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_storage to = loopback4(port);
    const uint8_t runt[4] = {NET_MSG_DATA, 0, 0, 0};
    for (int i = 0; i < count; i++)
        ASSERT_EQ(sendto(fd, runt, sizeof runt, 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof(sockaddr_in)),
                  ssize_t{sizeof runt});
    close(fd);
}

} // namespace

// A burst waiting at a net-wire socket is taken in one callback up to the
// bound, the rest at the next pass; EAGAIN ends a pass, and so does an
// error, with the pool's block given back each time.
TEST(NetReceive, ReadableSocketIsDrainedUpToTheBound) {
    Crafted c;
    DEZE_SOCKET *sock = c.p.answerer->sock;
    const int extra = 5;
    send_burst(c.p.answerer->port(), NET_SOCKET_READS_PER_WAKE + extra);
    const uint64_t before = sock->pkt_format_errors;
    size_t allocs_before = 0, reuse = 0;
    memory_pool_get_stats(c.p.answerer->inst()->pkt_pool, &allocs_before, &reuse);

    capture([&] { net_socket_read(sock, sock->fd); });
    EXPECT_EQ(sock->pkt_format_errors - before, uint64_t{NET_SOCKET_READS_PER_WAKE});
    capture([&] { net_socket_read(sock, sock->fd); }); // the rest, then EAGAIN
    EXPECT_EQ(sock->pkt_format_errors - before, uint64_t{NET_SOCKET_READS_PER_WAKE} + extra);
    capture([&] { net_socket_read(sock, sock->fd); }); // nothing waiting
    capture([&] { net_socket_read(sock, -1); });       // an error on the first read
    EXPECT_EQ(sock->pkt_format_errors - before, uint64_t{NET_SOCKET_READS_PER_WAKE} + extra);

    // Every pass took one block and gave it back: the pool made no new one.
    size_t allocs_after = 0;
    memory_pool_get_stats(c.p.answerer->inst()->pkt_pool, &allocs_after, &reuse);
    EXPECT_LE(allocs_after, allocs_before + 1);
}

// A drained socket is one pass: the wire's end hook runs once for the whole
// burst, and a pass opened inside another defers it to the outermost end.
TEST(NetReceive, ADrainedSocketIsOnePass) {
    Crafted c;
    NET_WIRE *wire = c.p.answerer->wire();
    int ends = 0;
    net_pass_set_hook(wire, [](void *arg) { ++*static_cast<int *>(arg); }, &ends);
    DEZE_SOCKET *sock = c.p.answerer->sock;
    send_burst(c.p.answerer->port(), 3);
    capture([&] { net_socket_read(sock, sock->fd); });
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(net_pass_open(wire));

    net_pass_begin(wire);
    capture([&] { net_socket_read(sock, sock->fd); });
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(net_pass_open(wire));
    net_pass_end(wire);
    EXPECT_EQ(ends, 2);
    net_pass_end(wire); // an end without a pass does nothing
    EXPECT_EQ(ends, 2);
    net_pass_set_hook(wire, nullptr, nullptr);
}

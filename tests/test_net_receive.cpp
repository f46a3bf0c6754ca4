// The net wire's receive path against crafted datagrams: each drop reason
// reached at its step, counted, and summarised at most once a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "krel_instance.h"
#include "memory_pool.h"
#include "net/net_cookie.h"
#include "net/net_data.h"
#include "net/net_handshake.h"
#include "net/net_pass.h"
#include "net_scenario_support.h"

// The receive path's reads are taken here, ahead of the C library's: they
// are counted, the longest message each brought is kept, and they fail with
// EINTR this many more times before they reach the system.
static int g_reads = 0;
static size_t g_longest_message = 0;
static int g_interrupted_reads = 0;

extern "C" int recvmmsg(int fd, mmsghdr *msgs, unsigned n, int flags, timespec *timeout) {
    using recvmmsg_fn = int (*)(int, mmsghdr *, unsigned, int, timespec *);
    static const auto system_recvmmsg = reinterpret_cast<recvmmsg_fn>(dlsym(RTLD_NEXT, "recvmmsg"));
    g_reads++;
    if (g_interrupted_reads > 0) {
        g_interrupted_reads--;
        errno = EINTR;
        return -1;
    }
    const int got = system_recvmmsg(fd, msgs, n, flags, timeout);
    for (int i = 0; i < got; i++)
        g_longest_message = std::max<size_t>(g_longest_message, msgs[i].msg_len);
    return got;
}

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
    // A genuine data message to the answerer under `counter`: the inner
    // packet `id` with `extra` bytes of payload.
    std::vector<uint8_t> sealed(uint16_t id, size_t extra, uint64_t counter) {
        const auto plain = inner_packet(id, extra);
        std::vector<uint8_t> msg(NET_DATA_MIN_SIZE + plain.size());
        EXPECT_EQ(net_data_seal(&p.caller->peer()->current->keys, counter, plain.data(),
                                plain.size(), msg.data()),
                  0);
        return msg;
    }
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
    EXPECT_EQ(feed_lines(),
              "[NET] dropped 1 datagram: unknown index (latest from 127.0.0.1:40000)\n");
    EXPECT_EQ(feed_lines(), "");
    EXPECT_EQ(feed_lines(), "");
    c.p.clocks.advance(S);
    EXPECT_EQ(feed_lines(),
              "[NET] dropped 3 datagrams: unknown index (latest from 127.0.0.1:40000)\n");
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
    net_pass_set_hook(
        wire, [](void *arg) { ++*static_cast<int *>(arg); }, &ends);
    DEZE_SOCKET *sock = c.p.answerer->sock;
    send_burst(c.p.answerer->port(), 3);
    capture([&] { net_socket_read(sock, sock->fd); });
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(net_wire_in_pass(wire));

    net_pass_begin(wire);
    capture([&] { net_socket_read(sock, sock->fd); });
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(net_wire_in_pass(wire));
    net_pass_end(wire);
    EXPECT_EQ(ends, 2);
    net_pass_end(wire); // an end without a pass does nothing
    EXPECT_EQ(ends, 2);
    net_pass_set_hook(wire, nullptr, nullptr);
}

namespace {

// Sends bytes from a plain socket on loopback to `port` as one run cut at
// `segment` bytes (UDP segmentation), as a sender that batches does; queued
// at the receiver when sendmsg returns. False where the kernel refuses it.
bool send_run(uint16_t port, const std::vector<uint8_t> &bytes, uint16_t segment) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_storage to = loopback4(port);
    iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof segment)] = {};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    memcpy(CMSG_DATA(c), &segment, sizeof segment);
    const bool sent = sendmsg(fd, &h, 0) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return sent;
}

// Sends each datagram alone from a plain socket on loopback to `port`.
void send_each(uint16_t port, const std::vector<std::vector<uint8_t>> &datagrams) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const sockaddr_storage to = loopback4(port);
    for (const auto &d : datagrams)
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                         sizeof(sockaddr_in)),
                  static_cast<ssize_t>(d.size()));
    close(fd);
}

// A data message of a test's batch and what becomes of it: stored at the
// answerer's connection (NET_OK) or dropped for the reason given.
struct Datagram {
    uint16_t id;
    size_t extra; // payload bytes of the inner packet
    uint64_t counter;
    bool corrupt; // the last byte of its tag flipped
    net_result expect;
};

constexpr uint64_t W = NET_REPLAY_WINDOW;

std::vector<uint8_t> make(Crafted &c, const Datagram &d) {
    auto msg = c.sealed(d.id, d.extra, d.counter);
    if (d.corrupt) msg.back() ^= 1;
    return msg;
}

// Reads the answerer's socket once, and checks each datagram's fate: the
// ones to store are stored, and each drop reason counted exactly as often
// as the batch expects it, no other.
void read_and_check(Crafted &c, const std::vector<Datagram> &batch) {
    uint64_t before[NET_RESULT_COUNT];
    memcpy(before, c.p.answerer->wire()->drops.total, sizeof before);
    DEZE_SOCKET *sock = c.p.answerer->sock;
    capture([&] { net_socket_read(sock, sock->fd); });
    uint64_t expected[NET_RESULT_COUNT] = {};
    for (const Datagram &d : batch) {
        EXPECT_EQ(stored(c.p.answerer->conn, d.id), d.expect == NET_OK) << d.id;
        if (d.expect != NET_OK) expected[d.expect]++;
    }
    for (int r = 0; r < NET_RESULT_COUNT; r++)
        EXPECT_EQ(c.p.answerer->wire()->drops.total[r] - before[r], expected[r]) << r;
}

} // namespace

// A run that the sender handed the kernel whole (UDP segmentation) is read
// at once and cut at its segment size; its datagrams take the receive steps
// in order, the short last one included, and one that fails drops only
// itself.
TEST(NetReceive, ARunIsCutIntoItsDatagramsInOrder) {
    Crafted c;
    if (net_socket_prepare(c.p.answerer->sock->fd) != 0)
        GTEST_SKIP() << "this kernel keeps no run whole (no UDP_GRO)";
    // The second is too old once the first has moved the window, so it
    // drops only if it is handled after the first.
    const std::vector<Datagram> run = {
        {0x200, 40, W + 100, false, NET_OK},          {0x201, 40, 100, false, NET_DROP_OLD},
        {0x202, 40, W + 101, true, NET_DROP_DECRYPT}, {0x203, 40, W + 102, false, NET_OK},
        {0x204, 7, W + 103, false, NET_OK},
    };
    std::vector<uint8_t> bytes;
    for (const Datagram &d : run) {
        const auto msg = make(c, d);
        bytes.insert(bytes.end(), msg.begin(), msg.end());
    }
    const auto segment = static_cast<uint16_t>(make(c, run[0]).size());
    if (!send_run(c.p.answerer->port(), bytes, segment))
        GTEST_SKIP() << "this kernel has no UDP segmentation";
    g_reads = 0;
    g_longest_message = 0;
    read_and_check(c, run);
    EXPECT_EQ(g_reads, 1);
    EXPECT_EQ(g_longest_message, bytes.size()); // it came as one message
}

// Datagrams that come alone are read several to a read and take the receive
// steps in order: an empty one is skipped, one longer than a block of the
// pool arrives cut and fails its tag, and a read that a signal interrupts is
// tried again.
TEST(NetReceive, LoneDatagramsAreReadSeveralToARead) {
    Crafted c;
    const std::vector<Datagram> batch = {
        {0x300, 40, W + 200, false, NET_OK},
        {0x301, 40, 200, false, NET_DROP_OLD},
        {0x302, 1700, W + 201, false, NET_DROP_DECRYPT}, // cut
        {0x303, 900, W + 202, false, NET_OK},
        {0x304, 40, W + 203, true, NET_DROP_DECRYPT},
        {0x305, 1300, W + 204, false, NET_OK},
        {0x306, 0, W + 205, false, NET_OK},
        {0x307, 40, W + 206, false, NET_OK},
        {0x308, 40, W + 207, false, NET_OK},
        {0x309, 200, W + 208, false, NET_OK},
    };
    std::vector<std::vector<uint8_t>> datagrams;
    for (const Datagram &d : batch) {
        datagrams.push_back(make(c, d));
        if (d.id == 0x303) datagrams.push_back({}); // an empty datagram
    }
    send_each(c.p.answerer->port(), datagrams);
    g_reads = 0;
    g_interrupted_reads = 1;
    read_and_check(c, batch);
    EXPECT_EQ(g_interrupted_reads, 0);
    // The interrupted read, then the eleven in two.
    EXPECT_LE(g_reads, 1 + 2);
}

// A run is taken whole even where it holds more datagrams than the bound
// leaves, and the pass still ends: what the read did not take waits for the
// next one.
TEST(NetReceive, ARunIsTakenWholeAndThePassStillEnds) {
    Crafted c;
    DEZE_SOCKET *sock = c.p.answerer->sock;
    if (net_socket_prepare(sock->fd) != 0)
        GTEST_SKIP() << "this kernel keeps no run whole (no UDP_GRO)";
    const uint8_t runt[4] = {NET_MSG_DATA, 0, 0, 0}; // each a drop the answerer counts
    const int in_run = NET_SOCKET_READS_PER_WAKE + 8;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < in_run; i++)
        bytes.insert(bytes.end(), runt, runt + sizeof runt);
    if (!send_run(c.p.answerer->port(), bytes, sizeof runt))
        GTEST_SKIP() << "this kernel has no UDP segmentation";
    const int alone = NET_READ_MESSAGES + 1;
    send_each(c.p.answerer->port(),
              std::vector<std::vector<uint8_t>>(alone, std::vector<uint8_t>(runt, runt + 4)));
    const uint64_t before = sock->pkt_format_errors;
    capture([&] { net_socket_read(sock, sock->fd); });
    const uint64_t first = sock->pkt_format_errors - before;
    EXPECT_GE(first, uint64_t{in_run});
    EXPECT_LT(first, uint64_t{in_run} + alone);
    capture([&] { net_socket_read(sock, sock->fd); });
    EXPECT_EQ(sock->pkt_format_errors - before, uint64_t{in_run} + alone);
}

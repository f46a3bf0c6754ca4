// A net-wire socket's send batch over loopback: datagrams queued during a
// pass go when it ends and not before, in order per destination, with runs
// of one size offloaded and the rest in one call; a full batch goes at
// once; a socket that refuses the offload sends one datagram per message,
// nothing lost; a datagram the kernel refuses is its own. Through the wire,
// a data message sent during a pass is counted when it goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "deze.h"
#include "deze_connections.h"
#include "net/net_batch.h"
#include "net/net_pass.h"
#include "net_scenario_support.h"

namespace {

using namespace net_scenario;

// One datagram as a receiver saw it, or as a test means it: its place in
// the batch (the first two bytes) and its size.
struct seen_datagram {
    unsigned seq;
    size_t len;
    bool operator==(const seen_datagram &) const = default;
};

// A datagram of `len` bytes numbered `seq`, the rest of it a pattern of
// its number, so that a cut or a mix-up of bytes shows.
std::vector<uint8_t> numbered(unsigned seq, size_t len) {
    std::vector<uint8_t> d(len);
    for (size_t i = 0; i < len; i++)
        d[i] = static_cast<uint8_t>(seq * 7 + i);
    d[0] = static_cast<uint8_t>(seq >> 8);
    d[1] = static_cast<uint8_t>(seq);
    return d;
}

// What is waiting at fd, read without waiting: loopback hands a datagram
// over before the send returns, so what is not here was not sent.
std::vector<seen_datagram> arrived(int fd) {
    std::vector<seen_datagram> got;
    uint8_t buf[2048];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
        const unsigned seq = n >= 2 ? unsigned{buf[0]} << 8 | buf[1] : ~0u;
        const auto want = numbered(seq, static_cast<size_t>(n));
        EXPECT_EQ(memcmp(buf, want.data(), want.size()), 0) << "datagram " << seq;
        got.push_back({seq, static_cast<size_t>(n)});
    }
    return got;
}

// The outcomes handed back, in the order they came.
struct outcome {
    net_batch_note note;
    size_t len;
    int error;
};
std::vector<outcome> g_outcomes;
void record(const net_batch_note *note, size_t len, int error) {
    g_outcomes.push_back({*note, len, error});
}

// A socket record of the net wire over a loopback socket, and two
// receivers on loopback.
struct Batch {
    DEZE_SOCKET sock{};
    int rx[2] = {testkit::loopback_socket(), testkit::loopback_socket()};
    sockaddr_storage to[2] = {testkit::bound_address(rx[0]), testkit::bound_address(rx[1])};
    explicit Batch(bool refuse_offload = false) {
        sock.fd = testkit::loopback_socket();
        sock.wire = DEZE_WIRE_NET;
        // Without UDP checksums the kernel will not offload a run.
        const int on = 1;
        if (refuse_offload) {
            EXPECT_EQ(setsockopt(sock.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        }
        g_outcomes.clear();
    }
    ~Batch() {
        net_batch_free(&sock);
        for (int fd : {sock.fd, rx[0], rx[1]})
            close(fd);
    }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    // Queues datagram `seq` of len bytes for receiver `dest` (its note
    // carries seq as its time).
    void add(unsigned seq, size_t len, int dest, const sockaddr_storage *at = nullptr) {
        const auto d = numbered(seq, len);
        const net_batch_note note{nullptr, nullptr, seq};
        ASSERT_EQ(net_batch_add(&sock, at ? at : &to[dest], d.data(), d.size(), &note, record), 0);
    }
};

// A datagram of a case: its receiver and size.
struct planned {
    int dest;
    size_t len;
};

TEST(NetBatch, QueuedDatagramsGoAtTheFlushInOrderPerDestination) {
    const std::vector<planned> sixty_of_1500(60, {0, 1500});
    const std::vector<planned> fifty_small(50, {1, 90});
    struct Case {
        const char *what;
        std::vector<planned> datagrams;
    } cases[] = {
        {"one datagram", {{0, 148}}},
        {"a run of one size", std::vector<planned>(20, {0, 1200})},
        {"shorter ones end runs", {{0, 1000}, {0, 1000}, {0, 400}, {0, 1000}, {0, 300}, {0, 300}}},
        {"a longer one starts a run", {{0, 500}, {0, 500}, {0, 900}, {0, 900}, {0, 900}}},
        {"destinations taking turns", {{0, 1000}, {1, 1000}, {0, 1000}, {1, 1000}, {0, 600}}},
        {"sizes and destinations mixed",
         {{1, 1436}, {1, 1436}, {1, 1436}, {0, 92}, {0, 92}, {1, 1436}, {1, 60}, {0, 1536}, {0, 2}}},
        {"a run above the bytes of one send", sixty_of_1500},
        {"many small ones", fifty_small},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Batch b;
        std::vector<seen_datagram> want[2];
        for (unsigned seq = 0; seq < c.datagrams.size(); seq++) {
            b.add(seq, c.datagrams[seq].len, c.datagrams[seq].dest);
            want[c.datagrams[seq].dest].push_back({seq, c.datagrams[seq].len});
        }
        EXPECT_EQ(net_batch_queued(&b.sock), c.datagrams.size());
        EXPECT_TRUE(arrived(b.rx[0]).empty());
        EXPECT_TRUE(arrived(b.rx[1]).empty());
        EXPECT_TRUE(g_outcomes.empty());

        net_batch_flush(&b.sock, record);
        EXPECT_EQ(arrived(b.rx[0]), want[0]);
        EXPECT_EQ(arrived(b.rx[1]), want[1]);
        EXPECT_EQ(net_batch_queued(&b.sock), 0u);
        ASSERT_EQ(g_outcomes.size(), c.datagrams.size());
        for (unsigned seq = 0; seq < c.datagrams.size(); seq++) {
            EXPECT_EQ(g_outcomes[seq].note.now, seq);
            EXPECT_EQ(g_outcomes[seq].len, c.datagrams[seq].len);
            EXPECT_EQ(g_outcomes[seq].error, 0);
        }
        EXPECT_TRUE(net_batch_offloads(&b.sock));
    }
}

TEST(NetBatch, AFullBatchGoesAtOnce) {
    Batch b;
    for (unsigned seq = 0; seq + 1 < NET_BATCH_MAX; seq++)
        b.add(seq, 1000, 0);
    EXPECT_TRUE(arrived(b.rx[0]).empty());
    b.add(NET_BATCH_MAX - 1, 1000, 0); // fills it
    EXPECT_EQ(arrived(b.rx[0]).size(), NET_BATCH_MAX);
    EXPECT_EQ(g_outcomes.size(), NET_BATCH_MAX);
    EXPECT_EQ(net_batch_queued(&b.sock), 0u);
    b.add(NET_BATCH_MAX, 1000, 0);
    net_batch_flush(&b.sock, record);
    const auto rest = arrived(b.rx[0]);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].seq, NET_BATCH_MAX);
}

// A socket whose kernel refuses the offload: the runs of the first flush go
// one datagram per message, nothing lost or reordered, and later flushes
// do without the offload.
TEST(NetBatch, ARefusedOffloadFallsBackWithNothingLost) {
    Batch b(true);
    std::vector<seen_datagram> want;
    unsigned seq = 0;
    for (int flush = 0; flush < 2; flush++) {
        for (size_t len : {1000, 1000, 1000, 1000, 500, 700, 700, 700})
            want.push_back({seq, len}), b.add(seq++, len, 0);
        net_batch_flush(&b.sock, record);
        EXPECT_FALSE(net_batch_offloads(&b.sock));
    }
    EXPECT_EQ(arrived(b.rx[0]), want);
    ASSERT_EQ(g_outcomes.size(), want.size());
    for (const outcome &o : g_outcomes)
        EXPECT_EQ(o.error, 0);
}

// Port 0 is refused per datagram (EINVAL, as the offload's refusal is):
// each datagram to it is told its error, the run to it too, the others go
// in order, and the socket keeps the offload.
TEST(NetBatch, ADatagramTheKernelRefusesIsItsOwn) {
    Batch b;
    const sockaddr_storage nowhere = testkit::loopback4(0);
    b.add(0, 1000, 0);
    b.add(1, 1000, 0, &nowhere);
    b.add(2, 1000, 0, &nowhere);
    b.add(3, 1000, 0, &nowhere);
    b.add(4, 1000, 0);
    b.add(5, 1000, 0);
    b.add(6, 800, 0, &nowhere);
    b.add(7, 1000, 0);
    net_batch_flush(&b.sock, record);
    const std::vector<seen_datagram> want = {{0, 1000}, {4, 1000}, {5, 1000}, {7, 1000}};
    EXPECT_EQ(arrived(b.rx[0]), want);
    ASSERT_EQ(g_outcomes.size(), 8u);
    for (unsigned seq = 0; seq < 8; seq++)
        EXPECT_EQ(g_outcomes[seq].error, seq == 1 || seq == 2 || seq == 3 || seq == 6 ? EINVAL : 0)
            << seq;
    EXPECT_TRUE(net_batch_offloads(&b.sock));
}

// Runs body in a child process in a network namespace of its own whose
// loopback is up with the given MTU; the child's failures come back through
// its exit status. Skips where no namespace can be made (not root).
void with_loopback_mtu(int mtu, void (*body)()) {
    constexpr int SKIP = 77;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        const int fd = unshare(CLONE_NEWNET) == 0 ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) _exit(SKIP);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) _exit(SKIP);
        ifr.ifr_mtu = mtu;
        if (ioctl(fd, SIOCSIFMTU, &ifr) != 0) _exit(SKIP);
        close(fd);
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == SKIP) GTEST_SKIP() << "no network namespace of our own (root?)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace child reported failures (see above)";
}

// Above the path's MTU with fragmentation off, each datagram meets EMSGSIZE
// as a single send would, the runs of them included; the others go, and
// the socket keeps the offload, which was not what failed.
TEST(NetBatch, EachDatagramAboveThePathMtuIsToldSo) {
    with_loopback_mtu(1300, [] {
        Batch b;
        const int dont_fragment = IP_PMTUDISC_DO;
        ASSERT_EQ(setsockopt(b.sock.fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont_fragment,
                             sizeof dont_fragment),
                  0);
        const size_t sizes[] = {1000, 1400, 1400, 1400, 1000, 1000, 1400, 1200};
        for (unsigned seq = 0; seq < std::size(sizes); seq++)
            b.add(seq, sizes[seq], 0);
        net_batch_flush(&b.sock, record);
        const std::vector<seen_datagram> want = {{0, 1000}, {4, 1000}, {5, 1000}, {7, 1200}};
        EXPECT_EQ(arrived(b.rx[0]), want);
        ASSERT_EQ(g_outcomes.size(), std::size(sizes));
        for (unsigned seq = 0; seq < std::size(sizes); seq++)
            EXPECT_EQ(g_outcomes[seq].error, sizes[seq] == 1400 ? EMSGSIZE : 0) << seq;
        EXPECT_TRUE(net_batch_offloads(&b.sock));
    });
}

TEST(NetBatch, AForgottenLinkOrPeerIsNamedNoMore) {
    Batch b;
    DEZE_LINK link{};
    NET_PEER peer{};
    const net_batch_note note{&link, &peer, 9};
    const auto d = numbered(0, 200);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(net_batch_add(&b.sock, &b.to[0], d.data(), d.size(), &note, record), 0);
    net_batch_forget_link(&b.sock, &link);
    net_batch_forget_peer(&b.sock, &peer);
    net_batch_flush(&b.sock, record);
    ASSERT_EQ(g_outcomes.size(), 3u);
    for (const outcome &o : g_outcomes) {
        EXPECT_EQ(o.note.link, nullptr);
        EXPECT_EQ(o.note.peer, nullptr);
        EXPECT_EQ(o.note.now, 9u);
    }
    // Bad arguments queue nothing; the caller sends such a datagram itself.
    EXPECT_EQ(net_batch_add(&b.sock, &b.to[0], d.data(), 0, &note, record), -1);
    const std::vector<uint8_t> long_one(NET_BATCH_DATAGRAM_MAX + 1);
    EXPECT_EQ(net_batch_add(&b.sock, &b.to[0], long_one.data(), long_one.size(), &note, record), -1);
    EXPECT_EQ(net_batch_queued(&b.sock), 0u);
}

// ---- through the wire ------------------------------------------------------------

struct Joined {
    NetPair p;
    Joined() {
        p.start();
        p.settle_all();
        EXPECT_TRUE(p.joined());
    }
    NET_WIRE *wire() const { return p.caller->wire(); }
    NET_PEER *peer() const { return p.caller->peer(); }
    DEZE_LINK *link() const { return p.caller->conn->links; }
    size_t relayed() const { return p.relay->seen[static_cast<int>(relay_dir::to_server)].size(); }
};

// A data message of a pass waits for the pass's end; it is counted when it
// goes, as at once, and arrives in order.
TEST(NetBatch, AMessageOfAPassIsCountedWhenItGoes) {
    Joined j;
    NET_PEER *peer = j.peer();
    const uint64_t data = peer->sent_data, bytes = peer->sent_bytes;
    const size_t encrypted = j.link()->total_encrypted, relayed = j.relayed();
    net_pass_begin(j.wire());
    for (uint16_t id = 1; id <= 5; id++)
        EXPECT_EQ(j.p.send_to_answerer(id, 100), 0);
    EXPECT_EQ(net_batch_queued(j.p.caller->sock), 5u);
    j.p.relay->step();
    EXPECT_EQ(j.relayed(), relayed);
    EXPECT_EQ(peer->sent_data, data);
    net_pass_end(j.wire());
    EXPECT_EQ(net_batch_queued(j.p.caller->sock), 0u);
    const size_t each = NET_DATA_MIN_SIZE + inner_packet(1, 100).size();
    EXPECT_EQ(peer->sent_data, data + 5);
    EXPECT_EQ(peer->sent_bytes, bytes + 5 * each);
    EXPECT_EQ(j.link()->total_encrypted, encrypted + 5 * each);
    EXPECT_EQ(j.link()->send_errors, 0u);
    j.p.settle_all();
    EXPECT_EQ(j.relayed(), relayed + 5);
    for (uint16_t id = 1; id <= 5; id++)
        EXPECT_TRUE(stored(j.p.answerer->conn, id)) << id;
}

// Refused at the pass's end: the link's send errors and the peer's refused
// transmits, nothing sent counted.
TEST(NetBatch, AMessageRefusedAtThePassEndIsASendError) {
    Joined j;
    NET_PEER *peer = j.peer();
    const uint64_t data = peer->sent_data;
    const sockaddr_storage was = j.link()->remote_addr;
    reinterpret_cast<sockaddr_in *>(&j.link()->remote_addr)->sin_port = 0; // refused: EINVAL
    net_pass_begin(j.wire());
    EXPECT_EQ(j.p.send_to_answerer(1), 0);
    EXPECT_EQ(j.p.send_to_answerer(2), 0);
    net_pass_end(j.wire());
    EXPECT_EQ(j.link()->send_errors, 2u);
    EXPECT_EQ(peer->transmit_refused, 2u); // the transport's "not sent", in krel show
    EXPECT_EQ(peer->sent_data, data);
    j.link()->remote_addr = was;
}

// A link closed, or a whole connection, while its messages wait: they go,
// and what still exists counts them (the peer without its link; nothing
// once the peer is gone too), with no freed record touched.
TEST(NetBatch, ARecordGoneDuringThePassIsNotTouched) {
    Joined j;
    NET_PEER *peer = j.peer();
    const uint64_t data = peer->sent_data;
    const size_t relayed = j.relayed();
    net_pass_begin(j.wire());
    EXPECT_EQ(j.p.send_to_answerer(1), 0);
    EXPECT_EQ(j.p.send_to_answerer(2), 0);
    deze_link_close(j.link());
    net_pass_end(j.wire());
    EXPECT_EQ(peer->sent_data, data + 2);
    j.p.relay->step();
    EXPECT_EQ(j.relayed(), relayed + 2);

    // The answerer sends on its learned link, then its connection closes.
    net_pass_begin(j.p.answerer->wire());
    EXPECT_EQ(j.p.send_to_caller(3), 0);
    capture([&] { deze_connection_close(j.p.answerer->conn); });
    j.p.answerer->conn = nullptr;
    net_pass_end(j.p.answerer->wire());
    j.p.relay->step();
    EXPECT_EQ(j.p.relay->seen[static_cast<int>(relay_dir::to_client)].back().size(),
              NET_DATA_MIN_SIZE + inner_packet(3).size());
}

} // namespace

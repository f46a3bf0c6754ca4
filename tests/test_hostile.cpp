// Hostile traffic against two tunnel instances in one process, made from
// configuration files as the pair check program makes them.
//
// Before the genuine handshake the server's socket takes 10,000 datagrams
// from a table of shapes, from many loopback source ports; every one must be
// rejected with the receive error code its shape calls for, counted once in
// pkt_format_errors, and must create no connection and no link. The client's
// socket then takes the same shapes from the server's address. Afterwards
// the genuine handshake must still complete. A second group sends valid INIT
// requests from 1,000 source ports and measures what each new peer costs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "deze_connections.h"
#include "deze_test_support.h"
#include "krel_instance.h"
#include "secure_channel.h"
#include "test_support.h"
#include "u_async.h"

#if defined(__SANITIZE_ADDRESS__)
#define KREL_HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KREL_HOSTILE_ASAN 1
#endif
#endif
#ifdef KREL_HOSTILE_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

using deze_test::bound_port;
using deze_test::count_links;
using deze_test::fixed_second;
using deze_test::init_message;
using deze_test::loopback4;
using deze_test::Silence;

// The timestamp every INIT request of the test carries (0x21 0x43 on the wire).
constexpr uint16_t kRequestTimestamp = 0x4321;
constexpr int kHostileDatagrams = 10000;
constexpr int kSourceSockets = 100;
constexpr int kPeers = 1000;
// Polls of 1 ms each that a datagram already queued on loopback may take to
// be dealt with; far more than it ever needs.
constexpr int kPollBudget = 5000;

// ---- sockets -------------------------------------------------------------

bool send_datagram(int fd, uint16_t port, const std::vector<uint8_t> &bytes) {
    return testkit::send_to(fd, loopback4(port), bytes.data(), bytes.size());
}

// Bytes currently allocated from the heap by the process.
size_t heap_in_use() {
#ifdef KREL_HOSTILE_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// ---- the two instances ---------------------------------------------------

size_t count_all_links(const KREL_INSTANCE *inst) {
    size_t n = 0;
    for (const DEZE_CONN *deze = inst->connections; deze; deze = deze->next)
        n += count_links(deze);
    return n;
}

struct Endpoint {
    KREL_INSTANCE *inst = nullptr;
    uint16_t port = 0;
    DEZE_SOCKET *sock() const { return inst ? inst->deze_sockets : nullptr; }
};

// Creates and initialises an instance from the file `name` in `dir`, written
// from `text_with_port` (with PORT standing for a free loopback port), trying
// new ports when the chosen one was taken.
Endpoint make_endpoint(const krel_test::TempDir &dir, const char *name,
                       const std::string &text_with_port) {
    for (int attempt = 0; attempt < 5; attempt++) {
        Endpoint e;
        e.port = testkit::free_port(); // taken since: the loop tries again
        std::string text = text_with_port;
        const std::string port_text = std::to_string(e.port);
        for (size_t at; (at = text.find("PORT")) != std::string::npos;)
            text.replace(at, 4, port_text);
        const std::string path = dir.write(name, text);
        UASYNC *ua = uasync_create();
        e.inst = krel_instance_create(ua, path.c_str(), nullptr);
        if (!e.inst) {
            uasync_destroy(ua);
            return {};
        }
        if (krel_instance_init(e.inst) == 0 && e.sock()) return e;
        krel_instance_destroy(e.inst);
    }
    return {};
}

class HostilePair : public ::testing::Test {
  public:
    void SetUp() override {
        sc_set_clock(fixed_second);
        ASSERT_FALSE(dir_.path().empty());
        server_ = make_endpoint(dir_, "test_server.conf",
                                "[global]\nmtu=1400\n[server: main]\naddr=127.0.0.1:PORT\n"
                                "type=public\n");
        ASSERT_NE(server_.inst, nullptr);
        server_pub_ = krel_test::from_hex(server_.inst->config->global.my_public_key_hex);
        ASSERT_EQ(server_pub_.size(), 64u);
        // Keys of a would-be client that seals genuine INIT requests.
        ASSERT_EQ(sc_generate_keypair(&sealer_), SC_OK);
        ASSERT_EQ(sc_generate_keypair(&unrelated_), SC_OK);
        for (int i = 0; i < kSourceSockets; i++) {
            int fd = testkit::loopback_socket(SOCK_CLOEXEC);
            ASSERT_GE(fd, 0);
            senders_.push_back(fd);
        }
    }
    void TearDown() override {
        for (int fd : senders_)
            close(fd);
        if (client_.inst) krel_instance_destroy(client_.inst);
        if (server_.inst) krel_instance_destroy(server_.inst);
        sc_set_clock(nullptr);
    }

    void make_client() {
        const std::string key_hex = server_.inst->config->global.my_public_key_hex;
        client_ =
            make_endpoint(dir_, "test_client.conf",
                          "[global]\nmtu=1400\n[server: local]\naddr=127.0.0.1:PORT\n"
                          "[client: server]\npeer_public_key=" +
                              key_hex + "\nlink=local:127.0.0.1:" + std::to_string(server_.port) +
                              "\nkeepalive=30\n");
    }

    // An INIT request datagram as a client under `keys` sends it to the
    // server: timestamp and `message` sealed toward the server, then the key
    // in clear. A failure to seal is recorded as a test failure.
    std::vector<uint8_t> request_from(SC_MYKEYS *keys, const std::vector<uint8_t> &message) {
        sc_context_t ctx{};
        deze_test::peer_context(&ctx, keys, server_pub_.data());
        return deze_test::init_datagram(&ctx, *keys, message, kRequestTimestamp);
    }

    // A complete, genuine INIT request (MTU 1500, keepalive 30) of the
    // would-be client.
    std::vector<uint8_t> genuine_init(uint64_t node_id = 0x5eed) {
        return request_from(&sealer_, init_message(2, node_id));
    }

    krel_test::TempDir dir_;
    Endpoint server_, client_;
    std::vector<uint8_t> server_pub_;
    SC_MYKEYS sealer_{}, unrelated_{};
    std::vector<int> senders_;
};

// ---- the table of shapes -------------------------------------------------

// The shape of a hostile datagram and the receive error it must get at a
// socket that has no link for its sender.
struct Shape {
    const char *name;
    int unknown_address_code;
};

// The P-256 base point, X then Y.
const uint8_t kGenerator[64] = {
    0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
    0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
    0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

// Genuine INIT request: 15 sealed plaintext bytes (timestamp 2, code 1, node
// id 8, MTU 2, keepalive 2), CRC 4, tag 8, then the key 64: 91 bytes.
struct Region {
    const char *name;
    size_t offset, length;
};
constexpr Region kRegions[] = {
    {"flip: timestamp", 0, 2}, {"flip: code", 2, 1},        {"flip: node id", 3, 8},
    {"flip: mtu", 11, 2},      {"flip: keepalive", 13, 2},  {"flip: crc", 15, 4},
    {"flip: tag", 19, 8},      {"flip: clear key", 27, 64},
};

class ShapeMaker {
  public:
    explicit ShapeMaker(HostilePair *fixture) : f_(fixture), rng_(20240601) {}

    // The i-th datagram of the flood and its shape.
    std::vector<uint8_t> make(int i, Shape *shape) {
        switch (i % 16) {
        case 0:
            *shape = {"1 byte", DEZE_RECV_SHORT_INIT};
            return random_bytes(1);
        case 1:
            *shape = {"64 bytes", DEZE_RECV_SHORT_INIT};
            return random_bytes(64);
        case 2:
            *shape = {"65 bytes", DEZE_RECV_BAD_KEY};
            return random_bytes(65);
        case 3: {
            // Up to 1,600 bytes; the receive path reads at most 1,536 and
            // takes the last 64 of those for a key.
            size_t n = 1 + rng_() % 1600;
            *shape = {n <= 64 ? "random size, up to 64" : "random size, above 64",
                      n <= 64 ? DEZE_RECV_SHORT_INIT : DEZE_RECV_BAD_KEY};
            return random_bytes(n);
        }
        case 4:
        case 5:
        case 6:
        case 7: {
            // Two regions per slot, so each region is hit as often as the rest.
            const Region &r = kRegions[(i % 16 - 4) * 2 + (i / 16) % 2];
            std::vector<uint8_t> d = f_->genuine_init();
            size_t bit = rng_() % (8 * r.length);
            d[r.offset + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            // A flipped key bit leaves a point off the curve (or out of
            // range); anywhere else the request no longer opens.
            *shape = {r.name, r.offset >= 27 ? DEZE_RECV_BAD_KEY : DEZE_RECV_INIT_DECRYPT};
            return d;
        }
        case 8:
            *shape = {"key: all zeros", DEZE_RECV_BAD_KEY};
            return with_key(nullptr);
        case 9:
            *shape = {"key: generator", DEZE_RECV_BAD_KEY};
            return with_key(kGenerator);
        case 10: {
            uint8_t off[64];
            memcpy(off, f_->sealer_.public_key, 64);
            off[63] ^= 0x01; // Y no longer belongs to X
            *shape = {"key: off the curve", DEZE_RECV_BAD_KEY};
            return with_key(off);
        }
        case 11:
            *shape = {"key: valid, unrelated to the sealing key", DEZE_RECV_INIT_DECRYPT};
            return with_key(f_->unrelated_.public_key);
        case 12:
        case 13: {
            // Code 2 with fewer than the 13 message bytes an INIT request has.
            size_t len = 1 + rng_() % 12;
            std::vector<uint8_t> m = init_message(2, 0x5eed);
            m.resize(len);
            *shape = {"message shorter than 13 bytes", DEZE_RECV_BAD_CODE};
            return sealed_with_key(m);
        }
        default: {
            static constexpr uint8_t kCodes[] = {0, 1, 3, 5, 6, 7, 0x10, 0x80, 0xff};
            uint8_t code = kCodes[rng_() % sizeof kCodes];
            *shape = {"code other than 2 and 4", DEZE_RECV_BAD_CODE};
            return sealed_with_key(init_message(code, 0x5eed));
        }
        }
    }

  private:
    std::vector<uint8_t> random_bytes(size_t n) {
        std::vector<uint8_t> d(n);
        for (auto &b : d)
            b = static_cast<uint8_t>(rng_());
        return d;
    }
    std::vector<uint8_t> with_key(const uint8_t *key) {
        std::vector<uint8_t> d = f_->genuine_init();
        if (key)
            memcpy(d.data() + d.size() - 64, key, 64);
        else
            memset(d.data() + d.size() - 64, 0, 64);
        return d;
    }
    std::vector<uint8_t> sealed_with_key(const std::vector<uint8_t> &message) {
        return f_->request_from(&f_->sealer_, message);
    }

    HostilePair *f_;
    std::mt19937 rng_;
};

// Tally of the flood, kept while the output is silenced and checked after.
struct Tally {
    std::map<std::string, int> sent;
    std::vector<std::string> faults;
};

// Polls `ua` until `sock` has rejected one more datagram; false if it never
// does within the budget (the datagram was accepted or lost).
bool await_rejection(UASYNC *ua, DEZE_SOCKET *e_sock, size_t before) {
    for (int i = 0; i < kPollBudget && e_sock->pkt_format_errors == before; i++)
        uasync_poll(ua, 10);
    return e_sock->pkt_format_errors == before + 1;
}

bool complete_handshake(const Endpoint &server, const Endpoint &client) {
    const DEZE_LINK *link = client.inst->connections ? client.inst->connections->links : nullptr;
    for (int i = 0; link && i < 3000 && !link->initialized; i++) {
        uasync_poll(server.inst->ua, 10);
        uasync_poll(client.inst->ua, 10);
    }
    return link && link->initialized;
}

TEST_F(HostilePair, ServerRejectsEveryShapeAndTheHandshakeStillCompletes) {
    DEZE_SOCKET *e_sock = server_.sock();
    ShapeMaker shapes(this);
    Tally tally;
    {
        Silence quiet;
        for (int i = 0; i < kHostileDatagrams && tally.faults.size() < 10; i++) {
            Shape shape{};
            std::vector<uint8_t> d = shapes.make(i, &shape);
            tally.sent[shape.name]++;
            const size_t before = e_sock->pkt_format_errors;
            if (!send_datagram(senders_[i % kSourceSockets], server_.port, d)) {
                tally.faults.push_back(std::string("send failed: ") + strerror(errno));
                continue;
            }
            if (!await_rejection(server_.inst->ua, e_sock, before)) {
                tally.faults.push_back(std::string(shape.name) + ": not rejected (#" +
                                       std::to_string(i) + ")");
                continue;
            }
            if (e_sock->errorcode != shape.unknown_address_code)
                tally.faults.push_back(std::string(shape.name) + ": error " +
                                       std::to_string(e_sock->errorcode) + ", expected " +
                                       std::to_string(shape.unknown_address_code));
            if (server_.inst->connections || server_.inst->connections_count != 0 ||
                e_sock->num_channels != 0)
                tally.faults.push_back(std::string(shape.name) + ": created a connection or link");
        }
    }
    for (const std::string &f : tally.faults)
        ADD_FAILURE() << f;
    ASSERT_TRUE(tally.faults.empty());
    EXPECT_EQ(e_sock->pkt_format_errors, static_cast<size_t>(kHostileDatagrams));
    for (const auto &[name, n] : tally.sent)
        printf("shape %-44s %5d datagrams\n", name.c_str(), n);

    make_client();
    ASSERT_NE(client_.inst, nullptr);
    bool done = false;
    {
        Silence quiet;
        done = complete_handshake(server_, client_);
    }
    ASSERT_TRUE(done) << "the genuine handshake did not complete";
    ASSERT_NE(server_.inst->connections, nullptr);
    EXPECT_EQ(server_.inst->connections_count, 1);
    EXPECT_EQ(server_.inst->connections->peer_node_id, client_.inst->node_id);
    EXPECT_EQ(count_links(server_.inst->connections), 1u);
    EXPECT_EQ(client_.inst->connections->peer_node_id, server_.inst->node_id);
}

TEST_F(HostilePair, ClientRejectsEveryShapeFromTheServerAddress) {
    make_client();
    ASSERT_NE(client_.inst, nullptr);
    DEZE_SOCKET *csock = client_.sock();
    DEZE_LINK *link = client_.inst->connections->links;
    ASSERT_NE(link, nullptr);
    ShapeMaker shapes(this);
    Tally tally;
    {
        Silence quiet;
        // Sent through the server instance's own socket, so that every
        // datagram comes from the address of the client's link. The server
        // is not polled meanwhile: the client's INIT requests wait for it.
        const int from = server_.sock()->fd;
        for (int i = 0; i < kHostileDatagrams && tally.faults.size() < 10; i++) {
            Shape shape{};
            std::vector<uint8_t> d = shapes.make(i, &shape);
            tally.sent[shape.name]++;
            const size_t before = csock->pkt_format_errors;
            if (!send_datagram(from, client_.port, d)) {
                tally.faults.push_back(std::string("send failed: ") + strerror(errno));
                continue;
            }
            if (!await_rejection(client_.inst->ua, csock, before)) {
                tally.faults.push_back(std::string(shape.name) + ": not rejected");
                continue;
            }
            // Whatever its shape, nothing opens under the link's context.
            if (csock->errorcode != DEZE_RECV_DECRYPT)
                tally.faults.push_back(std::string(shape.name) + ": error " +
                                       std::to_string(csock->errorcode) + ", expected 6");
            if (client_.inst->connections_count != 1 || count_all_links(client_.inst) != 1 ||
                csock->num_channels != 1 || link->initialized)
                tally.faults.push_back(std::string(shape.name) + ": changed the client's links");
        }
    }
    for (const std::string &f : tally.faults)
        ADD_FAILURE() << f;
    ASSERT_TRUE(tally.faults.empty());
    EXPECT_EQ(csock->pkt_format_errors, static_cast<size_t>(kHostileDatagrams));

    bool done = false;
    {
        Silence quiet;
        done = complete_handshake(server_, client_);
    }
    ASSERT_TRUE(done) << "the genuine handshake did not complete";
    EXPECT_EQ(server_.inst->connections_count, 1);
    EXPECT_EQ(client_.inst->connections->peer_node_id, server_.inst->node_id);
}

// ---- many peers ----------------------------------------------------------

// Room for the test's sockets next to the process's own descriptors.
bool enough_descriptors(rlim_t wanted) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= wanted) return true;
    if (lim.rlim_max < wanted) return false;
    lim.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

class ManyPeers : public HostilePair {
  public:
    // Sends one valid INIT request from each of `count` new source ports
    // (kept open, so every port is distinct) and waits for each answer.
    // With `distinct_peers` every request carries its own key pair and node
    // id; otherwise all carry the would-be client's. Answers what went
    // wrong, or an empty text.
    std::string flood(int count, bool distinct_peers, std::vector<int> *fds) {
        Silence quiet;
        for (int i = 0; i < count; i++) {
            int fd = testkit::loopback_socket(SOCK_CLOEXEC);
            if (fd < 0) return "no sending socket: " + std::string(strerror(errno));
            fds->push_back(fd);
            SC_MYKEYS keys = sealer_;
            uint64_t node = 0x5eed;
            if (distinct_peers) {
                if (sc_generate_keypair(&keys) != SC_OK) return "no key pair";
                node = 0x100000 + static_cast<uint64_t>(fds->size());
            }
            const std::vector<uint8_t> d = request_from(&keys, init_message(2, node));
            if (HasFailure()) return "sealing failed";
            if (!send_datagram(fd, server_.port, d))
                return "send failed: " + std::string(strerror(errno));
            const size_t links_before = server_.sock()->num_channels;
            for (int p = 0; p < kPollBudget && server_.sock()->num_channels == links_before; p++)
                uasync_poll(server_.inst->ua, 10);
            if (server_.sock()->num_channels != links_before + 1)
                return "request " + std::to_string(i) + " got no server link (error " +
                       std::to_string(server_.sock()->errorcode) + ")";
        }
        return "";
    }
};

TEST_F(ManyPeers, EachNewPeerCostsABoundedAmountOfMemory) {
    ASSERT_TRUE(enough_descriptors(4096)) << "cannot open the sockets of the test";
    std::vector<int> fds;
    // Warm-up: the packet pool and the allocator reach their steady state.
    ASSERT_EQ(flood(20, true, &fds), "");
    const size_t before = heap_in_use();
    ASSERT_EQ(flood(kPeers, true, &fds), "");
    const size_t after = heap_in_use();
    for (int fd : fds)
        close(fd);
    const double per_peer = (static_cast<double>(after) - static_cast<double>(before)) / kPeers;
    printf("heap growth per new peer (connection + server link): %.0f bytes "
           "(DEZE_CONN %zu, DEZE_LINK %zu)\n",
           per_peer, sizeof(DEZE_CONN), sizeof(DEZE_LINK));
    RecordProperty("bytes_per_peer", static_cast<int>(per_peer));
    EXPECT_EQ(server_.inst->connections_count, 20 + kPeers);
    EXPECT_EQ(server_.sock()->pkt_format_errors, 0u);
    // The records themselves, their two queues and the link table's share,
    // with room for the allocator's own bookkeeping.
    EXPECT_LT(per_peer, 4.0 * static_cast<double>(sizeof(DEZE_CONN) + sizeof(DEZE_LINK)));
}

TEST_F(ManyPeers, OnePeerFromManyPortsCostsOneLinkEach) {
    ASSERT_TRUE(enough_descriptors(4096)) << "cannot open the sockets of the test";
    std::vector<int> fds;
    ASSERT_EQ(flood(20, false, &fds), "");
    const size_t before = heap_in_use();
    ASSERT_EQ(flood(kPeers, false, &fds), "");
    const size_t after = heap_in_use();
    for (int fd : fds)
        close(fd);
    const double per_link = (static_cast<double>(after) - static_cast<double>(before)) / kPeers;
    printf("heap growth per new server link of one peer: %.0f bytes (DEZE_LINK %zu)\n", per_link,
           sizeof(DEZE_LINK));
    RecordProperty("bytes_per_link", static_cast<int>(per_link));
    ASSERT_EQ(server_.inst->connections_count, 1);
    EXPECT_EQ(count_links(server_.inst->connections), static_cast<size_t>(20 + kPeers));
    EXPECT_LT(per_link, 4.0 * static_cast<double>(sizeof(DEZE_LINK)));
}

} // namespace

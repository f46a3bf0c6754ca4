// Shared fixtures of the transport tests, over the fixture the fuzz harnesses
// and benchmarks share (testkit/): a bare tunnel endpoint with its
// configuration sections, loopback UDP sockets owned by the test, capture of
// both output streams around a block of code, and the datagrams a peer seals
// under the tests' pinned clock.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config_parser.h"
#include "deze_connections.h"
#include "krel_instance.h"
#include "memory_pool.h"
#include "secure_channel.h"
#include "test_support.h"
#include "testkit/bare_instance.h"
#include "testkit/datagram.h"
#include "testkit/loopback.h"
#include "u_async.h"

namespace deze_test {

// Every nonce of a test process is built with this second, so that a
// sealed message never meets a turning second. It moves only when a test
// asks: a peer that starts its counters over must do so in a later second,
// or its first seal is refused (it could repeat a nonce).
inline int64_t g_test_second = 1700000000;
inline int64_t fixed_second() {
    return g_test_second;
}
inline void later_second() {
    g_test_second++;
}

using testkit::bound_port;
using testkit::count_links;
using testkit::fixture_record;
using testkit::free_port;
using testkit::init_message;
using testkit::loopback4;
using testkit::loopback6;
using testkit::readable;

// A bare endpoint: what the transport reads from an instance, made without
// the instance's own creation (no file, no provisioning).
struct TestNode {
    KREL_INSTANCE *inst = nullptr;

    explicit TestNode(uint64_t node_id, int mtu = testkit::kBareMtu) {
        inst = testkit::bare_instance_new(node_id, mtu);
        if (inst == nullptr) {
            fprintf(stderr, "test fixture: the bare instance could not be made\n");
            abort();
        }
        sc_set_clock(fixed_second);
    }
    ~TestNode() { testkit::bare_instance_free(inst); }
    TestNode(const TestNode &) = delete;
    TestNode &operator=(const TestNode &) = delete;

    // A socket bound to 127.0.0.1 on a port the kernel picks.
    DEZE_SOCKET *bind_loopback() {
        sockaddr_storage ss = loopback4(0);
        return deze_socket_add(inst, &ss, 0, 0, 0);
    }
    // Adds a server section to the configuration (the list is newest first).
    CFG_SERVER *add_server(const char *name, const sockaddr_storage &addr) {
        auto *srv = fixture_record<CFG_SERVER>();
        snprintf(srv->name, sizeof srv->name, "%s", name);
        srv->ip = addr;
        srv->next = inst->config->servers;
        inst->config->servers = srv;
        return srv;
    }
    CFG_CLIENT *add_client(const char *name, const char *peer_key_hex) {
        auto *cli = fixture_record<CFG_CLIENT>();
        snprintf(cli->name, sizeof cli->name, "%s", name);
        snprintf(cli->peer_public_key_hex, sizeof cli->peer_public_key_hex, "%s", peer_key_hex);
        cli->next = inst->config->clients;
        inst->config->clients = cli;
        return cli;
    }
    static void add_link(CFG_CLIENT *cli, CFG_SERVER *local, const sockaddr_storage &remote) {
        auto *l = fixture_record<CFG_CLIENT_LINK>();
        l->local_srv = local;
        l->remote_addr = remote;
        l->next = cli->links;
        cli->links = l;
    }
    std::string public_key_hex() const {
        return krel_test::to_hex(inst->my_keys.public_key, sizeof inst->my_keys.public_key);
    }
};

// A UDP socket of the test on 127.0.0.1, standing in for a peer.
struct UdpPeer {
    int fd = -1;
    UdpPeer() : fd(testkit::loopback_socket()) {}
    ~UdpPeer() { close(fd); }
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    sockaddr_storage addr() const { return loopback4(bound_port(fd)); }
    void send_to(uint16_t port, const std::vector<uint8_t> &bytes) const {
        ASSERT_TRUE(testkit::send_to(fd, loopback4(port), bytes.data(), bytes.size()));
    }
    // The next datagram, or an empty vector when none arrives in time.
    std::vector<uint8_t> receive(int wait_ms = 2000) const {
        std::vector<uint8_t> buf(2048);
        if (!readable(fd, wait_ms)) return {};
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
};

// Reads one datagram waiting on the socket through the receive path.
inline bool pump(DEZE_SOCKET *sock, int wait_ms = 2000) {
    if (!readable(sock->fd, wait_ms)) return false;
    deze_connections_read_callback(sock->fd, sock);
    return true;
}

// Whether text holds part anywhere.
inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Standard output and standard error of a block of code.
struct Captured {
    std::string out, err;
};
template <typename F>
Captured capture(F &&f) {
    krel_test::StdoutCapture out;
    krel_test::StderrCapture err;
    f();
    Captured c;
    c.err = err.finish();
    c.out = out.finish();
    return c;
}

// A peer's sealing context toward `server_public` under key pair `keys`,
// counters at 0. The clock moves on a second first: an earlier context of
// the same keys may have sealed counter 0 in the current one.
inline void peer_context(sc_context_t *ctx, SC_MYKEYS *keys, const uint8_t *server_public) {
    later_second();
    sc_init_ctx(ctx, keys);
    ASSERT_EQ(sc_set_peer_public_key(ctx, reinterpret_cast<const char *>(server_public), 0), SC_OK);
}

// Timestamp (little-endian) and message sealed on ctx.
inline std::vector<uint8_t> seal(sc_context_t *ctx, const std::vector<uint8_t> &msg,
                                 uint16_t ts = testkit::kPeerTimestamp) {
    std::vector<uint8_t> out = testkit::sealed_message(ctx, msg.data(), msg.size(), ts);
    EXPECT_FALSE(out.empty());
    return out;
}

// A whole INIT request datagram: sealed message, then the key in clear.
inline std::vector<uint8_t> init_datagram(sc_context_t *ctx, const SC_MYKEYS &keys,
                                          const std::vector<uint8_t> &msg,
                                          uint16_t ts = testkit::kPeerTimestamp) {
    std::vector<uint8_t> d = seal(ctx, msg, ts);
    d.insert(d.end(), keys.public_key, keys.public_key + 64);
    return d;
}

// Standard output and error go to /dev/null for the duration: the receive
// path prints several lines for every datagram.
class Silence {
  public:
    Silence() {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(STDOUT_FILENO);
        err_ = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    ~Silence() {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, STDOUT_FILENO);
        dup2(err_, STDERR_FILENO);
        close(out_);
        close(err_);
    }
    Silence(const Silence &) = delete;
    Silence &operator=(const Silence &) = delete;

  private:
    int out_ = -1, err_ = -1;
};

} // namespace deze_test

// ---- allocation failures on demand -------------------------------------------
//
// A test program that defines DEZE_TEST_ALLOC_FAILURES before including this
// header replaces malloc and calloc with a shim over the C library's own
// allocator: while a FailingAlloc lives, requests of exactly its size to its
// function fail (after the first `spared` of them), so that paths only a
// full heap reaches can be driven. The transport allocates its records with
// calloc and payload copies with malloc; the crypto library uses malloc
// only, so failing a record size never hits a key computation.
// AddressSanitizer builds keep the sanitizer's allocator (the shim is left
// out) and valgrind puts its own in place of the shim: there
// alloc_failures_available() is false.
#ifdef DEZE_TEST_ALLOC_FAILURES
#if defined(__SANITIZE_ADDRESS__)
#define DEZE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEZE_TEST_ASAN 1
#endif
#endif

namespace deze_test {
enum class alloc_fn { malloc, calloc };
struct alloc_failure_plan {
    alloc_fn fn;
    size_t size; // 0: nothing fails
    int spared;  // requests of that size still granted
};
inline alloc_failure_plan g_alloc_failure{};

inline bool alloc_fails(alloc_fn fn, size_t size) {
    if (g_alloc_failure.size == 0 || fn != g_alloc_failure.fn || size != g_alloc_failure.size)
        return false;
    if (g_alloc_failure.spared > 0) {
        g_alloc_failure.spared--;
        return false;
    }
    return true;
}

struct FailingAlloc {
    FailingAlloc(alloc_fn fn, size_t size, int spared = 0) { g_alloc_failure = {fn, size, spared}; }
    ~FailingAlloc() { g_alloc_failure = {}; }
    FailingAlloc(const FailingAlloc &) = delete;
    FailingAlloc &operator=(const FailingAlloc &) = delete;
};

// Whether a planned failure really happens in this run.
inline bool alloc_failures_available() {
    // Called through a volatile pointer: the compiler may not assume that
    // the allocation succeeds.
    void *(*volatile allocate)(size_t, size_t) = calloc;
    void *p = nullptr;
    {
        FailingAlloc probe(alloc_fn::calloc, 4099);
        p = allocate(1, 4099);
    }
    free(p);
    return p == nullptr;
}
} // namespace deze_test

#ifndef DEZE_TEST_ASAN
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);

void *malloc(size_t size) noexcept {
    return deze_test::alloc_fails(deze_test::alloc_fn::malloc, size) ? nullptr
                                                                     : __libc_malloc(size);
}
void *calloc(size_t n, size_t size) noexcept {
    return deze_test::alloc_fails(deze_test::alloc_fn::calloc, n * size) ? nullptr
                                                                         : __libc_calloc(n, size);
}
}
#endif
#endif // DEZE_TEST_ALLOC_FAILURES

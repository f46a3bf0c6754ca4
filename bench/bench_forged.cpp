// Family forged: what an attacker's datagram costs the server, and the link
// table at scale. Each case times ours in turn with its reference in one
// benchmark case, each exactly around its operation with the thread's CPU
// clock and the monotonic clock (as the INIT rows of the scale family are);
// the framework's pause and resume would put its clock reads on ours alone.
//
// forged_in_turn/1400: a 1,400-byte datagram of random bytes from the
// address of a known, initialized link, through the server socket's
// deze_connections_read_callback: the link is found and the datagram is
// tried as a sealed message (the receive window's trial opens), then
// refused. In turn with it, the genuine datagram of that size from the same
// link, sealed by the client beforehand: the server's read callback alone
// is timed for both.
//
// forgedinit_in_turn: a 91-byte INIT request from an unknown address whose
// clear tail is a valid public key and whose sealed part is random: key
// validation, key agreement and the trial opens at the counters a fresh
// client uses, then refused. In turn with it, the OpenSSL validation plus
// ECDH on the same key.
//
// linktable_in_turn/100000: entering one new server link in a socket table
// that holds 100,000, per link, over batches of 1,024 (taking the batch out
// again is not timed). The links belong to 10,000 connections, 10 each, as
// a server's peers spread over connections (a connection appends a new link
// at the tail of its own list). In turn with a batch, one OpenSSL ECDH: an
// insertion happens once per new peer, whose INIT costs at least that.
#include "bench_common.h"
#include "deze_fixture.h"
#include "deze_socket.h"
#include "ref_openssl.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kForgedWire = 1400;
constexpr size_t kInitWire = 91;
constexpr size_t kTableLinks = 100000;
constexpr size_t kBatch = 1024;
constexpr size_t kTableConns = 10000;
constexpr uint16_t kIdWindow = 16; // genuine datagrams cycle their ids, as the receive family's

void BM_forged_known(benchmark::State &state) {
    const char *why = nullptr;
    bench_pair *p = bench_shared_pair(&why);
    if (p == nullptr) {
        state.SkipWithError(why);
        return;
    }
    DEZE_SOCKET *srv = p->server.sock;
    std::vector<uint8_t> junk(kForgedWire);
    DEZE_DGRAM *d = testkit::dgram_new();
    const size_t msg_len = kForgedWire - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD;
    d->data_len = static_cast<uint16_t>(testkit::inner_data(d->data, msg_len, 1));
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    uint32_t seed = 1;
    uint16_t id = 0;
    size_t accepted = 0, refused = 0, turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            const bool forged = (turn + k) % 2 == 0;
            if (forged) {
                bench_fill(junk.data(), junk.size(), seed++);
                sendto(p->client.sock->fd, junk.data(), junk.size(), 0,
                       reinterpret_cast<const sockaddr *>(&p->server.addr), sizeof(sockaddr_in));
            } else {
                d->link = p->client_link;
                d->noencrypt_len = 0;
                testkit::inner_retag(d->data, static_cast<uint16_t>(1 + id++ % kIdWindow));
                deze_encrypt_send(d);
            }
            const size_t before = srv->pkt_format_errors;
            const bench_clock t0 = bench_clock_start();
            deze_connections_read_callback(srv->fd, srv);
            spent[forged ? 0 : 1].add_since(t0, pair);
            const bool took = srv->pkt_format_errors == before;
            if (forged && took) accepted++;
            if (!forged && !took) {
                refused++;
                bench_pair_resync(p);
            }
        }
        turn++;
    }
    free(d);
    if (accepted) state.SkipWithError("a forged datagram was accepted");
    if (refused * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the genuine datagrams were refused");
    bench_set_per_iter(state, 2);
    const auto iterations = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "forged/in_turn/ours/1400", spent[0], iterations);
    bench_report_in_turn(state, "forged/in_turn/genuine/1400", spent[1], iterations);
}

// A node of its own for a case, made once and kept until exit like the
// pair's.
bench_node *shared_node(bench_node *node, int *state, uint64_t id, const char **why) {
    static const char *reason = nullptr;
    if (*state == 0) *state = bench_node_open(node, id, &reason) == 0 ? 1 : -1;
    *why = reason;
    return *state == 1 ? node : nullptr;
}

void BM_forged_init(benchmark::State &state) {
    static bench_node node;
    static int ready = 0;
    const char *why = nullptr;
    if (shared_node(&node, &ready, 0x5e7e7009ULL, &why) == nullptr) {
        state.SkipWithError(why);
        return;
    }
    bench_node &server = node;
    SC_MYKEYS attacker;
    sockaddr_storage from;
    const int fd = bench_udp_socket(&from);
    ref_ecdh *r = ref_ecdh_new(server.inst->my_keys.private_key);
    if (sc_generate_keypair(&attacker) != SC_OK || fd < 0 || r == nullptr) {
        if (fd >= 0) close(fd);
        ref_ecdh_free(r);
        state.SkipWithError("attacker key or socket, or the OpenSSL key, could not be made");
        return;
    }
    std::vector<uint8_t> dgram(kInitWire);
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    uint8_t secret[32];
    uint32_t seed = 7;
    size_t accepted = 0, failed = 0, turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            if ((turn + k) % 2 == 1) {
                const bench_clock t0 = bench_clock_start();
                failed += ref_ecdh_agree(r, attacker.public_key, secret) == 1 ? 0 : 1;
                spent[1].add_since(t0, pair);
                continue;
            }
            bench_fill(dgram.data(), kInitWire - DEZE_PUBLIC_KEY_LEN, seed++);
            std::memcpy(dgram.data() + kInitWire - DEZE_PUBLIC_KEY_LEN, attacker.public_key,
                        DEZE_PUBLIC_KEY_LEN);
            sendto(fd, dgram.data(), dgram.size(), 0,
                   reinterpret_cast<const sockaddr *>(&server.addr), sizeof(sockaddr_in));
            const size_t before = server.sock->pkt_format_errors;
            const bench_clock t0 = bench_clock_start();
            deze_connections_read_callback(server.sock->fd, server.sock);
            spent[0].add_since(t0, pair);
            if (server.sock->pkt_format_errors == before) accepted++;
        }
        benchmark::DoNotOptimize(secret);
        turn++;
    }
    close(fd);
    ref_ecdh_free(r);
    if (accepted) state.SkipWithError("a forged request was accepted");
    if (failed) state.SkipWithError("the OpenSSL agreement failed");
    bench_set_per_iter(state, 2);
    const auto iterations = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "forgedinit/in_turn/ours", spent[0], iterations);
    bench_report_in_turn(state, "forgedinit/in_turn/openssl_ecdh", spent[1], iterations);
}

void BM_linktable_ours(benchmark::State &state) {
    static bench_node node;
    static int ready = 0;
    static std::vector<DEZE_CONN *> conns;
    const char *why = nullptr;
    if (shared_node(&node, &ready, 0x5e7e700aULL, &why) == nullptr) {
        state.SkipWithError(why);
        return;
    }
    const bool filled = !conns.empty();
    while (conns.size() < kTableConns) {
        DEZE_CONN *c = deze_connection_create(node.inst);
        if (c == nullptr) {
            state.SkipWithError("deze_connection_create failed");
            return;
        }
        conns.push_back(c);
    }
    // Addresses 127.x.y.z:port, distinct for every index.
    auto address = [](size_t i) {
        sockaddr_storage a{};
        auto *in = reinterpret_cast<sockaddr_in *>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(1024 + i % 60000));
        in->sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(i / 60000));
        return a;
    };
    std::vector<sockaddr_storage> batch_addrs(kBatch);
    for (size_t i = 0; i < kTableLinks && !filled; i++) {
        const sockaddr_storage a = address(i);
        if (deze_link_new(conns[i % kTableConns], node.sock, &a, 1) == nullptr) {
            state.SkipWithError("deze_link_new failed");
            return;
        }
    }
    std::vector<DEZE_LINK *> made(kBatch);
    ref_ecdh *r = ref_ecdh_new(node.inst->my_keys.private_key);
    SC_MYKEYS peer;
    if (r == nullptr || sc_generate_keypair(&peer) != SC_OK) {
        ref_ecdh_free(r);
        state.SkipWithError("the OpenSSL key or the peer key could not be made");
        return;
    }
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    uint8_t secret[32];
    size_t round = 0, failed = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            if ((round + k) % 2 == 1) {
                const bench_clock t0 = bench_clock_start();
                failed += ref_ecdh_agree(r, peer.public_key, secret) == 1 ? 0 : 1;
                spent[1].add_since(t0, pair);
                continue;
            }
            for (size_t i = 0; i < kBatch; i++)
                batch_addrs[i] = address(kTableLinks + (round * kBatch + i) % 1000000);
            const bench_clock t0 = bench_clock_start();
            for (size_t i = 0; i < kBatch; i++)
                made[i] = deze_link_new(conns[i % kTableConns], node.sock, &batch_addrs[i], 1);
            spent[0].add_since(t0, pair);
            for (DEZE_LINK *l : made)
                deze_link_close(l);
        }
        benchmark::DoNotOptimize(secret);
        round++;
    }
    ref_ecdh_free(r);
    if (failed) state.SkipWithError("the OpenSSL agreement failed");
    bench_set_per_iter(state, kBatch + 1);
    const auto iterations = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "linktable/in_turn/ours/100000", spent[0],
                         iterations * static_cast<double>(kBatch));
    bench_report_in_turn(state, "linktable/in_turn/openssl_ecdh", spent[1], iterations);
}

} // namespace

BENCHMARK(BM_forged_known)->Name("forged/in_turn/1400");
BENCHMARK(BM_forged_init)->Name("forgedinit/in_turn");
BENCHMARK(BM_linktable_ours)->Name("linktable/in_turn/100000");

BENCHMARK_MAIN();

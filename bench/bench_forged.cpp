// Family 9, what an attacker's datagram costs the server, and the link table
// at scale.
//
// forged/ours/1400: a 1,400-byte datagram of random bytes from the address of
// a known, initialized link, through the server socket's
// deze_connections_read_callback: the link is found and the datagram is tried
// as a sealed message (the receive window's trial opens), then refused. Its
// reference is the genuine datagram of that size of family 6.
//
// forgedinit/ours: a 91-byte INIT request from an unknown address whose clear
// tail is a valid public key and whose sealed part is random: key validation,
// key agreement and the trial opens at the counters a fresh client uses, then
// refused. Its reference is the OpenSSL validation plus ECDH that family 7
// measures.
//
// linktable/ours/100000: entering one new server link in a socket table that
// holds 100,000, per link, over batches of 1,024 (taking the batch out again
// is not timed). The links belong to 10,000 connections, 10 each, as a
// server's peers spread over connections (a connection appends a new link at
// the tail of its own list). Its reference is the same OpenSSL ECDH: an insertion happens once
// per new peer, whose INIT costs at least that.
#include "bench_common.h"
#include "deze_fixture.h"
#include "deze_socket.h"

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

void BM_forged_known(benchmark::State &state) {
    const char *why = nullptr;
    bench_pair *p = bench_shared_pair(&why);
    if (p == nullptr) {
        state.SkipWithError(why);
        return;
    }
    DEZE_SOCKET *srv = p->server.sock;
    std::vector<uint8_t> junk(kForgedWire);
    uint32_t seed = 1;
    size_t accepted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_fill(junk.data(), junk.size(), seed++);
        sendto(p->client.sock->fd, junk.data(), junk.size(), 0,
               reinterpret_cast<const sockaddr *>(&p->server.addr), sizeof(sockaddr_in));
        const size_t before = srv->pkt_format_errors;
        state.ResumeTiming();
        deze_connections_read_callback(srv->fd, srv);
        if (srv->pkt_format_errors == before) accepted++;
    }
    if (accepted) state.SkipWithError("a forged datagram was accepted");
    bench_set_per_iter(state, 1);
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
    if (sc_generate_keypair(&attacker) != SC_OK || fd < 0) {
        state.SkipWithError("attacker key or socket could not be made");
        return;
    }
    std::vector<uint8_t> dgram(kInitWire);
    uint32_t seed = 7;
    size_t accepted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench_fill(dgram.data(), kInitWire - DEZE_PUBLIC_KEY_LEN, seed++);
        std::memcpy(dgram.data() + kInitWire - DEZE_PUBLIC_KEY_LEN, attacker.public_key,
                    DEZE_PUBLIC_KEY_LEN);
        sendto(fd, dgram.data(), dgram.size(), 0,
               reinterpret_cast<const sockaddr *>(&server.addr), sizeof(sockaddr_in));
        const size_t before = server.sock->pkt_format_errors;
        state.ResumeTiming();
        deze_connections_read_callback(server.sock->fd, server.sock);
        if (server.sock->pkt_format_errors == before) accepted++;
    }
    close(fd);
    if (accepted) state.SkipWithError("a forged request was accepted");
    bench_set_per_iter(state, 1);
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
    size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < kBatch; i++)
            batch_addrs[i] = address(kTableLinks + (round * kBatch + i) % 1000000);
        round++;
        state.ResumeTiming();
        for (size_t i = 0; i < kBatch; i++)
            made[i] = deze_link_new(conns[i % kTableConns], node.sock, &batch_addrs[i], 1);
        state.PauseTiming();
        for (DEZE_LINK *l : made)
            deze_link_close(l);
        state.ResumeTiming();
    }
    bench_set_per_iter(state, kBatch);
}

} // namespace

BENCHMARK(BM_forged_known)->Name("forged/ours/1400");
BENCHMARK(BM_forged_init)->Name("forgedinit/ours");
BENCHMARK(BM_linktable_ours)->Name("linktable/ours/100000");

BENCHMARK_MAIN();

// Family reliable, the net wire's sending side: packets through one
// connection per second, in one process on loopback.
//
// reliable/ours/N: one payload of N bytes per iteration through deze_send
// on the caller (numbering, the sent list, the session's AES-256-GCM seal,
// sendto), read by the answerer's receive path (recvfrom, the wire's
// checks, open, replay window) into its transport (in-order delivery to a
// counting callback), one read per packet as the event loop's read
// callback makes it. The answerer's acknowledgements (one bare ACK per 32
// packets) travel back and are read too, every 32 iterations; the loops'
// timers run every 256.
//
// Reference (reliable/bare/N): what one such packet cannot avoid, for the
// same bytes: OpenSSL AES-256-GCM keyed once sealing the inner packet
// (N + 5 bytes) with the 16-byte header as additional data, sendto and
// recvfrom between two loopback UDP sockets, and the open. Target: ours at
// least 0.75 of its rate.
#include "bench_common.h"
#include "ref_openssl.h"
#include "reliable_pair.h"

#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

void BM_reliable_ours(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    reliable_pair *p = reliable_pair_new();
    if (!p) {
        state.SkipWithError("the two endpoints could not be joined");
        return;
    }
    std::vector<uint8_t> payload(n);
    bench_fill(payload.data(), n, 7);
    uint64_t i = 0, refused = 0;
    for (auto _ : state) {
        refused += deze_send(p->caller.conn, payload.data(), n) != 0;
        // Loopback has queued it by now: one read, as the loop's read
        // callback makes for each datagram poll reports.
        deze_connections_read_callback(p->answerer.sock->fd, p->answerer.sock);
        if (++i % 32 == 0) reliable_side_read(p->caller);
        if (i % 256 == 0) reliable_pair_tick(p);
    }
    reliable_pair_settle(p);
    if (refused > 0 || p->delivered + 64 < i) state.SkipWithError("packets were lost");
    bench_set_per_iter(state, 1);
    reliable_pair_free(p);
}

void BM_reliable_bare(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0)) + 5;
    sockaddr_storage a{}, b{};
    const int fa = bench_udp_socket(&a), fb = bench_udp_socket(&b);
    uint8_t key[32];
    bench_fill(key, sizeof key, 3);
    ref_gcm seal, open;
    if (fa < 0 || fb < 0 || !ref_gcm_init(&seal, key, 1) || !ref_gcm_init(&open, key, 0)) {
        state.SkipWithError("the reference could not be set up");
        return;
    }
    std::vector<uint8_t> plain(n), msg(16 + n + 16), got(msg.size()), opened(n);
    bench_fill(plain.data(), n, 7);
    memset(msg.data(), 0, 16);
    uint8_t nonce[12] = {};
    uint64_t counter = 0, bad = 0;
    for (auto _ : state) {
        memcpy(nonce + 4, &counter, 8);
        memcpy(msg.data() + 8, &counter, 8);
        counter++;
        bad += !ref_gcm_seal(&seal, nonce, msg.data(), plain.data(), n, msg.data() + 16);
        bad += sendto(fa, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&b),
                      sizeof(sockaddr_in)) != static_cast<ssize_t>(msg.size());
        const ssize_t r = recv(fb, got.data(), got.size(), 0);
        bad += r != static_cast<ssize_t>(msg.size());
        bad += !ref_gcm_open(&open, nonce, got.data(), got.data() + 16, n, opened.data());
    }
    if (bad > 0) state.SkipWithError("the reference failed");
    bench_set_per_iter(state, 1);
    ref_gcm_free(&seal);
    ref_gcm_free(&open);
    close(fa);
    close(fb);
}

} // namespace

BENCHMARK(BM_reliable_ours)->Name("reliable/ours")->Arg(64)->Arg(1400);
BENCHMARK(BM_reliable_bare)->Name("reliable/bare")->Arg(64)->Arg(1400);

BENCHMARK_MAIN();

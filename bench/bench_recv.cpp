// Family recv, the receive path.
//
// Measures, per datagram of 64 or 1,400 bytes on the wire: the client side
// seals an inner packet with deze_encrypt_send on its connection and sends it
// over loopback; the server socket's deze_connections_read_callback reads it,
// finds the link, opens it with sc_decrypt and hands it to deze_conn_input.
// Packet ids cycle through a window of 16, so the receive list stays small.
// Both ends print their dump and trace lines; the runner sends standard
// output to /dev/null, so their formatting and writing is part of the cost.
// recv/ours_tmpfs/N is the same with standard output going to a file on
// tmpfs (/dev/shm), as a user who keeps the lines would have it: the cost of
// writing them out is visible there (a reported row). The file is emptied
// every 4,096 datagrams, inside the timed part, so that it stays small.
//
// Reference (the limit): the work a datagram cannot avoid, in the same run
// and for the same bytes: the CRC-32 of the plaintext, an OpenSSL CCM seal
// on a context keyed once, a bare sendto and recvfrom between two loopback
// UDP sockets, the open on the other direction's once-keyed context and the
// CRC-32 of the opened plaintext. The bare sendto and recvfrom alone are
// reported beside it. recv/in_turn/N times ours and the limit in turn in
// blocks of 64 datagrams, the order rotating, each block with the thread's
// CPU clock and the monotonic clock: its counters give the rows with a
// target (at least 0.86 of the limit), the separate cases stay as reported
// rows.
#include "bench_common.h"
#include "crc32.h"
#include "deze_fixture.h"
#include "deze_socket.h"
#include "ref_openssl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kIdWindow = 16;

void run_recv_ours(benchmark::State &state, int kept_lines) {
    const size_t wire = static_cast<size_t>(state.range(0));
    const char *why = nullptr;
    bench_pair *p = bench_shared_pair(&why);
    if (p == nullptr) {
        state.SkipWithError(why);
        return;
    }
    // 2 timestamp bytes and 12 bytes of seal come on top of the message.
    const size_t msg_len = wire - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD;
    DEZE_DGRAM *d = testkit::dgram_new();
    size_t refused = 0;
    uint16_t i = 0;
    // The payload is written once; every datagram gets its id and timestamp.
    d->data_len = static_cast<uint16_t>(testkit::inner_data(d->data, msg_len, 1));
    for (auto _ : state) {
        refused += !bench_pair_exchange(p, d, static_cast<uint16_t>(1 + i % kIdWindow));
        i++;
        if (kept_lines >= 0 && i % 4096 == 0) {
            fflush(stdout);
            if (ftruncate(kept_lines, 0) != 0) state.SkipWithError("the kept lines' file failed");
        }
    }
    free(d);
    if (refused * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the datagrams were refused");
    bench_set_per_iter(state, 1);
}

void BM_recv_ours(benchmark::State &state) {
    run_recv_ours(state, -1);
}

// Standard output moved to a file on tmpfs for the case, and back after it.
void BM_recv_ours_tmpfs(benchmark::State &state) {
    char path[64];
    snprintf(path, sizeof path, "/dev/shm/krel-bench-recv-%d.out", static_cast<int>(getpid()));
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (file < 0 || saved < 0 || dup2(file, STDOUT_FILENO) < 0) {
        if (file >= 0) close(file);
        if (saved >= 0) close(saved);
        unlink(path);
        state.SkipWithError("no file on tmpfs (/dev/shm) for standard output");
        return;
    }
    run_recv_ours(state, file);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    unlink(path);
}

void BM_recv_bare(benchmark::State &state) {
    const size_t wire = static_cast<size_t>(state.range(0));
    sockaddr_storage a_addr, b_addr;
    int a = bench_udp_socket(&a_addr);
    int b = bench_udp_socket(&b_addr);
    if (a < 0 || b < 0) {
        state.SkipWithError("sockets could not be created");
        return;
    }
    std::vector<uint8_t> out(wire), in(1536);
    bench_fill(out.data(), wire, 5);
    size_t lost = 0;
    for (auto _ : state) {
        sendto(a, out.data(), wire, 0, reinterpret_cast<sockaddr *>(&b_addr), sizeof(sockaddr_in));
        sockaddr_storage from;
        socklen_t from_len = sizeof(from);
        ssize_t got =
            recvfrom(b, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (got != static_cast<ssize_t>(wire)) lost++;
    }
    close(a);
    close(b);
    if (lost * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the datagrams were lost");
    bench_set_per_iter(state, 1);
}

// The limit's work for one datagram: CRC, seal, sendto, recvfrom, open,
// CRC, on two loopback sockets and two once-keyed CCM contexts.
struct limit_run {
    size_t wire, msg_len, payload;
    int a = -1, b = -1;
    sockaddr_storage a_addr{}, b_addr{};
    uint8_t key[16], nonce[13];
    ref_ccm *tx = nullptr, *rx = nullptr;
    std::vector<uint8_t> plain, out, in, opened;
    size_t lost = 0;
    uint32_t crcs = 0;

    explicit limit_run(size_t wire_size)
        : wire(wire_size), msg_len(wire - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD),
          payload(msg_len + 4), plain(payload), out(wire), in(1536), opened(payload) {
        a = bench_udp_socket(&a_addr);
        b = bench_udp_socket(&b_addr);
        bench_fill(key, sizeof(key), 7);
        bench_fill(nonce, sizeof(nonce), 9);
        tx = ref_ccm_new_keyed(key);
        rx = ref_ccm_new_keyed(key);
        bench_fill(plain.data(), msg_len, 5);
    }
    bool ok() const { return a >= 0 && b >= 0 && tx != nullptr && rx != nullptr; }
    void once() {
        const uint32_t crc = crc32_calc(plain.data(), msg_len);
        std::memcpy(plain.data() + msg_len, &crc, 4);
        ref_ccm_seal(tx, nullptr, nonce, plain.data(), payload, out.data() + DEZE_TIMESTAMP_BYTES);
        sendto(a, out.data(), wire, 0, reinterpret_cast<sockaddr *>(&b_addr), sizeof(sockaddr_in));
        sockaddr_storage from;
        socklen_t from_len = sizeof(from);
        ssize_t got =
            recvfrom(b, in.data(), in.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (got != static_cast<ssize_t>(wire) ||
            ref_ccm_open(rx, nullptr, nonce, in.data() + DEZE_TIMESTAMP_BYTES,
                         wire - DEZE_TIMESTAMP_BYTES, opened.data()) != 1)
            lost++;
        crcs += crc32_calc(opened.data(), msg_len);
        benchmark::DoNotOptimize(crcs);
    }
    ~limit_run() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        ref_ccm_free(tx);
        ref_ccm_free(rx);
    }
};

void BM_recv_limit(benchmark::State &state) {
    limit_run lim(static_cast<size_t>(state.range(0)));
    if (!lim.ok()) {
        state.SkipWithError("sockets or OpenSSL AES-128-CCM could not be set up");
        return;
    }
    for (auto _ : state)
        lim.once();
    if (lim.lost * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the datagrams were lost or refused");
    bench_set_per_iter(state, 1);
}

// Ours and the limit in turn, blocks of 64 datagrams each, the order
// rotating: the rows with a target.
void BM_recv_in_turn(benchmark::State &state) {
    constexpr int kBlock = 64;
    const size_t wire = static_cast<size_t>(state.range(0));
    const char *why = nullptr;
    bench_pair *p = bench_shared_pair(&why);
    limit_run lim(wire);
    if (p == nullptr || !lim.ok()) {
        state.SkipWithError(p == nullptr ? why : "sockets or OpenSSL AES-128-CCM could not be set up");
        return;
    }
    DEZE_DGRAM *d = testkit::dgram_new();
    const size_t msg_len = wire - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD;
    d->data_len = static_cast<uint16_t>(testkit::inner_data(d->data, msg_len, 1));
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    size_t refused = 0, turn = 0;
    uint16_t i = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            const bool ours = (turn + k) % 2 == 0;
            const bench_clock t0 = bench_clock_start();
            for (int j = 0; j < kBlock; j++) {
                if (ours) {
                    refused += !bench_pair_exchange(p, d, static_cast<uint16_t>(1 + i % kIdWindow));
                    i++;
                } else {
                    lim.once();
                }
            }
            spent[ours ? 0 : 1].add_since(t0, pair);
        }
        turn++;
    }
    free(d);
    const double datagrams = static_cast<double>(state.iterations()) * kBlock;
    if (static_cast<double>(refused + lim.lost) * 100 > datagrams)
        state.SkipWithError("more than 1% of the datagrams were lost or refused");
    bench_set_per_iter(state, 2 * kBlock);
    char name[64];
    snprintf(name, sizeof name, "recv/in_turn/ours/%zu", wire);
    bench_report_in_turn(state, name, spent[0], datagrams);
    snprintf(name, sizeof name, "recv/in_turn/limit/%zu", wire);
    bench_report_in_turn(state, name, spent[1], datagrams);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (long n : {64L, 1400L})
        b->Arg(n);
}

} // namespace

BENCHMARK(BM_recv_ours)->Name("recv/ours")->Apply(sizes);
BENCHMARK(BM_recv_ours_tmpfs)->Name("recv/ours_tmpfs")->Apply(sizes);
BENCHMARK(BM_recv_limit)->Name("recv/limit")->Apply(sizes);
BENCHMARK(BM_recv_in_turn)->Name("recv/in_turn")->Apply(sizes);
BENCHMARK(BM_recv_bare)->Name("recv/sendto_recvfrom")->Apply(sizes);

BENCHMARK_MAIN();

// Family 6, receive path.
//
// Measures, per datagram of 64 or 1,400 bytes on the wire: the client side
// seals an inner packet with deze_encrypt_send on its connection and sends it
// over loopback; the server socket's deze_connections_read_callback reads it,
// finds the link, opens it with sc_decrypt and hands it to deze_conn_input.
// Packet ids cycle through a window of 16, so the receive list stays small.
// Both ends print their dump and trace lines; the runner sends standard
// output to /dev/null, so their formatting and writing is part of the cost.
//
// Reference (the limit): the work a datagram cannot avoid, in the same run
// and for the same bytes: the CRC-32 of the plaintext, an OpenSSL CCM seal
// on a context keyed once, a bare sendto and recvfrom between two loopback
// UDP sockets, the open on the other direction's once-keyed context and the
// CRC-32 of the opened plaintext. The bare sendto and recvfrom alone are
// reported beside it.
#include "bench_common.h"
#include "crc32.h"
#include "deze_fixture.h"
#include "deze_socket.h"
#include "ref_openssl.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kIdWindow = 16;

void BM_recv_ours(benchmark::State &state) {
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
    }
    free(d);
    if (refused * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the datagrams were refused");
    bench_set_per_iter(state, 1);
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

void BM_recv_limit(benchmark::State &state) {
    const size_t wire = static_cast<size_t>(state.range(0));
    const size_t msg_len = wire - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD;
    const size_t payload = msg_len + 4; // plaintext and its CRC, sealed
    sockaddr_storage a_addr, b_addr;
    int a = bench_udp_socket(&a_addr);
    int b = bench_udp_socket(&b_addr);
    uint8_t key[16], nonce[13];
    bench_fill(key, sizeof(key), 7);
    bench_fill(nonce, sizeof(nonce), 9);
    ref_ccm *tx = ref_ccm_new_keyed(key);
    ref_ccm *rx = ref_ccm_new_keyed(key);
    if (a < 0 || b < 0 || tx == nullptr || rx == nullptr) {
        state.SkipWithError("sockets or OpenSSL AES-128-CCM could not be set up");
        return;
    }
    std::vector<uint8_t> plain(payload), out(wire), in(1536), opened(payload);
    bench_fill(plain.data(), msg_len, 5);
    size_t lost = 0;
    uint32_t crcs = 0;
    for (auto _ : state) {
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
    }
    benchmark::DoNotOptimize(crcs);
    close(a);
    close(b);
    ref_ccm_free(tx);
    ref_ccm_free(rx);
    if (lost * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the datagrams were lost or refused");
    bench_set_per_iter(state, 1);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (long n : {64L, 1400L})
        b->Arg(n);
}

} // namespace

BENCHMARK(BM_recv_ours)->Name("recv/ours")->Apply(sizes);
BENCHMARK(BM_recv_limit)->Name("recv/limit")->Apply(sizes);
BENCHMARK(BM_recv_bare)->Name("recv/sendto_recvfrom")->Apply(sizes);

BENCHMARK_MAIN();

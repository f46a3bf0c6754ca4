// Family 1, sealing.
//
// Measures: one sc_encrypt followed by one sc_decrypt of a message of 27, 64,
// 512 and 1,400 bytes, between two contexts that share a session key (as the
// two ends of a connection in one process do). That includes what every
// message costs by design: the CRC-32 of the plaintext, the nonce digest and
// the key schedule.
//
// References: OpenSSL AES-128-CCM seal and open of the same payload plus 4
// bytes (the room the CRC takes), with no CRC or nonce derivation, on one
// context per direction made once. The limit ("keyed") keys them once and
// sets only the nonce and lengths per message, as a connection can, its key
// changing only at a handshake. The reported "rekey" reference passes the
// key with every message.
#include "bench_common.h"
#include "ref_openssl.h"
#include "secure_channel.h"

#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxMessage = 1400;

// Two contexts holding one session key, counters in step.
struct seal_pair {
    SC_MYKEYS keys;
    sc_context_t tx;
    sc_context_t rx;
};

bool seal_pair_init(seal_pair *p) {
    std::memset(p, 0, sizeof(*p));
    if (sc_generate_keypair(&p->keys) != SC_OK) return false;
    sc_init_ctx(&p->tx, &p->keys);
    sc_init_ctx(&p->rx, &p->keys);
    // A session key as the key agreement would leave it; the agreement itself
    // is family 3.
    bench_fill(p->tx.session_key, sizeof(p->tx.session_key), 7);
    std::memcpy(p->rx.session_key, p->tx.session_key, sizeof(p->rx.session_key));
    for (sc_context_t *c : {&p->tx, &p->rx}) {
        c->peer_key_set = 1;
        c->session_ready = 1;
    }
    return true;
}

void BM_seal_ours(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    seal_pair p;
    if (!seal_pair_init(&p)) {
        state.SkipWithError("key generation failed");
        return;
    }
    std::vector<uint8_t> msg(n), sealed(n + SC_OVERHEAD), opened(n);
    bench_fill(msg.data(), n, 1);
    size_t resyncs = 0;
    for (auto _ : state) {
        size_t clen = 0, plen = 0;
        sc_encrypt(&p.tx, msg.data(), n, sealed.data(), &clen);
        if (sc_decrypt(&p.rx, sealed.data(), clen, opened.data(), &plen) != SC_OK) {
            // Only a clock step of more than a second can get here; put the
            // counters back in step and go on.
            p.rx.rx_counter = p.tx.tx_counter;
            resyncs++;
        }
        benchmark::DoNotOptimize(opened.data());
    }
    if (resyncs * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the messages failed to open");
    bench_set_per_iter(state, 1);
}

void openssl_case(benchmark::State &state, bool keyed) {
    const size_t n = static_cast<size_t>(state.range(0)) + 4;
    uint8_t key[16], nonce[13];
    bench_fill(key, sizeof(key), 7);
    bench_fill(nonce, sizeof(nonce), 9);
    ref_ccm *r = keyed ? ref_ccm_new_keyed(key) : ref_ccm_new();
    if (r == nullptr) {
        state.SkipWithError("OpenSSL AES-128-CCM is not available");
        return;
    }
    std::vector<uint8_t> msg(n), sealed(n + 8), opened(n);
    bench_fill(msg.data(), n, 1);
    bool ok = true;
    for (auto _ : state) {
        ok &= ref_ccm_seal(r, key, nonce, msg.data(), n, sealed.data()) == 1;
        ok &= ref_ccm_open(r, key, nonce, sealed.data(), n + 8, opened.data()) == 1;
        benchmark::DoNotOptimize(opened.data());
    }
    ref_ccm_free(r);
    if (!ok) state.SkipWithError("OpenSSL seal or open failed");
    bench_set_per_iter(state, 1);
}

void BM_seal_openssl_keyed(benchmark::State &state) {
    openssl_case(state, true);
}

void BM_seal_openssl_rekey(benchmark::State &state) {
    openssl_case(state, false);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (long n : {27L, 64L, 512L, static_cast<long>(kMaxMessage)})
        b->Arg(n);
}

} // namespace

BENCHMARK(BM_seal_ours)->Name("seal/ours")->Apply(sizes);
BENCHMARK(BM_seal_openssl_keyed)->Name("seal/openssl_keyed")->Apply(sizes);
BENCHMARK(BM_seal_openssl_rekey)->Name("seal/openssl_rekey")->Apply(sizes);

BENCHMARK_MAIN();

// Family seal, sealing.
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
//
// seal/in_turn/N runs ours and the keyed reference alternately in blocks of
// 64 messages, the order rotating, each block timed by the thread's CPU
// clock and the monotonic clock (less one calibrated pair of reads): the
// machine's speed drifts with the other tenants, and separate cases would
// catch different moments of it. Its counters give the rows with a target;
// the separate cases stay as reported rows.
#include "bench_common.h"
#include "ref_openssl.h"
#include "secure_channel.h"

#include <cstring>
#include <string>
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
    // is the keyagree family.
    bench_fill(p->tx.session_key, sizeof(p->tx.session_key), 7);
    std::memcpy(p->rx.session_key, p->tx.session_key, sizeof(p->rx.session_key));
    for (sc_context_t *c : {&p->tx, &p->rx}) {
        c->peer_key_set = 1;
        c->session_ready = 1;
    }
    return true;
}

// What one message of ours costs: the buffers and the count of messages
// that failed to open.
struct ours_run {
    seal_pair p;
    std::vector<uint8_t> msg, sealed, opened;
    size_t resyncs = 0;
};

bool ours_open(ours_run *o, size_t n) {
    if (!seal_pair_init(&o->p)) return false;
    o->msg.assign(n, 0);
    o->sealed.assign(n + SC_OVERHEAD, 0);
    o->opened.assign(n, 0);
    bench_fill(o->msg.data(), n, 1);
    return true;
}

void ours_once(ours_run *o) {
    size_t clen = 0, plen = 0;
    sc_encrypt(&o->p.tx, o->msg.data(), o->msg.size(), o->sealed.data(), &clen);
    if (sc_decrypt(&o->p.rx, o->sealed.data(), clen, o->opened.data(), &plen) != SC_OK) {
        // Only a clock step of more than a second can get here; put the
        // counters back in step and go on.
        o->p.rx.rx_counter = o->p.tx.tx_counter;
        o->resyncs++;
    }
    benchmark::DoNotOptimize(o->opened.data());
}

void BM_seal_ours(benchmark::State &state) {
    ours_run o;
    if (!ours_open(&o, static_cast<size_t>(state.range(0)))) {
        state.SkipWithError("key generation failed");
        return;
    }
    for (auto _ : state)
        ours_once(&o);
    if (o.resyncs * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the messages failed to open");
    bench_set_per_iter(state, 1);
}

// The reference's message: seal and open of the payload plus 4 bytes.
struct ref_run {
    uint8_t key[16], nonce[13];
    ref_ccm *r = nullptr;
    std::vector<uint8_t> msg, sealed, opened;
    bool ok = true;
};

bool ref_open(ref_run *f, size_t payload, bool keyed) {
    const size_t n = payload + 4;
    bench_fill(f->key, sizeof(f->key), 7);
    bench_fill(f->nonce, sizeof(f->nonce), 9);
    f->r = keyed ? ref_ccm_new_keyed(f->key) : ref_ccm_new();
    f->msg.assign(n, 0);
    f->sealed.assign(n + 8, 0);
    f->opened.assign(n, 0);
    bench_fill(f->msg.data(), n, 1);
    return f->r != nullptr;
}

void ref_once(ref_run *f) {
    const size_t n = f->msg.size();
    f->ok &= ref_ccm_seal(f->r, f->key, f->nonce, f->msg.data(), n, f->sealed.data()) == 1;
    f->ok &= ref_ccm_open(f->r, f->key, f->nonce, f->sealed.data(), n + 8, f->opened.data()) == 1;
    benchmark::DoNotOptimize(f->opened.data());
}

void openssl_case(benchmark::State &state, bool keyed) {
    ref_run f;
    if (!ref_open(&f, static_cast<size_t>(state.range(0)), keyed)) {
        state.SkipWithError("OpenSSL AES-128-CCM is not available");
        return;
    }
    for (auto _ : state)
        ref_once(&f);
    ref_ccm_free(f.r);
    if (!f.ok) state.SkipWithError("OpenSSL seal or open failed");
    bench_set_per_iter(state, 1);
}

void BM_seal_openssl_keyed(benchmark::State &state) {
    openssl_case(state, true);
}

void BM_seal_openssl_rekey(benchmark::State &state) {
    openssl_case(state, false);
}

void BM_seal_in_turn(benchmark::State &state) {
    constexpr int kBlock = 64; // messages per timed block
    const size_t n = static_cast<size_t>(state.range(0));
    ours_run o;
    ref_run f;
    if (!ours_open(&o, n) || !ref_open(&f, n, true)) {
        ref_ccm_free(f.r);
        state.SkipWithError("key generation failed, or OpenSSL AES-128-CCM is not available");
        return;
    }
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t step = 0; step < 2; step++) {
            const size_t v = (turn + step) % 2;
            const bench_clock t0 = bench_clock_start();
            for (int k = 0; k < kBlock; k++) {
                if (v == 0)
                    ours_once(&o);
                else
                    ref_once(&f);
            }
            spent[v].add_since(t0, pair);
        }
        turn++;
    }
    ref_ccm_free(f.r);
    const auto messages = static_cast<double>(state.iterations()) * kBlock;
    if (!f.ok || o.resyncs * 100 > static_cast<size_t>(messages)) {
        state.SkipWithError("a seal or open failed");
        return;
    }
    bench_set_per_iter(state, 2 * kBlock);
    bench_report_in_turn(state, "seal/in_turn/ours/" + std::to_string(n), spent[0], messages);
    bench_report_in_turn(state, "seal/in_turn/openssl_keyed/" + std::to_string(n), spent[1],
                         messages);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (long n : {27L, 64L, 512L, static_cast<long>(kMaxMessage)})
        b->Arg(n);
}

} // namespace

BENCHMARK(BM_seal_ours)->Name("seal/ours")->Apply(sizes);
BENCHMARK(BM_seal_openssl_keyed)->Name("seal/openssl_keyed")->Apply(sizes);
BENCHMARK(BM_seal_openssl_rekey)->Name("seal/openssl_rekey")->Apply(sizes);
BENCHMARK(BM_seal_in_turn)->Name("seal/in_turn")->Arg(64)->Arg(static_cast<long>(kMaxMessage));

BENCHMARK_MAIN();

// Family keyagree, key agreement.
//
// Measures: sc_set_peer_public_key in raw mode on an initialized context:
// validation of the 64 peer key bytes, ECDH with the node's private key and
// installation of the session key. (It prints its validation line on
// standard output, which the runner sends to /dev/null.)
//
// Reference: OpenSSL's validation of the same 64 bytes (point on the curve,
// coordinates in range, not infinity) plus ECDH with the same private key.
//
// keyagree/in_turn runs the two alternately, each iteration one of each in
// a rotating order, each timed exactly around its call by the thread's CPU
// clock and the monotonic clock (less one calibrated pair of reads): the
// machine's speed drifts with the other tenants, and two separate cases
// would catch different moments of it. Its counters give the row's figures (keyagree/in_turn/ours
// and keyagree/in_turn/openssl); the separate cases stay as reported rows.
#include "bench_common.h"
#include "ref_openssl.h"
#include "secure_channel.h"

#include <cstring>

namespace {

struct two_keys {
    SC_MYKEYS own;
    SC_MYKEYS peer;
};

bool make_keys(two_keys *k) {
    return sc_generate_keypair(&k->own) == SC_OK && sc_generate_keypair(&k->peer) == SC_OK;
}

// Two fresh key pairs and a context of the first; false (the case
// skipped) when the keys could not be made.
bool open_ours(benchmark::State &state, two_keys *k, sc_context_t *ctx) {
    if (!make_keys(k)) {
        state.SkipWithError("key generation failed");
        return false;
    }
    std::memset(ctx, 0, sizeof(*ctx));
    sc_init_ctx(ctx, &k->own);
    return true;
}

void BM_keyagree_ours(benchmark::State &state) {
    two_keys k;
    sc_context_t ctx;
    if (!open_ours(state, &k, &ctx)) return;
    const char *raw = reinterpret_cast<const char *>(k.peer.public_key);
    bool ok = true;
    for (auto _ : state) {
        ok &= sc_set_peer_public_key(&ctx, raw, 0) == SC_OK;
        benchmark::DoNotOptimize(ctx.session_key);
    }
    if (!ok) state.SkipWithError("sc_set_peer_public_key failed");
    bench_set_per_iter(state, 1);
}

void BM_keyagree_openssl(benchmark::State &state) {
    two_keys k;
    if (!make_keys(&k)) {
        state.SkipWithError("key generation failed");
        return;
    }
    uint8_t secret[32];
    if (!ref_ecdh_case(state, k.own.private_key, k.peer.public_key, secret)) return;
    // Both sides must agree on the secret, or the comparison is void.
    sc_context_t ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    sc_init_ctx(&ctx, &k.own);
    if (sc_set_peer_public_key(&ctx, reinterpret_cast<const char *>(k.peer.public_key), 0) ==
            SC_OK &&
        std::memcmp(ctx.session_key, secret, sizeof(ctx.session_key)) != 0)
        state.SkipWithError("OpenSSL and sc_set_peer_public_key derive different keys");
}

void BM_keyagree_in_turn(benchmark::State &state) {
    two_keys k;
    sc_context_t ctx;
    if (!open_ours(state, &k, &ctx)) return;
    ref_ecdh *r = ref_ecdh_new(k.own.private_key);
    if (r == nullptr) {
        state.SkipWithError("OpenSSL could not load the key pair");
        return;
    }
    const char *raw = reinterpret_cast<const char *>(k.peer.public_key);
    uint8_t secret[32];
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    bool ok = true;
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t step = 0; step < 2; step++) {
            const size_t v = (turn + step) % 2;
            const bench_clock t0 = bench_clock_start();
            if (v == 0)
                ok &= sc_set_peer_public_key(&ctx, raw, 0) == SC_OK;
            else
                ok &= ref_ecdh_agree(r, k.peer.public_key, secret) == 1;
            spent[v].add_since(t0, pair);
        }
        benchmark::DoNotOptimize(ctx.session_key);
        benchmark::DoNotOptimize(secret);
        turn++;
    }
    ref_ecdh_free(r);
    if (!ok) {
        state.SkipWithError("sc_set_peer_public_key or the OpenSSL agreement failed");
        return;
    }
    if (std::memcmp(ctx.session_key, secret, sizeof(ctx.session_key)) != 0) {
        state.SkipWithError("OpenSSL and sc_set_peer_public_key derive different keys");
        return;
    }
    bench_set_per_iter(state, 2);
    const auto iterations = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "keyagree/in_turn/ours", spent[0], iterations);
    bench_report_in_turn(state, "keyagree/in_turn/openssl", spent[1], iterations);
}

} // namespace

BENCHMARK(BM_keyagree_ours)->Name("keyagree/ours");
BENCHMARK(BM_keyagree_openssl)->Name("keyagree/openssl");
BENCHMARK(BM_keyagree_in_turn)->Name("keyagree/in_turn");

BENCHMARK_MAIN();

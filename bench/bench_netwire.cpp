// Family netwire, the net wire's cryptography (the pure modules of src/net).
//
// netwire/handshake: one whole handshake per iteration between two static
// keys whose static-static secret each side has cached. The initiator's work
// is its ephemeral key, the initiation with its macs, then the response's
// mac1 check and reading, Split() and keying the session; the responder's is
// the initiation's size and mac1 checks, reading it, its ephemeral key, the
// response with its macs, Split() and keying the session. Reference: the
// P-256 operations that work performs, by the same backend calls in the same
// order (initiator: key generation, DH es, key check of the response's e, DH
// ee and se; responder: key check of e, DH es, key check of the decrypted
// static key, key generation, DH ee and se), so that what the rows show
// above 1.0 is our own hashing, sealing and copying.
//
// netwire/data: seal, or open, of a data message with 64 or 1,400 bytes of
// plaintext under a session's key: ours is net_data_seal (header, nonce, one
// AEAD call) or net_data_open (checks, replay window, one AEAD call).
// Reference: OpenSSL AES-256-GCM on a context keyed once, with the same key,
// the 16 header bytes as additional data and the same plaintext (the open
// reference opens the very messages ours opens).
//
// netwire/bad_mac1: an initiation whose mac1 is wrong, through the size
// check and the mac1 check. Reference: OpenSSL's key check plus one ECDH
// (what the mac1 check spares a forged initiation).
//
// Every case runs ours and its reference alternately in one case, the order
// rotating, each block timed by the thread's CPU clock and the monotonic
// clock (less one calibrated pair of reads), as the other in-turn families.
#include "bench_common.h"
#include "ref_openssl.h"

#include "deze_wire.h"
#include "net_cookie.h"
#include "net_data.h"
#include "net_handshake.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- the handshake ----------------------------------------------------------

// The two static keys, what each side caches of the other, and the payloads.
struct statics {
    NET_KEYPAIR si{}, sr{};
    uint8_t mac1_to_i[NET_MAC1_KEY_SIZE] = {}, mac1_to_r[NET_MAC1_KEY_SIZE] = {};
    uint8_t ss_i[NET_SECRET_SIZE] = {}, ss_r[NET_SECRET_SIZE] = {};
    NET_P1 p1{{}, 0x0102030405060708ull, 1420, 25};
    NET_P2 p2{0x1112131415161718ull, 1400};
};

bool statics_init(statics *s) {
    net_timestamp_make(1700000000, 0, s->p1.timestamp);
    return net_ephemeral_generate(&s->si) == 0 && net_ephemeral_generate(&s->sr) == 0 &&
           net_mac1_key(s->si.public_key, s->mac1_to_i) == 0 &&
           net_mac1_key(s->sr.public_key, s->mac1_to_r) == 0 &&
           net_static_secret(&s->si, s->sr.public_key, s->ss_i) == 0 &&
           net_static_secret(&s->sr, s->si.public_key, s->ss_r) == 0;
}

// One handshake of ours, in its three steps.
struct handshake_run {
    NET_HANDSHAKE hs_i{}, hs_r{};
    uint8_t initiation[NET_INITIATION_SIZE] = {};
    uint8_t response[NET_RESPONSE_SIZE] = {};
    NET_SESSION_KEYS keys_i{}, keys_r{};
    uint32_t index = 1;
    bool ok = true;
};

void initiator_start(const statics &s, handshake_run *h) {
    NET_KEYPAIR e;
    h->ok &= net_ephemeral_generate(&e) == 0 &&
             net_initiation_create(&h->hs_i, &s.si, s.sr.public_key, s.ss_i, &e, h->index++, &s.p1,
                                   h->initiation) == 0 &&
             net_macs_write(h->initiation, NET_INITIATION_SIZE, s.mac1_to_r, nullptr) == 0;
    crypto_wipe(e.private_key, sizeof e.private_key);
}

void responder_answer(const statics &s, handshake_run *h) {
    uint8_t type = 0, remote[NET_KEY_SIZE];
    NET_P1 p1;
    NET_KEYPAIR e;
    NET_TRANSPORT_KEYS keys;
    h->ok &= net_message_check(h->initiation, NET_INITIATION_SIZE, &type) == NET_OK &&
             net_mac1_check(h->initiation, NET_INITIATION_SIZE, s.mac1_to_r) == NET_OK &&
             net_initiation_consume(&h->hs_r, &s.sr, h->initiation, remote) == NET_OK &&
             net_initiation_finish(&h->hs_r, &s.sr, s.ss_r, h->initiation, &p1) == NET_OK &&
             net_ephemeral_generate(&e) == 0 &&
             net_response_create(&h->hs_r, &e, h->index++, &s.p2, h->response) == 0 &&
             net_macs_write(h->response, NET_RESPONSE_SIZE, s.mac1_to_i, nullptr) == 0 &&
             net_split(&h->hs_r, &keys) == 0 && net_session_keys_init(&h->keys_r, &keys) == 0;
    crypto_wipe(e.private_key, sizeof e.private_key);
}

void initiator_finish(const statics &s, handshake_run *h) {
    uint8_t type = 0;
    NET_P2 p2;
    NET_TRANSPORT_KEYS keys;
    h->ok &= net_message_check(h->response, NET_RESPONSE_SIZE, &type) == NET_OK &&
             net_mac1_check(h->response, NET_RESPONSE_SIZE, s.mac1_to_i) == NET_OK &&
             net_response_consume(&h->hs_i, &s.si, h->response, &p2) == NET_OK &&
             net_split(&h->hs_i, &keys) == 0 && net_session_keys_init(&h->keys_i, &keys) == 0;
}

// The sessions are not part of the handshake's cost: released untimed.
void handshake_release(handshake_run *h) {
    net_session_keys_release(&h->keys_i);
    net_session_keys_release(&h->keys_r);
}

// The P-256 operations of one handshake, in the order ours performs them.
struct p256_run {
    NET_KEYPAIR ei{}, er{};
    uint8_t x[NET_SECRET_SIZE] = {};
    bool ok = true;
};

void p256_initiator_start(const statics &s, p256_run *p) {
    p->ok &= crypto_p256_generate_key(p->ei.public_key, p->ei.private_key) == 1 &&
             crypto_p256_shared_secret(s.sr.public_key, p->ei.private_key, p->x) == 1;
}

void p256_responder(const statics &s, p256_run *p) {
    p->ok &= crypto_p256_valid_public_key(p->ei.public_key) == CRYPTO_PUBKEY_VALID &&
             crypto_p256_shared_secret(p->ei.public_key, s.sr.private_key, p->x) == 1 &&
             crypto_p256_valid_public_key(s.si.public_key) == CRYPTO_PUBKEY_VALID &&
             crypto_p256_generate_key(p->er.public_key, p->er.private_key) == 1 &&
             crypto_p256_shared_secret(p->ei.public_key, p->er.private_key, p->x) == 1 &&
             crypto_p256_shared_secret(s.si.public_key, p->er.private_key, p->x) == 1;
}

void p256_initiator_finish(const statics &s, p256_run *p) {
    p->ok &= crypto_p256_valid_public_key(p->er.public_key) == CRYPTO_PUBKEY_VALID &&
             crypto_p256_shared_secret(p->er.public_key, p->ei.private_key, p->x) == 1 &&
             crypto_p256_shared_secret(p->er.public_key, s.si.private_key, p->x) == 1;
}

// Tallies: [0] our initiator, [1] our responder, [2] and [3] the references.
void one_handshake(const statics &s, bool ours, handshake_run *h, p256_run *p,
                   bench_tally (&spent)[4], const bench_clock &pair) {
    const int side = ours ? 0 : 2;
    bench_clock t0 = bench_clock_start();
    ours ? initiator_start(s, h) : p256_initiator_start(s, p);
    spent[side].add_since(t0, pair);
    t0 = bench_clock_start();
    ours ? responder_answer(s, h) : p256_responder(s, p);
    spent[side + 1].add_since(t0, pair);
    t0 = bench_clock_start();
    ours ? initiator_finish(s, h) : p256_initiator_finish(s, p);
    spent[side].add_since(t0, pair);
    if (ours) handshake_release(h);
}

void BM_netwire_handshake(benchmark::State &state) {
    statics s;
    if (!statics_init(&s)) {
        state.SkipWithError("key generation failed");
        return;
    }
    handshake_run h;
    p256_run p;
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[4];
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t step = 0; step < 2; step++)
            one_handshake(s, (turn + step) % 2 == 0, &h, &p, spent, pair);
        turn++;
    }
    if (!h.ok || !p.ok) {
        state.SkipWithError("a handshake step failed");
        return;
    }
    const auto handshakes = static_cast<double>(state.iterations());
    bench_set_per_iter(state, 2);
    bench_report_in_turn(state, "netwire/handshake/initiator/ours", spent[0], handshakes);
    bench_report_in_turn(state, "netwire/handshake/responder/ours", spent[1], handshakes);
    bench_report_in_turn(state, "netwire/handshake/initiator/p256", spent[2], handshakes);
    bench_report_in_turn(state, "netwire/handshake/responder/p256", spent[3], handshakes);
}

// ---- data messages --------------------------------------------------------------

constexpr int kBlock = 64; // messages per timed block

// A session's sending side and the receiving side of its peer, with the
// raw key of that direction for the reference.
struct data_run {
    NET_SESSION_KEYS tx{}, rx{};
    uint8_t key[NET_TRANSPORT_KEY_SIZE] = {};
    std::vector<uint8_t> plain, out;
    std::vector<std::vector<uint8_t>> block; // messages sealed by tx, for the opens
    uint64_t counter = 0;
    bool ok = true;
};

bool data_init(data_run *d, size_t n) {
    NET_TRANSPORT_KEYS a{}, b{};
    bench_fill(a.send, sizeof a.send, 11);
    bench_fill(a.recv, sizeof a.recv, 12);
    std::memcpy(b.send, a.recv, sizeof b.send);
    std::memcpy(b.recv, a.send, sizeof b.recv);
    std::memcpy(d->key, a.send, sizeof d->key);
    a.local_index = b.remote_index = 0x01020304;
    a.remote_index = b.local_index = 0x0A0B0C0D;
    d->plain.assign(n, 0);
    bench_fill(d->plain.data(), n, 3);
    d->out.assign(NET_DATA_MIN_SIZE + n, 0);
    d->block.assign(kBlock, std::vector<uint8_t>(NET_DATA_MIN_SIZE + n));
    return net_session_keys_init(&d->tx, &a) == 0 && net_session_keys_init(&d->rx, &b) == 0;
}

void data_release(data_run *d) {
    net_session_keys_release(&d->tx);
    net_session_keys_release(&d->rx);
}

void nonce_of(uint64_t counter, uint8_t *nonce) {
    std::memset(nonce, 0, 4);
    deze_put_be64(nonce + 4, counter);
}

// Fresh messages for the next block of opens (untimed).
void refill(data_run *d) {
    for (auto &m : d->block)
        d->ok &=
            net_data_seal(&d->tx, d->counter++, d->plain.data(), d->plain.size(), m.data()) == 0;
}

void seal_block(data_run *d, ref_gcm *r, bool ours) {
    uint8_t nonce[CRYPTO_GCM_NONCE_SIZE];
    uint8_t *msg = d->out.data();
    const size_t n = d->plain.size();
    for (int k = 0; k < kBlock; k++) {
        if (ours) {
            d->ok &= net_data_seal(&d->tx, d->counter++, d->plain.data(), n, msg) == 0;
        } else {
            nonce_of(d->counter++, nonce);
            d->ok &= ref_gcm_seal(r, nonce, msg, d->plain.data(), n, msg + NET_DATA_HEADER_SIZE);
        }
    }
    benchmark::DoNotOptimize(msg);
}

void open_block(data_run *d, ref_gcm *r, bool ours) {
    uint8_t nonce[CRYPTO_GCM_NONCE_SIZE];
    uint8_t *plain = d->out.data();
    for (const auto &m : d->block) {
        if (ours) {
            d->ok &= net_data_open(&d->rx, m.data(), m.size(), plain, nullptr) == NET_OK;
        } else {
            nonce_of(net_read_le64(m.data() + NET_DATA_OFF_COUNTER), nonce);
            d->ok &= ref_gcm_open(r, nonce, m.data(), m.data() + NET_DATA_HEADER_SIZE,
                                  m.size() - NET_DATA_MIN_SIZE, plain);
        }
    }
    benchmark::DoNotOptimize(plain);
}

// "netwire/data/<seal|open>/<contender>/<n>", appended piece by piece: GCC
// 12 reports a false -Wrestrict for a literal + std::string chain at -O2 and
// above (its bug 105651).
std::string data_case(bool opening, const char *contender, size_t n) {
    std::string name = "netwire/data/";
    name += opening ? "open/" : "seal/";
    name += contender;
    name += '/';
    name += std::to_string(n);
    return name;
}

// range(0): plaintext bytes; range(1): 0 seals, 1 opens.
void BM_netwire_data(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool opening = state.range(1) == 1;
    data_run d;
    ref_gcm r;
    if (!data_init(&d, n) || !ref_gcm_init(&r, d.key, opening ? 0 : 1)) {
        data_release(&d);
        ref_gcm_free(&r);
        state.SkipWithError("keys or OpenSSL AES-256-GCM not available");
        return;
    }
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    size_t turn = 0;
    for (auto _ : state) {
        if (opening) refill(&d);
        for (size_t step = 0; step < 2; step++) {
            const size_t v = (turn + step) % 2;
            const bench_clock t0 = bench_clock_start();
            opening ? open_block(&d, &r, v == 0) : seal_block(&d, &r, v == 0);
            spent[v].add_since(t0, pair);
        }
        turn++;
    }
    data_release(&d);
    ref_gcm_free(&r);
    if (!d.ok) {
        state.SkipWithError("a seal or open failed");
        return;
    }
    const auto messages = static_cast<double>(state.iterations()) * kBlock;
    bench_set_per_iter(state, 2 * kBlock);
    bench_report_in_turn(state, data_case(opening, "ours", n), spent[0], messages);
    bench_report_in_turn(state, data_case(opening, "openssl", n), spent[1], messages);
}

// ---- a forged initiation ------------------------------------------------------------

constexpr int kChecks = 256;   // mac1 checks per timed block
constexpr int kAgreements = 4; // ECDHs per timed block

void BM_netwire_bad_mac1(benchmark::State &state) {
    statics s;
    handshake_run h;
    if (!statics_init(&s)) {
        state.SkipWithError("key generation failed");
        return;
    }
    initiator_start(s, &h);
    h.initiation[NET_INIT_OFF_MAC1] ^= 0x01;
    ref_ecdh *r = ref_ecdh_new(s.sr.private_key);
    if (r == nullptr || !h.ok) {
        ref_ecdh_free(r);
        state.SkipWithError("OpenSSL could not load the key pair, or no initiation");
        return;
    }
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    size_t turn = 0, refused = 0;
    bool agreed = true;
    uint8_t secret[NET_SECRET_SIZE];
    for (auto _ : state) {
        for (size_t step = 0; step < 2; step++) {
            const size_t v = (turn + step) % 2;
            const bench_clock t0 = bench_clock_start();
            if (v == 0) {
                for (int k = 0; k < kChecks; k++) {
                    uint8_t type = 0;
                    refused +=
                        net_message_check(h.initiation, NET_INITIATION_SIZE, &type) == NET_OK &&
                        net_mac1_check(h.initiation, NET_INITIATION_SIZE, s.mac1_to_r) ==
                            NET_DROP_MAC1;
                }
            } else {
                for (int k = 0; k < kAgreements; k++)
                    agreed &= ref_ecdh_agree(r, s.si.public_key, secret) == 1;
                benchmark::DoNotOptimize(secret);
            }
            spent[v].add_since(t0, pair);
        }
        turn++;
    }
    ref_ecdh_free(r);
    const auto iterations = static_cast<double>(state.iterations());
    if (!agreed || refused != static_cast<size_t>(iterations) * kChecks) {
        state.SkipWithError("a check passed, or the ECDH failed");
        return;
    }
    bench_set_per_iter(state, kChecks + kAgreements);
    bench_report_in_turn(state, "netwire/bad_mac1/ours", spent[0], iterations * kChecks);
    bench_report_in_turn(state, "netwire/bad_mac1/openssl_ecdh", spent[1],
                         iterations * kAgreements);
}

} // namespace

BENCHMARK(BM_netwire_handshake)->Name("netwire/handshake");
BENCHMARK(BM_netwire_data)
    ->Name("netwire/data")
    ->Args({64, 0})
    ->Args({1400, 0})
    ->Args({64, 1})
    ->Args({1400, 1});
BENCHMARK(BM_netwire_bad_mac1)->Name("netwire/bad_mac1");

BENCHMARK_MAIN();

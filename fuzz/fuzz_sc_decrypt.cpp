// Ciphertexts opened on a ready secure channel context.
//
// The first input byte picks what the rest is:
//   0  a ciphertext from the wire, opened as it is; it must be refused
//   1  a plaintext, sealed on the peer context and opened: it must come back
//      unchanged, and opening the same ciphertext again must fail
//   2  a bit pattern (2 bytes of position, 1 byte of mask) and a plaintext:
//      the sealed message is altered there, or cut short, and must be refused
// A refused message writes neither the output buffer nor its length and
// leaves the receive counter alone. The nonce clock is pinned, so an input
// always does the same thing.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "secure_channel.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;

// One second per input: every input starts its counters over, and a
// restarted counter may seal only in a second its key has not sealed in.
int64_t g_pinned_second = 1700000000;
int64_t pinned_clock() {
    return g_pinned_second;
}

struct Pair {
    SC_MYKEYS a{}, b{};
    sc_context_t tx{}, rx{};
};

Pair &pair() {
    static Pair *p = [] {
        auto *q = new Pair;
        sc_set_clock(pinned_clock);
        if (sc_generate_keypair(&q->a) != SC_OK || sc_generate_keypair(&q->b) != SC_OK) abort();
        sc_init_ctx(&q->tx, &q->a);
        sc_init_ctx(&q->rx, &q->b);
        if (sc_set_peer_public_key(&q->tx, reinterpret_cast<const char *>(q->b.public_key), 0) !=
                SC_OK ||
            sc_set_peer_public_key(&q->rx, reinterpret_cast<const char *>(q->a.public_key), 0) !=
                SC_OK)
            abort();
        return q;
    }();
    return *p;
}

// Both counters back to 0 with the agreed session key kept.
void restart(sc_context_t &ctx, SC_MYKEYS *keys) {
    sc_init_ctx(&ctx, keys);
    ctx.peer_key_set = 1;
    ctx.session_ready = 1;
}

// Opens `ct` into an exact-size buffer; when it is refused, checks that the
// buffer, the length and the counter are untouched.
int open_checked(sc_context_t &rx, const uint8_t *ct, size_t len, std::vector<uint8_t> *out) {
    std::vector<uint8_t> buf(len > 12 ? len - 12 : 1, kSentinel);
    size_t out_len = 0x5A5A;
    uint64_t counter = rx.rx_counter;
    int rc = sc_decrypt(&rx, ct, len, buf.data(), &out_len);
    if (rc == SC_OK) {
        if (out_len != len - 12 || rx.rx_counter != counter + 1) abort();
        if (out) out->assign(buf.begin(), buf.begin() + static_cast<long>(out_len));
        return rc;
    }
    if (rc != SC_ERR_INVALID_ARG && rc != SC_ERR_AUTH && rc != SC_ERR_CRC) abort();
    if (out_len != 0x5A5A || rx.rx_counter != counter) abort();
    for (uint8_t b : buf)
        if (b != kSentinel) abort();
    return rc;
}

std::vector<uint8_t> seal(sc_context_t &tx, const uint8_t *pt, size_t len) {
    std::vector<uint8_t> ct(len + 12);
    size_t ct_len = 0;
    if (sc_encrypt(&tx, pt, len, ct.data(), &ct_len) != SC_OK || ct_len != len + 12) abort();
    return ct;
}

} // namespace

KREL_FUZZ_TARGET(sc_decrypt) {
    Pair &p = pair();
    g_pinned_second++;
    restart(p.tx, &p.a);
    restart(p.rx, &p.b);
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t *rest = data + 1;
    size_t rest_len = size - 1;

    if (mode == 0) {
        // Nobody without the session key can make a message that opens.
        std::vector<uint8_t> ct(rest, rest + rest_len);
        if (open_checked(p.rx, ct.data(), ct.size(), nullptr) == SC_OK) abort();
        return 0;
    }
    if (mode == 1) {
        if (rest_len == 0) return 0;
        std::vector<uint8_t> ct = seal(p.tx, rest, rest_len);
        std::vector<uint8_t> back;
        if (open_checked(p.rx, ct.data(), ct.size(), &back) != SC_OK) abort();
        if (back != std::vector<uint8_t>(rest, rest + rest_len)) abort();
        // The counter has moved on: the same message is now stale.
        if (open_checked(p.rx, ct.data(), ct.size(), nullptr) == SC_OK) abort();
        return 0;
    }
    if (rest_len < 4) return 0;
    size_t pos = static_cast<size_t>(rest[0]) << 8 | rest[1];
    uint8_t mask = rest[2];
    std::vector<uint8_t> ct = seal(p.tx, rest + 3, rest_len - 3);
    size_t len = ct.size();
    if (mask == 0) {
        // Cut short instead of altered.
        len = pos % ct.size();
    } else {
        ct[pos % ct.size()] ^= mask;
    }
    std::vector<uint8_t> exact(ct.begin(), ct.begin() + static_cast<long>(len));
    if (open_checked(p.rx, exact.data(), exact.size(), nullptr) == SC_OK) abort();
    return 0;
}

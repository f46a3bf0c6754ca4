#include "ccm_aesni.h"

#include <cstring>
#include <immintrin.h>
#include <string.h> // explicit_bzero

// Only the functions that run the instructions are built for them; the rest
// of the program keeps the baseline instruction set.
#define KREL_AES_TARGET __attribute__((target("aes,sse2")))

namespace {

// Flags byte of the counter blocks: L - 1, for the 2-byte length field.
constexpr uint8_t CTR_FLAGS = CCM_AESNI_BLOCK_SIZE - 1 - CCM_AESNI_NONCE_SIZE - 1;
// Flags byte of the first block: no associated data, (M - 2) / 2 in bits 3 to
// 5 for the 8-byte tag, L - 1.
constexpr uint8_t B0_FLAGS = ((CCM_AESNI_TAG_SIZE - 2) / 2) << 3 | CTR_FLAGS;
static_assert(CTR_FLAGS == 0x01 && B0_FLAGS == 0x19);
static_assert(CCM_AESNI_MAX_PAYLOAD <= UINT16_MAX, "the length and block index fit two bytes");

// n bytes of 0xFF then zeros, for a 16-byte mask read at 16 - n.
alignas(16) constexpr uint8_t PART_MASK[2 * CCM_AESNI_BLOCK_SIZE] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A value of up to 16 bits as the big-endian last two bytes of a block, in
// the form _mm_insert_epi16 takes for its word 7 (bytes 14 and 15).
int be_word(size_t v) {
    return static_cast<int>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
}

KREL_AES_TARGET inline __m128i expand_step(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xFF);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// The round constant must be an immediate.
template <int Rcon>
KREL_AES_TARGET inline __m128i next_round_key(__m128i key) {
    return expand_step(key, _mm_aeskeygenassist_si128(key, Rcon));
}

KREL_AES_TARGET inline const __m128i *round_keys(const ccm_aesni_schedule *s) {
    return reinterpret_cast<const __m128i *>(s->round_keys);
}

KREL_AES_TARGET inline __m128i encipher(const __m128i *rk, __m128i x) {
    x = _mm_xor_si128(x, rk[0]);
    for (int r = 1; r < 10; r++)
        x = _mm_aesenc_si128(x, rk[r]);
    return _mm_aesenclast_si128(x, rk[10]);
}

// Two independent blocks side by side: the CBC-MAC's and a counter block's
// rounds overlap in the pipeline.
KREL_AES_TARGET inline void encipher2(const __m128i *rk, __m128i &a, __m128i &b) {
    a = _mm_xor_si128(a, rk[0]);
    b = _mm_xor_si128(b, rk[0]);
    for (int r = 1; r < 10; r++) {
        a = _mm_aesenc_si128(a, rk[r]);
        b = _mm_aesenc_si128(b, rk[r]);
    }
    a = _mm_aesenclast_si128(a, rk[10]);
    b = _mm_aesenclast_si128(b, rk[10]);
}

KREL_AES_TARGET inline __m128i load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

KREL_AES_TARGET inline void store(uint8_t *p, __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x);
}

// The last n (< 16) bytes of a message as a block padded with zeros.
KREL_AES_TARGET inline __m128i load_part(const uint8_t *p, size_t n) {
    alignas(16) uint8_t b[CCM_AESNI_BLOCK_SIZE] = {};
    std::memcpy(b, p, n);
    const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i *>(b));
    explicit_bzero(b, sizeof b);
    return x;
}

KREL_AES_TARGET inline void store_part(uint8_t *p, __m128i x, size_t n) {
    alignas(16) uint8_t b[CCM_AESNI_BLOCK_SIZE];
    _mm_store_si128(reinterpret_cast<__m128i *>(b), x);
    std::memcpy(p, b, n);
    explicit_bzero(b, sizeof b);
}

// Counter block 0 of the nonce: flags, nonce, index 0.
KREL_AES_TARGET inline __m128i counter_zero(const uint8_t *nonce) {
    alignas(16) uint8_t a[CCM_AESNI_BLOCK_SIZE] = {CTR_FLAGS};
    std::memcpy(a + 1, nonce, CCM_AESNI_NONCE_SIZE);
    return _mm_load_si128(reinterpret_cast<const __m128i *>(a));
}

KREL_AES_TARGET inline __m128i counter_block(__m128i a0, size_t index) {
    return _mm_insert_epi16(a0, be_word(index), 7);
}

// The first block of the CBC-MAC: counter block 0 with the first block's
// flags and the message length in place of the index.
KREL_AES_TARGET inline __m128i first_block(__m128i a0, const uint8_t *nonce, size_t len) {
    const __m128i b0 = _mm_insert_epi16(a0, B0_FLAGS | nonce[0] << 8, 0);
    return counter_block(b0, len);
}

} // namespace

bool ccm_aesni_available(void) {
    static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return available;
}

KREL_AES_TARGET void ccm_aesni_expand(ccm_aesni_schedule *s, const uint8_t *key) {
    auto *rk = reinterpret_cast<__m128i *>(s->round_keys);
    rk[0] = load(key);
    rk[1] = next_round_key<0x01>(rk[0]);
    rk[2] = next_round_key<0x02>(rk[1]);
    rk[3] = next_round_key<0x04>(rk[2]);
    rk[4] = next_round_key<0x08>(rk[3]);
    rk[5] = next_round_key<0x10>(rk[4]);
    rk[6] = next_round_key<0x20>(rk[5]);
    rk[7] = next_round_key<0x40>(rk[6]);
    rk[8] = next_round_key<0x80>(rk[7]);
    rk[9] = next_round_key<0x1B>(rk[8]);
    rk[10] = next_round_key<0x36>(rk[9]);
}

KREL_AES_TARGET void ccm_aesni_block(const ccm_aesni_schedule *s, const uint8_t *in, uint8_t *out) {
    store(out, encipher(round_keys(s), load(in)));
}

KREL_AES_TARGET void ccm_aesni_seal(const ccm_aesni_schedule *s, const uint8_t *nonce,
                                    const uint8_t *in, size_t len, uint8_t *out) {
    const __m128i *rk = round_keys(s);
    const __m128i a0 = counter_zero(nonce);
    __m128i mac = first_block(a0, nonce, len);
    __m128i s0 = a0;
    encipher2(rk, mac, s0);
    size_t at = 0;
    size_t index = 1;
    // Each block is read before its output is written: out may equal in.
    for (; at + CCM_AESNI_BLOCK_SIZE <= len; at += CCM_AESNI_BLOCK_SIZE, index++) {
        const __m128i p = load(in + at);
        __m128i k = counter_block(a0, index);
        mac = _mm_xor_si128(mac, p);
        encipher2(rk, mac, k);
        store(out + at, _mm_xor_si128(p, k));
    }
    if (at < len) {
        const __m128i p = load_part(in + at, len - at);
        __m128i k = counter_block(a0, index);
        mac = _mm_xor_si128(mac, p);
        encipher2(rk, mac, k);
        store_part(out + at, _mm_xor_si128(p, k), len - at);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + len), _mm_xor_si128(mac, s0));
}

KREL_AES_TARGET bool ccm_aesni_open(const ccm_aesni_schedule *s, const uint8_t *nonce,
                                    const uint8_t *in, size_t len, const uint8_t *tag,
                                    uint8_t *out) {
    const __m128i *rk = round_keys(s);
    const __m128i a0 = counter_zero(nonce);
    __m128i mac = first_block(a0, nonce, len);
    __m128i s0 = a0;
    encipher2(rk, mac, s0);
    // The key stream of a block is ready before its plaintext is needed: it
    // is enciphered beside the CBC-MAC of the block before.
    __m128i k = encipher(rk, counter_block(a0, 1));
    size_t at = 0;
    size_t index = 2;
    for (; at + CCM_AESNI_BLOCK_SIZE <= len; at += CCM_AESNI_BLOCK_SIZE, index++) {
        const __m128i p = _mm_xor_si128(load(in + at), k);
        store(out + at, p);
        mac = _mm_xor_si128(mac, p);
        k = counter_block(a0, index);
        encipher2(rk, mac, k);
    }
    if (at < len) {
        const size_t n = len - at;
        const __m128i mask = load(PART_MASK + CCM_AESNI_BLOCK_SIZE - n);
        const __m128i p = _mm_and_si128(_mm_xor_si128(load_part(in + at, n), k), mask);
        store_part(out + at, p, n);
        mac = encipher(rk, _mm_xor_si128(mac, p));
    }
    uint64_t want, got;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(&want), _mm_xor_si128(mac, s0));
    std::memcpy(&got, tag, sizeof got);
    if ((want ^ got) != 0) { // one comparison of all eight bytes: no early exit
        explicit_bzero(out, len);
        return false;
    }
    return true;
}

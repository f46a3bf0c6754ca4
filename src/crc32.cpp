#include "crc32.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KREL_CRC32_CLMUL 1
#endif

namespace {

constexpr uint32_t CRC32_POLY_REFLECTED = 0xEDB88320u; // 0x04C11DB7 with its bits reversed
constexpr uint32_t CRC32_POLY_NORMAL = 0x04C11DB7u;

// crc32_table is the reference table: entry i comes from i after 8 steps of
// the reflected shift register. The further tables let the short-input loop
// take 8 bytes per step: crc32_slice[k][i] is entry i advanced by k more zero
// bytes, so crc32_slice[0] is crc32_table itself.
constexpr int SLICES = 8;
uint32_t crc32_slice[SLICES][256];
uint32_t (&crc32_table)[256] = crc32_slice[0];
std::atomic<int> crc32_table_initialized{0};
std::once_flag crc32_once;
bool crc32_use_clmul = false;
bool crc32_use_wide_clmul = false; // 256-bit carry-less multiplication too

// Inputs at least this long are folded with carry-less multiplication when
// the processor can; shorter ones go through the sliced tables, where the set
// up of the folding would cost more than it saves. From WIDE_MIN_LEN on, a
// processor with 256-bit carry-less multiplication folds two blocks per
// instruction.
constexpr size_t CLMUL_MIN_LEN = 64;
constexpr size_t WIDE_MIN_LEN = 256;

bool processor_has_clmul() {
#if defined(KREL_CRC32_CLMUL)
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
#else
    return false;
#endif
}

bool processor_has_wide_clmul() {
#if defined(KREL_CRC32_CLMUL)
    __builtin_cpu_init();
    return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

void build_tables() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1u) ? (c >> 1) ^ CRC32_POLY_REFLECTED : c >> 1;
        crc32_table[i] = c;
    }
    for (int k = 1; k < SLICES; k++)
        for (int i = 0; i < 256; i++) {
            uint32_t prev = crc32_slice[k - 1][i];
            crc32_slice[k][i] = (prev >> 8) ^ crc32_table[prev & 0xFFu];
        }
    crc32_use_clmul = processor_has_clmul() && std::endian::native == std::endian::little;
    crc32_use_wide_clmul = crc32_use_clmul && processor_has_wide_clmul();
}

// Builds the tables once per process. Later calls cost one acquire load.
void init_crc32_table() {
    if (crc32_table_initialized.load(std::memory_order_acquire)) return;
    std::call_once(crc32_once, [] {
        build_tables();
        crc32_table_initialized.store(1, std::memory_order_release);
    });
}

uint32_t bytewise(uint32_t crc, const uint8_t *p, size_t len) {
    for (size_t i = 0; i < len; i++)
        crc = (crc >> 8) ^ crc32_table[(crc ^ p[i]) & 0xFFu];
    return crc;
}

// Eight bytes per step: the register is mixed into the first four, then each
// byte is looked up in the table that advances it by the bytes after it.
uint32_t sliced(uint32_t crc, const uint8_t *p, size_t len) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; len >= 8; p += 8, len -= 8) {
            uint64_t v;
            std::memcpy(&v, p, sizeof v);
            v ^= crc;
            crc = crc32_slice[7][v & 0xFFu] ^ crc32_slice[6][(v >> 8) & 0xFFu] ^
                  crc32_slice[5][(v >> 16) & 0xFFu] ^ crc32_slice[4][(v >> 24) & 0xFFu] ^
                  crc32_slice[3][(v >> 32) & 0xFFu] ^ crc32_slice[2][(v >> 40) & 0xFFu] ^
                  crc32_slice[1][(v >> 48) & 0xFFu] ^ crc32_slice[0][v >> 56];
        }
    }
    return bytewise(crc, p, len);
}

#if defined(KREL_CRC32_CLMUL)
// Folding works on 128-bit blocks as loaded from memory: bit i of a block is
// message bit i, the coefficient of x^(127-i) of the block's polynomial, so
// the low 64 bits hold the high-degree half. Moving a block d bits further
// along the message multiplies its high half by x^(d+64) and its low half by
// x^d, modulo the generator; only the remainder modulo the generator matters
// at the end. A carry-less product of two such bit-reversed 64-bit values is
// the bit-reversed 128-bit product times x, hence the exponents less one.

// x^n modulo the generator, coefficient j in bit j.
constexpr uint32_t xpow_mod(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; i++)
        r = (r & 0x80000000u) ? (r << 1) ^ CRC32_POLY_NORMAL : r << 1;
    return r;
}

// A polynomial of degree below 32, coefficient j moved to bit 63 - j.
constexpr uint64_t reflect64(uint32_t v) {
    uint64_t r = 0;
    for (int j = 0; j < 32; j++)
        if (v & (1u << j)) r |= uint64_t{1} << (63 - j);
    return r;
}

struct fold_constants {
    uint64_t high_half; // multiplies the low 64 bits of a block
    uint64_t low_half;  // multiplies the high 64 bits of a block
};

constexpr fold_constants fold_by(unsigned d) {
    return {reflect64(xpow_mod(d + 63)), reflect64(xpow_mod(d - 1))};
}

constexpr fold_constants FOLD_128 = fold_by(128); // one block on to the next
constexpr fold_constants FOLD_512 = fold_by(512); // four blocks on
constexpr fold_constants FOLD_1024 = fold_by(1024); // eight blocks on

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i block, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00),
                         _mm_clmulepi64_si128(block, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

__attribute__((target("pclmul,sse2"))) inline __m128i constants(const fold_constants &f) {
    return _mm_set_epi64x(static_cast<long long>(f.low_half), static_cast<long long>(f.high_half));
}

// Folds the remaining whole blocks into x, then runs the tables over x and
// the tail: running the table loop from 0 over a block gives its polynomial
// times x^32 modulo the generator, which is exactly the register it stands for.
__attribute__((target("pclmul,sse2"))) inline uint32_t fold_rest(__m128i x, const uint8_t *p,
                                                                 size_t len) {
    const __m128i k1 = constants(FOLD_128);
    for (; len >= 16; p += 16, len -= 16)
        x = _mm_xor_si128(fold(x, k1), load(p));
    alignas(16) uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(rest), x);
    return sliced(sliced(0, rest, sizeof rest), p, len);
}

// len >= 64. Four blocks are carried in parallel so that the multiplier's
// latency overlaps; they are merged into one, the remaining whole blocks are
// folded into it, and the last block and the tail go through the tables.
__attribute__((target("pclmul,sse2"))) uint32_t folded(uint32_t crc, const uint8_t *p, size_t len) {
    const __m128i k4 = constants(FOLD_512);
    const __m128i k1 = constants(FOLD_128);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    for (p += 64, len -= 64; len >= 64; p += 64, len -= 64) {
        x0 = _mm_xor_si128(fold(x0, k4), load(p));
        x1 = _mm_xor_si128(fold(x1, k4), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, k4), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, k4), load(p + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, k1), x1);
    x = _mm_xor_si128(fold(x, k1), x2);
    x = _mm_xor_si128(fold(x, k1), x3);
    return fold_rest(x, p, len);
}

#define KREL_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse2")))

KREL_WIDE_TARGET inline __m256i fold_wide(__m256i blocks, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(blocks, k, 0x00),
                            _mm256_clmulepi64_epi128(blocks, k, 0x11));
}

KREL_WIDE_TARGET inline __m256i load_wide(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// len >= 128. The same folding with each register holding two consecutive
// blocks: four registers carry eight blocks, each moved 1,024 bits on per
// step; at the end the eight blocks are merged in message order.
KREL_WIDE_TARGET uint32_t folded_wide(uint32_t crc, const uint8_t *p, size_t len) {
    const auto lo = static_cast<long long>(FOLD_1024.low_half);
    const auto hi = static_cast<long long>(FOLD_1024.high_half);
    const __m256i k8 = _mm256_set_epi64x(lo, hi, lo, hi);
    const __m128i k1 = constants(FOLD_128);
    const __m256i first =
        _mm256_set_m128i(_mm_setzero_si128(), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m256i y0 = _mm256_xor_si256(load_wide(p), first);
    __m256i y1 = load_wide(p + 32);
    __m256i y2 = load_wide(p + 64);
    __m256i y3 = load_wide(p + 96);
    for (p += 128, len -= 128; len >= 128; p += 128, len -= 128) {
        y0 = _mm256_xor_si256(fold_wide(y0, k8), load_wide(p));
        y1 = _mm256_xor_si256(fold_wide(y1, k8), load_wide(p + 32));
        y2 = _mm256_xor_si256(fold_wide(y2, k8), load_wide(p + 64));
        y3 = _mm256_xor_si256(fold_wide(y3, k8), load_wide(p + 96));
    }
    const __m128i blocks[8] = {
        _mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1),
        _mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1),
        _mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
        _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1),
    };
    __m128i x = blocks[0];
    for (size_t i = 1; i < 8; i++)
        x = _mm_xor_si128(fold(x, k1), blocks[i]);
    return fold_rest(x, p, len);
}
#undef KREL_WIDE_TARGET
#endif

uint32_t run(uint32_t crc, const uint8_t *p, size_t len) {
#if defined(KREL_CRC32_CLMUL)
    if (crc32_use_wide_clmul && len >= WIDE_MIN_LEN) return folded_wide(crc, p, len);
    if (crc32_use_clmul && len >= CLMUL_MIN_LEN) return folded(crc, p, len);
#endif
    return sliced(crc, p, len);
}

} // namespace

void crc32_init(void) {
    init_crc32_table();
}

uint32_t crc32_calc(const void *data, size_t len) {
    init_crc32_table();
    if (data == nullptr || len == 0) return CRC32_EMPTY;
    return run(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len) ^ 0xFFFFFFFFu;
}

uint32_t crc32_calc_ex(const void *data, size_t len, uint32_t initial_crc) {
    init_crc32_table();
    if (data == nullptr || len == 0) return initial_crc;
    return run(initial_crc, static_cast<const uint8_t *>(data), len);
}

uint32_t crc32_update(uint32_t crc, const void *data, size_t len) {
    return crc32_calc_ex(data, len, crc);
}

uint32_t crc32_update_bytewise(uint32_t crc, const void *data, size_t len) {
    init_crc32_table();
    if (data == nullptr || len == 0) return crc;
    return bytewise(crc, static_cast<const uint8_t *>(data), len);
}

int crc32_has_fast_path(void) {
    init_crc32_table();
    return crc32_use_clmul ? 1 : 0;
}

// The line builder behind the transport's per-datagram lines, and the hex
// dump line. Numbers, addresses and hex are formatted by hand: the receive
// path prints four lines per datagram, and the formatted-output functions
// would cost as much as sealing and opening it.
#include "deze_dump.h"

#include <cstdarg>
#include <cstdio>

#include "held_lines.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KREL_DUMP_SSSE3 1
#endif

namespace {

// Longest prefix text kept in a dump line; the system's prefixes are far
// shorter.
constexpr size_t PREFIX_MAX = 64;
// Head with the longest prefix and a 20-digit length, the pairs, "...", newline.
constexpr size_t DUMP_LINE_BYTES = 32 + PREFIX_MAX + 20 + 3 * DEZE_DUMP_MAX + 3 + 1;
// Digits of the largest 64-bit value.
constexpr size_t DECIMAL_MAX = 20;

// Each byte's two digits, then the blank of the "%02x " form, then a spare
// blank that makes every entry one 4-byte copy.
struct hex_table {
    char pair[256][4];
};

constexpr hex_table make_hex_table() {
    constexpr char digits[] = "0123456789abcdef";
    hex_table t{};
    for (int b = 0; b < 256; b++) {
        t.pair[b][0] = digits[b >> 4];
        t.pair[b][1] = digits[b & 0x0F];
        t.pair[b][2] = ' ';
        t.pair[b][3] = ' ';
    }
    return t;
}

constexpr hex_table HEX = make_hex_table();
static_assert(HEX.pair[0x00][0] == '0' && HEX.pair[0xA5][0] == 'a' && HEX.pair[0xA5][1] == '5' &&
              HEX.pair[0xA5][2] == ' ');

size_t room(const deze_line *line) {
    return line->cap - line->len;
}

// Scalar form: one 4-byte copy per byte, whose spare fourth byte lands where
// the next pair's first digit goes and is overwritten by it. The last pair
// copies only its 3 bytes, so nothing is written past 3 * n. n >= 1.
void hex_pairs_scalar(const uint8_t *data, size_t n, char *out) {
    for (size_t i = 0; i + 1 < n; i++)
        memcpy(out + 3 * i, HEX.pair[data[i]], 4);
    memcpy(out + 3 * (n - 1), HEX.pair[data[n - 1]], 3);
}

#if defined(KREL_DUMP_SSSE3)
// Sixteen bytes at a time: the digits of the high and low nibbles are looked
// up by byte shuffles, interleaved into 32 characters, and spread into the
// 48 characters "hl " by three more shuffles. SHUFFLE[k][j] says where
// character 16k + j comes from: index 2(i mod 8) + r of the first (i < 8) or
// second half of the interleaved digits, for byte i = c / 3 and r = c mod 3,
// or nothing (0x80, a zero) where the blank goes.
struct spread_masks {
    uint8_t first[3][16];  // from the digits of bytes 0..7
    uint8_t second[3][16]; // from the digits of bytes 8..15
    uint8_t blank[3][16];  // ' ' where the blank goes, else 0
};

constexpr spread_masks make_spread_masks() {
    spread_masks m{};
    for (int k = 0; k < 3; k++)
        for (int j = 0; j < 16; j++) {
            const int c = 16 * k + j, i = c / 3, r = c % 3;
            const uint8_t from = r == 2 ? 0x80 : static_cast<uint8_t>(2 * (i % 8) + r);
            m.first[k][j] = i < 8 ? from : 0x80;
            m.second[k][j] = i < 8 ? 0x80 : from;
            m.blank[k][j] = r == 2 ? ' ' : 0;
        }
    return m;
}

constexpr spread_masks SPREAD = make_spread_masks();
static_assert(SPREAD.first[0][3] == 2 && SPREAD.second[1][8] == 0 && SPREAD.blank[2][15] == ' ');

__attribute__((target("ssse3"))) inline __m128i mask(const uint8_t (&m)[16]) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(m));
}

// Writes 48 characters for 16 bytes.
__attribute__((target("ssse3"))) void hex_pairs_16(const uint8_t *in, char *out) {
    const __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i *>("0123456789abcdef"));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(v, nibble));
    const __m128i first = _mm_unpacklo_epi8(high, low);
    const __m128i second = _mm_unpackhi_epi8(high, low);
    for (int k = 0; k < 3; k++) {
        const __m128i c = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(first, mask(SPREAD.first[k])),
                                                    _mm_shuffle_epi8(second, mask(SPREAD.second[k]))),
                                       mask(SPREAD.blank[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * k), c);
    }
}

bool processor_has_ssse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
#endif

} // namespace

void deze_line_bytes(deze_line *line, const char *s, size_t n) {
    if (n > room(line)) n = room(line);
    memcpy(line->text + line->len, s, n);
    line->len += n;
}

void deze_line_char(deze_line *line, char c) {
    if (room(line) > 0) line->text[line->len++] = c;
}

void deze_line_uint(deze_line *line, unsigned long long v) {
    char digits[DECIMAL_MAX];
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    deze_line_bytes(line, digits + at, sizeof digits - at);
}

void deze_line_int(deze_line *line, long long v) {
    if (v >= 0) {
        deze_line_uint(line, static_cast<unsigned long long>(v));
        return;
    }
    deze_line_char(line, '-');
    // Negated in unsigned arithmetic: -LLONG_MIN does not fit a long long.
    deze_line_uint(line, 0ULL - static_cast<unsigned long long>(v));
}

void deze_line_ipv4(deze_line *line, const in_addr *addr) {
    uint8_t octets[4];
    memcpy(octets, &addr->s_addr, sizeof octets); // network order: first octet first
    for (size_t i = 0; i < sizeof octets; i++) {
        if (i > 0) deze_line_char(line, '.');
        deze_line_uint(line, octets[i]);
    }
}

void deze_line_hex_byte(deze_line *line, uint8_t b) {
    deze_line_bytes(line, HEX.pair[b], 2);
}

void deze_line_hex_pairs(deze_line *line, const uint8_t *data, size_t n) {
    if (n > room(line) / 3) n = room(line) / 3;
    if (n == 0) return;
    char *out = line->text + line->len;
    line->len += 3 * n;
#if defined(KREL_DUMP_SSSE3)
    static const bool ssse3 = processor_has_ssse3();
    if (ssse3)
        for (; n >= 16; data += 16, out += 48, n -= 16)
            hex_pairs_16(data, out);
    if (n == 0) return;
#endif
    hex_pairs_scalar(data, n, out);
}

void deze_line_print(const deze_line *line) {
    held_lines_write(line->text, line->len);
}

int deze_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = held_lines_vprintf(stdout, format, args);
    va_end(args);
    return n;
}

int deze_eprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = held_lines_vprintf(stderr, format, args);
    va_end(args);
    return n;
}

void dump_packet_bytes(const char *prefix, const uint8_t *data, size_t len) {
    char buf[DUMP_LINE_BYTES];
    deze_line line = deze_line_over(buf);
    deze_line_text(&line, "[DEZE DUMP] ");
    if (prefix) deze_line_bytes(&line, prefix, strnlen(prefix, PREFIX_MAX));
    deze_line_text(&line, ": len=");
    deze_line_uint(&line, len);
    deze_line_text(&line, "; dump: ");
    deze_line_hex_pairs(&line, data, len < DEZE_DUMP_MAX ? len : DEZE_DUMP_MAX);
    if (len > DEZE_DUMP_MAX) deze_line_text(&line, "...");
    deze_line_char(&line, '\n');
    deze_line_print(&line);
}

// The line builder behind the transport's per-datagram lines, and the hex
// dump line. Numbers, addresses and hex are formatted by hand: the receive
// path prints four lines per datagram, and the formatted-output functions
// would cost as much as sealing and opening it.
#include "deze_dump.h"

#include <cstdio>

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
    // One 4-byte copy per byte: its spare fourth byte lands where the next
    // pair's first digit goes and is overwritten by it. The last pair copies
    // only its 3 bytes, so nothing is written past the line's room.
    for (size_t i = 0; i + 1 < n; i++)
        memcpy(out + 3 * i, HEX.pair[data[i]], 4);
    memcpy(out + 3 * (n - 1), HEX.pair[data[n - 1]], 3);
    line->len += 3 * n;
}

void deze_line_print(const deze_line *line) {
    if (line->len > 0) fwrite(line->text, 1, line->len, stdout);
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

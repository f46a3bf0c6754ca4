// Hex dump lines of DEZE datagrams. A line is built in one buffer and
// handed to stdio in one call: the receive path prints two of these per
// datagram, so per-byte formatted output would dominate its cost.
#include "deze_dump.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
// Longest prefix text kept; the system's prefixes are far shorter.
constexpr size_t PREFIX_MAX = 64;
// Head with the longest prefix and a 20-digit length, the pairs, "...", newline.
constexpr size_t DUMP_LINE_BYTES = 32 + PREFIX_MAX + 20 + 3 * DEZE_DUMP_MAX + 3 + 1;

} // namespace

size_t deze_hex_pairs(char *out, const uint8_t *data, size_t len) {
    for (size_t i = 0; i < len; i++) {
        out[3 * i] = HEX_DIGITS[data[i] >> 4];
        out[3 * i + 1] = HEX_DIGITS[data[i] & 0x0F];
        out[3 * i + 2] = ' ';
    }
    return 3 * len;
}

void dump_packet_bytes(const char *prefix, const uint8_t *data, size_t len) {
    char line[DUMP_LINE_BYTES];
    int head = snprintf(line, sizeof line,
                        "[DEZE DUMP] %.*s: len=%zu; dump: ", static_cast<int>(PREFIX_MAX),
                        prefix ? prefix : "", len);
    if (head < 0) return;
    size_t pos = static_cast<size_t>(head);
    pos += deze_hex_pairs(line + pos, data, len < DEZE_DUMP_MAX ? len : DEZE_DUMP_MAX);
    if (len > DEZE_DUMP_MAX) {
        memcpy(line + pos, "...", 3);
        pos += 3;
    }
    line[pos++] = '\n';
    fwrite(line, 1, pos, stdout);
}

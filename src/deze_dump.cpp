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
constexpr size_t LINE_MAX = 32 + PREFIX_MAX + 20 + 3 * DEZE_DUMP_MAX + 3 + 1;

} // namespace

void dump_packet_bytes(const char *prefix, const uint8_t *data, size_t len) {
    char line[LINE_MAX];
    int head = snprintf(line, sizeof line,
                        "[DEZE DUMP] %.*s: len=%zu; dump: ", static_cast<int>(PREFIX_MAX),
                        prefix ? prefix : "", len);
    if (head < 0) return;
    size_t pos = static_cast<size_t>(head);
    const size_t shown = len < DEZE_DUMP_MAX ? len : DEZE_DUMP_MAX;
    for (size_t i = 0; i < shown; i++) {
        line[pos++] = HEX_DIGITS[data[i] >> 4];
        line[pos++] = HEX_DIGITS[data[i] & 0x0F];
        line[pos++] = ' ';
    }
    if (len > DEZE_DUMP_MAX) {
        memcpy(line + pos, "...", 3);
        pos += 3;
    }
    line[pos++] = '\n';
    fwrite(line, 1, pos, stdout);
}

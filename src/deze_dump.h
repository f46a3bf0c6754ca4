// Hex dumps of DEZE bytes on standard output.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes shown at most; a longer buffer ends its line with "...".
inline constexpr size_t DEZE_DUMP_MAX = 160;

// Writes each of the len bytes as two lowercase hex digits and a blank
// ("%02x ") into out, which has room for 3 * len characters; no terminating
// zero. Returns the characters written.
size_t deze_hex_pairs(char *out, const uint8_t *data, size_t len);

// Writes "[DEZE DUMP] <prefix>: len=<len>; dump: " and the first
// DEZE_DUMP_MAX bytes as "%02x " each, then "..." when len is larger, then a
// newline, to standard output as one write. data may be null only when len
// is 0.
void dump_packet_bytes(const char *prefix, const uint8_t *data, size_t len);

// Lines the DEZE transport prints on standard output: a small line builder
// for the lines printed once or twice per datagram and the hex dump line.
// They go out through the thread's held lines (held_lines.h), which write a
// datagram's lines with one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include "held_lines.h"

// Bytes shown at most; a longer buffer ends its line with "...".
inline constexpr size_t DEZE_DUMP_MAX = 160;

// A line assembled in a caller's buffer and handed to stdio in one call.
// The per-datagram lines are built this way because formatted output costs
// about as much as sealing and opening the datagram. The text is not
// zero-terminated. An append that does not fit is cut short (hex pairs
// after the last whole pair), so a line never overruns its buffer; callers
// size their buffers for their longest line.
struct deze_line {
    char *text;
    size_t cap; // room in text
    size_t len; // characters held, at most cap
};

// An empty line over buf.
template <size_t N>
deze_line deze_line_over(char (&buf)[N]) {
    return deze_line{buf, N, 0};
}

// Appends n characters of s (no terminator needed).
void deze_line_bytes(deze_line *line, const char *s, size_t n);

// Appends a zero-terminated text.
inline void deze_line_text(deze_line *line, const char *s) {
    deze_line_bytes(line, s, strlen(s));
}

void deze_line_char(deze_line *line, char c);

// Appends v in decimal, as "%llu" would.
void deze_line_uint(deze_line *line, unsigned long long v);

// Appends v in decimal with a leading '-' when negative, as "%lld" (and so
// "%d" and "%zd") would.
void deze_line_int(deze_line *line, long long v);

// Appends the address in dotted decimal, as inet_ntop gives it for AF_INET.
void deze_line_ipv4(deze_line *line, const in_addr *addr);

// Appends one byte as two lowercase hex digits ("%02x").
void deze_line_hex_byte(deze_line *line, uint8_t b);

// Appends each of the n bytes as two lowercase hex digits and a blank
// ("%02x " each). data may be null only when n is 0.
void deze_line_hex_pairs(deze_line *line, const uint8_t *data, size_t n);

// Writes the line to standard output with one write (held_lines_write):
// while the calling thread holds its lines (a held_lines_scope: one
// datagram's lines), it joins them and goes out with the others.
void deze_line_print(const deze_line *line);

// printf to standard output, and fprintf to standard error, after the
// calling thread's held lines (held_lines_printf): the transport's other
// prints, in their place among the held lines.
int deze_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int deze_eprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes "[DEZE DUMP] <prefix>: len=<len>; dump: " and the first
// DEZE_DUMP_MAX bytes as "%02x " each, then "..." when len is larger, then a
// newline, to standard output as one write. A null prefix shows as empty and
// a prefix is cut at 64 characters. data may be null only when len is 0.
void dump_packet_bytes(const char *prefix, const uint8_t *data, size_t len);

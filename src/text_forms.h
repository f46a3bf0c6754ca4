// The text forms that configuration files hold and that the configuration
// code writes and reads back: keys as exact hexadecimal, socket addresses as
// numeric host text with a port, and addresses without port as numeric text.
//
// Writers use lower-case hexadecimal; readers accept either case. Nothing here
// allocates or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Room for one numeric address text (IPv4 or IPv6) and its NUL.
inline constexpr size_t TF_ADDRESS_TEXT_SIZE = 64;

// Value of one hexadecimal digit of either case, or -1 for any other
// character.
int tf_hex_digit(char c);

// Writes len bytes as 2 * len lower-case hexadecimal digits and a NUL into
// out (out_size bytes). When bytes is null or out_size is below 2 * len + 1,
// writes only a NUL at the start (if out_size is not 0). Null out does nothing.
void tf_hex_encode(const uint8_t *bytes, size_t len, char *out, size_t out_size);

// Why a text is not an exact hexadecimal form of len bytes.
struct tf_hex_fault_t {
    size_t digits;   // length of the text
    size_t position; // 1-based position of the first non-hex character, 0 if none
    char character;  // that character
};

// True when the text is exactly 2 * len hexadecimal digits (either case);
// otherwise false, with *fault describing the text when fault is not null.
bool tf_is_hex(const char *text, size_t len, tf_hex_fault_t *fault);

// The one hexadecimal decoder: a text of exactly 2 * len digits (either
// case) into len bytes of out, each byte stored as its pair is converted.
// -1, with *fault describing the text when fault is not null, for a null
// text, any other length (nothing written) or a non-hex character (the bytes
// of the pairs before it written, the rest untouched).
int tf_hex_decode(const char *text, uint8_t *out, size_t len, tf_hex_fault_t *fault);

// Numeric text of an address of family AF_INET (4 bytes at addr) or AF_INET6
// (16 bytes); "invalid" for any other family. out holds TF_ADDRESS_TEXT_SIZE.
void tf_address_to_string(int family, const void *addr, char *out, size_t out_size);

// Numeric host text of a socket address into out and its port in host byte
// order as the result: an IPv6 socket address as IPv6 text, any other through
// its IPv4 fields (all zero gives 0.0.0.0 and port 0).
int tf_sockaddr_to_string(const sockaddr_storage *sa, char *out, size_t out_size);

// Dotted IPv4 text of an address given in network byte order.
void tf_ipv4_to_string(uint32_t addr_be, char *out, size_t out_size);

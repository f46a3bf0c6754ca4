// Text forms of keys and addresses shared by the configuration code.
#include "text_forms.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

// Converts key bytes to hexadecimal text and back, and binary addresses to numeric text. Decoding
// and the plain check share one validator, so both accept exactly the same texts. The address
// functions pass network-order bytes straight to inet_ntop; only ports are swapped to host order.
// No state is kept between calls.
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Describes a text that is not 2 * len hex digits; true when it is one.
bool describe_hex(const char *text, size_t len, tf_hex_fault_t *fault) {
    tf_hex_fault_t f{text != nullptr ? strlen(text) : 0, 0, '\0'};
    for (size_t i = 0; i < f.digits; ++i)
        if (tf_hex_digit(text[i]) < 0) {
            f.position = i + 1;
            f.character = text[i];
            break;
        }
    if (fault != nullptr) *fault = f;
    return text != nullptr && f.digits == 2 * len && f.position == 0;
}

} // namespace

int tf_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void tf_hex_encode(const uint8_t *bytes, size_t len, char *out, size_t out_size) {
    if (out == nullptr) return;
    // Testing out_size for 0 first keeps out_size - 1 from wrapping, and dividing avoids overflow
    // in 2 * len. For 32 bytes, size 65 passes (64 / 2 = 32) and 64 fails (63 / 2 = 31).
    if (bytes == nullptr || out_size == 0 || len > (out_size - 1) / 2) {
        if (out_size != 0) out[0] = '\0';
        return;
    }
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0F];
    }
    out[2 * len] = '\0';
}

bool tf_is_hex(const char *text, size_t len, tf_hex_fault_t *fault) {
    return describe_hex(text, len, fault);
}

int tf_hex_decode(const char *text, uint8_t *out, size_t len, tf_hex_fault_t *fault) {
    // The length is told without reading past 2 * len + 1 characters, so
    // that a long text costs no more than a short one.
    if (text != nullptr && strnlen(text, 2 * len + 1) == 2 * len) {
        size_t i = 0;
        for (; i < len; ++i) {
            int hi = tf_hex_digit(text[2 * i]);
            int lo = tf_hex_digit(text[2 * i + 1]);
            if (hi < 0 || lo < 0) break;
            out[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        if (i == len) return 0;
    }
    if (fault != nullptr) describe_hex(text, len, fault);
    return -1;
}

void tf_address_to_string(int family, const void *addr, char *out, size_t out_size) {
    if (family == AF_INET || family == AF_INET6)
        inet_ntop(family, addr, out, static_cast<socklen_t>(out_size));
    else
        snprintf(out, out_size, "invalid");
}

int tf_sockaddr_to_string(const sockaddr_storage *sa, char *out, size_t out_size) {
    if (sa->ss_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &a6->sin6_addr, out, static_cast<socklen_t>(out_size));
        return ntohs(a6->sin6_port);
    }
    const auto *a4 = reinterpret_cast<const sockaddr_in *>(sa);
    inet_ntop(AF_INET, &a4->sin_addr, out, static_cast<socklen_t>(out_size));
    return ntohs(a4->sin_port);
}

void tf_ipv4_to_string(uint32_t addr_be, char *out, size_t out_size) {
    in_addr a{};
    // Already in network order, as s_addr expects, so no htonl here.
    a.s_addr = addr_be;
    inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(out_size));
}

// ICMP and ICMPv6 errors of the data plane; see net_icmp.h.
#include "net_icmp.h"

#include <cstring>

namespace {

constexpr size_t IPV4_HEADER = 20; // without options: what an error carries
constexpr size_t IPV6_HEADER = 40;
constexpr size_t ICMP_HEADER = 8; // type, code, checksum and 4 bytes (MTU or unused)
constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_ICMPV6 = 58;
constexpr uint8_t ERROR_TTL = 64; // hop limit of an error, as the kernel's default

// ICMP types that are errors (RFC 1812 4.3.2.7): unreachable, source
// quench, redirect, time exceeded, parameter problem.
constexpr uint8_t ICMP_ERROR_TYPES[] = {3, 4, 5, 11, 12};
// ICMPv6 types below this are errors (RFC 4443 2.1).
constexpr uint8_t ICMPV6_FIRST_INFO = 128;

uint32_t sum16(const uint8_t *data, size_t len, uint32_t sum) {
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len % 2 != 0) sum += static_cast<uint32_t>(data[len - 1] << 8);
    return sum;
}

void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

size_t min_size(size_t a, size_t b) {
    return a < b ? a : b;
}

// ---- IPv4 -------------------------------------------------------------------

// An address that is not one host's unicast address: 0.0.0.0/8,
// 127.0.0.0/8, multicast 224.0.0.0/4 and class E with broadcast 240.0.0.0/4.
bool v4_not_one_host(const uint8_t *a) {
    return a[0] == 0 || a[0] == 127 || a[0] >= 224;
}

bool v4_is_icmp_error(const uint8_t *packet, size_t len, size_t ihl) {
    if (packet[9] != PROTO_ICMP || len <= ihl) return false;
    for (uint8_t t : ICMP_ERROR_TYPES)
        if (packet[ihl] == t) return true;
    return false;
}

size_t build_v4(net_icmp_kind kind, const uint8_t *packet, size_t len, uint32_t mtu, uint8_t *out) {
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (ihl < IPV4_HEADER || len < ihl) return 0;
    const bool later_fragment = ((packet[6] & 0x1F) | packet[7]) != 0;
    const uint8_t *src = packet + 12;
    const uint8_t *dst = packet + 16;
    if (later_fragment || v4_is_icmp_error(packet, len, ihl) || v4_not_one_host(src) ||
        v4_not_one_host(dst))
        return 0;
    const size_t quoted = min_size(len, NET_ICMP4_MAX - IPV4_HEADER - ICMP_HEADER);
    const size_t total = IPV4_HEADER + ICMP_HEADER + quoted;
    memset(out, 0, IPV4_HEADER + ICMP_HEADER);
    out[0] = 0x45;
    put16(out + 2, static_cast<uint32_t>(total));
    out[8] = ERROR_TTL;
    out[9] = PROTO_ICMP;
    memcpy(out + 12, dst, 4);
    memcpy(out + 16, src, 4);
    put16(out + 10, net_icmp_checksum(out, IPV4_HEADER, 0));
    uint8_t *icmp = out + IPV4_HEADER;
    icmp[0] = 3; // destination unreachable
    if (kind == NET_ICMP_TOO_BIG) {
        icmp[1] = 4; // fragmentation needed and DF set
        put16(icmp + 6, mtu & 0xFFFF);
    }
    memcpy(icmp + ICMP_HEADER, packet, quoted);
    put16(icmp + 2, net_icmp_checksum(icmp, ICMP_HEADER + quoted, 0));
    return total;
}

// ---- IPv6 -------------------------------------------------------------------

bool v6_is_multicast(const uint8_t *a) {
    return a[0] == 0xFF;
}

// The unspecified address ::, or loopback ::1.
bool v6_is_unspecified_or_loopback(const uint8_t *a) {
    for (int i = 0; i < 15; i++)
        if (a[i] != 0) return false;
    return a[15] <= 1;
}

// Only an ICMPv6 header right after the fixed header is recognised; an error
// behind extension headers is answered, which is harmless: errors are never
// answered in turn by a conforming stack.
bool v6_is_icmp_error(const uint8_t *packet, size_t len) {
    return packet[6] == PROTO_ICMPV6 && len > IPV6_HEADER &&
           packet[IPV6_HEADER] < ICMPV6_FIRST_INFO;
}

size_t build_v6(net_icmp_kind kind, const uint8_t *packet, size_t len, uint32_t mtu, uint8_t *out) {
    if (len < IPV6_HEADER) return 0;
    const uint8_t *src = packet + 8;
    const uint8_t *dst = packet + 24;
    if (v6_is_icmp_error(packet, len) || v6_is_multicast(src) ||
        v6_is_unspecified_or_loopback(src) || v6_is_multicast(dst) ||
        v6_is_unspecified_or_loopback(dst))
        return 0;
    const size_t quoted = min_size(len, NET_ICMP6_MAX - IPV6_HEADER - ICMP_HEADER);
    const size_t payload = ICMP_HEADER + quoted;
    memset(out, 0, IPV6_HEADER + ICMP_HEADER);
    out[0] = 0x60;
    put16(out + 4, static_cast<uint32_t>(payload));
    out[6] = PROTO_ICMPV6;
    out[7] = ERROR_TTL;
    memcpy(out + 8, dst, 16);
    memcpy(out + 24, src, 16);
    uint8_t *icmp = out + IPV6_HEADER;
    if (kind == NET_ICMP_TOO_BIG) {
        icmp[0] = 2; // packet too big
        put32(icmp + 4, mtu);
    } else {
        icmp[0] = 1; // destination unreachable, code 0: no route
    }
    memcpy(icmp + ICMP_HEADER, packet, quoted);
    // The pseudo-header: both addresses, the upper-layer length and the
    // next header (RFC 8200 8.1).
    uint32_t sum = sum16(out + 8, 32, 0);
    sum += static_cast<uint32_t>(payload >> 16) + static_cast<uint32_t>(payload & 0xFFFF);
    sum += PROTO_ICMPV6;
    put16(icmp + 2, net_icmp_checksum(icmp, payload, sum));
    return IPV6_HEADER + payload;
}

} // namespace

uint16_t net_icmp_checksum(const uint8_t *data, size_t len, uint32_t sum) {
    uint64_t s = sum16(data, len, 0) + static_cast<uint64_t>(sum);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s & 0xFFFF);
}

size_t net_icmp_build(net_icmp_kind kind, const uint8_t *packet, size_t len, uint32_t mtu,
                      uint8_t *out) {
    if (!packet || !out || len == 0) return 0;
    switch (packet[0] >> 4) {
    case 4:
        return build_v4(kind, packet, len, mtu, out);
    case 6:
        return build_v6(kind, packet, len, mtu, out);
    default:
        return 0;
    }
}

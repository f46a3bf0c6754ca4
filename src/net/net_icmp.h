// The ICMP and ICMPv6 errors the net wire's data plane writes back to the
// TUN device for a packet read from it that it will not carry: no peer for
// its destination ("destination unreachable", no route), or larger than the
// peer takes (IPv4 "fragmentation needed" with the MTU, ICMPv6 "packet too
// big"), so that the sender's stack learns the path MTU instead of losing
// every large packet.
//
// An error comes from the packet's destination address (the kernel drops a
// packet arriving with one of its own addresses as the source, so the
// device's address cannot be used) and goes to its source. It quotes as
// much of the packet as fits in 576 bytes of IPv4 (RFC 1812 4.3.2.3) or the
// 1,280 bytes of IPv6's minimum MTU (RFC 4443 2.4 c). None is built for a
// packet that must not be answered (RFC 1122 3.2.2, RFC 1812 4.3.2.7,
// RFC 4443 2.4 e): an ICMP error message itself, a fragment other than the
// first, a source that is not one host (unspecified, loopback, multicast,
// broadcast, IPv4's reserved class E), or a multicast or broadcast
// destination (which cannot be the error's source). Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

// What the error says.
enum net_icmp_kind {
    NET_ICMP_NO_ROUTE = 0, // ICMP type 3 code 0 (net unreachable); ICMPv6 type 1 code 0
    NET_ICMP_TOO_BIG = 1,  // ICMP type 3 code 4 with the MTU; ICMPv6 type 2 with the MTU
};

// Largest IPv4 error: RFC 1812's 576 bytes.
inline constexpr size_t NET_ICMP4_MAX = 576;
// Largest ICMPv6 error: IPv6's minimum MTU.
inline constexpr size_t NET_ICMP6_MAX = 1280;
// Room an output buffer needs for an error of either family.
inline constexpr size_t NET_ICMP_MAX = NET_ICMP6_MAX;

// Builds the error of `kind` answering the IP packet (len bytes, as read
// from the device) into out (NET_ICMP_MAX bytes); mtu is the size to
// announce for NET_ICMP_TOO_BIG (IPv4 takes its low 16 bits; ignored for
// NET_ICMP_NO_ROUTE). Returns the error's length, or 0 when none may be
// sent (see above), when the packet is not IPv4 or IPv6, or when its header
// is shorter than it says.
size_t net_icmp_build(net_icmp_kind kind, const uint8_t *packet, size_t len, uint32_t mtu,
                      uint8_t *out);

// The Internet checksum (RFC 1071) of len bytes, added to the running sum
// `sum` (0 to start); the result is the final, complemented 16-bit value.
uint16_t net_icmp_checksum(const uint8_t *data, size_t len, uint32_t sum);

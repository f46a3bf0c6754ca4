// How large an inner IP packet the net wire carries: the room a data
// message takes around it on the outer path, the limit `krel-check` holds a
// file's `mtu` to, and the size a packet for one peer may have.
//
// An inner packet of mtu bytes goes out as one UDP datagram of
//   outer IP and UDP headers (28 for IPv4, 48 for IPv6)
//   + data message header and tag (32) + inner packet header and payload
//   section type (5) + mtu,
// which must fit a 1,500-byte path: mtu at most 1,435 on IPv4 links and
// 1,415 on IPv6 links. The transport sizes its packets for IPv6 on either
// family (DEZE_NET_PAYLOAD_MAX), so 1,415 is the most on both for now.
#pragma once

#include <cstdint>

// The outer path the data plane sizes packets for: Ethernet's 1,500 bytes.
inline constexpr unsigned NET_PATH_MTU = 1500;
// Outer IP and UDP headers of a link, by family.
inline constexpr unsigned NET_OUTER_IPV4 = 20 + 8;
inline constexpr unsigned NET_OUTER_IPV6 = 40 + 8;
// The data message around an inner packet: 16-byte header, 16-byte tag.
inline constexpr unsigned NET_DATA_OVERHEAD = 32;
// The inner packet around a payload: id and timestamp (4), the payload
// section's type (1).
inline constexpr unsigned NET_INNER_OVERHEAD = 5;
// The largest payload the transport takes (DEZE_NET_PAYLOAD_MAX).
inline constexpr unsigned NET_PAYLOAD_MAX =
    NET_PATH_MTU - NET_OUTER_IPV6 - NET_DATA_OVERHEAD - NET_INNER_OVERHEAD;

// The largest `mtu` that fits the path on a link of the family (IPv6 when
// v6), by the arithmetic alone.
constexpr unsigned net_mtu_path_max(bool v6) {
    return NET_PATH_MTU - (v6 ? NET_OUTER_IPV6 : NET_OUTER_IPV4) - NET_DATA_OVERHEAD -
           NET_INNER_OVERHEAD;
}

// The largest `mtu` a file may give for a link of the family: the path's
// room, within what the transport carries.
constexpr unsigned net_mtu_max(bool v6) {
    return net_mtu_path_max(v6) < NET_PAYLOAD_MAX ? net_mtu_path_max(v6) : NET_PAYLOAD_MAX;
}

// The largest packet that may go to a peer that announced peer_mtu in its
// handshake (0: it announced none that limits us), within what the
// transport carries. A larger one is answered with "fragmentation needed"
// or "packet too big" carrying this size.
constexpr unsigned net_mtu_for_peer(uint16_t peer_mtu) {
    return peer_mtu != 0 && peer_mtu < NET_PAYLOAD_MAX ? peer_mtu : NET_PAYLOAD_MAX;
}

// The MTU a side announces in its handshake and gives its device: the
// file's `mtu`, or when it gives none (0) the most the transport carries.
constexpr unsigned net_mtu_own(int file_mtu) {
    return file_mtu > 0 ? static_cast<unsigned>(file_mtu) : NET_PAYLOAD_MAX;
}

static_assert(net_mtu_path_max(false) == 1435 && net_mtu_path_max(true) == 1415);
static_assert(net_mtu_max(false) == 1415 && net_mtu_max(true) == 1415);

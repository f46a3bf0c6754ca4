// The net wire's data plane in `krel up`: the instance's TUN device joined
// to its net-wire connections.
//
// - A packet read from the device goes to the peer whose allowed_ips hold
//   its destination (longest prefix, net_allowed) through the peer's
//   transport (deze_send). No peer: dropped, counted on the wire, and
//   answered on the device with ICMP or ICMPv6 "destination unreachable".
//   Larger than the peer takes (its handshake's MTU, within what the
//   transport carries, net_mtu): dropped, counted on the peer, answered with
//   ICMP "fragmentation needed" or ICMPv6 "packet too big".
// - A payload a peer's transport delivers is written to the device only if
//   its source is one the table gives to that same peer; otherwise dropped
//   and counted on the peer.
// - The device is made from the file's [global] section: tun_name, tun_ip
//   and tun_ip6 with their prefixes, mtu (when 0, the most the transport
//   carries, which the handshakes announce then too) and brought up; a route through it for every
//   peer's allowed_ips, except a prefix the device's own address already routes. The net-wire
//   sockets set don't-fragment, so an outer datagram is never split on the path.
// - The device takes the TUN driver's offloads where the kernel allows them:
//   a TCP super-packet it hands over is cut into the segments it stands for,
//   each routed as a packet read alone (the first one's verdict stands for
//   the rest: one that does not fit the peer is answered once, and the
//   super-packet dropped), and a checksum it left to finish is finished.
//   TCP segments peers deliver during one pass (a socket drained) that
//   continue each other are joined into super-packets, written once when
//   the pass ends (or sooner: a full one, or a packet of the flow that does
//   not join); every other packet is written at once, as without offloads.
//   The source check and the drop counts stay per delivered packet.
//
// The inproc wire has no part in it: its instances keep the TUN read
// handler that drops (tun_if). The routing table of [routing] plays no part
// either: allowed_ips route.
//
// Owned by the caller of net_plane_start (krel up), released by
// net_plane_stop before the instance is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_offload.h"

struct DEZE_CONN;
struct KREL_INSTANCE;
struct NET_ALLOWED;

// Room for one route's text ("address/prefix") and its NUL.
inline constexpr size_t NET_PLANE_ROUTE_TEXT_SIZE = 64;

struct NET_PLANE {
    KREL_INSTANCE *instance; // borrowed; its `tun` is the device
    NET_ALLOWED *allowed;    // owned: every net-wire peer's allowed_ips
    void *tun_handle;        // event-loop registration of the device, or null
    // The routes this plane added (removed again at stop), as `ip` took them.
    char (*routes)[NET_PLANE_ROUTE_TEXT_SIZE];
    size_t route_count;
    // Whether the device has the offloads (net_offload): a virtio_net_hdr
    // before every packet each way, and TCP super-packets read from it.
    bool offloaded;
    uint8_t *in; // owned: the read buffer, of in_size bytes
    size_t in_size;
    uint8_t *segment; // owned when offloaded: a segment of a super-packet being cut
    // With the offloads: the TCP segments peers deliver during a pass,
    // joined per flow and written when the pass ends (the wire's pass hook);
    // each run's owner is the peer that delivered it.
    net_offload_joins joins;
};

// ---- the decisions, apart from the device (tests call them directly) --------

// What becomes of a packet read from the device.
enum net_plane_route_t {
    NET_PLANE_SEND = 0, // to *conn's transport
    NET_PLANE_NOT_IP,   // dropped: not IPv4 or IPv6 of a whole header
    NET_PLANE_NO_PEER,  // dropped, answered with "destination unreachable"
    NET_PLANE_TOO_BIG,  // dropped, answered with "fragmentation needed" / "packet too big" of *mtu
};

// Routes a packet (len bytes) by its destination: the peer of the longest
// allowed prefix holding it (into *conn), and the most that peer takes
// (into *mtu; see net_mtu_for_peer).
net_plane_route_t net_plane_route(const NET_ALLOWED *allowed, const uint8_t *packet, size_t len,
                                  DEZE_CONN **conn, unsigned *mtu);

// Whether a packet (len bytes) that conn's peer delivered may be written to
// the device: an IPv4 or IPv6 packet whose source the table gives to conn.
// 0 when it may; 1 when it is not IP (malformed); 2 when its source is not
// the peer's (bad source).
int net_plane_source_check(const NET_ALLOWED *allowed, const DEZE_CONN *conn, const uint8_t *packet,
                           size_t len);

// Whether the instance's file asks for a data plane: a tun_ip, a tun_ip6 or
// any peer's allowed_ips. A file with none runs the wire alone (handshakes
// and keepalives), with no device.
bool net_plane_wanted(const KREL_INSTANCE *instance);

// Starts the data plane of an instance whose connections are set up: the
// allowed-prefix table, the device with its addresses, MTU and routes, the
// device's read handler on the instance's loop, delivery on every net-wire
// connection, and don't-fragment on every net-wire socket. Prints one line
// when it is up:
//   "[NET] device NAME up: mtu N, ADDRESS/PREFIX[, ...], R route(s)"
// Null on failure, with a line on standard error saying which step failed
// (after the TUN module's own log lines); nothing of it is left then.
NET_PLANE *net_plane_start(KREL_INSTANCE *instance);

// Ends the data plane: delivery and the read handler off, the routes it
// added removed, the device closed (the kernel removes it with its last
// descriptor), the plane freed. Null does nothing.
void net_plane_stop(NET_PLANE *plane);

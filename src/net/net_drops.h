// Datagrams the net wire drops: counted by reason (the results of the
// message modules, net_messages.h, and of the peer and session layer), and
// the summary lines a user reads, at most one a second per reason. A dropped
// datagram prints nothing else.
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "net_messages.h"

struct net_drops {
    uint64_t total[NET_RESULT_COUNT];      // since start
    uint64_t unreported[NET_RESULT_COUNT]; // since the last line of that reason
    uint64_t last_line[NET_RESULT_COUNT];  // monotonic units; 0: none printed yet
};

// Inner IP packets the data plane drops, by reason: a peer's
// (NET_PEER::packet_drops), or the wire's (NET_WIRE::packet_drops) for a
// packet that names no peer. Counted only; nothing is printed per packet.
struct net_packet_drops {
    uint64_t not_ip;      // read from the device: neither IPv4 nor IPv6 of a whole header
    uint64_t no_peer;     // read from the device: no peer's allowed_ips hold its destination
    uint64_t too_big;     // read from the device: larger than the peer's MTU (ICMP sent back)
    uint64_t not_taken;   // read from the device: the peer's transport refused it (memory)
    uint64_t malformed;   // from the peer: not an IPv4 or IPv6 packet of a whole header
    uint64_t bad_source;  // from the peer: its source is not one of the peer's allowed_ips
    uint64_t not_written; // from the peer: the device refused it
};

// Counts one drop for `reason` (not NET_OK) at `now` (monotonic units) of a
// datagram from `from` (may be null) and, when no line of that reason went
// out in the last second, prints on standard output
//   "[NET] dropped <n> datagram(s): <reason> (latest from <address>:<port>)"
// with n the drops of that reason since its previous line, the reason in
// words ("bad mac1", "unknown index", "replayed initiation", ...).
void net_drop(net_drops *d, net_result reason, const sockaddr_storage *from, uint64_t now);

// The reason in words, as the summary line gives it ("bad mac1"); "" for
// NET_OK and for a value beyond the reasons.
const char *net_drop_text(net_result reason);

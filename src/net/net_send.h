// The send side of the net wire: the one call through which the sending
// side of a connection hands the wire an inner packet, and the keepalives
// and handshake messages the wire sends by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct DEZE_CONN;
struct DEZE_LINK;
struct DEZE_SOCKET;
struct NET_PEER;

// Largest inner packet a data message carries: what the receive path's
// 1,536-byte buffer holds after the 32 bytes of header and tag.
inline constexpr size_t NET_MAX_INNER = 1536 - 32;

// Seals one inner packet (len bytes, DEZE inner packet format) under the
// current session of the net-wire connection `conn` and sends it on `link`
// (one of conn's links; null: the connection's first link, or the address
// the peer was last heard from when it has no link of its own). Returns 0
// when the kernel took the datagram, -1 otherwise: conn is null or not of
// the net wire, len is 0 or above NET_MAX_INNER, the link is not conn's,
// there is no session that may seal (none yet, the responder still waiting
// for key confirmation, or past REJECT_AFTER_TIME: a handshake is started
// then, and the packet is not kept), or the send failed. Prints nothing per
// packet. Runs on the connection's event-loop thread.
int net_send_inner(DEZE_CONN *conn, DEZE_LINK *link, const uint8_t *data, size_t len);

// Sends a keepalive (a data message without plaintext) on the current
// session at `now`, or starts a handshake when there is none. 0 or -1.
int net_send_keepalive(NET_PEER *peer, uint64_t now);

// Sends len bytes to `to` through the socket. 0, or -1 when the kernel
// refused them.
int net_send_bytes(const DEZE_SOCKET *sock, const sockaddr_storage *to, const uint8_t *bytes,
                   size_t len);

// The send side of the net wire: the one call through which the sending
// side of a connection hands the wire an inner packet, and the keepalives
// and handshake messages the wire sends by itself, with the peer's
// event-loop timer that runs them when due. It stands on the peer
// (net_peer.h: records, sessions, roaming), which stands on the wire's
// instance state (net_wire.h); the receive path stands on all three. The
// peer's and wire's operations here keep the names they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct DEZE_CONN;
struct DEZE_LINK;
struct DEZE_SOCKET;
struct KREL_INSTANCE;
struct NET_PEER;
struct NET_WIRE;

// Largest inner packet a data message carries: what the receive path's
// 1,536-byte buffer holds after the 32 bytes of header and tag.
inline constexpr size_t NET_MAX_INNER = 1536 - 32;

// Seals one inner packet (len bytes, DEZE inner packet format) under the
// current session of the net-wire connection `conn` and sends it on `link`
// (one of conn's links; null: the connection's first link, or the address
// the peer was last heard from when it has no link of its own). Returns 0
// when the kernel took the datagram, or, during a pass (net_pass.h), when it
// waits in the socket's batch for the pass's end (a refusal found then is
// counted as one at once would be: the link's send error and the
// connection's transmit error); -1 otherwise: conn is null or not of
// the net wire, len is 0 or above NET_MAX_INNER, the link is not conn's,
// there is no session that may seal (none yet, the responder still waiting
// for key confirmation, or past REJECT_AFTER_TIME: a handshake is started
// then, and the packet is not kept), or the send failed. Prints nothing per
// packet. Runs on the connection's event-loop thread.
int net_send_inner(DEZE_CONN *conn, DEZE_LINK *link, const uint8_t *data, size_t len);

// Sends a keepalive (a data message without plaintext) on the current
// session at `now`, or starts a handshake when there is none. 0 or -1.
int net_send_keepalive(NET_PEER *peer, uint64_t now);

// Sends len bytes to `to` through the socket at once, pass or not: the
// handshake messages, a few a session, whose sender goes on from the
// kernel's answer. 0, or -1 when the kernel refused them.
int net_send_bytes(const DEZE_SOCKET *sock, const sockaddr_storage *to, const uint8_t *bytes,
                   size_t len);

// Sends what the sockets of the wire's instance gathered during a pass, and
// counts each message as net_send_inner would have at once. The end of the
// outermost pass calls it. Null does nothing.
void net_send_flush(NET_WIRE *wire);

// Sends what the socket gathered and releases its batch: for the socket's
// removal, while its descriptor and links are still there. Null does nothing.
void net_send_release_batch(DEZE_SOCKET *sock);

// ---- a peer's handshakes and timers -------------------------------------------

// Starts the first handshake of a peer that has links of its own (a client
// section with `link=`); nothing for one that only answers. Call once its
// links exist.
void net_peer_start(NET_PEER *peer);

// Starts a round of initiations at `now` unless one is in progress (or
// sends the next initiation of the round when `retry`). -1 when there is no
// link to send it on or it could not be made.
int net_peer_initiate(NET_PEER *peer, uint64_t now, bool retry);

// Runs the actions of the peer's timers due at `now` and arms its event-loop
// timer at the next deadline.
void net_peer_tick(NET_PEER *peer, uint64_t now);

// Arms (or moves) the peer's event-loop timer at its next deadline, as seen
// at `now`. Called after every event that changes a deadline.
void net_peer_reschedule(NET_PEER *peer, uint64_t now);

// Runs the timers of every peer at the monotonic clock's now: for a test
// that moved the clock through its seam, and for nothing else (the event
// loop runs each peer's timer by itself). Null does nothing.
void net_wire_run_timers(KREL_INSTANCE *instance);

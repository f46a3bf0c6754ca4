// A net-wire peer: what a connection of the net wire keeps beside the DEZE
// connection it belongs to. The peer's static key and node id, the latest
// initiation timestamp accepted from it, its sessions (current, previous
// and, while this side waits for key confirmation, next), the handshake
// this side started and waits for, the cookie it gave us, the address it
// was last heard from, and its timers on the monotonic clock.
//
// Owned by its connection (DEZE_CONN::net_peer): made by net_peer_attach,
// released by net_peer_free from the connection's close. Every secret it
// holds (sessions' keys, the handshake's ephemeral and chaining keys, the
// static-static secret) is wiped when dropped and never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "net_cookie.h"
#include "net_drops.h"
#include "net_handshake.h"
#include "net_timers.h"

struct DEZE_CONN;
struct DEZE_LINK;
struct DEZE_SOCKET;
struct NET_SESSION;
struct NET_WIRE;

struct NET_PEER {
    NET_PEER *next_peer;  // in the wire's list of peers
    NET_WIRE *wire;       // the instance's net-wire state
    DEZE_CONN *conn;      // the connection this peer belongs to
    uint8_t static_key[NET_KEY_SIZE];     // the peer's static public key
    uint8_t static_secret[NET_SECRET_SIZE]; // DH(our static, its static), cached
    uint8_t mac1_key[NET_MAC1_KEY_SIZE];  // for messages we send it
    uint64_t node_id;     // the peer's, from its handshake message; 0 until then
    uint16_t mtu;         // the peer's, likewise
    unsigned keepalive;   // seconds, from its client section; 0 is off
    uint8_t latest_timestamp[NET_TIMESTAMP_SIZE]; // of the latest initiation accepted
    bool has_timestamp;
    NET_SESSION *current;  // seals what we send
    NET_SESSION *previous; // still opens what was in flight
    NET_SESSION *next;     // responder: made, not confirmed by data yet
    NET_HANDSHAKE handshake; // ours, while it waits for its response
    uint8_t handshake_mac1[NET_MAC_SIZE]; // its mac1, what a cookie reply seals under
    unsigned attempts;       // initiations sent in the current round
    NET_COOKIE_HELD cookie;  // the peer's latest cookie reply
    // The link the peer was last heard on when it has no link of its own
    // (a client section without `link=`): a server link of ours, moved to
    // every new source of an authenticated datagram (roaming).
    DEZE_LINK *learned;
    net_timers timers;
    // The jitter of the silence check that data we send arms: drawn at
    // creation and again each time that check starts a handshake, so that a
    // stream of packets, which re-arms the check whenever the peer answers,
    // spends no system call on it.
    uint64_t data_jitter;
    // Data messages that opened and that the kernel took, keepalives apart;
    // the line printed when the peer is released reports them. Their bytes
    // on the wire (header and tag included) are for `krel show`.
    uint64_t received_data, received_keepalives, sent_data, sent_keepalives;
    uint64_t received_bytes, sent_bytes;
    // Transport packets that waited in a pass's send batch and that the
    // kernel then refused: what the transport counts as its transmit errors
    // when a send fails at once (`krel show` adds the two).
    uint64_t transmit_refused;
    // The data plane's inner packets of this peer that it dropped.
    net_packet_drops packet_drops;
    void *timer;        // event-loop timer handle at timer_at, or null
    uint64_t timer_at;
};

// Makes the net-wire peer of `conn` with the peer's static public key (64
// bytes) and `keepalive` (seconds, 0 off), and marks the connection as one
// of the net wire. 0, or -1 for a key that fails the key check, a connection
// that has a peer already, or when memory or the library fails.
int net_peer_attach(DEZE_CONN *conn, const uint8_t *static_key, unsigned keepalive);

// Releases the peer: sessions and handshake wiped, indices and timer given
// back, off the wire's list. The connection's links are its own. A peer that
// ever exchanged data messages says so first:
//   "[NET] closing with node <id> (key <k>): received <n> data, <m> keepalives;
//    sent <n> data, <m> keepalives" (one line). Null does nothing.
void net_peer_free(NET_PEER *peer);

// "node <id in hex> (key <first 4 bytes of the public key in hex>)": how
// lines name a peer. buf holds NET_PEER_NAME_SIZE.
inline constexpr size_t NET_PEER_NAME_SIZE = 48;
const char *net_peer_name(const NET_PEER *peer, char *buf);

// The peer of the wire whose static public key this is (64 bytes), or null.
// Named for the wire whose list it searches.
NET_PEER *net_wire_find_peer(const NET_WIRE *wire, const uint8_t *static_key);

// ---- used by the receive and send paths -------------------------------------
// What a peer sends and when (initiations, keepalives, its event-loop timer)
// is net_send.h's, above this module.

// Installs a session made by a handshake at `now`: the initiator's becomes
// current, with the old next (a handshake the peer started meanwhile) or
// else the old current as previous; the responder's becomes next (the old
// next and the previous are dropped). Takes ownership.
void net_peer_install(NET_PEER *peer, NET_SESSION *s, uint64_t now);

// The responder's key confirmation: the first data on `next` arrived at
// `now`, so it becomes current and the old current previous.
void net_peer_confirm(NET_PEER *peer, uint64_t now);

// Forgets the handshake this side waits for (wiped, its index given back).
void net_peer_drop_handshake(NET_PEER *peer);

// Drops every session of the peer (current, previous, next), keys wiped and
// indices given back.
void net_peer_drop_sessions(NET_PEER *peer);

// The link to send to the peer on when the caller names none: the first
// link of the connection, or the learned one. Null when there is none.
DEZE_LINK *net_peer_default_link(const NET_PEER *peer);

// Roaming: an authenticated datagram came from `from` on `sock`. A peer
// without links of its own moves its learned link there (made on first
// use); one with links keeps their configured addresses. The link the
// datagram counts as arriving on: the connection's link on that socket and
// address, else the learned link, else the connection's first link.
DEZE_LINK *net_peer_heard_from(NET_PEER *peer, DEZE_SOCKET *sock, const sockaddr_storage *from);

// Whether the peer has links of its own (a client section with `link=`):
// such a peer calls; one without only answers and calls back where it was
// last heard.
bool net_peer_has_own_links(const NET_PEER *peer);

// Cancels the peer's event-loop timer, if armed.
void net_peer_cancel_timer(NET_PEER *peer);

// Prints "[NET] <what> <peer's name>" (one line).
void net_peer_print(const NET_PEER *peer, const char *what);

// A random jitter below NET_REKEY_JITTER.
uint64_t net_peer_jitter(void);

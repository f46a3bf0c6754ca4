// The net wire's state of one instance: its static key in the handshake's
// form, the mac1 key of messages sent to it, its cookie secrets, the table
// of its indices, the initiation limits, the drop counts and its peers.
//
// Owned by the instance (KREL_INSTANCE::net_wire), made on first use by
// net_wire_of and released by net_wire_free once every connection is closed
// (each connection releases its own peer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_cookie.h"
#include "net_drops.h"
#include "net_handshake.h"
#include "net_index.h"
#include "net_ratelimit.h"

struct KREL_INSTANCE;
struct NET_PEER;

// The room one read of a net-wire socket fills: NET_READ_MESSAGES messages
// of NET_READ_MESSAGE_ROOM bytes each, since any message may be a run of
// datagrams the kernel joined, and a run is at most one IP datagram long.
inline constexpr int NET_READ_MESSAGES = 8;
inline constexpr size_t NET_READ_MESSAGE_ROOM = 65536;

struct NET_WIRE {
    KREL_INSTANCE *instance;
    NET_KEYPAIR static_key;              // the instance's key pair; the private half wiped at free
    uint8_t mac1_key[NET_MAC1_KEY_SIZE]; // HASH("mac1----" || our public key)
    NET_COOKIE_SECRETS cookie_secrets;   // wiped at free
    net_index_table indices;
    net_ratelimit *ratelimit; // owned (a table of NET_RATELIMIT_SLOTS sources)
    net_load_meter load;
    net_drops drops;
    net_packet_drops packet_drops; // the data plane's, of packets that name no peer
    NET_PEER *peers;               // every peer of the instance, newest first; not owned
    // The open passes (net_pass.h): nested callbacks count, the outermost
    // one's end flushes. The hook is the data plane's, or null.
    unsigned pass_depth;
    void (*pass_hook)(void *arg);
    void *pass_hook_arg;
    // The read room (net_wire_read_room), mapped on first use; null before.
    // It holds datagrams as they came (each is opened in a block of its
    // own), so nothing in it needs wiping. One per wire, not per socket: a read's messages are
    // handed on before the next read, and one instance's sockets are read one at a time.
    uint8_t *read_room;
};

// The instance's net-wire state, made on first use from its key pair. Null
// for a null instance or when memory or the library fails.
NET_WIRE *net_wire_of(KREL_INSTANCE *instance);

// Releases the instance's net-wire state (secrets wiped). Every connection
// of the wire must be closed first (each releases its peer, which points
// here). Null, or an instance without it,
// does nothing.
void net_wire_free(KREL_INSTANCE *instance);

// The wire's read room, NET_READ_MESSAGES * NET_READ_MESSAGE_ROOM bytes,
// mapped on first use (its pages cost memory only once the kernel has
// written into them), or null when it cannot be mapped.
uint8_t *net_wire_read_room(NET_WIRE *wire);

// Whether a pass (net_pass.h) is open on the wire: data messages then wait
// in their socket's batch. False for null.
bool net_wire_in_pass(const NET_WIRE *wire);

// Replaces the cookie secret when it is due at `now` (monotonic units).
void net_wire_refresh_cookie_secret(NET_WIRE *wire, uint64_t now);

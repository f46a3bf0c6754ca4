// The live state of one running instance as `krel show` reports it: per
// peer its node id and key fingerprint, its endpoints with their smoothed
// round trips, the age of its latest handshake, what went each way, the
// sending side's resends and skipped ids, and its drops by reason; per
// instance its listening sockets and the drops no peer owns.
//
// A report is a copy, taken in one pass over the instance's records
// (connections, their net-wire peers and reliable transports, the sockets
// and the wire's drop counts), so that formatting it (tools/krel_show)
// never reads the live records. It holds no secret: a key appears only as
// the fingerprint that log lines name it by.
//
// Made by krel_report_build (one block per array, zero-filled) and released
// by krel_report_free. A report written by hand (tests) may point at arrays
// of its own and is never passed to krel_report_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "config_parser.h"
#include "tun_if.h"

struct KREL_INSTANCE;

// The first 4 bytes of a public key in hex, as log lines name keys, and a NUL.
inline constexpr size_t KREL_REPORT_KEY_SIZE = 9;
// Drop reasons one list holds: the wire's own and room for the data plane's.
inline constexpr size_t KREL_REPORT_DROPS_MAX = 32;

// One count of drops. name is the reason's short name (the JSON key), text
// what a person reads; both point at static text.
struct krel_report_count {
    const char *name;
    const char *text;
    uint64_t count;
};

// Drops by reason, every reason the counting module knows (zero counts
// included, in its order).
struct krel_report_drops {
    krel_report_count items[KREL_REPORT_DROPS_MAX];
    size_t count;
};

// One path to a peer.
struct krel_report_link {
    char server[CFG_NAME_SIZE]; // the server section whose socket carries it; "" if none
    sockaddr_storage endpoint;  // the peer's address and port
    bool learned;               // not configured: where the peer was last heard from
    uint32_t srtt_x8;           // smoothed round trip, time-base units (0.1 ms) times 8
    uint16_t rtt_samples;       // 0: not measured yet
};

struct krel_report_peer {
    char name[CFG_NAME_SIZE];   // its client section
    uint64_t node_id;           // 0 until its first handshake message
    char key[KREL_REPORT_KEY_SIZE];
    bool has_handshake;         // a session was made
    uint64_t handshake_age;     // since the latest one, time-base units
    // Data messages each way (keepalives included) and their bytes on the
    // wire (header and tag included).
    uint64_t rx_bytes, rx_packets, tx_bytes, tx_packets;
    uint64_t resends;           // packets sent again on request or as a tail probe
    uint64_t skipped;           // ids given up (at the bound or for memory)
    krel_report_drops drops;    // what its transport and the data plane dropped
    krel_report_link *links;
    size_t link_count;
};

// One socket the instance listens on.
struct krel_report_listen {
    char server[CFG_NAME_SIZE];
    sockaddr_storage addr;
};

struct krel_report {
    char name[CFG_NAME_SIZE]; // the instance's name (its file's base name)
    uint64_t node_id;
    char key[KREL_REPORT_KEY_SIZE];
    char device[TUN_IFNAME_SIZE]; // the TUN device of the data plane; "" when none is open
    int device_mtu;
    krel_report_listen *listening;
    size_t listen_count;
    krel_report_drops drops;  // the wire's refusals of datagrams, and inner packets of no peer
    krel_report_peer *peers;  // in the order of the file's client sections
    size_t peer_count;
};

// The report of `instance` named `name` (at most CFG_NAME_SIZE - 1 bytes
// kept), at `now` on the net wire's monotonic clock. Peers are the net-wire
// connections. Null for null arguments or when memory runs out.
krel_report *krel_report_build(const KREL_INSTANCE *instance, const char *name, uint64_t now);

// Releases a report made by krel_report_build. Null does nothing.
void krel_report_free(krel_report *report);

// Appends one count to a list; a full list keeps what it has.
void krel_report_add_count(krel_report_drops *drops, const char *name, const char *text,
                           uint64_t count);

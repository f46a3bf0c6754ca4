// DEZE sockets, links and datagrams: the UDP side of the transport.
//
// Every DEZE datagram is
//   sc_encrypt(timestamp (2, little-endian) | message) | clear tail
// where only INIT requests carry a clear tail (the sender's 64-byte public
// key). Messages by first byte: 2 INIT request, 3 its response, 4 INIT
// request without reset, 5 its response, anything else an inner packet.
//
// This header is the transport's surface for the rest of the system: it
// also brings in the connection (deze.h), the sockets and receive path
// (deze_socket.h) and the setup from configuration (deze_setup.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "deze.h"

struct KREL_INSTANCE;
struct DEZE_SOCKET;

// Largest datagram sent: encrypted part plus clear tail.
inline constexpr int DEZE_MAX_DATAGRAM = 1480;
// Stack buffer of the send path.
inline constexpr size_t DEZE_SEND_BUFFER = 1600;
// Bytes sc_encrypt adds: 4 of CRC-32 and 8 of tag.
inline constexpr size_t DEZE_SEAL_OVERHEAD = 12;
// The datagram timestamp in front of every message.
inline constexpr size_t DEZE_TIMESTAMP_BYTES = 2;
// Largest message of a datagram without clear tail: 1480 - 2 - 12.
inline constexpr size_t DEZE_MAX_MESSAGE =
    DEZE_MAX_DATAGRAM - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD;
static_assert(DEZE_MAX_MESSAGE == 1466);

// Message codes of the handshake.
inline constexpr uint8_t DEZE_MSG_INIT_REQUEST = 2;
inline constexpr uint8_t DEZE_MSG_INIT_RESPONSE = 3;
inline constexpr uint8_t DEZE_MSG_INIT_REQUEST_NORESET = 4;
inline constexpr uint8_t DEZE_MSG_INIT_RESPONSE_NORESET = 5;
// INIT request: code, node id (8), MTU (2), keepalive (2); then the key.
inline constexpr size_t DEZE_INIT_REQUEST_LEN = 13;
// INIT response: code, node id (8), MTU (2).
inline constexpr size_t DEZE_INIT_RESPONSE_LEN = 11;
// Raw public key in the clear tail of an INIT request.
inline constexpr size_t DEZE_PUBLIC_KEY_LEN = 64;
// Datagrams of the handshake on the wire: sealed timestamp and message,
// then (requests only) the key in clear.
inline constexpr size_t DEZE_INIT_DATAGRAM =
    DEZE_TIMESTAMP_BYTES + DEZE_INIT_REQUEST_LEN + DEZE_SEAL_OVERHEAD + DEZE_PUBLIC_KEY_LEN;
inline constexpr size_t DEZE_INIT_RESPONSE_DATAGRAM =
    DEZE_TIMESTAMP_BYTES + DEZE_INIT_RESPONSE_LEN + DEZE_SEAL_OVERHEAD;
static_assert(DEZE_INIT_DATAGRAM == 91 && DEZE_INIT_RESPONSE_DATAGRAM == 25);
// Heap block of an INIT request datagram.
inline constexpr size_t DEZE_INIT_DGRAM_ALLOC = 116;

// Link defaults, whatever the configuration says.
inline constexpr uint16_t DEZE_LINK_MTU = 1500;
inline constexpr uint16_t DEZE_LINK_KEEPALIVE = 30;

// INIT retry back-off, in time-base units (0.1 ms): 50 ms at first, doubled
// at every tenth request, never above 5 s.
inline constexpr uint16_t DEZE_INIT_TIMEOUT_FIRST = 500;
inline constexpr uint16_t DEZE_INIT_TIMEOUT_MAX = 50000;
inline constexpr uint16_t DEZE_INIT_BACKOFF_EVERY = 10;

// Link table of a socket: first capacity, doubled when full.
inline constexpr size_t DEZE_LINK_TABLE_FIRST = 8;
// A table of this many entries or more takes new links into a small sorted
// staging table first, merged into the main one when it is full: an
// insertion then moves at most the staging table, and the whole table moves
// once per DEZE_LINK_STAGE_MAX insertions instead of at every one.
inline constexpr size_t DEZE_LINK_STAGE_FROM = 4096;
inline constexpr size_t DEZE_LINK_STAGE_MAX = 256;

// One path of a connection: a local socket plus the peer's UDP address.
struct DEZE_LINK {
    uint32_t ip_port_hash;         // sockaddr_hash(remote_addr); key in the socket table
    DEZE_LINK *next;               // next link of the same connection
    DEZE_CONN *deze;               // owning connection
    DEZE_SOCKET *conn;             // socket the link sends through (may be null)
    sockaddr_storage remote_addr;  // the peer's address, copied whole
    uint16_t mtu;                  // DEZE_LINK_MTU, then the INIT response's MTU
    uint16_t keepalive_interval;   // DEZE_LINK_KEEPALIVE, carried in INIT requests
    uint8_t is_server;             // 1: made by the server side on an INIT request
    uint8_t initialized;           // 1 once the INIT response arrived (client links)
    void *init_timer;              // INIT retry timer handle, null when none
    uint16_t init_timeout;         // current retry interval, time-base units
    uint16_t init_retry_count;     // INIT requests sent
    uint64_t last_activity;        // calendar seconds at creation
    uint64_t last_recv_local_time; // time-base units at the latest decrypted datagram
    uint16_t last_recv_timestamp;  // datagram timestamp of that datagram
    size_t encrypt_errors;         // never written
    size_t decrypt_errors;         // never written
    size_t send_errors;            // failed datagram sends
    size_t recv_errors;            // never written
    size_t total_encrypted;        // bytes the kernel accepted for sending
    size_t total_decrypted;        // never written
};

// A link may carry data: server links from creation, client links once the
// INIT response has arrived.
inline bool deze_link_ready(const DEZE_LINK *link) {
    return link->is_server != 0 || link->initialized != 0;
}

// One bound UDP socket watched by the event loop.
struct DEZE_SOCKET {
    DEZE_SOCKET *next;           // next socket of the instance
    KREL_INSTANCE *instance;     // owning instance
    int fd;                      // UDP descriptor
    sockaddr_storage local_addr; // bound address, all zero when unbound
    size_t max_channels;         // capacity of links
    size_t num_channels;         // entries used in links
    DEZE_LINK **links;           // not owned; ascending by ip_port_hash, each address once
    int errorcode;               // code of the latest rejected incoming datagram
    size_t pkt_format_errors;    // rejected incoming datagrams
    void *socket_id;             // event-loop registration of fd
    // Staging table of a large link table (see DEZE_LINK_STAGE_FROM):
    // ascending by ip_port_hash like links, DEZE_LINK_STAGE_MAX entries of
    // room once made; an address is in one of the two tables at most.
    DEZE_LINK **staged;
    size_t num_staged;
};

// One datagram on its way to or from the wire. The record has no fixed
// size: users allocate the header plus room for data.
struct DEZE_DGRAM {
    DEZE_LINK *link;        // link to send through, or the link it arrived on
    uint16_t data_len;      // bytes in data
    uint16_t noencrypt_len; // how many of the last bytes of data travel in clear
    uint16_t timestamp;     // datagram timestamp (little-endian on the wire)
    uint8_t data[];         // the message
};
// The timestamp and the message form one run of memory that is sealed from
// and opened into in one piece.
static_assert(offsetof(DEZE_DGRAM, data) == offsetof(DEZE_DGRAM, timestamp) + 2,
              "timestamp and data must be contiguous");
// Every datagram block is this header plus its data: the INIT request's
// 116 bytes hold its 77, an application send takes its length plus 16.
static_assert(sizeof(DEZE_DGRAM) == 16);
static_assert(sizeof(DEZE_DGRAM) + DEZE_INIT_REQUEST_LEN + DEZE_PUBLIC_KEY_LEN <=
              DEZE_INIT_DGRAM_ALLOC);

// A new link of connection `deze` to `remote_addr` (copied whole), appended
// to the connection's links and entered in the table of `conn` when given (a
// full table that cannot grow, or an address already present, leaves it out
// of the table silently; a different address with the same hash is
// entered beside the other). A client link (is_server 0) sends its first INIT
// request at once and arms its retry timer. Null for a null address or when
// the record cannot be allocated; `deze` must not be null.
DEZE_LINK *deze_link_new(DEZE_CONN *deze, DEZE_SOCKET *conn, const sockaddr_storage *remote_addr,
                         uint8_t is_server);

// Cancels the retry timer, takes the link off its connection's list and out
// of its socket's table (only when the entry there is this link) and frees
// it. A null link or one without connection is left alone.
void deze_link_close(DEZE_LINK *link);

// The link in e_sock's table for addr: found by its hash, then compared
// over the bytes the hash covers, since two addresses may share a hash.
// Null when there is none (also for null arguments).
DEZE_LINK *deze_link_find_by_addr(DEZE_SOCKET *e_sock, const sockaddr_storage *addr);

// Seals the first data_len - noencrypt_len bytes of dgram (with the current
// timestamp in front) under the link's connection context, appends the clear
// tail and sends the datagram to the link's peer. Returns the bytes sent, or
// -1 after counting the failure in the link's send_errors and printing it:
// error 1 an empty part to seal or one above 1480 bytes, error 2 sealing
// produced nothing or the datagram would exceed 1480 bytes, error 3 the
// kernel refused it or the link has no socket. Sets dgram->timestamp. A null
// datagram, link or connection gives -1 with nothing printed or counted.
int deze_encrypt_send(DEZE_DGRAM *dgram);

// Sends len bytes through the ready link that e_sock has for addr. Returns
// the bytes sent, or -1 for null arguments, len 0, no link (printed), a link
// still waiting for its INIT response (printed; an INIT request goes out if
// no retry is armed) or a failed send.
int deze_connections_send(DEZE_SOCKET *e_sock, const uint8_t *data, size_t len,
                          const sockaddr *addr, socklen_t addr_len);

// Transport internals, used across the transport's source files and by its
// tests.

// CRC-32 over the first 16 bytes of an AF_INET address, else its first 28.
uint32_t sockaddr_hash(const sockaddr_storage *addr);

// Position of an entry with this hash in e_sock's main table (links), or
// the bitwise complement of its insertion point when absent (-1 for a null
// socket or an empty table). Entries with one hash are adjacent; which of
// them the position names is not fixed.
int find_link_index(const DEZE_SOCKET *e_sock, uint32_t hash);

// Sends one INIT request on the link and, for a client link, re-arms the
// retry timer with the back-off interval. Nothing happens when the link, its
// connection or instance is missing or the datagram cannot be allocated.
void deze_link_send_init(DEZE_LINK *link);

// Event-loop callback of the INIT retry timer (arg: the link). Forgets the
// fired timer and sends the next request while the link is not ready.
void deze_link_init_timer_cbk(void *arg);

#include "deze_setup.h"
#include "deze_socket.h"

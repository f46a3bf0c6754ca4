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
#include "deze_setup.h"
#include "deze_socket.h"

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

// Starts loading, without waiting for it, the record of the link that
// deze_link_find_by_addr would find for addr (the first entry of its hash),
// so that work done before the lookup overlaps the load: with many peers
// the record is out of cache when its peer's next datagram comes. Returns
// that link's connection, read from the table without touching the link,
// so that the caller can ask for its record too (deze_conn_prefetch_rx);
// null when there is none. Changes nothing; null arguments give null.
const DEZE_CONN *deze_link_prefetch_by_addr(DEZE_SOCKET *e_sock, const sockaddr_storage *addr);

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

// Cancels the link's INIT retry timer, if one is armed, and forgets it.
void deze_link_cancel_init_timer(DEZE_LINK *link);

// Closes every link that sends through the socket, whether it holds an
// entry of the socket's link table or not (its address was taken, or the
// table could not grow), and releases the table. Each link forgets the
// socket before it is closed, so the close never edits this table again.
void deze_socket_close_links(DEZE_SOCKET *e_sock);

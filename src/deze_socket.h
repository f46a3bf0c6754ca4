// DEZE sockets of an instance and the one receive path of the transport:
// INIT requests from unknown addresses (the server side of the handshake),
// INIT responses and inner packets on known links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "deze_connections.h"

// Bytes of a datagram the receive path reads.
inline constexpr size_t DEZE_RECV_BUFFER = 1536;

// Receive error codes kept in DEZE_SOCKET::errorcode.
enum deze_recv_error_t : int {
    DEZE_RECV_SHORT_INIT = 1,      // unknown address: 64 bytes or less
    DEZE_RECV_BAD_KEY = 2,         // unknown address: clear tail is no public key
    DEZE_RECV_INIT_DECRYPT = 3,    // unknown address: does not decrypt
    DEZE_RECV_BAD_CODE = 4,        // unknown address: not code 2 or 4, or too short
    DEZE_RECV_KEY_MISMATCH = 5,    // unknown address: node id known under another key
    DEZE_RECV_DECRYPT = 6,         // known link: does not decrypt
    DEZE_RECV_SHORT_RESPONSE = 13, // known link: INIT response under 11 bytes
    DEZE_RECV_EMPTY = 46,          // known link: plaintext of 2 bytes or less
    DEZE_RECV_NO_CONN = 55,        // unknown address: connection not created
    DEZE_RECV_NO_LINK = 66,        // unknown address: server link not created
};

// A new non-blocking UDP socket of `instance`, bound to ip when given (else
// unbound AF_INET), at the head of the instance's list and registered with
// its event loop for reading. SO_MARK (so_mark > 0) and SO_BINDTODEVICE
// (netif_index naming an interface) failures are printed and skipped. `type`
// is not used. Null for a null instance or on allocation, family, socket or
// bind failure (printed; nothing is left behind).
DEZE_SOCKET *deze_socket_add(KREL_INSTANCE *instance, const sockaddr_storage *ip,
                             uint32_t netif_index, int so_mark, uint8_t type);

// Ends the socket's event-loop registration, closes the descriptor, closes
// every link that sends through it, takes it off its instance's list and
// frees it. Null does nothing.
void deze_socket_remove(DEZE_SOCKET *conn);

// Event-loop read callback of every DEZE socket (arg: the DEZE_SOCKET).
// Reads one datagram and handles it; a rejected datagram is printed with its
// code, which is stored in errorcode and counted in pkt_format_errors.
void deze_connections_read_callback(int fd, void *arg);

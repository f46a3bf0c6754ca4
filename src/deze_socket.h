// DEZE sockets of an instance and the one receive path of the transport:
// INIT requests from unknown addresses (the server side of the handshake),
// INIT responses and inner packets on known links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "deze_records.h"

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

// The receive path of sockets whose server section says `wire = net`. In
// the wire's order, each step dropping the datagram when it fails (counted
// by reason, net_drops.h):
//   1. type, exact size and zero reserved bytes;
//   2. mac1 of initiations and responses (no DH for a wrong one);
//   3. initiations: under load, a valid mac2 for the source or a cookie
//      reply instead; at most 20 a second (burst 5) per source address;
//   4. the handshake: initiations only from configured peer keys with a
//      timestamp later than the peer's latest; responses and cookie replies
//      only for a handshake this side waits for;
//   5. data: the receiver index names a session, the session may still
//      open, the counter is new to the replay window, then the tag.
// Datagrams are found by our index, never by the sender's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct DEZE_SOCKET;

// Datagrams a net-wire socket's read callback takes per wake-up: enough that
// a burst costs one wake-up and not one per datagram, few enough (about as
// much work as the device's reads of one wake) that a busy socket leaves the
// device and the other sockets of the loop their turn; what is left waits
// for the next pass. A run of datagrams the kernel joined is taken whole, so
// a pass that meets runs may go past the bound by what its last read held.
constexpr int NET_SOCKET_READS_PER_WAKE = 32;

// Prepares a net-wire socket's descriptor for net_socket_read: asks the
// kernel to keep runs of datagrams that a sender gave it as one (UDP
// segmentation) whole, so that one read takes a run. 0, or -1 where the
// kernel lacks the option (each datagram then comes alone, several to a
// read).
int net_socket_prepare(int fd);

// Event-loop read callback body of a net-wire socket: reads the datagrams
// waiting, up to NET_SOCKET_READS_PER_WAKE and up to NET_READ_MESSAGES
// (net_wire.h) to a read, and handles each in turn, a run cut into its
// datagrams at the size the kernel gives. The pass ends at EAGAIN, a read
// that found fewer than it asked for, or an error (which, if it persists, is
// the next wake's).
void net_socket_read(DEZE_SOCKET *sock, int fd);

// Handles one datagram of len bytes from `from` as if the socket had read
// it: the whole receive path after the system call (tests and fuzz
// harnesses feed it this way).
void net_receive_datagram(DEZE_SOCKET *sock, const uint8_t *bytes, size_t len,
                          const sockaddr_storage *from);

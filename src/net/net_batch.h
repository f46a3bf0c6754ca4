// A net-wire socket's send batch: the sealed datagrams a pass makes
// (net_pass.h), copied in with their destinations, and sent when the pass
// ends in as few system calls as the kernel allows. A run of datagrams to
// one address of one size (its last may be shorter) goes as one send with
// UDP segmentation offload, the kernel cutting it back into those datagrams;
// the runs and the single datagrams go in one sendmmsg. Where the kernel
// refuses the offload on the socket, the batch goes one datagram per message
// of the sendmmsg from then on, nothing lost.
//
// Datagrams to one destination leave in the order they were added. Each
// datagram's outcome (taken, or the errno it met) is handed back with the
// note its sender gave, so that counting a send happens when the kernel has
// answered, not when the datagram was queued.
//
// Owned by its socket (DEZE_SOCKET::send_batch): made zero-filled by the
// first net_batch_add, released by net_batch_free. Its size is fixed: no
// memory per datagram. Runs on the socket's event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct DEZE_LINK;
struct DEZE_SOCKET;
struct NET_PEER;

// Datagrams a batch holds; the one that fills it sends the batch at once.
// Above the device's reads per pass, so that a pass of small packets is
// one flush.
inline constexpr size_t NET_BATCH_MAX = 64;
// The longest datagram a batch takes: a data message with the largest inner
// packet (NET_DATA_MIN_SIZE + NET_MAX_INNER).
inline constexpr size_t NET_BATCH_DATAGRAM_MAX = 1536;
// Datagrams and bytes of one offloaded send: the kernel's limit on segments,
// and below the 65,507 bytes of payload an IPv4 UDP datagram has room for.
inline constexpr size_t NET_BATCH_SEGMENTS_MAX = 64;
inline constexpr size_t NET_BATCH_SEND_BYTES = 65000;

// What the sender keeps with a datagram, copied in and handed back with its
// outcome. The batch never follows the pointers; net_batch_forget_link and
// net_batch_forget_peer set them to null when their record goes, so that
// what comes back never names a freed one.
struct net_batch_note {
    DEZE_LINK *link;
    NET_PEER *peer;
    uint64_t now; // when the datagram was sealed (monotonic units)
};

// The outcome of one datagram of len bytes: error 0 when the kernel took
// it, else the errno of its refusal (EMSGSIZE for one above the path's MTU
// with fragmentation off, as a single send would see it).
using net_batch_done = void (*)(const net_batch_note *note, size_t len, int error);

// Queues a copy of len bytes to `to` (copied) with its note. The batch that
// this fills is sent at once, the outcomes going to `done`. 0, or -1 when
// len is 0 or above NET_BATCH_DATAGRAM_MAX, the batch cannot be made, or
// the batch is being sent (a `done` that sends): then nothing is queued and
// the caller sends the datagram itself.
int net_batch_add(DEZE_SOCKET *sock, const sockaddr_storage *to, const uint8_t *bytes, size_t len,
                  const net_batch_note *note, net_batch_done done);

// Sends everything queued on the socket, then calls `done` for each
// datagram in the order they were added; the batch is empty after. A
// socket without a batch, or with an empty one, does nothing.
void net_batch_flush(DEZE_SOCKET *sock, net_batch_done done);

// Datagrams queued on the socket (0 without a batch).
size_t net_batch_queued(const DEZE_SOCKET *sock);

// Whether the socket's batch still sends runs with segmentation offload
// (true until the kernel refused it; true without a batch).
bool net_batch_offloads(const DEZE_SOCKET *sock);

// A link or peer is going away: the notes of queued datagrams that name it
// name null instead (the datagrams stay queued). Null arguments do nothing.
void net_batch_forget_link(DEZE_SOCKET *sock, const DEZE_LINK *link);
void net_batch_forget_peer(DEZE_SOCKET *sock, const NET_PEER *peer);

// Releases the socket's batch; what is still queued is dropped unsent
// (flush first). A socket without one does nothing.
void net_batch_free(DEZE_SOCKET *sock);

// A net-wire socket's send batch; see net_batch.h.
#include "net_batch.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include "deze_records.h"
#include "deze_wire.h"

namespace {

// One datagram waiting: its destination (the bytes of the address that
// count), where its bytes lie in the batch, and its sender's note.
struct queued {
    sockaddr_storage to;
    uint32_t offset;
    uint16_t len;
    net_batch_note note;
};

// The control message of an offloaded send: the size of its segments.
union segment_control {
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(uint16_t))];
};

static_assert(NET_BATCH_DATAGRAM_MAX <= UINT16_MAX && NET_BATCH_MAX <= UINT16_MAX);
static_assert(NET_BATCH_SEGMENTS_MAX <= NET_BATCH_MAX);
static_assert(NET_BATCH_SEND_BYTES >= NET_BATCH_DATAGRAM_MAX);

} // namespace

// The datagrams lie one after the other in `bytes`, in the order they were
// added, so that a run is one stretch of it and one iovec.
struct net_batch {
    size_t count;    // datagrams queued
    size_t used;     // of bytes
    bool sending;    // a flush is under way
    bool no_offload; // the kernel refused segmentation offload on this socket
    queued items[NET_BATCH_MAX];
    int errors[NET_BATCH_MAX]; // each datagram's outcome, during a flush
    // The flush's messages: a run or a single datagram each, its first
    // datagram and how many it carries.
    mmsghdr msgs[NET_BATCH_MAX];
    iovec iov[NET_BATCH_MAX];
    segment_control control[NET_BATCH_MAX];
    uint16_t first[NET_BATCH_MAX];
    uint16_t segments[NET_BATCH_MAX];
    uint8_t bytes[NET_BATCH_MAX * NET_BATCH_DATAGRAM_MAX];
};

namespace {

bool same_address(const sockaddr_storage *a, const sockaddr_storage *b) {
    return a->ss_family == b->ss_family && memcmp(a, b, deze_sockaddr_len(a)) == 0;
}

// How many datagrams from item i on go as one offloaded send: the same
// address and size, the first shorter one ending the run, within the
// kernel's limits on segments and bytes.
size_t run_length(const net_batch *b, size_t i) {
    const queued &head = b->items[i];
    size_t bytes = head.len;
    size_t j = i + 1;
    while (j < b->count && j - i < NET_BATCH_SEGMENTS_MAX) {
        const queued &q = b->items[j];
        if (q.len > head.len || bytes + q.len > NET_BATCH_SEND_BYTES ||
            !same_address(&q.to, &head.to))
            break;
        bytes += q.len;
        j++;
        if (q.len < head.len) break;
    }
    return j - i;
}

// Message *msg over `count` datagrams from item `first` on: one stretch of
// bytes to the first one's address, with the segment size when there are
// several.
void make_message(net_batch *b, size_t first, size_t count, mmsghdr *msg, iovec *iov,
                  segment_control *control) {
    queued &head = b->items[first];
    const queued &last = b->items[first + count - 1];
    iov->iov_base = b->bytes + head.offset;
    iov->iov_len = last.offset + last.len - head.offset;
    *msg = {};
    msghdr &h = msg->msg_hdr;
    h.msg_name = &head.to;
    h.msg_namelen = deze_sockaddr_len(&head.to);
    h.msg_iov = iov;
    h.msg_iovlen = 1;
    if (count == 1) return;
    *control = {};
    h.msg_control = control->space;
    h.msg_controllen = sizeof control->space;
    cmsghdr *c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t size = head.len;
    memcpy(CMSG_DATA(c), &size, sizeof size);
}

// The flush's messages, in the order of the datagrams; how many.
size_t plan(net_batch *b) {
    size_t n = 0;
    for (size_t i = 0; i < b->count; n++) {
        const size_t count = b->no_offload ? 1 : run_length(b, i);
        make_message(b, i, count, &b->msgs[n], &b->iov[n], &b->control[n]);
        b->first[n] = static_cast<uint16_t>(i);
        b->segments[n] = static_cast<uint16_t>(count);
        i += count;
    }
    return n;
}

// Sends msgs[0, n) in order, in as few calls as the kernel takes them, and
// tells outcome(m, error) of each message before the next one is tried: a
// refused one ends a call, the ones after it go in the next.
template <typename F>
void send_in_order(int fd, mmsghdr *msgs, size_t n, F &&outcome) {
    for (size_t m = 0; m < n;) {
        const int sent = sendmmsg(fd, msgs + m, static_cast<unsigned>(n - m), 0);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            outcome(m++, sent < 0 ? errno : EIO);
            continue;
        }
        for (int k = 0; k < sent; k++)
            outcome(m++, 0);
    }
}

// What the kernel answers when it will not offload a run on this socket
// (no offload there, no checksum offload for it, a size it will not cut),
// and also what a datagram above the path's MTU meets: the datagrams one by
// one tell the two apart.
bool offload_refusal(int error) {
    return error == EINVAL || error == ENOPROTOOPT || error == EIO || error == EMSGSIZE;
}

// A run the kernel refused, sent again one datagram per message. When all
// of them go, the offload was what failed, and the socket sends without it
// from now on; when some are refused, those are their own refusals.
void resend_singly(int fd, net_batch *b, size_t first, size_t count) {
    mmsghdr msgs[NET_BATCH_SEGMENTS_MAX];
    iovec iov[NET_BATCH_SEGMENTS_MAX];
    for (size_t k = 0; k < count; k++)
        make_message(b, first + k, 1, &msgs[k], &iov[k], nullptr);
    bool all_sent = true;
    send_in_order(fd, msgs, count, [&](size_t k, int error) {
        b->errors[first + k] = error;
        all_sent = all_sent && error == 0;
    });
    if (all_sent) b->no_offload = true;
}

// The outcome of the flush's message m for each of its datagrams.
void settle(int fd, net_batch *b, size_t m, int error) {
    const size_t first = b->first[m];
    const size_t count = b->segments[m];
    if (error != 0 && count > 1 && offload_refusal(error)) return resend_singly(fd, b, first, count);
    for (size_t k = 0; k < count; k++)
        b->errors[first + k] = error;
}

} // namespace

int net_batch_add(DEZE_SOCKET *sock, const sockaddr_storage *to, const uint8_t *bytes, size_t len,
                  const net_batch_note *note, net_batch_done done) {
    if (!sock || !to || !bytes || len == 0 || len > NET_BATCH_DATAGRAM_MAX) return -1;
    if (!sock->send_batch) sock->send_batch = static_cast<net_batch *>(calloc(1, sizeof(net_batch)));
    net_batch *b = sock->send_batch;
    if (!b || b->sending) return -1;
    assert(b->count < NET_BATCH_MAX); // the datagram that fills it sends it
    queued &q = b->items[b->count++];
    memcpy(&q.to, to, deze_sockaddr_len(to));
    q.offset = static_cast<uint32_t>(b->used);
    q.len = static_cast<uint16_t>(len);
    q.note = note ? *note : net_batch_note{};
    memcpy(b->bytes + b->used, bytes, len);
    b->used += len;
    if (b->count == NET_BATCH_MAX) net_batch_flush(sock, done);
    return 0;
}

void net_batch_flush(DEZE_SOCKET *sock, net_batch_done done) {
    net_batch *b = sock ? sock->send_batch : nullptr;
    if (!b || b->count == 0 || b->sending) return;
    // While the outcomes are told, nothing is added (a `done` that sends
    // sends at once), so the items stay as they were sent.
    b->sending = true;
    const size_t n = plan(b);
    send_in_order(sock->fd, b->msgs, n, [&](size_t m, int error) { settle(sock->fd, b, m, error); });
    for (size_t i = 0; i < b->count; i++)
        if (done) done(&b->items[i].note, b->items[i].len, b->errors[i]);
    b->count = 0;
    b->used = 0;
    b->sending = false;
}

size_t net_batch_queued(const DEZE_SOCKET *sock) {
    return sock && sock->send_batch ? sock->send_batch->count : 0;
}

bool net_batch_offloads(const DEZE_SOCKET *sock) {
    return !sock || !sock->send_batch || !sock->send_batch->no_offload;
}

void net_batch_forget_link(DEZE_SOCKET *sock, const DEZE_LINK *link) {
    net_batch *b = sock ? sock->send_batch : nullptr;
    if (!b || !link) return;
    for (size_t i = 0; i < b->count; i++)
        if (b->items[i].note.link == link) b->items[i].note.link = nullptr;
}

void net_batch_forget_peer(DEZE_SOCKET *sock, const NET_PEER *peer) {
    net_batch *b = sock ? sock->send_batch : nullptr;
    if (!b || !peer) return;
    for (size_t i = 0; i < b->count; i++)
        if (b->items[i].note.peer == peer) b->items[i].note.peer = nullptr;
}

void net_batch_free(DEZE_SOCKET *sock) {
    if (!sock) return;
    free(sock->send_batch);
    sock->send_batch = nullptr;
}

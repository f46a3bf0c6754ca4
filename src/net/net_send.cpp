// The send side of the net wire; see net_send.h.
#include "net_send.h"

#include <cerrno>
#include <sys/socket.h>

#include "deze_records.h"
#include "deze_wire.h"
#include "net_peer.h"
#include "net_session.h"

namespace {

bool is_link_of(const DEZE_CONN *conn, const DEZE_LINK *link) {
    for (const DEZE_LINK *l = conn->links; l; l = l->next)
        if (l == link) return true;
    return false;
}

// Seals len bytes (0: a keepalive) on the current session and sends them on
// link at `now`, with the timer events of a send. 0 or -1.
int seal_and_send(NET_PEER *peer, DEZE_LINK *link, const uint8_t *data, size_t len,
                  uint64_t now) {
    NET_SESSION *s = peer->current;
    uint8_t msg[NET_DATA_MIN_SIZE + NET_MAX_INNER];
    if (!s || net_session_seal(s, data, len, msg, now) != 0) {
        // Nothing may seal: the packet is lost, and a handshake begins.
        net_peer_initiate(peer, now, false);
        return -1;
    }
    const int sent = link && link->conn
                         ? net_send_bytes(link->conn, &link->remote_addr, msg, NET_DATA_MIN_SIZE + len)
                         : -1;
    if (sent != 0) {
        if (link) link->send_errors++;
        return -1;
    }
    link->total_encrypted += NET_DATA_MIN_SIZE + len;
    (len > 0 ? peer->sent_data : peer->sent_keepalives)++;
    peer->sent_bytes += NET_DATA_MIN_SIZE + len;
    net_timers_any_sent(&peer->timers, now);
    if (len > 0) net_timers_data_sent(&peer->timers, now, net_peer_jitter());
    if (net_session_wants_rekey(s, now)) net_peer_initiate(peer, now, false);
    net_peer_reschedule(peer, now);
    return 0;
}

} // namespace

int net_send_inner(DEZE_CONN *conn, DEZE_LINK *link, const uint8_t *data, size_t len) {
    if (!conn || conn->wire != DEZE_WIRE_NET || !conn->net_peer || !data || len == 0 ||
        len > NET_MAX_INNER)
        return -1;
    NET_PEER *peer = conn->net_peer;
    if (link && !is_link_of(conn, link)) return -1;
    if (!link) link = net_peer_default_link(peer);
    return seal_and_send(peer, link, data, len, net_clock_monotonic());
}

int net_send_keepalive(NET_PEER *peer, uint64_t now) {
    return seal_and_send(peer, net_peer_default_link(peer), nullptr, 0, now);
}

int net_send_bytes(const DEZE_SOCKET *sock, const sockaddr_storage *to, const uint8_t *bytes,
                   size_t len) {
    ssize_t n;
    do
        n = sendto(sock->fd, bytes, len, 0, reinterpret_cast<const sockaddr *>(to),
                   deze_sockaddr_len(to));
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

// DEZE sockets and the receive path: the server side of the handshake for
// datagrams from unknown addresses, INIT responses and inner packets on
// known links.
#include "deze_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>
#include <utility>

#include "deze_connections.h"
#include "deze_dump.h"
#include "deze_internal.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "memory_pool.h"
#include "net/net_receive.h"
#include "net/net_send.h"
#include "text_forms.h"
#include "u_async.h"

namespace {

// Receive buffers come from the instance's packet pool: the record header
// plus the largest plaintext a received datagram can open into.
static_assert(sizeof(DEZE_DGRAM) + DEZE_RECV_BUFFER <= KREL_INSTANCE_PKT_OBJECT_SIZE);

// The kernel's answer: where the datagram came from and what it holds.
struct received {
    uint8_t bytes[DEZE_RECV_BUFFER];
    size_t len;
    sockaddr_storage from;
};

void reject(DEZE_SOCKET *e_sock, int code) {
    deze_printf("deze_connections_read_callback: error %d\n", code);
    deze_eprintf("ERROR: deze_connections_read_callback: error %d\n", code);
    e_sock->errorcode = code;
    e_sock->pkt_format_errors++;
}

// The opened message of a datagram: the timestamp in front is not counted.
// plain_len holds at least the timestamp.
void set_message(DEZE_DGRAM *dgram, DEZE_LINK *link, size_t plain_len) {
    dgram->link = link;
    dgram->data_len = static_cast<uint16_t>(plain_len - DEZE_TIMESTAMP_BYTES);
    dgram->noencrypt_len = 0;
}

// Completes the handshake of a client link with an INIT response: the
// server's node id and MTU. 0, or the receive error code.
int complete_handshake(DEZE_LINK *link, DEZE_DGRAM *dgram) {
    DEZE_CONN *deze = link->deze;
    if (dgram->data[0] == DEZE_MSG_INIT_RESPONSE) deze_conn_reset(deze);
    if (dgram->data_len < DEZE_INIT_RESPONSE_LEN) return DEZE_RECV_SHORT_RESPONSE;
    const uint64_t server_node = deze_read_be64(dgram->data + 1);
    const uint16_t mtu = deze_read_be16(dgram->data + 9);
    link->mtu = mtu;
    // After a restart the response may answer a request of the counters
    // before it: the server then expects counter (request + 1) .. (request
    // + 16), and the request's counter was 0 .. 15. Counter 16 lies in
    // every such window (skipping counters is safe; the guard keeps it from
    // repeating one).
    if (deze->counters_restarted) {
        if (deze->crypto_ctx.tx_counter < SC_RX_WINDOW) deze->crypto_ctx.tx_counter = SC_RX_WINDOW;
        deze->counters_restarted = 0;
    }
    deze_printf("INFO: Received INIT_RESPONSE from server_node_id=%llu, mtu=%d\n",
                static_cast<unsigned long long>(server_node), static_cast<int>(mtu));
    deze_conn_set_peer_node_id(deze, server_node);
    link->initialized = 1;
    deze_printf("[DEZE] Link initialized successfully! Server node_id=%llu, mtu=%d\n",
                static_cast<unsigned long long>(server_node), static_cast<int>(mtu));
    deze_link_cancel_init_timer(link);
    return 0;
}

// "[DEZE]  code=%d" (two blanks): printed for every datagram on a known link.
void print_code(uint8_t code) {
    char buf[sizeof "[DEZE]  code=255\n" - 1]; // the longest, without a terminator
    deze_line line = deze_line_over(buf);
    deze_line_text(&line, "[DEZE]  code=");
    deze_line_uint(&line, code);
    deze_line_char(&line, '\n');
    deze_line_print(&line);
}

int answer_or_refuse(DEZE_LINK *link, DEZE_DGRAM *dgram, const sc_opened_t &at);

// A fixed line among the datagram's held lines, without formatted output.
void print_line(const char *text) {
    char buf[64];
    deze_line line = deze_line_over(buf);
    deze_line_text(&line, text);
    deze_line_print(&line);
}

// Whether a datagram that did not open as a whole on a server link has the
// shape of a genuine INIT request of its peer: exactly the 91 bytes of one,
// ending in the connection's peer public key in clear.
bool init_request_shape(const DEZE_LINK *link, const received &in) {
    return link->is_server && in.len == DEZE_INIT_DATAGRAM &&
           memcmp(in.bytes + in.len - DEZE_PUBLIC_KEY_LEN, link->deze->crypto_ctx.peer_public_key,
                  DEZE_PUBLIC_KEY_LEN) == 0;
}

// Whether it has the shape of an INIT response on a client link: exactly
// its 25 bytes.
bool init_response_shape(const DEZE_LINK *link, const received &in) {
    return !link->is_server && in.len == DEZE_INIT_RESPONSE_DATAGRAM;
}

// Whether a message opened at `at` may come from the peer of this link: on a
// client link, only one sealed no earlier than the first request since the
// connection's counters started (a message of the server before it answers
// an earlier connection or counters and is a replay here).
bool answers_this_run(const DEZE_LINK *link, const sc_opened_t &at) {
    const DEZE_CONN *deze = link->deze;
    return link->is_server || (deze->run_request_sealed && at.second >= deze->run_request_second);
}

// Opens `len` bytes as a handshake message of a peer that may have started
// its counters over: the window after the newest message opened (when
// `window` is set: the caller has not tried it on these bytes), then the
// counters a fresh peer uses (0 .. 15, those below the window), only where
// they are newer than the newest opened. At most 64 trial opens.
bool open_handshake(const sc_context_t *ctx, const uint8_t *bytes, size_t len, bool window,
                    DEZE_DGRAM *dgram, size_t *plain_len, sc_opened_t *at) {
    uint8_t *out = reinterpret_cast<uint8_t *>(&dgram->timestamp);
    if (window &&
        sc_open_range(ctx, bytes, len, out, plain_len, ctx->rx_counter, SC_RX_WINDOW, at) == SC_OK)
        return true;
    const uint64_t below = ctx->rx_counter < SC_RX_WINDOW ? ctx->rx_counter : SC_RX_WINDOW;
    return below > 0 && sc_open_range(ctx, bytes, len, out, plain_len, 0, below, at) == SC_OK;
}

// A datagram on a known link that did not open in the window: a retried
// INIT request (its response was lost, or the client started over) on a
// server link, or the response of a server that started over on a client
// link. 0 when it was one and was dealt with, else the receive error code.
// A 91-byte datagram ending in the peer's key is tried as a request because
// a client whose response was lost retries from the address the server now
// knows, sealed at a counter the connection's window need not cover (the
// client may have started over at 0); every other datagram that did not
// open is refused without further trial opens.
int retry_as_handshake(DEZE_LINK *link, const received &in, DEZE_DGRAM *dgram) {
    sc_context_t *ctx = &link->deze->crypto_ctx;
    size_t plain_len = 0;
    sc_opened_t at{};
    if (init_request_shape(link, in)) {
        if (!open_handshake(ctx, in.bytes, in.len - DEZE_PUBLIC_KEY_LEN, true, dgram, &plain_len,
                            &at))
            return DEZE_RECV_DECRYPT;
        set_message(dgram, link, plain_len);
        const uint8_t code = dgram->data[0];
        if (plain_len < DEZE_TIMESTAMP_BYTES + DEZE_INIT_REQUEST_LEN ||
            (code != DEZE_MSG_INIT_REQUEST && code != DEZE_MSG_INIT_REQUEST_NORESET) ||
            deze_read_be64(dgram->data + 1) != link->deze->peer_node_id)
            return DEZE_RECV_DECRYPT;
        return answer_or_refuse(link, dgram, at);
    }
    if (init_response_shape(link, in)) {
        // The window was tried on these very bytes: only a server that
        // started over remains.
        if (!open_handshake(ctx, in.bytes, in.len, false, dgram, &plain_len, &at) ||
            !answers_this_run(link, at))
            return DEZE_RECV_DECRYPT;
        set_message(dgram, link, plain_len);
        const uint8_t code = dgram->data[0];
        if (code != DEZE_MSG_INIT_RESPONSE && code != DEZE_MSG_INIT_RESPONSE_NORESET)
            return DEZE_RECV_DECRYPT;
        // It answered a request of ours at a counter in 0 .. 15 and expects
        // the next message in the window after it: counter 16 is in every
        // such window.
        sc_accept_opened(ctx, &at);
        ctx->tx_counter = SC_RX_WINDOW;
        link->deze->counters_restarted = 0;
        return -1; // opened: the caller goes on as for any datagram
    }
    return DEZE_RECV_DECRYPT;
}

// Opens a datagram from the peer of a known link and hands it on: an INIT
// response completes the handshake, anything else goes to the connection.
// 0, or the receive error code.
int open_from_known_link(DEZE_LINK *link, const received &in, DEZE_DGRAM *dgram) {
    DEZE_CONN *deze = link->deze;
    // The record was asked for before the lookup; its list's head comes in
    // while the datagram is opened.
    deze_conn_prefetch_rx_list(deze);
    __builtin_prefetch(&link->last_recv_local_time, 1);
    size_t plain_len = 0;
    // One of our own datagrams sent back is refused as one that does not
    // open: under the one key and nonce input of both directions it would.
    const bool ours = deze_conn_sent_recently(deze, in.bytes, in.len) != 0;
    sc_context_t *ctx = &deze->crypto_ctx;
    sc_opened_t at{};
    const bool opened =
        !ours && sc_open_range(ctx, in.bytes, in.len, reinterpret_cast<uint8_t *>(&dgram->timestamp),
                               &plain_len, ctx->rx_counter, SC_RX_WINDOW, &at) == SC_OK;
    const bool replayed = opened && !answers_this_run(link, at);
    if (opened && !replayed) {
        sc_accept_opened(ctx, &at);
        if (plain_len <= DEZE_TIMESTAMP_BYTES) return DEZE_RECV_EMPTY;
        set_message(dgram, link, plain_len);
        deze_conn_prefetch_rx_end(deze); // comes in while the lines are printed
    } else {
        const int err = ours || replayed ? DEZE_RECV_DECRYPT : retry_as_handshake(link, in, dgram);
        if (err >= 0) {
            // "from node" names the local node: the line has no other id.
            if (err == DEZE_RECV_DECRYPT)
                deze_eprintf("ERROR: deze_connections_read_callback: failed to decrypt packet from "
                             "node %llu\n",
                             deze_local_node(deze->instance));
            return err;
        }
    }
    dump_packet_bytes("RECV decrypted:", dgram->data, dgram->data_len);
    link->last_recv_local_time = get_current_time_units();
    link->last_recv_timestamp = dgram->timestamp;
    const uint8_t code = dgram->data[0];
    print_code(code);
    // The first byte alone tells an INIT response (3 or 5) from an inner
    // packet, whose first byte is the high byte of its id: a packet with an
    // id from 0x0300 to 0x03FF or 0x0500 to 0x05FF is taken as a response
    // and never reaches the connection, so a sender must never use those ids.
    if (code != DEZE_MSG_INIT_RESPONSE && code != DEZE_MSG_INIT_RESPONSE_NORESET) {
        deze_conn_input(dgram);
        return 0;
    }
    return complete_handshake(link, dgram);
}

// The clear tail of an INIT request, shown before it is examined.
void print_key_bytes(const uint8_t *key) {
    char buf[3 * DEZE_PUBLIC_KEY_LEN];
    deze_line line = deze_line_over(buf);
    deze_line_hex_pairs(&line, key, DEZE_PUBLIC_KEY_LEN);
    deze_line_print(&line);
}

// An INIT request opened at `at` on a connection's key: the connection's
// context takes it as the newest message opened. One at a counter below the
// window comes from a client that started over (its seals only grow, so a
// newer one below the window cannot be of the counters before): the
// connection starts over with it, and its next seal waits for a second its
// key has not sealed in.
void accept_request(DEZE_CONN *deze, const sc_opened_t &at) {
    if (at.counter < deze->crypto_ctx.rx_counter) sc_restart_counters(&deze->crypto_ctx);
    sc_accept_opened(&deze->crypto_ctx, &at);
}

// An opened INIT request that is not newer than the newest message the
// connection opened: a replay, refused as a request that does not open.
int refuse_replay() {
    deze_eprintf("ERROR: deze_connections_read_callback: failed to decrypt init packet\n");
    return DEZE_RECV_INIT_DECRYPT;
}

// The connection and server link an accepted INIT request lands on; the
// key in `request_ctx` is the one the request was sealed under, `at` where
// it opened. 0, or the code.
int attach_peer(DEZE_SOCKET *e_sock, const sockaddr_storage *from, const sc_context_t &request_ctx,
                const sc_opened_t &at, uint64_t node_id, DEZE_LINK **link_out) {
    KREL_INSTANCE *inst = e_sock->instance;
    if (DEZE_CONN *known = deze_conn_find_peer(inst, node_id)) {
        if (memcmp(known->crypto_ctx.peer_public_key, request_ctx.peer_public_key, DEZE_PUBLIC_KEY_LEN))
            return DEZE_RECV_KEY_MISMATCH;
        if (!sc_opened_is_newer(&known->crypto_ctx, &at)) return refuse_replay();
        *link_out = deze_link_new(known, e_sock, from, 1);
        if (!*link_out) return DEZE_RECV_NO_LINK;
        accept_request(known, at);
        return 0;
    }
    DEZE_CONN *fresh = deze_connection_create(inst);
    if (!fresh) return DEZE_RECV_NO_CONN;
    fresh->crypto_ctx = request_ctx;
    sc_accept_opened(&fresh->crypto_ctx, &at);
    deze_conn_set_peer_node_id(fresh, node_id);
    *link_out = deze_link_new(fresh, e_sock, from, 1);
    if (!*link_out) {
        deze_connection_close(fresh);
        return DEZE_RECV_NO_LINK;
    }
    return 0;
}

// Rewrites the request in place as its response and sends it through the
// new server link, sealed with that connection's context.
void answer_init(DEZE_LINK *link, DEZE_DGRAM *dgram, uint8_t request_code) {
    const KREL_INSTANCE *inst = link->deze->instance;
    if (request_code == DEZE_MSG_INIT_REQUEST) deze_conn_reset(link->deze);
    const int mtu = inst->config ? inst->config->global.mtu : 0;
    dgram->data[0] = static_cast<uint8_t>(request_code + 1);
    deze_put_be64(dgram->data + 1, inst->node_id);
    deze_put_be16(dgram->data + 9, static_cast<uint16_t>(mtu));
    dgram->data_len = DEZE_INIT_RESPONSE_LEN;
    dgram->noencrypt_len = 0;
    dgram->link = link;
    print_line("[DEZE DEBUG] Send INIT RESPONSE\n");
    deze_encrypt_send(dgram);
}

// A retried INIT request on a known server link, opened at `at`: answered
// like a first one when it is newer than the newest message opened.
int answer_or_refuse(DEZE_LINK *link, DEZE_DGRAM *dgram, const sc_opened_t &at) {
    if (!sc_opened_is_newer(&link->deze->crypto_ctx, &at)) return DEZE_RECV_DECRYPT;
    accept_request(link->deze, at);
    answer_init(link, dgram, dgram->data[0]);
    return 0;
}

// Accepts a datagram from an address without link as an INIT request: the
// server side of the handshake. A fresh client seals its requests at counters
// 0 .. 15 (it starts over after 16 unanswered ones), so those are tried:
// besides the key agreement, at most 32 trial opens. 0, or the receive
// error code.
int accept_init_request(DEZE_SOCKET *e_sock, const received &in, DEZE_DGRAM *dgram,
                        sc_context_t *request_ctx, const sc_context_t **holder) {
    if (in.len <= DEZE_PUBLIC_KEY_LEN) return DEZE_RECV_SHORT_INIT;
    const size_t sealed_len = in.len - DEZE_PUBLIC_KEY_LEN;
    const uint8_t *key = in.bytes + sealed_len;
    sc_init_ctx(request_ctx, &e_sock->instance->my_keys);
    print_key_bytes(key);
    if (sc_set_peer_public_key(request_ctx, reinterpret_cast<const char *>(key), 0) != SC_OK) {
        deze_eprintf("ERROR: deze_connections_read_callback: failed to set peer public key during "
                     "init\n");
        return DEZE_RECV_BAD_KEY;
    }
    size_t plain_len = 0;
    sc_opened_t at{};
    if (sc_open_range(request_ctx, in.bytes, sealed_len, reinterpret_cast<uint8_t *>(&dgram->timestamp),
                      &plain_len, 0, SC_RX_WINDOW, &at) != SC_OK) {
        deze_eprintf("ERROR: deze_connections_read_callback: failed to decrypt init packet\n");
        return DEZE_RECV_INIT_DECRYPT;
    }
    // A request too short for its fields is refused like one of a wrong code.
    if (plain_len < DEZE_TIMESTAMP_BYTES + DEZE_INIT_REQUEST_LEN) return DEZE_RECV_BAD_CODE;
    set_message(dgram, nullptr, plain_len);
    const uint64_t node_id = deze_read_be64(dgram->data + 1);
    const uint8_t code = dgram->data[0];
    if (code != DEZE_MSG_INIT_REQUEST && code != DEZE_MSG_INIT_REQUEST_NORESET)
        return DEZE_RECV_BAD_CODE;
    DEZE_LINK *link = nullptr;
    if (int err = attach_peer(e_sock, &in.from, *request_ctx, at, node_id, &link)) return err;
    answer_init(link, dgram, code);
    *holder = &link->deze->crypto_ctx;
    return 0;
}

// One datagram, once it has been read: 0, or the receive error code.
int handle_datagram(DEZE_SOCKET *e_sock, const received &in, DEZE_DGRAM *dgram) {
    sockaddr_storage key = in.from;
    if (DEZE_LINK *link = deze_link_find_by_addr(e_sock, &key))
        return open_from_known_link(link, in, dgram);
    sc_context_t request_ctx{};
    const sc_context_t *holder = nullptr;
    const int err = accept_init_request(e_sock, in, dgram, &request_ctx, &holder);
    // The examined request's session key lives on only in the connection it
    // was accepted on (if any): the cipher contexts keyed for opening the
    // request and sealing the response keep it for the connection's next
    // messages, and its close forgets it there. A refused request's key is
    // forgotten now.
    sc_wipe_handed_over(&request_ctx, holder);
    return err;
}

void report_bind_failure(const sockaddr_storage *ip) {
    deze_eprintf("bind: %s\n", strerror(errno));
    deze_printf("[DEZE] Failed to bind socket to address family %d\n",
                static_cast<int>(ip->ss_family));
    if (ip->ss_family == AF_INET) {
        char text[TF_ADDRESS_TEXT_SIZE] = "";
        const int port = tf_sockaddr_to_string(ip, text, sizeof text);
        deze_printf("[DEZE] Failed to bind to %s:%d\n", text, port);
    }
}

void set_socket_options(int fd, uint32_t netif_index, int so_mark) {
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (so_mark > 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &so_mark, sizeof so_mark) < 0)
        deze_eprintf("ERROR: Failed to set SO_MARK: %s\n", strerror(errno));
    char ifname[IF_NAMESIZE] = "";
    if (netif_index != 0 && if_indextoname(netif_index, ifname)) {
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname,
                       static_cast<socklen_t>(strlen(ifname))) < 0)
            deze_eprintf("ERROR: Failed to bind to interface %s: %s\n", ifname, strerror(errno));
    }
}

// The socket's descriptor, step by step: family, creation, options, bind.
// 0, or -1 after printing why, with e_sock->fd the descriptor made so far
// (-1 when none) for the caller to close.
int open_descriptor(DEZE_SOCKET *e_sock, const sockaddr_storage *ip, uint32_t netif_index,
                    int so_mark) {
    const int family = ip ? ip->ss_family : AF_INET;
    if (family != AF_INET && family != AF_INET6) {
        deze_eprintf("ERROR: Unsupported address family: %d\n", family);
        return -1;
    }
    e_sock->fd = socket(family, SOCK_DGRAM, 0);
    if (e_sock->fd < 0) {
        deze_eprintf("ERROR: Failed to create socket: %s\n", strerror(errno));
        return -1;
    }
    set_socket_options(e_sock->fd, netif_index, so_mark);
    if (!ip) return 0; // unbound; local_addr stays zero
    memcpy(&e_sock->local_addr, ip, sizeof(sockaddr_storage));
    if (bind(e_sock->fd, reinterpret_cast<const sockaddr *>(ip), deze_sockaddr_len(ip)) < 0) {
        report_bind_failure(ip);
        return -1;
    }
    deze_printf("[DEZE] Successfully bound socket to local address, family=%d\n", family);
    return 0;
}

// What one read of a socket gave.
enum class read_kind { datagram, nothing, failed };

// Reads one datagram into `in`, of any length from 0 bytes on (a datagram of
// no bytes is one all the same, refused like any other malformed one). A
// read that a signal interrupted is tried again: its datagram is still
// queued. Nothing: EAGAIN, the readiness that the loop reported is gone (a
// datagram with a bad checksum dropped by the kernel, or one another read
// took). Failed: any other error, which the read reports and clears (the
// descriptor is not a socket, or is closed). A datagram longer than the
// buffer is cut to its 1,536 bytes, and a cut datagram then fails to open:
// its tag went with the cut.
read_kind read_datagram(int fd, received *in) {
    for (;;) {
        socklen_t from_len = sizeof in->from;
        const ssize_t got = recvfrom(fd, in->bytes, sizeof in->bytes, 0,
                                     reinterpret_cast<sockaddr *>(&in->from), &from_len);
        if (got >= 0) {
            in->len = static_cast<size_t>(got);
            return read_kind::datagram;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? read_kind::nothing : read_kind::failed;
    }
}

} // namespace

DEZE_SOCKET *deze_socket_add(KREL_INSTANCE *instance, const sockaddr_storage *ip,
                             uint32_t netif_index, int so_mark, uint8_t) {
    if (!instance) return nullptr;
    auto *e_sock = static_cast<DEZE_SOCKET *>(calloc(1, sizeof(DEZE_SOCKET)));
    if (!e_sock) {
        deze_eprintf("ERROR: Failed to allocate connection\n");
        return nullptr;
    }
    e_sock->fd = -1;
    if (open_descriptor(e_sock, ip, netif_index, so_mark) != 0) {
        // The one way back: the record and whatever descriptor the failed
        // step left; nothing else has been taken yet.
        if (e_sock->fd >= 0) close(e_sock->fd);
        free(e_sock);
        return nullptr;
    }
    e_sock->instance = instance;
    e_sock->next = instance->deze_sockets;
    instance->deze_sockets = e_sock;
    e_sock->errorcode = 0;
    e_sock->pkt_format_errors = 0;
    e_sock->socket_id = uasync_add_socket(instance->ua, e_sock->fd, deze_connections_read_callback,
                                          nullptr, nullptr, e_sock);
    deze_printf("INFO: Registered DEZE socket with uasync (fd=%d)\n", e_sock->fd);
    deze_printf("[DEZE] Socket %p (fd=%d) registered and active\n", static_cast<void *>(e_sock),
                e_sock->fd);
    return e_sock;
}

void deze_socket_remove(DEZE_SOCKET *e_sock) {
    if (!e_sock) return;
    deze_printf("[DEZE] Removing socket %p, fd=%d\n", static_cast<void *>(e_sock), e_sock->fd);
    // The registration ends before the descriptor is closed, so the loop
    // never polls a closed or reused descriptor on this socket's behalf.
    if (e_sock->socket_id && e_sock->instance)
        uasync_remove_socket(e_sock->instance->ua, e_sock->socket_id);
    e_sock->socket_id = nullptr;
    net_send_release_batch(e_sock); // a pass's datagrams go while fd and links remain
    if (e_sock->fd >= 0) {
        close(e_sock->fd);
        deze_printf("[DEZE] Closed fd=%d\n", e_sock->fd);
    }
    deze_socket_close_links(e_sock);
    if (e_sock->instance) deze_list_unlink(&e_sock->instance->deze_sockets, e_sock);
    free(e_sock);
}

void deze_connections_read_callback(int fd, void *arg) {
    if (!arg) return;
    auto *e_sock = static_cast<DEZE_SOCKET *>(arg);
    if (e_sock->wire == DEZE_WIRE_NET) { // the other wire's receive path
        net_socket_read(e_sock, fd);
        return;
    }
    const held_lines_scope one_write; // the datagram's lines
    received in;
    memset(&in.from, 0, sizeof in.from);
    switch (read_datagram(fd, &in)) {
    case read_kind::datagram:
        break;
    case read_kind::nothing: // nothing to count: no datagram came
    case read_kind::failed:  // nothing to count either: the error belongs to no datagram
        deze_printf("[DEZE] recvfrom failed or no data, recv_len=%zd, errno=%d\n", ssize_t{-1},
                    errno);
        return;
    }
    // The sender's link and connection records come in while the datagram
    // is printed.
    deze_conn_prefetch_rx(deze_link_prefetch_by_addr(e_sock, &in.from));
    dump_packet_bytes("RECV in:", in.bytes, in.len);
    KREL_INSTANCE *inst = e_sock->instance;
    auto *dgram = static_cast<DEZE_DGRAM *>(inst ? memory_pool_alloc(inst->pkt_pool) : nullptr);
    if (!dgram) return;
    const int err = handle_datagram(e_sock, in, dgram);
    if (err) reject(e_sock, err);
    memory_pool_free(inst->pkt_pool, dgram);
}

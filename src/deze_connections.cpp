// DEZE links and the send path: the per-socket link table, link creation
// and release, sealing and sending of datagrams, and the INIT requests with
// which a client link announces itself.
//
// The transport's files stack: the receive path (deze_socket.cpp) calls the
// connection (deze.cpp), which calls the links here, which call only the
// shared steps (deze_internal.cpp) and the clock (deze_clock.cpp). Nothing
// here calls up into the connection's file; what both need goes into
// deze_internal.
#include "deze_connections.h"

#include <arpa/inet.h>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <netinet/in.h>

#include "crc32.h"
#include "deze_clock.h"
#include "deze_dump.h"
#include "deze_internal.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net/net_batch.h"
#include "text_forms.h"
#include "u_async.h"

// The datagram timestamp travels little-endian and is sealed straight from
// the record's memory.
static_assert(std::endian::native == std::endian::little, "DEZE assumes a little-endian host");

namespace {

// Send-path error numbers, printed and counted in the link's send_errors.
constexpr int SEND_ERR_SIZE = 1;   // part to seal empty or above the limit
constexpr int SEND_ERR_SEAL = 2;   // sealing produced nothing, or too large with its tail
constexpr int SEND_ERR_KERNEL = 3; // sendto refused it, or the link has no socket

// "[DEZE] Sending packet to %s:%d, size=%zd": printed for every datagram
// sent, so it is built by hand.
void print_sending(const sockaddr_storage *addr, size_t total) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    char buf[80];
    deze_line line = deze_line_over(buf);
    deze_line_text(&line, "[DEZE] Sending packet to ");
    deze_line_ipv4(&line, &in->sin_addr);
    deze_line_char(&line, ':');
    deze_line_uint(&line, ntohs(in->sin_port));
    deze_line_text(&line, ", size=");
    deze_line_int(&line, static_cast<ssize_t>(total));
    deze_line_char(&line, '\n');
    deze_line_print(&line);
}

// ---- the socket's link table ---------------------------------------------------
// Every edit of a socket's tables happens in this section. The main table
// and the staging table each keep their links' hashes and connections in
// parallel arrays in the same block as the pointers (pointers first, then
// as many connections, then as many hashes), so that a binary search reads
// only the small array of hashes and touches a link record only once its
// hash matches. hashes[i] is always links[i]->ip_port_hash, conns[i]
// always links[i]->deze.

// One of a socket's two tables: its pointers, their connections and hashes,
// and its count.
struct table_ref {
    DEZE_LINK **links;
    DEZE_CONN **conns;
    uint32_t *hashes;
    size_t *n;
};

table_ref main_table(DEZE_SOCKET *e_sock) {
    return {e_sock->links, e_sock->link_conns, e_sock->link_hashes, &e_sock->num_channels};
}

table_ref staging_table(DEZE_SOCKET *e_sock) {
    return {e_sock->staged, e_sock->staged_conns, e_sock->staged_hashes, &e_sock->num_staged};
}

// Bytes of a table block of cap entries: the pointers, the connections,
// the hashes, then room for the fence of a main table.
constexpr size_t table_block(size_t cap) {
    return cap * (sizeof(DEZE_LINK *) + sizeof(DEZE_CONN *) + sizeof(uint32_t)) +
           (cap / DEZE_LINK_FENCE_STEP + 1) * sizeof(uint32_t);
}
static_assert(alignof(DEZE_LINK *) % alignof(uint32_t) == 0);
static_assert(sizeof(DEZE_LINK *) == sizeof(DEZE_CONN *));

bool realloc_links(DEZE_SOCKET *e_sock, size_t need) {
    if (e_sock->num_channels + need <= e_sock->max_channels) return true;
    const size_t old_cap = e_sock->max_channels;
    size_t cap = old_cap ? old_cap : DEZE_LINK_TABLE_FIRST;
    while (cap < e_sock->num_channels + need)
        cap *= 2;
    auto *grown = static_cast<DEZE_LINK **>(deze_table_alloc(table_block(cap)));
    if (!grown) return false;
    // The entries move to a new block: connections after cap pointers,
    // hashes after 2 * cap.
    auto *conns = reinterpret_cast<DEZE_CONN **>(grown + cap);
    auto *hashes = reinterpret_cast<uint32_t *>(grown + 2 * cap);
    if (old_cap) {
        const size_t n = e_sock->num_channels;
        memcpy(grown, e_sock->links, n * sizeof(DEZE_LINK *));
        memcpy(conns, e_sock->link_conns, n * sizeof(DEZE_CONN *));
        memcpy(hashes, e_sock->link_hashes, n * sizeof(uint32_t));
    }
    free(e_sock->links);
    e_sock->link_fence = nullptr; // it lay in the old block; rebuilt after the edit
    e_sock->num_fence = 0;
    e_sock->links = grown;
    e_sock->link_conns = conns;
    e_sock->link_hashes = hashes;
    e_sock->max_channels = cap;
    return true;
}

// Position of hash among n sorted keys, key_at(i) giving the i-th, or the
// complement of its insertion point.
template <typename KeyAt> long search(size_t n, uint32_t hash, KeyAt key_at) {
    long left = 0;
    long right = static_cast<long>(n) - 1;
    while (left <= right) {
        const long mid = left + (right - left) / 2;
        const uint32_t at = key_at(static_cast<size_t>(mid));
        if (at == hash) return mid;
        if (at < hash)
            left = mid + 1;
        else
            right = mid - 1;
    }
    return ~left;
}

bool same_address(const sockaddr_storage *a, const sockaddr_storage *b) {
    const socklen_t len = deze_sockaddr_len(a);
    return len == deze_sockaddr_len(b) && memcmp(a, b, len) == 0;
}

// Where the run of entries with this hash begins among n sorted hashes, and
// how long it is (0 when the hash is absent; *first is then the insertion
// point).
size_t hash_run(const uint32_t *hashes, size_t n, uint32_t hash, size_t *first) {
    const long idx = search(n, hash, [hashes](size_t i) { return hashes[i]; });
    if (idx < 0) {
        *first = static_cast<size_t>(~idx);
        return 0;
    }
    size_t lo = static_cast<size_t>(idx), hi = lo + 1;
    while (lo > 0 && hashes[lo - 1] == hash)
        lo--;
    while (hi < n && hashes[hi] == hash)
        hi++;
    *first = lo;
    return hi - lo;
}

// The first of the sorted hashes[lo .. hi - 1] that is not below hash (hi
// when none).
size_t lower_bound(const uint32_t *hashes, size_t lo, size_t hi, uint32_t hash) {
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (hashes[mid] < hash)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// hash_run over a whole main table with its fence: the same run, found by
// a search of the fence and then of one stretch of the hashes.
size_t fenced_hash_run(const DEZE_SOCKET *e_sock, uint32_t hash, size_t *first) {
    const uint32_t *hashes = e_sock->link_hashes;
    const size_t n = e_sock->num_channels;
    // fence[k] is hashes[k * STEP]: with k the first fence entry not below
    // hash, the first hash not below it lies after (k - 1) * STEP and at
    // k * STEP at the latest.
    const size_t k = lower_bound(e_sock->link_fence, 0, e_sock->num_fence, hash);
    const size_t lo = k == 0 ? 0 : (k - 1) * DEZE_LINK_FENCE_STEP + 1;
    const size_t hi = k * DEZE_LINK_FENCE_STEP < n ? k * DEZE_LINK_FENCE_STEP : n;
    size_t end = *first = lower_bound(hashes, lo, hi, hash);
    while (end < n && hashes[end] == hash)
        end++;
    return end - *first;
}

// Rebuilds the fence of the main table after an edit, or drops it from a
// table too small to need one.
void refresh_fence(DEZE_SOCKET *e_sock) {
    const size_t n = e_sock->num_channels;
    if (n < DEZE_LINK_STAGE_FROM || !e_sock->link_hashes) {
        e_sock->link_fence = nullptr;
        e_sock->num_fence = 0;
        return;
    }
    uint32_t *fence = e_sock->link_hashes + e_sock->max_channels;
    size_t k = 0;
    for (size_t i = 0; i < n; i += DEZE_LINK_FENCE_STEP)
        fence[k++] = e_sock->link_hashes[i];
    e_sock->link_fence = fence;
    e_sock->num_fence = k;
}

// The entry for addr in a table: its position, or -1. The main table is
// searched through its fence when it has one.
long find_address(const DEZE_SOCKET *e_sock, const table_ref &t, const sockaddr_storage *addr,
                  uint32_t hash) {
    size_t first = 0;
    const size_t run = t.links == e_sock->links && e_sock->link_fence
                           ? fenced_hash_run(e_sock, hash, &first)
                           : hash_run(t.hashes, *t.n, hash, &first);
    for (size_t i = first; i < first + run; i++)
        if (same_address(&t.links[i]->remote_addr, addr)) return static_cast<long>(i);
    return -1;
}

// Opens a gap of `width` entries at `at` in the first `count` entries.
void open_gap(const table_ref &t, size_t at, size_t count, size_t width) {
    memmove(t.links + at + width, t.links + at, (count - at) * sizeof(DEZE_LINK *));
    memmove(t.conns + at + width, t.conns + at, (count - at) * sizeof(DEZE_CONN *));
    memmove(t.hashes + at + width, t.hashes + at, (count - at) * sizeof(uint32_t));
}

void put_at(const table_ref &t, size_t at, DEZE_LINK *link) {
    t.links[at] = link;
    t.conns[at] = link->deze;
    t.hashes[at] = link->ip_port_hash;
}

// Enters link at the end of its hash's run in a table with room for one
// more.
void insert_sorted(const table_ref &t, DEZE_LINK *link) {
    size_t at = 0;
    at += hash_run(t.hashes, *t.n, link->ip_port_hash, &at);
    open_gap(t, at, *t.n, 1);
    put_at(t, at, link);
    (*t.n)++;
}

void remove_at(const table_ref &t, size_t at) {
    const size_t after = *t.n - at - 1;
    memmove(t.links + at, t.links + at + 1, after * sizeof(DEZE_LINK *));
    memmove(t.conns + at, t.conns + at + 1, after * sizeof(DEZE_CONN *));
    memmove(t.hashes + at, t.hashes + at + 1, after * sizeof(uint32_t));
    (*t.n)--;
}

// Merges the staging table into the main one, from the back, so that no
// entry moves more than once: each staged link finds its place by binary
// search and the main entries above it move as one block, so a merge reads
// only a few main hashes besides copying the entries.
bool merge_staged(DEZE_SOCKET *e_sock) {
    if (e_sock->num_staged == 0) return true;
    if (!realloc_links(e_sock, e_sock->num_staged)) return false;
    const table_ref main = main_table(e_sock);
    size_t end = e_sock->num_channels; // main entries not yet moved: [0, end)
    for (size_t j = e_sock->num_staged; j > 0; j--) {
        DEZE_LINK *link = e_sock->staged[j - 1];
        size_t at = 0;
        at += hash_run(main.hashes, end, link->ip_port_hash, &at); // after its equal hashes
        open_gap(main, at, end, j);
        put_at(main, at + j - 1, link);
        end = at;
    }
    e_sock->num_channels += e_sock->num_staged;
    e_sock->num_staged = 0;
    refresh_fence(e_sock);
    return true;
}

// An address occurs at most once: a second link to it stays out. Links with
// one hash and different addresses stand side by side.
void insert_link(DEZE_SOCKET *e_sock, DEZE_LINK *link) {
    const uint32_t hash = link->ip_port_hash;
    if (find_address(e_sock, main_table(e_sock), &link->remote_addr, hash) >= 0) return;
    if (find_address(e_sock, staging_table(e_sock), &link->remote_addr, hash) >= 0) return;
    if (e_sock->num_channels < DEZE_LINK_STAGE_FROM) {
        if (!realloc_links(e_sock, 1)) return;
        insert_sorted(main_table(e_sock), link);
        refresh_fence(e_sock);
        return;
    }
    if (e_sock->num_staged == DEZE_LINK_STAGE_MAX && !merge_staged(e_sock)) return;
    if (!e_sock->staged) {
        e_sock->staged = static_cast<DEZE_LINK **>(malloc(table_block(DEZE_LINK_STAGE_MAX)));
        if (!e_sock->staged) return;
        e_sock->staged_conns = reinterpret_cast<DEZE_CONN **>(e_sock->staged + DEZE_LINK_STAGE_MAX);
        e_sock->staged_hashes =
            reinterpret_cast<uint32_t *>(e_sock->staged + 2 * DEZE_LINK_STAGE_MAX);
    }
    insert_sorted(staging_table(e_sock), link);
}

// Only the link's own entry goes: a link left out of the table because its
// address was taken must not cut off the link that holds the entry.
void remove_link(DEZE_SOCKET *e_sock, const DEZE_LINK *link) {
    for (const table_ref &t : {main_table(e_sock), staging_table(e_sock)}) {
        size_t first = 0;
        const size_t run = hash_run(t.hashes, *t.n, link->ip_port_hash, &first);
        for (size_t i = first; i < first + run; i++) {
            if (t.links[i] == link) {
                remove_at(t, i);
                if (t.links == e_sock->links) refresh_fence(e_sock);
                return;
            }
        }
    }
}

// ---- the connection's list of links ---------------------------------------------
// links_end is the slot that holds the list's terminating null: the `links`
// field itself for an empty list (or a record that never had a link), else
// the last link's `next`. Appending is then one step however many links
// the connection has.

DEZE_LINK **links_end(DEZE_CONN *deze) {
    return deze->links_end ? deze->links_end : &deze->links;
}

void append_to_connection(DEZE_CONN *deze, DEZE_LINK *link) {
    DEZE_LINK **end = links_end(deze);
    *end = link;
    link->next = nullptr;
    deze->links_end = &link->next;
}

void unlink_from_connection(DEZE_LINK *link) {
    DEZE_CONN *deze = link->deze;
    DEZE_LINK **slot = deze_list_unlink(&deze->links, link);
    if (slot && links_end(deze) == &link->next) deze->links_end = slot;
    link->next = nullptr;
}

int send_failure(DEZE_LINK *link, int error) {
    link->send_errors++;
    deze_printf("[DEZE] encrypt_send error %d\n", error);
    return -1;
}

// The retry interval doubles at every tenth request, up to 5 s.
void next_init_timeout(DEZE_LINK *link) {
    if (link->init_retry_count == 1) {
        link->init_timeout = DEZE_INIT_TIMEOUT_FIRST;
        return;
    }
    if (link->init_retry_count % DEZE_INIT_BACKOFF_EVERY != 0) return;
    if (link->init_timeout >= DEZE_INIT_TIMEOUT_MAX) return;
    const unsigned doubled = 2u * link->init_timeout;
    link->init_timeout =
        static_cast<uint16_t>(doubled > DEZE_INIT_TIMEOUT_MAX ? DEZE_INIT_TIMEOUT_MAX : doubled);
}

void arm_init_timer(DEZE_LINK *link) {
    next_init_timeout(link);
    deze_link_cancel_init_timer(link);
    link->init_timer = uasync_set_timeout(deze_conn_loop(link->deze), link->init_timeout, link,
                                          deze_link_init_timer_cbk);
}

bool any_link_ready(const DEZE_CONN *deze) {
    for (const DEZE_LINK *link = deze->links; link; link = link->next)
        if (deze_link_ready(link)) return true;
    return false;
}

// A server that was not there (or lost every request) opens a request from
// an unknown address only at counters 0 .. 15: once a client connection has
// sealed that many without an answer on any link, its counters start over.
// The nonce guard defers the next seal to a second the key has not sealed
// in, so the restart never repeats a nonce.
void restart_unanswered(DEZE_LINK *link) {
    DEZE_CONN *deze = link->deze;
    if (link->is_server || deze->crypto_ctx.tx_counter < SC_RX_WINDOW || any_link_ready(deze))
        return;
    sc_restart_counters(&deze->crypto_ctx);
    deze->counters_restarted = 1;
    deze->run_request_sealed = 0;
}

void fill_init_request(const DEZE_LINK *link, DEZE_DGRAM *dgram) {
    const KREL_INSTANCE *inst = link->deze->instance;
    uint8_t *d = dgram->data;
    d[0] = DEZE_MSG_INIT_REQUEST;
    deze_put_be64(d + 1, inst->node_id);
    deze_put_be16(d + 9, link->mtu);
    deze_put_be16(d + 11, link->keepalive_interval);
    memcpy(d + DEZE_INIT_REQUEST_LEN, inst->my_keys.public_key, DEZE_PUBLIC_KEY_LEN);
    dgram->data_len = DEZE_INIT_REQUEST_LEN + DEZE_PUBLIC_KEY_LEN;
    dgram->noencrypt_len = DEZE_PUBLIC_KEY_LEN;
}

} // namespace

void deze_link_cancel_init_timer(DEZE_LINK *link) {
    if (link->init_timer) uasync_cancel_timeout(deze_conn_loop(link->deze), link->init_timer);
    link->init_timer = nullptr;
}

void deze_socket_close_links(DEZE_SOCKET *e_sock) {
    // The tables are emptied in one pass, so nothing moves per link.
    for (const table_ref &t : {main_table(e_sock), staging_table(e_sock)}) {
        const size_t count = *t.n;
        *t.n = 0;
        for (size_t i = 0; i < count; i++) {
            t.links[i]->conn = nullptr;
            deze_link_close(t.links[i]);
        }
    }
    // Links that send through the socket without an entry: none may
    // outlive it.
    if (e_sock->instance) {
        for (DEZE_CONN *deze = e_sock->instance->connections; deze; deze = deze->next) {
            DEZE_LINK *link = deze->links;
            while (link) {
                DEZE_LINK *next = link->next;
                if (link->conn == e_sock) deze_link_close(link);
                link = next;
            }
        }
    }
    free(e_sock->links);
    free(e_sock->staged);
    e_sock->links = e_sock->staged = nullptr;
    e_sock->link_hashes = e_sock->staged_hashes = nullptr;
    e_sock->link_fence = nullptr;
    e_sock->num_fence = 0;
    e_sock->link_conns = e_sock->staged_conns = nullptr;
    e_sock->max_channels = 0;
}

uint32_t sockaddr_hash(const sockaddr_storage *addr) {
    return crc32_calc(addr, deze_sockaddr_len(addr));
}

int find_link_index(const DEZE_SOCKET *e_sock, uint32_t hash) {
    if (!e_sock || e_sock->num_channels == 0) return -1;
    // Read through the link records: a table made by hand may have no
    // array of hashes.
    DEZE_LINK *const *links = e_sock->links;
    return static_cast<int>(
        search(e_sock->num_channels, hash, [links](size_t i) { return links[i]->ip_port_hash; }));
}

const DEZE_CONN *deze_link_prefetch_by_addr(DEZE_SOCKET *e_sock, const sockaddr_storage *addr) {
    if (!e_sock || !addr || !e_sock->link_hashes) return nullptr;
    const uint32_t hash = sockaddr_hash(addr);
    for (const table_ref &t : {main_table(e_sock), staging_table(e_sock)}) {
        // The main table's search goes through its fence when it has one,
        // as the lookup that follows does: fewer dependent reads of the
        // hashes in a large table.
        size_t first = 0;
        const size_t run = t.links == e_sock->links && e_sock->link_fence
                               ? fenced_hash_run(e_sock, hash, &first)
                               : hash_run(t.hashes, *t.n, hash, &first);
        if (run > 0) {
            __builtin_prefetch(t.links[first]);
            return t.conns[first];
        }
    }
    return nullptr;
}

DEZE_LINK *deze_link_find_by_addr(DEZE_SOCKET *e_sock, const sockaddr_storage *addr) {
    if (!e_sock || !addr) return nullptr;
    const uint32_t hash = sockaddr_hash(addr);
    long at = find_address(e_sock, main_table(e_sock), addr, hash);
    if (at >= 0) return e_sock->links[at];
    at = find_address(e_sock, staging_table(e_sock), addr, hash);
    return at >= 0 ? e_sock->staged[at] : nullptr;
}

DEZE_LINK *deze_link_new(DEZE_CONN *deze, DEZE_SOCKET *e_sock, const sockaddr_storage *remote_addr,
                         uint8_t is_server) {
    if (!remote_addr || !deze) return nullptr;
    auto *link = static_cast<DEZE_LINK *>(calloc(1, sizeof(DEZE_LINK)));
    if (!link) return nullptr;
    link->conn = e_sock;
    link->deze = deze;
    memcpy(&link->remote_addr, remote_addr, sizeof(sockaddr_storage));
    link->is_server = is_server;
    link->mtu = DEZE_LINK_MTU;
    link->keepalive_interval = DEZE_LINK_KEEPALIVE;
    link->last_activity = static_cast<uint64_t>(time(nullptr));
    link->ip_port_hash = sockaddr_hash(remote_addr);
    if (e_sock) insert_link(e_sock, link);
    append_to_connection(deze, link);
    // A net-wire link's handshake is its peer's (net_peer_start), not an
    // INIT request.
    if (!is_server && !(e_sock && e_sock->wire == DEZE_WIRE_NET)) deze_link_send_init(link);
    return link;
}

void deze_link_close(DEZE_LINK *link) {
    if (!link || !link->deze) return;
    deze_link_cancel_init_timer(link);
    unlink_from_connection(link);
    net_batch_forget_link(link->conn, link); // a datagram of a pass may still name it
    if (link->conn) remove_link(link->conn, link);
    free(link);
}

int deze_encrypt_send(DEZE_DGRAM *dgram) {
    if (!dgram || !dgram->link || !dgram->link->deze) return -1;
    DEZE_LINK *link = dgram->link;
    const held_lines_scope one_write; // the datagram's lines
    const int len = static_cast<int>(dgram->data_len) - static_cast<int>(dgram->noencrypt_len);
    if (len < 1 || len > DEZE_MAX_DATAGRAM) return send_failure(link, SEND_ERR_SIZE);
    dgram->timestamp = get_current_timestamp();
    dump_packet_bytes("DEZE_ENCRYPT_SEND", dgram->data, dgram->data_len);
    if (!link->conn) return send_failure(link, SEND_ERR_KERNEL);

    uint8_t buf[DEZE_SEND_BUFFER];
    size_t enc_len = 0;
    sc_encrypt(&link->deze->crypto_ctx, reinterpret_cast<const uint8_t *>(&dgram->timestamp),
               static_cast<size_t>(len) + DEZE_TIMESTAMP_BYTES, buf, &enc_len);
    if (enc_len == 0) {
        deze_eprintf("ERROR: deze_encrypt_send: encryption failed for node %llu\n",
                     deze_local_node(link->deze->instance));
        return send_failure(link, SEND_ERR_SEAL);
    }
    const size_t total = enc_len + dgram->noencrypt_len;
    if (total > static_cast<size_t>(DEZE_MAX_DATAGRAM)) return send_failure(link, SEND_ERR_SEAL);
    memcpy(buf + enc_len, dgram->data + len, dgram->noencrypt_len);
    if (link->remote_addr.ss_family == AF_INET) print_sending(&link->remote_addr, total);
    const ssize_t sent = sendto(link->conn->fd, buf, total, 0,
                                reinterpret_cast<const sockaddr *>(&link->remote_addr),
                                deze_sockaddr_len(&link->remote_addr));
    if (sent < 0) return send_failure(link, SEND_ERR_KERNEL);
    if (dgram->noencrypt_len == 0) deze_conn_note_sent(link->deze, buf, total);
    link->total_encrypted += static_cast<size_t>(sent);
    return static_cast<int>(sent);
}

int deze_connections_send(DEZE_SOCKET *e_sock, const uint8_t *data, size_t len,
                          const sockaddr *addr, socklen_t addr_len) {
    if (!e_sock || !data || !addr || len == 0) return -1;
    sockaddr_storage key{};
    memcpy(&key, addr, addr_len < sizeof key ? addr_len : sizeof key);
    DEZE_LINK *link = deze_link_find_by_addr(e_sock, &key);
    if (!link) {
        deze_eprintf("ERROR: No link found for address\n");
        return -1;
    }
    if (!deze_link_ready(link)) {
        deze_printf("INFO: Link not initialized, triggering connection establishment\n");
        if (!link->init_timer) deze_link_send_init(link);
        return -1;
    }
    // data_len is 16 bits: a longer buffer could only be cut short.
    if (len > UINT16_MAX) return send_failure(link, SEND_ERR_SIZE);
    auto *dgram = static_cast<DEZE_DGRAM *>(malloc(sizeof(DEZE_DGRAM) + len));
    if (!dgram) return -1;
    deze_dgram_fill(dgram, link, data, static_cast<uint16_t>(len));
    const int sent = deze_encrypt_send(dgram);
    free(dgram);
    return sent;
}

void deze_link_send_init(DEZE_LINK *link) {
    if (!link || !link->deze || !link->deze->instance) return;
    auto *dgram = static_cast<DEZE_DGRAM *>(calloc(1, DEZE_INIT_DGRAM_ALLOC));
    if (!dgram) return;
    dgram->link = link;
    restart_unanswered(link);
    fill_init_request(link, dgram);
    deze_printf("INFO: Sending INIT request to link, node_id=%llu, retry=%d\n",
                deze_local_node(link->deze->instance), static_cast<int>(link->init_retry_count));
    if (link->remote_addr.ss_family == AF_INET) {
        char text[TF_ADDRESS_TEXT_SIZE];
        const int port = tf_sockaddr_to_string(&link->remote_addr, text, sizeof text);
        deze_printf("[DEZE] INIT sending to %s:%d, link=%p, conn_fd=%d\n", text, port,
                    static_cast<void *>(link), link->conn ? link->conn->fd : -1);
    }
    const bool sent = deze_encrypt_send(dgram) > 0;
    free(dgram);
    DEZE_CONN *deze = link->deze;
    if (sent && !link->is_server && !deze->run_request_sealed) {
        deze->run_request_second = deze->crypto_ctx.tx_second;
        deze->run_request_sealed = 1;
    }
    link->init_retry_count++;
    if (!link->is_server) arm_init_timer(link);
}

void deze_link_init_timer_cbk(void *arg) {
    if (!arg) return;
    auto *link = static_cast<DEZE_LINK *>(arg);
    link->init_timer = nullptr;
    if (deze_link_ready(link)) return;
    deze_link_send_init(link);
}

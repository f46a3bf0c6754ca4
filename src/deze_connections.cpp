// DEZE links and the send path: the per-socket link table, link creation
// and release, sealing and sending of datagrams, and the INIT requests with
// which a client link announces itself.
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
#include "deze_dump.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "u_async.h"

// The datagram timestamp travels little-endian and is sealed straight from
// the record's memory.
static_assert(std::endian::native == std::endian::little, "DEZE assumes a little-endian host");

namespace {

// Send-path error numbers, printed and counted in the link's send_errors.
constexpr int SEND_ERR_SIZE = 1;   // part to seal empty or above the limit
constexpr int SEND_ERR_SEAL = 2;   // sealing produced nothing, or too large with its tail
constexpr int SEND_ERR_KERNEL = 3; // sendto refused it, or the link has no socket

// Dotted text and host-order port of an AF_INET address.
int inet_text(const sockaddr_storage *addr, char *text, size_t size) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, static_cast<socklen_t>(size))) text[0] = '\0';
    return ntohs(in->sin_port);
}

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

bool realloc_links(DEZE_SOCKET *e_sock, size_t need) {
    if (e_sock->num_channels + need <= e_sock->max_channels) return true;
    size_t cap = e_sock->max_channels ? e_sock->max_channels : DEZE_LINK_TABLE_FIRST;
    while (cap < e_sock->num_channels + need)
        cap *= 2;
    auto *grown = static_cast<DEZE_LINK **>(realloc(e_sock->links, cap * sizeof(DEZE_LINK *)));
    if (!grown) return false;
    e_sock->links = grown;
    e_sock->max_channels = cap;
    return true;
}

// Position of hash in a sorted array of n links, or the complement of its
// insertion point.
long search(DEZE_LINK *const *table, size_t n, uint32_t hash) {
    long left = 0;
    long right = static_cast<long>(n) - 1;
    while (left <= right) {
        const long mid = left + (right - left) / 2;
        const uint32_t at = table[mid]->ip_port_hash;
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

// Where the run of entries with this hash begins in a sorted array, and how
// long it is (0 when the hash is absent; *first is then the insertion point).
size_t hash_run(DEZE_LINK *const *table, size_t n, uint32_t hash, size_t *first) {
    const long idx = search(table, n, hash);
    if (idx < 0) {
        *first = static_cast<size_t>(~idx);
        return 0;
    }
    size_t lo = static_cast<size_t>(idx), hi = lo + 1;
    while (lo > 0 && table[lo - 1]->ip_port_hash == hash)
        lo--;
    while (hi < n && table[hi]->ip_port_hash == hash)
        hi++;
    *first = lo;
    return hi - lo;
}

// The entry for addr in a sorted array: its position, or -1.
long find_address(DEZE_LINK *const *table, size_t n, const sockaddr_storage *addr, uint32_t hash) {
    size_t first = 0;
    const size_t run = hash_run(table, n, hash, &first);
    for (size_t i = first; i < first + run; i++)
        if (same_address(&table[i]->remote_addr, addr)) return static_cast<long>(i);
    return -1;
}

// Enters link at the end of its hash's run in a sorted array with room for
// one more.
void insert_sorted(DEZE_LINK **table, size_t *n, DEZE_LINK *link) {
    size_t at = 0;
    at += hash_run(table, *n, link->ip_port_hash, &at);
    memmove(table + at + 1, table + at, (*n - at) * sizeof(DEZE_LINK *));
    table[at] = link;
    (*n)++;
}

void remove_at(DEZE_LINK **table, size_t *n, size_t at) {
    memmove(table + at, table + at + 1, (*n - at - 1) * sizeof(DEZE_LINK *));
    (*n)--;
}

// Merges the staging table into the main one, from the back, so that no
// entry moves more than once: each staged link finds its place by binary
// search and the main entries above it move as one block, so a merge reads
// only a few main entries' hashes besides copying the pointers.
bool merge_staged(DEZE_SOCKET *e_sock) {
    if (e_sock->num_staged == 0) return true;
    if (!realloc_links(e_sock, e_sock->num_staged)) return false;
    DEZE_LINK **links = e_sock->links;
    size_t end = e_sock->num_channels; // main entries not yet moved: [0, end)
    for (size_t j = e_sock->num_staged; j > 0; j--) {
        DEZE_LINK *link = e_sock->staged[j - 1];
        size_t at = 0;
        at += hash_run(links, end, link->ip_port_hash, &at); // after its equal hashes
        memmove(links + at + j, links + at, (end - at) * sizeof(DEZE_LINK *));
        links[at + j - 1] = link;
        end = at;
    }
    e_sock->num_channels += e_sock->num_staged;
    e_sock->num_staged = 0;
    return true;
}

// An address occurs at most once: a second link to it stays out. Links with
// one hash and different addresses stand side by side.
void insert_link(DEZE_SOCKET *e_sock, DEZE_LINK *link) {
    const uint32_t hash = link->ip_port_hash;
    if (find_address(e_sock->links, e_sock->num_channels, &link->remote_addr, hash) >= 0) return;
    if (find_address(e_sock->staged, e_sock->num_staged, &link->remote_addr, hash) >= 0) return;
    if (e_sock->num_channels < DEZE_LINK_STAGE_FROM) {
        if (!realloc_links(e_sock, 1)) return;
        insert_sorted(e_sock->links, &e_sock->num_channels, link);
        return;
    }
    if (e_sock->num_staged == DEZE_LINK_STAGE_MAX && !merge_staged(e_sock)) return;
    if (!e_sock->staged) {
        e_sock->staged = static_cast<DEZE_LINK **>(malloc(DEZE_LINK_STAGE_MAX * sizeof(DEZE_LINK *)));
        if (!e_sock->staged) return;
    }
    insert_sorted(e_sock->staged, &e_sock->num_staged, link);
}

// Only the link's own entry goes: a link left out of the table because its
// address was taken must not cut off the link that holds the entry.
void remove_link(DEZE_SOCKET *e_sock, const DEZE_LINK *link) {
    for (auto [table, n] : {std::pair{e_sock->links, &e_sock->num_channels},
                            std::pair{e_sock->staged, &e_sock->num_staged}}) {
        size_t first = 0;
        const size_t run = hash_run(table, *n, link->ip_port_hash, &first);
        for (size_t i = first; i < first + run; i++) {
            if (table[i] == link) {
                remove_at(table, n, i);
                return;
            }
        }
    }
}

void append_to_connection(DEZE_CONN *deze, DEZE_LINK *link) {
    DEZE_LINK **p = &deze->links;
    while (*p)
        p = &(*p)->next;
    *p = link;
}

void unlink_from_connection(DEZE_LINK *link) {
    for (DEZE_LINK **p = &link->deze->links; *p; p = &(*p)->next) {
        if (*p == link) {
            *p = link->next;
            link->next = nullptr;
            return;
        }
    }
}

UASYNC *link_loop(const DEZE_LINK *link) {
    return link->deze && link->deze->instance ? link->deze->instance->ua : nullptr;
}

unsigned long long link_node(const DEZE_LINK *link) {
    return link->deze && link->deze->instance
               ? static_cast<unsigned long long>(link->deze->instance->node_id)
               : 0ULL;
}

int send_failure(DEZE_LINK *link, int error) {
    link->send_errors++;
    printf("[DEZE] encrypt_send error %d\n", error);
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
    UASYNC *ua = link_loop(link);
    next_init_timeout(link);
    if (link->init_timer) uasync_cancel_timeout(ua, link->init_timer);
    link->init_timer = uasync_set_timeout(ua, link->init_timeout, link, deze_link_init_timer_cbk);
}

bool any_link_ready(const DEZE_CONN *deze) {
    for (const DEZE_LINK *l = deze->links; l; l = l->next)
        if (deze_link_ready(l)) return true;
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

uint32_t sockaddr_hash(const sockaddr_storage *addr) {
    return crc32_calc(addr, deze_sockaddr_len(addr));
}

int find_link_index(const DEZE_SOCKET *e_sock, uint32_t hash) {
    if (!e_sock || e_sock->num_channels == 0) return -1;
    return static_cast<int>(search(e_sock->links, e_sock->num_channels, hash));
}

DEZE_LINK *deze_link_find_by_addr(DEZE_SOCKET *e_sock, const sockaddr_storage *addr) {
    if (!e_sock || !addr) return nullptr;
    const uint32_t hash = sockaddr_hash(addr);
    long at = find_address(e_sock->links, e_sock->num_channels, addr, hash);
    if (at >= 0) return e_sock->links[at];
    at = find_address(e_sock->staged, e_sock->num_staged, addr, hash);
    return at >= 0 ? e_sock->staged[at] : nullptr;
}

DEZE_LINK *deze_link_new(DEZE_CONN *deze, DEZE_SOCKET *conn, const sockaddr_storage *remote_addr,
                         uint8_t is_server) {
    if (!remote_addr || !deze) return nullptr;
    auto *link = static_cast<DEZE_LINK *>(calloc(1, sizeof(DEZE_LINK)));
    if (!link) return nullptr;
    link->conn = conn;
    link->deze = deze;
    memcpy(&link->remote_addr, remote_addr, sizeof(sockaddr_storage));
    link->is_server = is_server;
    link->mtu = DEZE_LINK_MTU;
    link->keepalive_interval = DEZE_LINK_KEEPALIVE;
    link->last_activity = static_cast<uint64_t>(time(nullptr));
    link->ip_port_hash = sockaddr_hash(remote_addr);
    if (conn) insert_link(conn, link);
    append_to_connection(deze, link);
    if (!is_server) deze_link_send_init(link);
    return link;
}

void deze_link_close(DEZE_LINK *link) {
    if (!link || !link->deze) return;
    if (link->init_timer) {
        uasync_cancel_timeout(link_loop(link), link->init_timer);
        link->init_timer = nullptr;
    }
    unlink_from_connection(link);
    if (link->conn) remove_link(link->conn, link);
    free(link);
}

int deze_encrypt_send(DEZE_DGRAM *dgram) {
    if (!dgram || !dgram->link || !dgram->link->deze) return -1;
    DEZE_LINK *link = dgram->link;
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
        fprintf(stderr, "ERROR: deze_encrypt_send: encryption failed for node %llu\n",
                link_node(link));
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
        fprintf(stderr, "ERROR: No link found for address\n");
        return -1;
    }
    if (!deze_link_ready(link)) {
        printf("INFO: Link not initialized, triggering connection establishment\n");
        if (!link->init_timer) deze_link_send_init(link);
        return -1;
    }
    // data_len is 16 bits: a longer buffer could only be cut short.
    if (len > UINT16_MAX) return send_failure(link, SEND_ERR_SIZE);
    auto *dgram = static_cast<DEZE_DGRAM *>(malloc(sizeof(DEZE_DGRAM) + len));
    if (!dgram) return -1;
    dgram->link = link;
    dgram->data_len = static_cast<uint16_t>(len);
    dgram->noencrypt_len = 0;
    dgram->timestamp = 0;
    memcpy(dgram->data, data, len);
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
    printf("INFO: Sending INIT request to link, node_id=%llu, retry=%d\n", link_node(link),
           static_cast<int>(link->init_retry_count));
    if (link->remote_addr.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        const int port = inet_text(&link->remote_addr, text, sizeof text);
        printf("[DEZE] INIT sending to %s:%d, link=%p, conn_fd=%d\n", text, port,
               static_cast<void *>(link), link->conn ? link->conn->fd : -1);
    }
    deze_encrypt_send(dgram);
    free(dgram);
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

// Family scale: what one operation costs as peers and stored packets grow.
//
// scale/init/ours/N: the server side of an INIT request from a new peer
//   (a node id never seen before) while the server holds N connections,
//   each with a server link in the socket's link table: exactly one call of
//   the server socket's read callback, which receives the request, checks
//   the key and makes the ECDH on the clear tail, opens the request, looks
//   the node id up, makes the new connection and link, resets it and seals
//   and sends the response. Around it, untimed: the new peer's key pair and
//   agreement, sealing and sending the request, reading the response and
//   closing the new connection again, so that N stays N.
// scale/init/ecdh/N: the raw OpenSSL validation plus ECDH that the
//   handshake needs (ref_ecdh_agree on the new peer's key), beside each N.
// scale/init/ecdh_udp/N: that ECDH plus a bare recvfrom of the same 91-byte
//   request and a bare sendto of a 25-byte answer on loopback, from and to
//   the same peer sockets: what the INIT costs without any work of ours.
// scale/init/ours_stored/N: ours with the key check and ECDH answered by
//   the agreement seam from a secret computed before the timed part
//   (sc_set_agreement): everything ours does for an INIT but the agreement.
// scale/init/udp/N: the bare recvfrom and sendto of ecdh_udp without the
//   ECDH.
// Our own work is ours_stored less udp; the row with the target gives it as
//   a share of the ECDH measured in the same repetition. Taking the
//   difference of two 5 us figures, not of two 60 us ones, keeps the noise
//   of the ECDH out of it. The rows of ours and of the floor (ecdh_udp)
//   against the ECDH stay as reported figures: the two system calls alone
//   take the ECDH to about 1.10 times itself on the review's machine, so
//   that a ratio to the ECDH says little of our own work.
// The five share one iteration: the same untimed set-up (a fresh peer key
//   pair, the request sealed and sent), the same clean-up, and the same
//   timing of exactly the operation: the thread's CPU clock and the
//   monotonic clock read right before and right after it, less the cost of
//   one such pair of reads (measured in the same case: the median of empty
//   intervals; reading a CPU clock is a system call). Google Benchmark's own
//   times cover the whole iteration, set-up included: the figure of these
//   cases is their counters ns_per_op:scale/init/<variant>/N. (Pausing and
//   resuming the framework's timer around the set-up instead would count
//   two clock reads per pause in ours and none in a reference that runs
//   without set-up.)
// Our own work, by a run with time-stamp reads around each step (a 15-core
//   VM at 2.4 GHz, an example: about 7,000 cycles in all, against 8,000
//   instructions): the new connection and link records, about 2,000, most
//   of it first touches of memory the ECDHs of the other cases pushed out
//   of the cache; the lines the receive and send paths print, about 2,000;
//   the response's seal with the nonce guard's record for the new key,
//   about 1,000; opening the request, 500; the link table's miss, 300; and
//   the sendto itself, about 750 slower than the bare one once our code
//   has taken the cache. At 100,000 peers also the lookups in the link
//   table and the node-id index.
// scale/rx_store/ours/N: one 64-byte datagram taken through the server
//   socket's read callback (receive, link lookup, opening, deze_conn_input)
//   whose inner packet carries a new id and a payload while N packets are
//   already stored on the connection (ids 1..N, in order). The list goes
//   back to N packets outside the timed part every 512 datagrams, so N
//   stays N to within 512.
// scale/rx_conns/ours/N: the same datagram from N peers in turn (N
//   connections, N peer sockets, one server socket), each storing a new id;
//   a connection's list is emptied outside the timed part once it has taken
//   512 packets.
// In both, the peers seal and send batches of 32 datagrams outside the
// timed part: what is timed is the server's side alone.
// Targets: our own INIT work at most 0.03 of an ECDH at each N;
// rx_store and rx_conns at most 1.2 times their N = 1 case.
#include "bench_common.h"
#include "deze_fixture.h"
#include "deze_socket.h"
#include "ref_openssl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kInitPorts = 64;
constexpr uint64_t kPeerBase = 0x7e00000000ULL;  // node ids of the peers
constexpr uint64_t kFreshBase = 0x7f00000000ULL; // node ids of the new peers
constexpr uint16_t kRefill = 512;                // datagrams between two list refills
constexpr size_t kWire = 64;                     // datagram size on the wire

void put_be(uint8_t *p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// The peers' side: one key pair and secure channel per peer socket, as
// each real peer has its own. One key shared by the peers would make their
// connections share a session key, and the process refuses to seal a second
// message under that key at a (counter, second) another peer already used.
struct peer_key {
    SC_MYKEYS keys;
    sc_context_t ctx;
};

struct peers {
    std::vector<peer_key> keys; // one per socket
    std::vector<int> fds;
    std::vector<sockaddr_storage> addrs;
};

// A fresh key pair for socket i, agreed with the server's key: a new peer.
int peer_rekey(peers *p, size_t i, const bench_node &server, const char **why) {
    peer_key *k = &p->keys[i];
    if (sc_generate_keypair(&k->keys) != SC_OK) return *why = "key generation failed", -1;
    sc_init_ctx(&k->ctx, &k->keys);
    const char *server_key = reinterpret_cast<const char *>(server.inst->my_keys.public_key);
    if (sc_set_peer_public_key(&k->ctx, server_key, 0) != SC_OK)
        return *why = "peer key agreement failed", -1;
    return 0;
}

int peers_open(peers *p, const bench_node &server, size_t sockets, const char **why) {
    p->keys.resize(sockets);
    p->fds.resize(sockets);
    p->addrs.resize(sockets);
    for (size_t i = 0; i < sockets; i++) {
        if (peer_rekey(p, i, server, why) != 0) return -1;
        if ((p->fds[i] = bench_udp_socket(&p->addrs[i])) < 0)
            return *why = "peer sockets could not be created (descriptor limit?)", -1;
    }
    return 0;
}

// Seals plain (timestamp and message) with peer i's context at `counter`
// and sends it from socket i to the server.
void peers_send(peers *p, size_t i, const bench_node &server, const uint8_t *plain, size_t len,
                uint64_t counter, const uint8_t *tail, size_t tail_len) {
    uint8_t out[256];
    size_t sealed = 0;
    sc_context_t *ctx = &p->keys[i].ctx;
    ctx->tx_counter = counter;
    if (sc_encrypt(ctx, plain, len, out, &sealed) != SC_OK) return;
    if (tail_len > 0) std::memcpy(out + sealed, tail, tail_len);
    sendto(p->fds[i], out, sealed + tail_len, 0, reinterpret_cast<const sockaddr *>(&server.addr),
           sizeof(sockaddr_in));
}

// An INIT request of node `node` from socket i, sealed with counter 0 as a
// new client link sends it.
void send_init(peers *p, size_t i, const bench_node &server, uint64_t node) {
    uint8_t plain[2 + DEZE_INIT_REQUEST_LEN];
    const uint16_t ts = get_current_timestamp();
    std::memcpy(plain, &ts, 2); // the one little-endian field
    plain[2] = DEZE_MSG_INIT_REQUEST;
    put_be(plain + 3, node, 8);
    put_be(plain + 11, DEZE_LINK_MTU, 2);
    put_be(plain + 13, DEZE_LINK_KEEPALIVE, 2);
    peers_send(p, i, server, plain, sizeof(plain), 0, p->keys[i].keys.public_key,
               DEZE_PUBLIC_KEY_LEN);
}

// The setup of a case for n, made by open() on first use and kept until
// exit: cases of one size share it across repetitions.
template <typename Setup>
Setup *cached_setup(size_t n, void (*open)(Setup *, size_t)) {
    static std::map<size_t, Setup *> cache;
    if (auto it = cache.find(n); it != cache.end()) return it->second;
    auto *s = new Setup();
    cache[n] = s;
    open(s, n);
    return s;
}

bool read_response(int fd) {
    uint8_t resp[256];
    return recv(fd, resp, sizeof(resp), MSG_DONTWAIT) == 25;
}

// ---- INIT from a new peer among N ----------------------------------------------

struct init_setup {
    bench_node server;
    peers client;
    uint64_t next_node = kFreshBase;
    bool ok = false;
    const char *why = nullptr;
};

// N connections, each with one server link from its own address. The links
// go in by ascending hash, so that building the table moves nothing.
bool add_connections(bench_node *server, size_t n, const char **why) {
    std::vector<std::pair<uint32_t, sockaddr_storage>> addrs(n);
    for (size_t k = 0; k < n; k++) {
        sockaddr_storage a{};
        auto *sin = reinterpret_cast<sockaddr_in *>(&a);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(k / 50000));
        sin->sin_port = htons(static_cast<uint16_t>(10000 + k % 50000));
        addrs[k] = {sockaddr_hash(&a), a};
    }
    std::sort(addrs.begin(), addrs.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t k = 0; k < n; k++) {
        DEZE_CONN *c = deze_connection_create(server->inst);
        if (c == nullptr) return *why = "deze_connection_create failed", false;
        deze_conn_set_peer_node_id(c, kPeerBase + k);
        if (deze_link_new(c, server->sock, &addrs[k].second, 1) == nullptr)
            return *why = "deze_link_new failed", false;
    }
    return true;
}

void open_init(init_setup *s, size_t n) {
    s->ok = bench_node_open(&s->server, 0x5e7e7009ULL, &s->why) == 0 &&
            peers_open(&s->client, s->server, kInitPorts, &s->why) == 0 &&
            add_connections(&s->server, n, &s->why);
}

// ours: the real read callback; ecdh: the raw ECDH alone; ecdh_udp: the
// bare exchange with the ECDH; ours_stored: the read callback with the key
// agreement answered from the stored secret (sc_set_agreement); udp: the
// bare exchange without the ECDH.
enum init_variant { INIT_OURS, INIT_ECDH, INIT_ECDH_UDP, INIT_OURS_STORED, INIT_UDP, INIT_VARIANTS };
constexpr const char *kVariantNames[INIT_VARIANTS] = {"ours", "ecdh", "ecdh_udp", "ours_stored",
                                                      "udp"};

// The reference side of the INIT cases: the raw ECDH and a bare socket on
// loopback that receives the requests of the reference cases.
struct init_reference {
    ref_ecdh *ecdh = nullptr;
    int fd = -1;
    sockaddr_storage addr{};
};

// The bare exchange: the request in, the agreement on its clear tail when
// `agree`, an answer of the response's size out to its sender. true when
// every step succeeded.
bool bare_exchange(init_reference *r, bool agree) {
    uint8_t buf[DEZE_RECV_BUFFER];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t got =
        recvfrom(r->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got != static_cast<ssize_t>(DEZE_INIT_DATAGRAM)) return false;
    uint8_t secret[DEZE_INIT_RESPONSE_DATAGRAM] = {};
    if (agree && ref_ecdh_agree(r->ecdh, buf + got - DEZE_PUBLIC_KEY_LEN, secret) != 1)
        return false;
    return sendto(r->fd, secret, DEZE_INIT_RESPONSE_DATAGRAM, 0,
                  reinterpret_cast<const sockaddr *>(&from), from_len) ==
           static_cast<ssize_t>(DEZE_INIT_RESPONSE_DATAGRAM);
}

// The secret of the one peer key the agreement seam answers for, computed
// before the timed part.
struct stored_agreement {
    uint8_t key[DEZE_PUBLIC_KEY_LEN];
    uint8_t secret[32];
};
stored_agreement g_stored;

int answer_stored(const uint8_t *peer_public_key, uint8_t *secret) {
    if (std::memcmp(peer_public_key, g_stored.key, sizeof g_stored.key) != 0) return 0;
    std::memcpy(secret, g_stored.secret, sizeof g_stored.secret);
    return 1;
}

// One INIT from the next new node, with a key pair of its own, on the ports
// in turn; only the variant's operation is timed, into *spent. The
// references' requests go to the bare socket; the ECDH alone leaves its
// request there and it is drained afterwards.
bool init_once(init_setup *s, init_reference *r, init_variant v, bench_tally *spent,
               const bench_clock &pair) {
    const size_t i = static_cast<size_t>(s->next_node % kInitPorts);
    const uint64_t node = s->next_node++;
    if (peer_rekey(&s->client, i, s->server, &s->why) != 0) return false;
    const uint8_t *peer_key = s->client.keys[i].keys.public_key;
    const bool ours = v == INIT_OURS || v == INIT_OURS_STORED;
    bench_node target = s->server;
    if (!ours) target.addr = r->addr;
    send_init(&s->client, i, target, node);
    if (v == INIT_OURS_STORED) {
        std::memcpy(g_stored.key, peer_key, sizeof g_stored.key);
        if (ref_ecdh_agree(r->ecdh, peer_key, g_stored.secret) != 1) return false;
        sc_set_agreement(answer_stored);
    }
    uint8_t secret[32];
    bool ok = false;
    const bench_clock t0 = bench_clock_start();
    switch (v) {
    case INIT_OURS:
    case INIT_OURS_STORED:
        deze_connections_read_callback(s->server.sock->fd, s->server.sock);
        break;
    case INIT_ECDH:
        ok = ref_ecdh_agree(r->ecdh, peer_key, secret) == 1;
        break;
    case INIT_ECDH_UDP:
    case INIT_UDP:
        ok = bare_exchange(r, v == INIT_ECDH_UDP);
        break;
    case INIT_VARIANTS:
        break;
    }
    spent->add_since(t0, pair);
    benchmark::DoNotOptimize(secret);
    sc_set_agreement(nullptr);
    if (ours) {
        ok = read_response(s->client.fds[i]);
        DEZE_CONN *fresh = deze_conn_find_peer(s->server.inst, node);
        deze_connection_close(fresh); // and its link
        return ok && fresh != nullptr;
    }
    if (v == INIT_ECDH) {
        uint8_t drain[DEZE_RECV_BUFFER];
        return recv(r->fd, drain, sizeof drain, MSG_DONTWAIT) > 0 && ok;
    }
    return read_response(s->client.fds[i]) && ok;
}

// Every variant in turn, each iteration one INIT of each, the order
// rotating from one iteration to the next: a drift of the machine's speed
// over the run (other tenants, clock changes) falls on all alike.
void BM_init(benchmark::State &state) {
    const long n = state.range(0);
    init_setup *s = cached_setup(static_cast<size_t>(n), open_init);
    if (!s->ok) {
        state.SkipWithError(s->why);
        return;
    }
    init_reference r;
    r.ecdh = ref_ecdh_new(s->server.inst->my_keys.private_key);
    r.fd = bench_udp_socket(&r.addr);
    if (r.ecdh == nullptr || r.fd < 0) {
        ref_ecdh_free(r.ecdh);
        if (r.fd >= 0) close(r.fd);
        state.SkipWithError("OpenSSL could not load the key pair, or no bare socket");
        return;
    }
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[INIT_VARIANTS];
    size_t failed = 0, turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < INIT_VARIANTS; k++) {
            const size_t v = (turn + k) % INIT_VARIANTS;
            failed += init_once(s, &r, static_cast<init_variant>(v), &spent[v], pair) ? 0 : 1;
        }
        turn++;
    }
    ref_ecdh_free(r.ecdh);
    close(r.fd);
    if (failed * 100 > INIT_VARIANTS * static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the INIT exchanges failed");
    bench_set_per_iter(state, INIT_VARIANTS);
    const auto iterations = static_cast<double>(state.iterations());
    for (size_t v = 0; v < INIT_VARIANTS; v++)
        bench_report_in_turn(state, std::string("scale/init/") + kVariantNames[v] + "/" +
                             std::to_string(n), spent[v], iterations);
    state.counters["clock_pair_ns"] = pair.cpu_ns;
}

// ---- stored inner packets -----------------------------------------------------

// Peers that have completed the handshake, one connection each.
struct rx_setup {
    bench_node server;
    peers client;
    std::vector<DEZE_CONN *> conns;
    std::vector<DEZE_LINK *> links;
    std::vector<uint16_t> next_id;   // per connection
    std::vector<uint16_t> sent_ids;  // per connection, since its list was filled
    std::vector<uint64_t> tx_counter; // per connection: the peer's next message counter
    bool ok = false;
    const char *why = nullptr;
};

void open_rx(rx_setup *s, size_t n) {
    if (bench_node_open(&s->server, 0x5e7e700aULL, &s->why) != 0 ||
        peers_open(&s->client, s->server, n, &s->why) != 0)
        return;
    for (size_t i = 0; i < n; i++) {
        send_init(&s->client, i, s->server, kPeerBase + i);
        deze_connections_read_callback(s->server.sock->fd, s->server.sock);
        DEZE_CONN *c = deze_conn_find_peer(s->server.inst, kPeerBase + i);
        DEZE_LINK *l = deze_link_find_by_addr(s->server.sock, &s->client.addrs[i]);
        if (!read_response(s->client.fds[i]) || c == nullptr || l == nullptr) {
            s->why = "a handshake failed";
            return;
        }
        s->conns.push_back(c);
        s->links.push_back(l);
        s->next_id.push_back(1);
        s->sent_ids.push_back(0);
        s->tx_counter.push_back(0);
    }
    s->ok = true;
}

// Timestamp and inner packet of kWire bytes on the wire: id, timestamp and
// a payload section.
size_t data_plain(uint8_t *plain, uint16_t id) {
    const size_t len = kWire - DEZE_SEAL_OVERHEAD;
    const uint16_t ts = get_current_timestamp();
    std::memcpy(plain, &ts, 2);
    testkit::inner_data(plain + 2, len - 2, id);
    return len;
}

// Stores ids 1..n on connection i straight through deze_conn_input, as if
// they had arrived in order.
void fill_list(rx_setup *s, size_t i, uint16_t n) {
    deze_conn_reset(s->conns[i]);
    alignas(DEZE_DGRAM) uint8_t block[sizeof(DEZE_DGRAM) + kWire];
    auto *d = reinterpret_cast<DEZE_DGRAM *>(block);
    for (uint32_t id = 1; id <= n; id++) {
        d->link = s->links[i];
        d->data_len = static_cast<uint16_t>(data_plain(block + offsetof(DEZE_DGRAM, timestamp),
                                                       static_cast<uint16_t>(id)) -
                                            2);
        deze_conn_input(d);
    }
    s->next_id[i] = static_cast<uint16_t>(n + 1);
    s->sent_ids[i] = 0;
}

// The first id from `id` on that the receive path hands on as an inner
// packet: a high byte of 3 or 5 would be read as an INIT response code.
uint16_t usable_id(uint16_t id) {
    const int high = id >> 8;
    if (high == DEZE_MSG_INIT_RESPONSE || high == DEZE_MSG_INIT_RESPONSE_NORESET)
        return static_cast<uint16_t>((id | 0xFF) + 1);
    return id;
}

// Seals and sends one datagram from peer i under its next id, with the
// counter the server's connection expects next.
void send_data(rx_setup *s, size_t i) {
    uint8_t plain[kWire];
    const uint16_t id = usable_id(s->next_id[i]);
    s->next_id[i] = static_cast<uint16_t>(id + 1);
    s->sent_ids[i]++;
    const size_t len = data_plain(plain, id);
    peers_send(&s->client, i, s->server, plain, len, s->tx_counter[i]++, nullptr, 0);
}

// Datagrams sent ahead of the timed reads: the server socket's queue holds
// them all, and the pause around the sending is paid once per batch.
constexpr size_t kBatch = 32;

// Peers 0..n-1 send in turn, each datagram a new id; a peer's list goes
// back to `stored` packets once it has taken kRefill more. Only the server
// socket's read callback is timed.
void run_rx(benchmark::State &state, rx_setup *s, uint16_t stored) {
    const size_t n = s->conns.size();
    for (size_t i = 0; i < n; i++) {
        fill_list(s, i, stored);
        s->tx_counter[i] = s->conns[i]->crypto_ctx.rx_counter;
    }
    DEZE_SOCKET *sock = s->server.sock;
    size_t refused = 0, next_peer = 0, pending = 0;
    for (auto _ : state) {
        if (pending == 0) {
            state.PauseTiming();
            for (size_t k = 0; k < kBatch; k++) {
                const size_t i = (next_peer + k) % n;
                if (s->sent_ids[i] >= kRefill) fill_list(s, i, stored);
            }
            for (; pending < kBatch; pending++) {
                send_data(s, next_peer);
                next_peer = (next_peer + 1) % n;
            }
            state.ResumeTiming();
        }
        const size_t errors = sock->pkt_format_errors;
        deze_connections_read_callback(sock->fd, sock);
        pending--;
        if (sock->pkt_format_errors != errors) refused++;
    }
    for (; pending > 0; pending--) // what the last batch left queued, after the timed loop
        deze_connections_read_callback(sock->fd, sock);
    if (refused > 0) state.SkipWithError("datagrams were refused by the receive path");
    bench_set_per_iter(state, 1);
}

void BM_rx_store(benchmark::State &state) {
    rx_setup *s = cached_setup(1, open_rx);
    if (!s->ok) {
        state.SkipWithError(s->why);
        return;
    }
    run_rx(state, s, static_cast<uint16_t>(state.range(0)));
}

void BM_rx_conns(benchmark::State &state) {
    rx_setup *s = cached_setup(static_cast<size_t>(state.range(0)), open_rx);
    if (!s->ok) {
        state.SkipWithError(s->why);
        return;
    }
    run_rx(state, s, 0);
}

// One side of the in-turn case of connections: its setup's peers send in
// turn, a batch at a time outside the timed part, and the server's read
// callbacks of a batch are timed as one block.
struct rx_side {
    rx_setup *s;
    size_t next_peer = 0, refused = 0;

    void start() {
        for (size_t i = 0; i < s->conns.size(); i++) {
            fill_list(s, i, 0);
            s->tx_counter[i] = s->conns[i]->crypto_ctx.rx_counter;
        }
    }
    void send_batch() {
        const size_t n = s->conns.size();
        for (size_t k = 0; k < kBatch; k++) {
            const size_t i = (next_peer + k) % n;
            if (s->sent_ids[i] >= kRefill) fill_list(s, i, 0);
        }
        for (size_t k = 0; k < kBatch; k++) {
            send_data(s, next_peer);
            next_peer = (next_peer + 1) % n;
        }
    }
    void read_batch(bench_tally *spent, const bench_clock &pair) {
        DEZE_SOCKET *sock = s->server.sock;
        const size_t errors = sock->pkt_format_errors;
        const bench_clock t0 = bench_clock_start();
        for (size_t k = 0; k < kBatch; k++)
            deze_connections_read_callback(sock->fd, sock);
        spent->add_since(t0, pair);
        refused += sock->pkt_format_errors - errors;
    }
};

// N connections sending in turn against one, timed in turn: each iteration
// one batch of each side, the order rotating, so that both see the same
// moment of the machine and the same clock reads per datagram.
void BM_rx_conns_in_turn(benchmark::State &state) {
    const long n = state.range(0);
    rx_setup *one = cached_setup(1, open_rx);
    rx_setup *many = cached_setup(static_cast<size_t>(n), open_rx);
    if (!one->ok || !many->ok) {
        state.SkipWithError(one->ok ? many->why : one->why);
        return;
    }
    rx_side sides[2] = {{one}, {many}};
    for (rx_side &side : sides)
        side.start();
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            rx_side &side = sides[(turn + k) % 2];
            side.send_batch();
            side.read_batch(&spent[(turn + k) % 2], pair);
        }
        turn++;
    }
    if (sides[0].refused + sides[1].refused > 0)
        state.SkipWithError("datagrams were refused by the receive path");
    bench_set_per_iter(state, 2 * kBatch);
    const double datagrams = static_cast<double>(state.iterations()) * kBatch;
    char name[64];
    snprintf(name, sizeof name, "scale/rx_conns/in_turn_one/%ld", n);
    bench_report_in_turn(state, name, spent[0], datagrams);
    snprintf(name, sizeof name, "scale/rx_conns/in_turn_many/%ld", n);
    bench_report_in_turn(state, name, spent[1], datagrams);
}

} // namespace

// The INIT rows compare a small difference (our own work, a few percent of
// an ECDH): at least 20 repetitions, whatever the runner asks for.
BENCHMARK(BM_init)
    ->Name("scale/init_in_turn")
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Repetitions(20);
BENCHMARK(BM_rx_store)->Name("scale/rx_store/ours")->Arg(1)->Arg(1000)->Arg(10000)->Arg(65000);
BENCHMARK(BM_rx_conns)->Name("scale/rx_conns/ours")->Arg(1)->Arg(1000)->Arg(10000);
BENCHMARK(BM_rx_conns_in_turn)->Name("scale/rx_conns_in_turn")->Arg(1000)->Arg(10000);

BENCHMARK_MAIN();

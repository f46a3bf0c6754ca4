// Family memory.
//
// Counts heap allocations with the shim of malloc_count.h (this program
// only), after a warm-up of kWarmup operations of the same kind:
//   memory/sc_encrypt, memory/sc_decrypt: per message of 64 bytes;
//   memory/recv_*: per datagram handled by deze_connections_read_callback,
//     for datagrams that store nothing: an INIT response on the client link
//     (init_response), a data packet whose id is already on the receive list
//     (duplicate), a packet holding only an ACK section under an id already
//     received (ack_only_dup); and, for comparison, ACK-only packets under a
//     new id every time (ack_only_new), which the connection files on its
//     receive list like every new id, and data packets with a payload under
//     a new id every time (store_new): at most one block per stored packet;
//   memory/connection, memory/link: heap bytes (as requested from the
//     allocator) of one deze_connection_create and of one server-side
//     deze_link_new, the growth of the node-id table and of the link table
//     included (1,000 of each are kept until the end).
// The target for the per-message and per-datagram cases is 0. There is no
// reference: the counts are absolute.
#include "bench_common.h"
#include "deze_fixture.h"
#include "deze_socket.h"
#include "malloc_count.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWarmup = 64;

// Allocations and bytes counted over the iterations of a case.
struct alloc_sum {
    uint64_t calls = 0, bytes = 0;
};

// Runs op and adds what it allocated to *sum.
template <typename Op>
void counted(alloc_sum *sum, Op op) {
    const malloc_tally before = malloc_count_now();
    op();
    const malloc_tally after = malloc_count_now();
    sum->calls += after.calls - before.calls;
    sum->bytes += after.bytes - before.bytes;
}

// The case's figures per operation (one operation per iteration).
void report(benchmark::State &state, const alloc_sum &sum) {
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(sum.calls) / n);
    state.counters["bytes_per_op"] = benchmark::Counter(static_cast<double>(sum.bytes) / n);
    bench_set_per_iter(state, 1);
}

// Runs op kWarmup times uncounted, then once per iteration counted.
template <typename Op>
void count_allocations(benchmark::State &state, Op op) {
    for (int i = 0; i < kWarmup; i++)
        op();
    alloc_sum sum;
    for (auto _ : state)
        counted(&sum, op);
    report(state, sum);
}

struct seal_ctx {
    SC_MYKEYS keys;
    sc_context_t tx, rx;
    uint8_t msg[64], sealed[64 + SC_OVERHEAD], opened[64];
};

bool seal_ctx_init(seal_ctx *s) {
    std::memset(s, 0, sizeof(*s));
    if (sc_generate_keypair(&s->keys) != SC_OK) return false;
    sc_init_ctx(&s->tx, &s->keys);
    sc_init_ctx(&s->rx, &s->keys);
    bench_fill(s->tx.session_key, 16, 11);
    std::memcpy(s->rx.session_key, s->tx.session_key, 16);
    s->tx.session_ready = s->rx.session_ready = 1;
    s->tx.peer_key_set = s->rx.peer_key_set = 1;
    bench_fill(s->msg, sizeof(s->msg), 2);
    return true;
}

void BM_mem_encrypt(benchmark::State &state) {
    seal_ctx s;
    if (!seal_ctx_init(&s)) {
        state.SkipWithError("key generation failed");
        return;
    }
    count_allocations(state, [&] {
        size_t len = 0;
        sc_encrypt(&s.tx, s.msg, sizeof(s.msg), s.sealed, &len);
    });
}

void BM_mem_decrypt(benchmark::State &state) {
    seal_ctx s;
    if (!seal_ctx_init(&s)) {
        state.SkipWithError("key generation failed");
        return;
    }
    // Sealing is not counted here: each message is sealed just before the
    // counted open.
    uint64_t calls = 0;
    size_t len = 0, plen = 0;
    for (int i = 0; i < kWarmup; i++) {
        sc_encrypt(&s.tx, s.msg, sizeof(s.msg), s.sealed, &len);
        sc_decrypt(&s.rx, s.sealed, len, s.opened, &plen);
    }
    for (auto _ : state) {
        sc_encrypt(&s.tx, s.msg, sizeof(s.msg), s.sealed, &len);
        malloc_tally before = malloc_count_now();
        if (sc_decrypt(&s.rx, s.sealed, len, s.opened, &plen) != SC_OK)
            s.rx.rx_counter = s.tx.tx_counter;
        calls += malloc_count_now().calls - before.calls;
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
    bench_set_per_iter(state, 1);
}

bench_pair *shared_pair(benchmark::State &state) {
    static bench_pair pair;
    static int ready = 0;
    static const char *why = nullptr;
    if (ready == 0) ready = bench_pair_open(&pair, &why) == 0 ? 1 : -1;
    if (ready != 1) {
        state.SkipWithError(why);
        return nullptr;
    }
    return &pair;
}

// Sends `len` message bytes from `link`, sealed on its connection, and
// counts what the receiving socket's read callback allocates.
void recv_case(benchmark::State &state, bench_pair *p, DEZE_LINK *from, DEZE_SOCKET *to,
               size_t (*fill)(uint8_t *msg, uint32_t seq)) {
    DEZE_DGRAM *d = testkit::dgram_new();
    uint32_t seq = 0;
    uint64_t calls = 0;
    size_t refused = 0;
    auto one = [&](bool counted) {
        d->link = from;
        d->noencrypt_len = 0;
        d->data_len = static_cast<uint16_t>(fill(d->data, seq++));
        deze_encrypt_send(d);
        const size_t errors = to->pkt_format_errors;
        malloc_tally before = malloc_count_now();
        deze_connections_read_callback(to->fd, to);
        if (counted) calls += malloc_count_now().calls - before.calls;
        if (to->pkt_format_errors != errors) {
            refused++;
            bench_pair_resync(p);
        }
    };
    for (int i = 0; i < kWarmup; i++)
        one(false);
    for (auto _ : state)
        one(true);
    free(d);
    if (refused > 0) state.SkipWithError("datagrams were refused by the receive path");
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
    bench_set_per_iter(state, 1);
}

uint64_t g_server_node;

size_t fill_init_response(uint8_t *m, uint32_t) {
    m[0] = DEZE_MSG_INIT_RESPONSE;
    for (int i = 0; i < 8; i++)
        m[1 + i] = static_cast<uint8_t>(g_server_node >> (56 - 8 * i));
    m[9] = 1500 >> 8;
    m[10] = 1500 & 0xFF;
    return DEZE_INIT_RESPONSE_LEN;
}

size_t fill_duplicate(uint8_t *m, uint32_t) {
    return testkit::inner_data(m, 64, 7);
}

size_t fill_ack_dup(uint8_t *m, uint32_t) {
    return testkit::inner_ack(m, 9, 0x7777);
}

// New ids from 0x1000 on: their high byte is never 3 or 5, which the
// receive path would take for INIT response codes.
size_t fill_ack_new(uint8_t *m, uint32_t seq) {
    return testkit::inner_ack(m, static_cast<uint16_t>(0x1000 + seq), 0x7777);
}

size_t fill_data_new(uint8_t *m, uint32_t seq) {
    return testkit::inner_data(m, 64, static_cast<uint16_t>(0x1000 + seq));
}

void BM_mem_recv_init_response(benchmark::State &state) {
    bench_pair *p = shared_pair(state);
    if (p == nullptr) return;
    g_server_node = p->server.inst->node_id;
    recv_case(state, p, p->server_link, p->client.sock, fill_init_response);
}

void BM_mem_recv_duplicate(benchmark::State &state) {
    bench_pair *p = shared_pair(state);
    if (p == nullptr) return;
    recv_case(state, p, p->client_link, p->server.sock, fill_duplicate);
}

void BM_mem_recv_ack_only_dup(benchmark::State &state) {
    bench_pair *p = shared_pair(state);
    if (p == nullptr) return;
    recv_case(state, p, p->client_link, p->server.sock, fill_ack_dup);
}

void BM_mem_recv_ack_only_new(benchmark::State &state) {
    bench_pair *p = shared_pair(state);
    if (p == nullptr) return;
    recv_case(state, p, p->client_link, p->server.sock, fill_ack_new);
    // Leave the receive list as short as the other cases expect it.
    deze_conn_reset(p->server_conn);
}

void BM_mem_recv_store_new(benchmark::State &state) {
    bench_pair *p = shared_pair(state);
    if (p == nullptr) return;
    recv_case(state, p, p->client_link, p->server.sock, fill_data_new);
    deze_conn_reset(p->server_conn);
}

void BM_mem_connection(benchmark::State &state) {
    bench_node node;
    const char *why = nullptr;
    if (bench_node_open(&node, 0x5e7e7003ULL, &why) != 0) {
        state.SkipWithError(why);
        return;
    }
    // The connections stay until the end, as a server's peers do: the
    // node-id table's growth is then shared out as it is in service.
    std::vector<DEZE_CONN *> conns;
    alloc_sum sum;
    for (auto _ : state) {
        DEZE_CONN *c = nullptr;
        counted(&sum, [&] { c = deze_connection_create(node.inst); });
        conns.push_back(c);
    }
    for (DEZE_CONN *c : conns)
        deze_connection_close(c);
    report(state, sum);
    state.counters["record_size"] = benchmark::Counter(sizeof(DEZE_CONN));
}

void BM_mem_link(benchmark::State &state) {
    bench_node node;
    const char *why = nullptr;
    if (bench_node_open(&node, 0x5e7e7004ULL, &why) != 0) {
        state.SkipWithError(why);
        return;
    }
    DEZE_CONN *c = deze_connection_create(node.inst);
    if (c == nullptr) {
        state.SkipWithError("deze_connection_create failed");
        return;
    }
    std::vector<DEZE_LINK *> links;
    alloc_sum sum;
    uint32_t k = 0;
    for (auto _ : state) {
        sockaddr_storage addr{};
        auto *sin = reinterpret_cast<sockaddr_in *>(&addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(0x0a000000u + k / 50000);
        sin->sin_port = htons(static_cast<uint16_t>(10000 + k % 50000));
        k++;
        DEZE_LINK *l = nullptr;
        counted(&sum, [&] { l = deze_link_new(c, node.sock, &addr, 1); });
        links.push_back(l);
    }
    for (DEZE_LINK *l : links)
        deze_link_close(l);
    report(state, sum);
    state.counters["record_size"] = benchmark::Counter(sizeof(DEZE_LINK));
}

} // namespace

// Counts do not depend on time: fixed iteration numbers keep them exact and
// the receive list of the ack_only_new case short.
BENCHMARK(BM_mem_encrypt)->Name("memory/sc_encrypt")->Iterations(10000);
BENCHMARK(BM_mem_decrypt)->Name("memory/sc_decrypt")->Iterations(10000);
BENCHMARK(BM_mem_recv_init_response)->Name("memory/recv_init_response")->Iterations(2000);
BENCHMARK(BM_mem_recv_duplicate)->Name("memory/recv_duplicate")->Iterations(2000);
BENCHMARK(BM_mem_recv_ack_only_dup)->Name("memory/recv_ack_only_dup")->Iterations(2000);
BENCHMARK(BM_mem_recv_ack_only_new)->Name("memory/recv_ack_only_new")->Iterations(2000);
BENCHMARK(BM_mem_recv_store_new)->Name("memory/recv_store_new")->Iterations(2000);
BENCHMARK(BM_mem_connection)->Name("memory/connection")->Iterations(1000);
BENCHMARK(BM_mem_link)->Name("memory/link")->Iterations(1000);

BENCHMARK_MAIN();

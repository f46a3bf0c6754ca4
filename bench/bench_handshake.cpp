// Family handshake, its server side.
//
// Measures, per handshake: one INIT request from a source port the server
// has no link for, handled by the server socket's
// deze_connections_read_callback: key validation and ECDH on the clear tail,
// opening the request, the walk of the connection list to the requesting
// node's connection, the new server link, the reset, and the response sealed
// and sent. Requests come from 64 client ports in turn, all from one client
// node (one key pair, one node id), so every handshake lands on the same
// connection; every request is that of the client started over in a later
// second (counter 0), so the connection starts over with it. Outside the
// timed part: sealing the request on the client
// side, reading the response, and closing the server link again so that the
// next request from that port is unknown once more.
//
// The argument is the number of connections the server holds: 1 (only the
// client's), or 100 and 1,000, where the others are created first and the
// client's connection sits at the far end of the list.
//
// Reference: the OpenSSL validation plus ECDH of the key agreement family,
// on the client's key with the server's private key. The two are timed in
// turn in one case (handshake/in_turn/N), each exactly around its
// operation with the thread's CPU clock and the monotonic clock, as the
// INIT rows of the scale family are: the framework's pause and resume
// around the untimed part would put its clock reads on ours alone.
#include "bench_common.h"
#include "deze_fixture.h"
#include "deze_socket.h"
#include "ref_openssl.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPorts = 64;
constexpr uint64_t kClientNode = 0xc11e7002ULL;
constexpr size_t kInitWire = 91; // 15 sealed bytes + 12 + 64-byte key

struct client_side {
    SC_MYKEYS keys;
    sc_context_t ctx; // sealed under the server's key, counter 0 for every request
    int fds[kPorts];
    sockaddr_storage addrs[kPorts];
};

struct setup {
    bench_node server;
    client_side client;
    bool ok;
    const char *why;
};

void put_be(uint8_t *p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// The clock second of every nonce in this program: one more for every
// request, so that each request is that of a client started over in a new
// second (a restarted counter may not seal again in the second it last
// sealed in, and the server takes a request only when it is newer than
// the connection's newest).
int64_t g_second = 1700000000;
int64_t request_second() {
    return g_second;
}

// The INIT request datagram of a client that has just started over: counter
// 0 in a new second.
size_t build_init(client_side *c, uint8_t *out) {
    uint8_t plain[15];
    uint16_t ts = get_current_timestamp();
    std::memcpy(plain, &ts, 2); // the one little-endian field
    plain[2] = DEZE_MSG_INIT_REQUEST;
    put_be(plain + 3, kClientNode, 8);
    put_be(plain + 11, DEZE_LINK_MTU, 2);
    put_be(plain + 13, DEZE_LINK_KEEPALIVE, 2);
    g_second++;
    sc_restart_counters(&c->ctx);
    size_t sealed = 0;
    if (sc_encrypt(&c->ctx, plain, sizeof(plain), out, &sealed) != SC_OK) return 0;
    std::memcpy(out + sealed, c->keys.public_key, DEZE_PUBLIC_KEY_LEN);
    return sealed + DEZE_PUBLIC_KEY_LEN;
}

// One complete handshake from port i; the server's read callback alone is
// timed into *spent when it is given. true when the server answered and
// created the link.
bool handshake_once(setup *s, int i, bench_tally *spent, const bench_clock &pair) {
    uint8_t dgram[256];
    size_t n = build_init(&s->client, dgram);
    if (n != kInitWire) return false;
    sendto(s->client.fds[i], dgram, n, 0, reinterpret_cast<sockaddr *>(&s->server.addr),
           sizeof(sockaddr_in));
    const bench_clock t0 = bench_clock_start();
    deze_connections_read_callback(s->server.sock->fd, s->server.sock);
    if (spent != nullptr) spent->add_since(t0, pair);
    uint8_t resp[256];
    ssize_t got = recv(s->client.fds[i], resp, sizeof(resp), MSG_DONTWAIT);
    DEZE_LINK *link = deze_link_find_by_addr(s->server.sock, &s->client.addrs[i]);
    if (link != nullptr) deze_link_close(link);
    return got == 25 && link != nullptr;
}

setup *get_setup(int connections) {
    static std::map<int, setup *> cache;
    auto it = cache.find(connections);
    if (it != cache.end()) return it->second;
    auto *s = new setup();
    cache[connections] = s;
    s->ok = false;
    sc_set_clock(request_second);
    if (bench_node_open(&s->server, 0x5e7e7002ULL, &s->why) != 0) return s;
    client_side *c = &s->client;
    if (sc_generate_keypair(&c->keys) != SC_OK) {
        s->why = "key generation failed";
        return s;
    }
    sc_init_ctx(&c->ctx, &c->keys);
    if (sc_set_peer_public_key(&c->ctx,
                               reinterpret_cast<const char *>(s->server.inst->my_keys.public_key),
                               0) != SC_OK) {
        s->why = "client key agreement failed";
        return s;
    }
    for (int i = 0; i < kPorts; i++) {
        c->fds[i] = bench_udp_socket(&c->addrs[i]);
        if (c->fds[i] < 0) {
            s->why = "client sockets could not be created";
            return s;
        }
    }
    // The first handshake creates the client's connection; the others are
    // put in front of it.
    if (!handshake_once(s, 0, nullptr, bench_clock{})) {
        s->why = "the first handshake failed";
        return s;
    }
    for (int k = 1; k < connections; k++) {
        DEZE_CONN *other = deze_connection_create(s->server.inst);
        if (other == nullptr) {
            s->why = "deze_connection_create failed";
            return s;
        }
        deze_conn_set_peer_node_id(other, 0x1000 + static_cast<uint64_t>(k));
    }
    s->ok = true;
    return s;
}

// Ours and the reference in turn, each iteration one of each in a rotating
// order, each timed exactly around its operation.
void BM_handshake_in_turn(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    setup *s = get_setup(n);
    if (!s->ok) {
        state.SkipWithError(s->why);
        return;
    }
    ref_ecdh *r = ref_ecdh_new(s->server.inst->my_keys.private_key);
    if (r == nullptr) {
        state.SkipWithError("OpenSSL could not load the key pair");
        return;
    }
    const uint8_t *client_key = s->client.keys.public_key;
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[2];
    size_t failed = 0, turn = 0;
    int port = 0;
    uint8_t secret[32];
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            if ((turn + k) % 2 == 0) {
                failed += handshake_once(s, port, &spent[0], pair) ? 0 : 1;
                port = (port + 1) % kPorts;
            } else {
                const bench_clock t0 = bench_clock_start();
                failed += ref_ecdh_agree(r, client_key, secret) == 1 ? 0 : 1;
                spent[1].add_since(t0, pair);
            }
        }
        benchmark::DoNotOptimize(secret);
        turn++;
    }
    ref_ecdh_free(r);
    if (failed * 100 > 2 * static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the handshakes failed");
    bench_set_per_iter(state, 2);
    const auto iterations = static_cast<double>(state.iterations());
    char name[64];
    snprintf(name, sizeof name, "handshake/in_turn/ours/%d", n);
    bench_report_in_turn(state, name, spent[0], iterations);
    snprintf(name, sizeof name, "handshake/in_turn/openssl_ecdh/%d", n);
    bench_report_in_turn(state, name, spent[1], iterations);
}

} // namespace

BENCHMARK(BM_handshake_in_turn)->Name("handshake/in_turn")->Arg(1)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();

/*
 * Builds two loopback endpoints in one process and drives them by calling the socket read
 * callbacks directly. bench_pair_open makes both nodes, lets the new client link send its request
 * and reads once on each side to finish the handshake; bench_shared_pair keeps that one result.
 * bench_pair_exchange then sends over the client link and needs sender and receiver counters in
 * step, which bench_pair_resync restores after a refusal.
 */
#include "deze_fixture.h"

#include "deze_socket.h"
#include "testkit/bare_instance.h"
#include "testkit/loopback.h"

#include <cstring>

int bench_node_open(bench_node *node, uint64_t node_id, const char **why) {
    std::memset(node, 0, sizeof(*node));
    KREL_INSTANCE *inst = testkit::bare_instance_new(node_id, kBenchMtu);
    if (inst == nullptr) {
        *why = "the bare instance (event loop, packet pool, key pair) could not be made";
        return -1;
    }
    sockaddr_storage want = testkit::loopback4(0);
    node->sock = deze_socket_add(inst, &want, 0, 0, 0);
    if (node->sock == nullptr) {
        testkit::bare_instance_free(inst);
        *why = "deze_socket_add failed";
        return -1;
    }
    // The socket was bound with port 0, so the real port has to be read back from the descriptor;
    // the client link is later aimed at this address.
    node->addr = testkit::bound_address(node->sock->fd);
    // Set last, so a node that failed to open keeps a null inst instead of a pointer to the
    // instance freed above.
    node->inst = inst;
    return 0;
}

int bench_pair_open(bench_pair *pair, const char **why) {
    std::memset(pair, 0, sizeof(*pair));
    if (bench_node_open(&pair->server, 0x5e7e7001ULL, why) != 0 ||
        bench_node_open(&pair->client, 0xc11e7001ULL, why) != 0)
        return -1;
    DEZE_CONN *cc = deze_connection_create(pair->client.inst);
    if (cc == nullptr) {
        *why = "deze_connection_create failed";
        return -1;
    }
    const char *server_key = reinterpret_cast<const char *>(pair->server.inst->my_keys.public_key);
    if (sc_set_peer_public_key(&cc->crypto_ctx, server_key, 0) != SC_OK) {
        *why = "sc_set_peer_public_key failed";
        return -1;
    }
    deze_conn_set_peer_node_id(cc, 1);
    // Creating the client link sends the INIT request.
    DEZE_LINK *cl = deze_link_new(cc, pair->client.sock, &pair->server.addr, 0);
    if (cl == nullptr) {
        *why = "deze_link_new failed";
        return -1;
    }
    // The server must read the request before the client has an answer to read. With the two calls
    // swapped, the client link would still be uninitialized at the check below.
    deze_connections_read_callback(pair->server.sock->fd, pair->server.sock);
    deze_connections_read_callback(pair->client.sock->fd, pair->client.sock);
    if (!cl->initialized || pair->server.inst->connections == nullptr) {
        *why = "the handshake did not complete";
        return -1;
    }
    pair->client_conn = cc;
    pair->client_link = cl;
    pair->server_conn = pair->server.inst->connections;
    pair->server_link = deze_link_find_by_addr(pair->server.sock, &pair->client.addr);
    if (pair->server_link == nullptr) {
        *why = "the server link was not found";
        return -1;
    }
    return 0;
}

bench_pair *bench_shared_pair(const char **why) {
    static bench_pair pair;
    static int state = 0; // 0 not tried, 1 ready, -1 failed
    static const char *reason = nullptr;
    // Tried once: a failure stays in state and reason, so later calls report it again without
    // opening more nodes.
    if (state == 0) state = bench_pair_open(&pair, &reason) == 0 ? 1 : -1;
    *why = reason;
    return state == 1 ? &pair : nullptr;
}

void bench_pair_resync(bench_pair *pair) {
    pair->server_conn->crypto_ctx.rx_counter = pair->client_conn->crypto_ctx.tx_counter;
    pair->client_conn->crypto_ctx.rx_counter = pair->server_conn->crypto_ctx.tx_counter;
}

bool bench_pair_exchange(bench_pair *pair, DEZE_DGRAM *d, uint16_t id) {
    DEZE_SOCKET *srv = pair->server.sock;
    d->link = pair->client_link;
    d->noencrypt_len = 0;
    testkit::inner_retag(d->data, id);
    deze_encrypt_send(d);
    // A refusal is detected by this count changing across the read, so it must be sampled before
    // the callback runs.
    const size_t before = srv->pkt_format_errors;
    deze_connections_read_callback(srv->fd, srv);
    if (srv->pkt_format_errors == before) return true;
    bench_pair_resync(pair);
    return false;
}

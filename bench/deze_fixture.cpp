#include "deze_fixture.h"

#include "bench_common.h"
#include "deze_socket.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int bench_node_open(bench_node *node, uint64_t node_id, const char **why) {
    std::memset(node, 0, sizeof(*node));
    auto *inst = static_cast<KREL_INSTANCE *>(calloc(1, sizeof(KREL_INSTANCE)));
    auto *cfg = static_cast<krel_config *>(calloc(1, sizeof(krel_config)));
    if (inst == nullptr || cfg == nullptr) {
        *why = "allocation failed";
        return -1;
    }
    inst->tun.fd = -1;
    inst->config = cfg;
    cfg->global.mtu = 1500;
    cfg->global.my_node_id = node_id;
    inst->node_id = node_id;
    inst->ua = uasync_create();
    inst->pkt_pool = memory_pool_init(KREL_INSTANCE_PKT_OBJECT_SIZE);
    if (inst->ua == nullptr || inst->pkt_pool == nullptr) {
        *why = "event loop or packet pool could not be created";
        return -1;
    }
    if (sc_generate_keypair(&inst->my_keys) != SC_OK) {
        *why = "key generation failed";
        return -1;
    }
    sockaddr_storage want{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&want);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    node->sock = deze_socket_add(inst, &want, 0, 0, 0);
    if (node->sock == nullptr) {
        *why = "deze_socket_add failed";
        return -1;
    }
    socklen_t len = sizeof(sockaddr_in);
    if (getsockname(node->sock->fd, reinterpret_cast<sockaddr *>(&node->addr), &len) != 0) {
        *why = "getsockname failed";
        return -1;
    }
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
    bench_inner_retag(d->data, id);
    deze_encrypt_send(d);
    const size_t before = srv->pkt_format_errors;
    deze_connections_read_callback(srv->fd, srv);
    if (srv->pkt_format_errors == before) return true;
    bench_pair_resync(pair);
    return false;
}

DEZE_DGRAM *bench_dgram_new(void) {
    return static_cast<DEZE_DGRAM *>(calloc(1, sizeof(DEZE_DGRAM) + DEZE_SEND_BUFFER));
}

void bench_drain(int fd) {
    uint8_t buf[2048];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

static void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

size_t bench_inner_data(uint8_t *buf, size_t len, uint16_t id) {
    put_be16(buf, id);
    put_be16(buf + 2, get_current_timestamp());
    buf[4] = DEZE_SECTION_PAYLOAD;
    bench_fill(buf + 5, len - 5, id);
    return len;
}

void bench_inner_retag(uint8_t *buf, uint16_t id) {
    put_be16(buf, id);
    put_be16(buf + 2, get_current_timestamp());
}

size_t bench_inner_ack(uint8_t *buf, uint16_t id, uint16_t ack_id) {
    put_be16(buf, id);
    put_be16(buf + 2, get_current_timestamp());
    buf[4] = DEZE_SECTION_ACK;
    buf[5] = 1;
    put_be16(buf + 6, ack_id);
    put_be16(buf + 8, 0);
    put_be16(buf + 10, 0);  // last_delivered
    put_be16(buf + 12, id); // last_rx
    return 14;
}

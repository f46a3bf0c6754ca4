// Net-wire connections from configuration; see net_setup.h.
#include "net_setup.h"

#include "deze_reliable.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "config_parser.h"
#include "deze_connections.h"
#include "deze_reliable.h"
#include "krel_instance.h"
#include "net_peer.h"
#include "net_send.h"
#include "text_forms.h"

namespace {

static_assert(static_cast<int>(CFG_WIRE_NET) == static_cast<int>(DEZE_WIRE_NET));

bool has_net_server(const krel_config *config) {
    for (const CFG_SERVER *srv = config->servers; srv; srv = srv->next)
        if (srv->wire == CFG_WIRE_NET) return true;
    return false;
}

// Same address and port, in either family (the other wire's setup matches
// IPv4 only; the net wire runs over IPv6 as well).
bool same_endpoint(const sockaddr_storage *a, const sockaddr_storage *b) {
    if (a->ss_family != b->ss_family) return false;
    if (a->ss_family == AF_INET) {
        const auto *x = reinterpret_cast<const sockaddr_in *>(a);
        const auto *y = reinterpret_cast<const sockaddr_in *>(b);
        return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
    }
    if (a->ss_family == AF_INET6) {
        const auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
        const auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
        return memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
               x->sin6_port == y->sin6_port;
    }
    return false;
}

DEZE_SOCKET *net_socket_for(KREL_INSTANCE *instance, const CFG_SERVER *local_srv) {
    for (DEZE_SOCKET *s = instance->deze_sockets; s; s = s->next)
        if (s->wire == DEZE_WIRE_NET && same_endpoint(&s->local_addr, &local_srv->ip)) return s;
    return nullptr;
}

int create_links(KREL_INSTANCE *instance, DEZE_CONN *conn, const CFG_CLIENT *cli) {
    int made = 0;
    for (const CFG_CLIENT_LINK *cl = cli->links; cl; cl = cl->next) {
        if (!cl->local_srv) continue;
        DEZE_SOCKET *sock = net_socket_for(instance, cl->local_srv);
        if (!sock) {
            fprintf(stderr, "ERROR: No socket found for client %s link\n", cli->name);
            continue;
        }
        if (!deze_link_new(conn, sock, &cl->remote_addr, 0)) {
            fprintf(stderr, "ERROR: Failed to create link for client %s\n", cli->name);
            continue;
        }
        made++;
    }
    return made;
}

} // namespace

bool net_setup_is_net_client(const KREL_INSTANCE *instance, const CFG_CLIENT *cli) {
    if (!cli->links) return has_net_server(instance->config);
    for (const CFG_CLIENT_LINK *cl = cli->links; cl; cl = cl->next)
        if (cl->local_srv && cl->local_srv->wire == CFG_WIRE_NET) return true;
    return false;
}

void net_setup_client(KREL_INSTANCE *instance, const CFG_CLIENT *cli) {
    for (const CFG_CLIENT_LINK *cl = cli->links; cl; cl = cl->next)
        if (cl->local_srv && cl->local_srv->wire != CFG_WIRE_NET) {
            fprintf(stderr,
                    "ERROR: init_connections: client %s has links over servers of both wires; "
                    "not set up\n",
                    cli->name);
            return;
        }
    uint8_t key[NET_KEY_SIZE];
    if (tf_hex_decode(cli->peer_public_key_hex, key, sizeof key, nullptr) != 0) {
        fprintf(stderr,
                "ERROR: init_connections: client %s has no valid peer public key; not set up\n",
                cli->name);
        return;
    }
    DEZE_CONN *conn = deze_connection_create(instance);
    if (!conn) {
        fprintf(stderr, "ERROR: Failed to create DEZE connection for client %s\n", cli->name);
        return;
    }
    const unsigned keepalive = cli->keepalive > 0 && cli->keepalive <= 65535
                                   ? static_cast<unsigned>(cli->keepalive)
                                   : 0;
    if (net_peer_attach(conn, key, keepalive) != 0) {
        fprintf(stderr,
                "ERROR: init_connections: client %s has no valid peer public key; not set up\n",
                cli->name);
        deze_connection_close(conn);
        return;
    }
    // The key puts the connection's transport in use with its limit.
    if (cli->transport_memory > 0) deze_set_memory_limit(conn, size_t(cli->transport_memory));
    const int made = create_links(instance, conn, cli);
    printf("Added client %s with %d links\n", cli->name, made);
    net_peer_start(conn->net_peer);
}

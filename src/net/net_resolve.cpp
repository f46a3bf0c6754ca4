// Host names of links resolved again; see net_resolve.h.
#include "net_resolve.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>

#include "config_parser.h"
#include "deze_connections.h"
#include "deze_dump.h"
#include "deze_records.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net_peer.h"
#include "text_forms.h"

namespace {

bool same_endpoint(const sockaddr_storage *a, const sockaddr_storage *b) {
    return a->ss_family == b->ss_family && memcmp(a, b, deze_sockaddr_len(a)) == 0;
}

// Splits "host:port" at its last ":" (an IPv6 host needs no brackets).
// False when there is no ":".
bool split(const char *text, char *host, char *port) {
    const char *colon = strrchr(text, ':');
    if (!colon) return false;
    const size_t n = static_cast<size_t>(colon - text);
    memcpy(host, text, n);
    host[n] = '\0';
    strcpy(port, colon + 1);
    return true;
}

bool is_numeric(const char *host) {
    uint8_t buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The first address host:port resolves to in the family; false when none.
bool resolve(const char *host, const char *port, int family, sockaddr_storage *out) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0 || !res) return false;
    memset(out, 0, sizeof *out);
    memcpy(out, res->ai_addr, res->ai_addrlen < sizeof *out ? res->ai_addrlen : sizeof *out);
    freeaddrinfo(res);
    return true;
}

// The connection's link over the socket of `srv` to `remote`, or null.
DEZE_LINK *link_of(const DEZE_CONN *conn, const CFG_SERVER *srv, const sockaddr_storage *remote) {
    for (DEZE_LINK *l = conn->links; l; l = l->next)
        if (!l->is_server && l->conn && same_endpoint(&l->conn->local_addr, &srv->ip) &&
            same_endpoint(&l->remote_addr, remote))
            return l;
    return nullptr;
}

} // namespace

int net_resolve_client_links(NET_PEER *peer, CFG_CLIENT *cli) {
    if (!peer || !cli) return 0;
    int moved = 0;
    for (CFG_CLIENT_LINK *cl = cli->links; cl; cl = cl->next) {
        char host[CFG_LINK_REMOTE_SIZE], port[CFG_LINK_REMOTE_SIZE];
        if (!cl->local_srv || !split(cl->remote_text, host, port) || is_numeric(host)) continue;
        DEZE_LINK *old = link_of(peer->conn, cl->local_srv, &cl->remote_addr);
        sockaddr_storage now{};
        if (!old || !resolve(host, port, old->conn->local_addr.ss_family, &now) ||
            same_endpoint(&now, &cl->remote_addr))
            continue;
        DEZE_LINK *fresh = deze_link_new(peer->conn, old->conn, &now, 0);
        if (!fresh) continue;
        deze_link_close(old);
        cl->remote_addr = now;
        moved++;
        char addr[TF_ADDRESS_TEXT_SIZE];
        const int at = tf_sockaddr_to_string(&now, addr, sizeof addr);
        char name[NET_PEER_NAME_SIZE];
        deze_printf("[NET] link to %s of %s now at %s:%d\n", cl->remote_text,
                    net_peer_name(peer, name), addr, at);
    }
    return moved;
}

void net_resolve_links(NET_PEER *peer) {
    if (!peer || !peer->conn || !peer->conn->instance || !peer->conn->instance->config) return;
    for (CFG_CLIENT *cli = peer->conn->instance->config->clients; cli; cli = cli->next) {
        uint8_t key[NET_KEY_SIZE];
        if (tf_hex_decode(cli->peer_public_key_hex, key, sizeof key, nullptr) == 0 &&
            memcmp(key, peer->static_key, sizeof key) == 0)
            return (void)net_resolve_client_links(peer, cli);
    }
}

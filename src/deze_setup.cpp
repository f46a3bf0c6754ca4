// Setup of an instance's DEZE objects from its configuration: sockets for
// the servers, connections for the clients, client links on the sockets.
#include "deze_setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "config_parser.h"
#include "deze_connections.h"
#include "krel_instance.h"
#include "net/net_receive.h"
#include "net/net_setup.h"
#include "secure_channel.h"
#include "text_forms.h"

namespace {

// "address:port" of a server line: the longest IPv6 text, ":" and 5 digits.
constexpr size_t SERVER_TEXT = 52;

// Only AF_INET and AF_INET6 servers get a socket, so only those are shown.
void server_text(const sockaddr_storage *addr, char *text) {
    // The port comes back as the return value while text receives only the address, so the port is
    // appended in a second step, bounded by the room that is left.
    const int port = tf_sockaddr_to_string(addr, text, SERVER_TEXT);
    const size_t used = strlen(text);
    snprintf(text + used, SERVER_TEXT - used, ":%d", port);
}

void init_servers(KREL_INSTANCE *instance) {
    for (const CFG_SERVER *srv = instance->config->servers; srv; srv = srv->next) {
        DEZE_SOCKET *e_sock =
            deze_socket_add(instance, &srv->ip, srv->netif_index, srv->so_mark, srv->type);
        if (!e_sock) {
            fprintf(stderr, "ERROR: Failed to create socket for server %s\n", srv->name);
            continue;
        }
        // Nothing is read before setup returns, so the wire is in place
        // before the socket's first datagram.
        e_sock->wire = srv->wire == CFG_WIRE_NET ? DEZE_WIRE_NET : DEZE_WIRE_INPROC;
        if (e_sock->wire == DEZE_WIRE_NET) net_socket_prepare(e_sock->fd);
        char text[SERVER_TEXT] = "";
        server_text(&srv->ip, text);
        printf("Initialized server %s on %s (links: %zu)\n", srv->name, text, e_sock->num_channels);
    }
}

// Links are matched to sockets by IPv4 address and port, not by name.
bool same_ipv4_endpoint(const sockaddr_storage *a, const sockaddr_storage *b) {
    // The families are checked before the casts. An IPv6 endpoint matches nothing, not even
    // itself, so a client link whose local server is IPv6 finds no socket.
    if (a->ss_family != AF_INET || b->ss_family != AF_INET) return false;
    const auto *x = reinterpret_cast<const sockaddr_in *>(a);
    const auto *y = reinterpret_cast<const sockaddr_in *>(b);
    // Both sides are in network byte order, so they compare without conversion.
    return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
}

// Compares with the configured address that deze_socket_add copied before binding. New sockets go
// to the head of the list, so the latest match wins.
DEZE_SOCKET *socket_for(KREL_INSTANCE *instance, const CFG_SERVER *local_srv) {
    for (DEZE_SOCKET *e_sock = instance->deze_sockets; e_sock; e_sock = e_sock->next)
        if (same_ipv4_endpoint(&e_sock->local_addr, &local_srv->ip)) return e_sock;
    return nullptr;
}

void install_peer_key(DEZE_CONN *deze, const CFG_CLIENT *cli) {
    if (cli->peer_public_key_hex[0] == '\0') {
        fprintf(stderr, "WARN: init_connections: no peer public key configured for client %s\n",
                cli->name);
        return;
    }
    // Id 1 is a placeholder until complete_handshake stores the server's real id. Both go through
    // the setter, which the index by node id relies on.
    deze_conn_set_peer_node_id(deze, 1);
    printf("INFO: init_connections: setting peer public key for client %s\n", cli->name);
    // The last argument 1 goes with a key in hex text; the receive path passes 0 for the raw bytes
    // of an INIT request.
    if (sc_set_peer_public_key(&deze->crypto_ctx, cli->peer_public_key_hex, 1) != SC_OK)
        fprintf(stderr, "ERROR: init_connections: failed to set peer public key for client %s\n",
                cli->name);
    else
        printf("INFO: init_connections: successfully set peer public key for client %s\n",
               cli->name);
}

int create_links(KREL_INSTANCE *instance, DEZE_CONN *deze, const CFG_CLIENT *cli) {
    int made = 0;
    for (const CFG_CLIENT_LINK *cl = cli->links; cl; cl = cl->next) {
        // A link line without a local server is passed over silently and not counted.
        if (!cl->local_srv) continue;
        DEZE_SOCKET *e_sock =
            instance->deze_sockets ? socket_for(instance, cl->local_srv) : nullptr;
        if (!e_sock) {
            fprintf(stderr, "ERROR: No socket found for client %s link\n", cli->name);
            continue;
        }
        // The 0 makes this a client link, which is not ready for data until the INIT response
        // arrives.
        if (!deze_link_new(deze, e_sock, &cl->remote_addr, 0)) {
            fprintf(stderr, "ERROR: Failed to create link for client %s\n", cli->name);
            continue;
        }
        made++;
    }
    return made;
}

// A client section's peer key as bytes, with its place in the file.
struct peer_key_entry {
    uint8_t key[SC_PUBLIC_KEY_SIZE];
    size_t file_pos; // 0 for the first client section of the file
    size_t list_pos;
};

// For each client section in list order, the section earlier in the file
// with the same peer key (either case of its text), or null. One peer key
// has one nonce guard record in the process: two connections of one
// instance with it would share its counters and seconds, so that the one
// sealing first holds the other up, and giving each its own record could
// repeat a nonce. Sections whose key text does not decode are left out
// (their key is refused anyway). Null when there are no client sections or
// memory ran out (then nothing is refused); release with free().
const CFG_CLIENT **repeated_peer_keys(const krel_config *config) {
    size_t n = 0;
    for (const CFG_CLIENT *cli = config->clients; cli; cli = cli->next)
        n++;
    if (n == 0) return nullptr;
    auto *entries = static_cast<peer_key_entry *>(calloc(n, sizeof(peer_key_entry)));
    auto *cli_at = static_cast<const CFG_CLIENT **>(calloc(n, sizeof(CFG_CLIENT *)));
    auto *repeats = static_cast<const CFG_CLIENT **>(calloc(n, sizeof(CFG_CLIENT *)));
    size_t used = 0;
    if (entries && cli_at && repeats) {
        size_t i = 0;
        for (const CFG_CLIENT *cli = config->clients; cli; cli = cli->next, i++) {
            cli_at[i] = cli;
            peer_key_entry &e = entries[used];
            if (tf_hex_decode(cli->peer_public_key_hex, e.key, sizeof e.key, nullptr) != 0)
                continue;
            e.file_pos = n - 1 - i; // the list is in the reverse of file order
            e.list_pos = i;
            used++;
        }
        std::sort(entries, entries + used, [](const peer_key_entry &x, const peer_key_entry &y) {
            const int c = memcmp(x.key, y.key, sizeof x.key);
            return c != 0 ? c < 0 : x.file_pos < y.file_pos;
        });
        for (size_t j = 1, first = 0; j < used; j++) {
            if (memcmp(entries[j].key, entries[first].key, sizeof entries[j].key) != 0)
                first = j;
            else
                repeats[entries[j].list_pos] = cli_at[entries[first].list_pos];
        }
    } else {
        free(repeats);
        repeats = nullptr;
    }
    free(entries);
    free(cli_at);
    return repeats;
}

void init_client(KREL_INSTANCE *instance, const CFG_CLIENT *cli) {
    if (net_setup_is_net_client(instance, cli)) { // the other wire's peers
        net_setup_client(instance, cli);
        return;
    }
    DEZE_CONN *deze = deze_connection_create(instance);
    if (!deze) {
        fprintf(stderr, "ERROR: Failed to create DEZE connection for client %s\n", cli->name);
        return;
    }
    if (sc_init_ctx(&deze->crypto_ctx, &instance->my_keys) != SC_OK) {
        fprintf(stderr,
                "ERROR: init_connections: failed to initialize crypto context for client %s\n",
                cli->name);
        deze_connection_close(deze);
        return;
    }
    install_peer_key(deze, cli);
    const int made = create_links(instance, deze, cli);
    printf("Added client %s with %d links\n", cli->name, made);
}

} // namespace

int init_connections(KREL_INSTANCE *instance) {
    if (!instance || !instance->config) return -1;
    init_servers(instance);
    const CFG_CLIENT **repeats = repeated_peer_keys(instance->config);
    size_t i = 0;
    for (const CFG_CLIENT *cli = instance->config->clients; cli; cli = cli->next, i++) {
        if (repeats && repeats[i]) {
            fprintf(stderr,
                    "ERROR: init_connections: client %s has the peer public key of client %s; "
                    "not set up\n",
                    cli->name, repeats[i]->name);
            continue;
        }
        init_client(instance, cli);
    }
    free(repeats);
    if (instance->config->clients && instance->connections_count == 0) {
        fprintf(stderr, "ERROR: Clients configured but no connections initialized\n");
        return -1;
    }
    printf("Initialized %d connections\n", instance->connections_count);
    return 0;
}

// Line-oriented parser of the instance configuration file.
//
// The parse is a state machine over section_type_t. A server or client record
// joins its list only when its section closes (at the next header or at the end
// of the file), so a `link` line can name only a server that stands earlier in
// the file. Bad lines are reported on standard output and skipped; only a
// failed open or a failed allocation of the record, a server or a client ends
// the parse early.
#include "config_parser.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>

#include "crypto_backend.h"
#include "debug_config.h"

namespace {

// One read takes at most 1023 characters, the line break included; the rest
// of a longer line is read, and counted, as a line of its own.
constexpr size_t LINE_BUFFER_SIZE = 1024;
// Longest text between the brackets of a section header.
constexpr size_t HEADER_TEXT_MAX = 127;
// Longest `link` value: server name, ":" and remote address with port.
constexpr size_t LINK_VALUE_MAX = 127;
// Longest "host:port" text, and the longest address-with-prefix text used.
constexpr size_t ADDRESS_TEXT_MAX = 63;
// Characters of a control_port value that are used.
constexpr size_t CONTROL_PORT_MAX = 15;
// Room for one numeric address text.
constexpr size_t ADDRESS_STRING_SIZE = 64;

static_assert(CFG_NAME_SIZE == 64 && CFG_KEY_HEX_SIZE == 256, "field sizes of the file format");

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes white space at both ends, in place; answers the trimmed start.
char *trim(char *s) {
    while (is_blank(*s))
        ++s;
    size_t len = strlen(s);
    while (len > 0 && is_blank(s[len - 1]))
        s[--len] = '\0';
    return s;
}

// Splits a key line at its first "="; both halves are trimmed. False when the
// line has no "=".
bool parse_key_value(char *line, char **key, char **value) {
    char *eq = strchr(line, '=');
    if (eq == nullptr) return false;
    *eq = '\0';
    *key = trim(line);
    *value = trim(eq + 1);
    return true;
}

// Copies a text of at most max characters into dst (max + 1 bytes); false,
// with dst unchanged, when the text is longer.
bool copy_bounded(char *dst, const char *src, size_t max) {
    size_t len = strlen(src);
    if (len > max) return false;
    memcpy(dst, src, len + 1);
    return true;
}

// Decides what a header line opens. For a server or client section the name
// is copied to name_out (CFG_NAME_SIZE bytes) and the caller creates the
// record. Every header that is not recognised opens SECTION_UNKNOWN.
section_type_t parse_section_header(char *line, char *name_out) {
    size_t len = strlen(line);
    if (len < 2 || line[len - 1] != ']') return SECTION_UNKNOWN;
    if (len - 2 > HEADER_TEXT_MAX) return SECTION_UNKNOWN;
    line[len - 1] = '\0';
    char *text = trim(line + 1);
    if (strcasecmp(text, "global") == 0) return SECTION_GLOBAL;
    if (strcasecmp(text, "routing") == 0) return SECTION_ROUTING;

    char *colon = strchr(text, ':');
    if (colon == nullptr) return SECTION_UNKNOWN;
    *colon = '\0';
    const char *type = trim(text);
    const char *name = trim(colon + 1);
    if (!copy_bounded(name_out, name, CFG_NAME_SIZE - 1)) return SECTION_UNKNOWN;
    if (strcasecmp(type, "server") == 0) return SECTION_SERVER;
    if (strcasecmp(type, "client") == 0) return SECTION_CLIENT;
    return SECTION_UNKNOWN;
}

int parse_decimal(const char *value) {
    return static_cast<int>(strtol(value, nullptr, 10));
}

// Resolves host and port (number or service name) with no family preferred;
// the first result is copied whole into *out. -1 when the resolver fails.
int parse_sockaddr(const char *host, const char *port, sockaddr_storage *out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) return -1;
    size_t len = res->ai_addrlen;
    if (len > sizeof(*out)) len = sizeof(*out);
    memset(out, 0, sizeof(*out));
    memcpy(out, res->ai_addr, len);
    freeaddrinfo(res);
    return 0;
}

// "host:port", split at the last ":" so that an IPv6 host needs no brackets
// (::1:5000 is host ::1, port 5000). -1, *out unchanged, when the text is
// longer than 63 characters, has no ":" or does not resolve.
int parse_address_and_port(const char *text, sockaddr_storage *out) {
    char buf[ADDRESS_TEXT_MAX + 1];
    if (!copy_bounded(buf, text, ADDRESS_TEXT_MAX)) return -1;
    char *colon = strrchr(buf, ':');
    if (colon == nullptr) return -1;
    *colon = '\0';
    sockaddr_storage resolved;
    if (parse_sockaddr(buf, colon + 1, &resolved) != 0) return -1;
    *out = resolved;
    return 0;
}

// Numeric IPv4 or IPv6 address with an optional "/prefix"; the prefix keeps
// only its low 8 bits and is not range-checked. Without a prefix the address
// gets its full length. -1, outputs unchanged, for any other text.
int parse_ip_with_netmask(const char *text, IP *ip, uint8_t *netmask) {
    char buf[ADDRESS_TEXT_MAX + 1];
    snprintf(buf, sizeof(buf), "%s", text);
    char *slash = strchr(buf, '/');
    if (slash != nullptr) *slash = '\0';
    IP parsed{};
    long prefix = 0;
    if (inet_pton(AF_INET, buf, &parsed.addr.v4) == 1) {
        parsed.family = AF_INET;
        prefix = 32;
    } else if (inet_pton(AF_INET6, buf, &parsed.addr.v6) == 1) {
        parsed.family = AF_INET6;
        prefix = 128;
    } else {
        DEBUG_ERROR(DEBUG_CATEGORY_CONFIG, "parse_ip_with_netmask: invalid IP address format: %s",
                    text);
        return -1;
    }
    if (slash != nullptr) prefix = strtol(slash + 1, nullptr, 10);
    *ip = parsed;
    *netmask = static_cast<uint8_t>(static_cast<unsigned long>(prefix) & 0xFFu);
    return 0;
}

// Kernel index of an interface name; 0 for an empty or unknown name.
uint32_t get_netif_index(const char *name) {
    if (name[0] == '\0') return 0;
    return if_nametoindex(name);
}

CFG_SERVER *find_server_by_name(CFG_SERVER *servers, const char *name) {
    for (CFG_SERVER *s = servers; s != nullptr; s = s->next)
        if (strcmp(s->name, name) == 0) return s;
    return nullptr;
}

CFG_CLIENT_LINK *create_client_link(CFG_SERVER *server, const char *remote) {
    auto *link = static_cast<CFG_CLIENT_LINK *>(calloc(1, sizeof(CFG_CLIENT_LINK)));
    if (link == nullptr) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "create_client_link: failed to allocate memory for client link");
        return nullptr;
    }
    link->local_srv = server;
    if (parse_address_and_port(remote, &link->remote_addr) != 0) {
        free(link);
        return nullptr;
    }
    return link;
}

CFG_ROUTE_ENTRY *create_route_entry(void) {
    auto *entry = static_cast<CFG_ROUTE_ENTRY *>(calloc(1, sizeof(CFG_ROUTE_ENTRY)));
    if (entry == nullptr)
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "create_route_entry: failed to allocate memory for route entry");
    return entry;
}

void add_route_entry(CFG_ROUTE_ENTRY **list, const char *value) {
    CFG_ROUTE_ENTRY *entry = create_route_entry();
    if (entry == nullptr) return;
    if (parse_ip_with_netmask(value, &entry->ip, &entry->netmask) != 0) {
        free(entry);
        return;
    }
    entry->next = *list;
    *list = entry;
}

// What a section handler made of a key line.
enum key_result_t {
    KEY_IGNORED, // not a key of this section: silently skipped
    KEY_OK,
    KEY_BAD, // reported with the section's "Invalid ... key" message
};

// Global section: one row per key, in the order of the file format.
using global_handler_t = key_result_t (*)(global_config *g, const char *value);
struct global_key_t {
    const char *name;
    global_handler_t handle;
};

constexpr global_key_t GLOBAL_KEYS[] = {
    {"my_private_key",
     [](global_config *g, const char *v) {
         return copy_bounded(g->my_private_key_hex, v, CFG_KEY_HEX_SIZE - 1) ? KEY_OK : KEY_BAD;
     }},
    {"my_public_key",
     [](global_config *g, const char *v) {
         return copy_bounded(g->my_public_key_hex, v, CFG_KEY_HEX_SIZE - 1) ? KEY_OK : KEY_BAD;
     }},
    {"my_node_id",
     [](global_config *g, const char *v) {
         g->my_node_id = strtoull(v, nullptr, 16);
         return KEY_OK;
     }},
    {"tun_ip",
     [](global_config *g, const char *v) {
         uint8_t prefix_dropped = 0;
         return parse_ip_with_netmask(v, &g->tun_ip, &prefix_dropped) == 0 ? KEY_OK : KEY_BAD;
     }},
    {"mtu",
     [](global_config *g, const char *v) {
         g->mtu = parse_decimal(v);
         return KEY_OK;
     }},
    {"control_ip", [](global_config *, const char *) { return KEY_OK; }},
    {"control_port",
     [](global_config *g, const char *v) {
         char port[CONTROL_PORT_MAX + 1];
         snprintf(port, sizeof(port), "%s", v);
         sockaddr_storage resolved;
         if (parse_sockaddr("127.0.0.1", port, &resolved) == 0) g->control_sock = resolved;
         return KEY_OK;
     }},
    {"net_debug",
     [](global_config *g, const char *v) {
         g->net_debug = parse_decimal(v);
         return KEY_OK;
     }},
};

using server_handler_t = key_result_t (*)(CFG_SERVER *s, const char *value);
struct server_key_t {
    const char *name;
    server_handler_t handle;
};

// Server types by their exact names; anything else is type 0.
constexpr struct {
    const char *name;
    uint8_t type;
} SERVER_TYPES[] = {
    {"public", CFG_SERVER_TYPE_PUBLIC},
    {"nat", CFG_SERVER_TYPE_NAT},
    {"private", CFG_SERVER_TYPE_PRIVATE},
};

uint8_t server_type_from_name(const char *name) {
    for (const auto &row : SERVER_TYPES)
        if (strcmp(row.name, name) == 0) return row.type;
    return CFG_SERVER_TYPE_NONE;
}

constexpr server_key_t SERVER_KEYS[] = {
    {"addr",
     [](CFG_SERVER *s, const char *v) {
         return parse_address_and_port(v, &s->ip) == 0 ? KEY_OK : KEY_BAD;
     }},
    {"so_mark",
     [](CFG_SERVER *s, const char *v) {
         s->so_mark = parse_decimal(v);
         return KEY_OK;
     }},
    {"netif",
     [](CFG_SERVER *s, const char *v) {
         s->netif_index = get_netif_index(v);
         return KEY_OK;
     }},
    {"type",
     [](CFG_SERVER *s, const char *v) {
         s->type = server_type_from_name(v);
         return KEY_OK;
     }},
};

// The parse in progress.
struct parse_state_t {
    krel_config *cfg;
    const char *filename;
    int line_no;
    section_type_t section;
    CFG_SERVER *server; // the server being built, not yet in cfg->servers
    CFG_CLIENT *client; // the client being built, not yet in cfg->clients
};

void report_invalid_key(const parse_state_t *st, const char *kind, const char *key) {
    printf("%s:%d: Invalid %s key '%s'", st->filename, st->line_no, kind, key);
}

void parse_global(parse_state_t *st, const char *key, const char *value) {
    for (const auto &row : GLOBAL_KEYS)
        if (strcmp(row.name, key) == 0) {
            if (row.handle(&st->cfg->global, value) == KEY_BAD)
                report_invalid_key(st, "global", key);
            return;
        }
}

void parse_server(parse_state_t *st, const char *key, const char *value) {
    for (const auto &row : SERVER_KEYS)
        if (strcmp(row.name, key) == 0) {
            if (row.handle(st->server, value) == KEY_BAD) report_invalid_key(st, "server", key);
            return;
        }
}

// Splits a `link` value into the server name (taken as written, blanks
// included) and the remote address with port. False when the value is longer
// than 127 characters or has no ":".
bool split_link_value(const char *value, char *name_out, const char **remote) {
    if (!copy_bounded(name_out, value, LINK_VALUE_MAX)) return false;
    char *colon = strchr(name_out, ':');
    if (colon == nullptr) return false;
    *colon = '\0';
    *remote = colon + 1;
    return true;
}

// The server must already be in the list: its section closed earlier.
void parse_client(parse_state_t *st, const char *key, const char *value) {
    CFG_CLIENT *c = st->client;
    key_result_t result = KEY_IGNORED;
    if (strcmp(key, "link") == 0) {
        result = KEY_BAD;
        char name[LINK_VALUE_MAX + 1];
        const char *remote = nullptr;
        if (split_link_value(value, name, &remote)) {
            CFG_SERVER *server = find_server_by_name(st->cfg->servers, name);
            CFG_CLIENT_LINK *link = nullptr;
            if (server == nullptr)
                DEBUG_ERROR(DEBUG_CATEGORY_CONFIG,
                            "parse_client: server '%s' not found for client link", name);
            else
                link = create_client_link(server, remote);
            if (link != nullptr) {
                link->next = c->links;
                c->links = link;
                result = KEY_OK;
            }
        }
    } else if (strcmp(key, "peer_public_key") == 0) {
        result =
            copy_bounded(c->peer_public_key_hex, value, CFG_KEY_HEX_SIZE - 1) ? KEY_OK : KEY_BAD;
    } else if (strcmp(key, "keepalive") == 0) {
        c->keepalive = parse_decimal(value);
        result = KEY_OK;
    }
    if (result == KEY_BAD) report_invalid_key(st, "client", key);
}

void parse_routing(parse_state_t *st, const char *key, const char *value) {
    if (strcmp(key, "allowed_subnet") == 0)
        add_route_entry(&st->cfg->allowed_subnets, value);
    else if (strcmp(key, "my_subnet") == 0)
        add_route_entry(&st->cfg->my_subnets, value);
}

void parse_key_line(parse_state_t *st, char *line) {
    char *key = nullptr;
    char *value = nullptr;
    if (!parse_key_value(line, &key, &value)) {
        printf("%s:%d: Invalid key=value format", st->filename, st->line_no);
        return;
    }
    switch (st->section) {
    case SECTION_GLOBAL:
        parse_global(st, key, value);
        break;
    case SECTION_SERVER:
        parse_server(st, key, value);
        break;
    case SECTION_CLIENT:
        parse_client(st, key, value);
        break;
    case SECTION_ROUTING:
        parse_routing(st, key, value);
        break;
    case SECTION_UNKNOWN:
        printf("%s:%d: Key outside section: %s", st->filename, st->line_no, key);
        break;
    }
}

// Puts the server or client being built at the head of its list.
void close_section(parse_state_t *st) {
    if (st->section == SECTION_SERVER && st->server != nullptr) {
        st->server->next = st->cfg->servers;
        st->cfg->servers = st->server;
    } else if (st->section == SECTION_CLIENT && st->client != nullptr) {
        st->client->next = st->cfg->clients;
        st->cfg->clients = st->client;
    }
    st->server = nullptr;
    st->client = nullptr;
}

// Creates the record a server or client header names, as the one being
// built. False when the allocation fails.
bool open_record(parse_state_t *st, const char *name) {
    if (st->section == SECTION_SERVER) {
        st->server = static_cast<CFG_SERVER *>(calloc(1, sizeof(CFG_SERVER)));
        if (st->server == nullptr) return false;
        memcpy(st->server->name, name, CFG_NAME_SIZE);
    } else {
        st->client = static_cast<CFG_CLIENT *>(calloc(1, sizeof(CFG_CLIENT)));
        if (st->client == nullptr) return false;
        memcpy(st->client->name, name, CFG_NAME_SIZE);
    }
    return true;
}

void free_links(CFG_CLIENT_LINK *link) {
    while (link != nullptr) {
        CFG_CLIENT_LINK *next = link->next;
        free(link);
        link = next;
    }
}

void free_route_entries(CFG_ROUTE_ENTRY *entry) {
    while (entry != nullptr) {
        CFG_ROUTE_ENTRY *next = entry->next;
        free(entry);
        entry = next;
    }
}

// Numeric text of an address; "invalid" for an unset family.
void ip_to_string(const IP *ip, char *out, size_t out_size) {
    if (ip->family == AF_INET)
        inet_ntop(AF_INET, &ip->addr.v4, out, static_cast<socklen_t>(out_size));
    else if (ip->family == AF_INET6)
        inet_ntop(AF_INET6, &ip->addr.v6, out, static_cast<socklen_t>(out_size));
    else
        snprintf(out, out_size, "invalid");
}

// Numeric text and host-order port of a socket address: IPv6 as IPv6, any
// other family through its IPv4 fields (all zero gives 0.0.0.0 port 0).
int sockaddr_to_string(const sockaddr_storage *sa, char *out, size_t out_size) {
    if (sa->ss_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &a6->sin6_addr, out, static_cast<socklen_t>(out_size));
        return ntohs(a6->sin6_port);
    }
    const auto *a4 = reinterpret_cast<const sockaddr_in *>(sa);
    inet_ntop(AF_INET, &a4->sin_addr, out, static_cast<socklen_t>(out_size));
    return ntohs(a4->sin_port);
}

void print_route_entries(const CFG_ROUTE_ENTRY *entry) {
    char text[ADDRESS_STRING_SIZE];
    for (; entry != nullptr; entry = entry->next) {
        ip_to_string(&entry->ip, text, sizeof(text));
        printf("  %s/%d\n", text, entry->netmask);
    }
}

void print_client(const CFG_CLIENT *c) {
    char text[ADDRESS_STRING_SIZE];
    printf("  %s:\n", c->name);
    int number = 1;
    for (const CFG_CLIENT_LINK *l = c->links; l != nullptr; l = l->next, ++number) {
        int port = sockaddr_to_string(&l->remote_addr, text, sizeof(text));
        printf("    Link %d: %s:%d (via %s)\n", number, text, port,
               l->local_srv != nullptr ? l->local_srv->name : "");
    }
    printf("    Peer key: %s\n", c->peer_public_key_hex);
    printf("    Keepalive: %d\n", c->keepalive);
}

} // namespace

// The loop over an open stream; see parse_config. The line buffer is wiped at
// the end, since it held the private key line.
static krel_config *parse_config_internal(FILE *fp, const char *filename) {
    auto *cfg = static_cast<krel_config *>(calloc(1, sizeof(krel_config)));
    if (cfg == nullptr) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "parse_config_internal: failed to allocate memory for config structure");
        return nullptr;
    }
    parse_state_t st{cfg, filename, 0, SECTION_UNKNOWN, nullptr, nullptr};
    char buffer[LINE_BUFFER_SIZE];
    while (fgets(buffer, sizeof(buffer), fp) != nullptr) {
        ++st.line_no;
        char *line = trim(buffer);
        if (line[0] == '\0' || line[0] == '#') continue;
        if (line[0] != '[') {
            parse_key_line(&st, line);
            continue;
        }
        close_section(&st);
        char name[CFG_NAME_SIZE] = "";
        st.section = parse_section_header(line, name);
        if ((st.section == SECTION_SERVER || st.section == SECTION_CLIENT) &&
            !open_record(&st, name)) {
            DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                        "parse_config_internal: failed to allocate memory for %s %s",
                        st.section == SECTION_SERVER ? "server" : "client", name);
            free_config(cfg);
            cfg = nullptr;
            break;
        }
    }
    if (cfg != nullptr) close_section(&st);
    crypto_wipe(buffer, sizeof(buffer));
    return cfg;
}

krel_config *parse_config(const char *filename) {
    if (filename == nullptr) return nullptr;
    printf("[CONFIG DEBUG] Opening config file: %s\n", filename);
    FILE *fp = fopen(filename, "r");
    if (fp == nullptr) {
        printf("[CONFIG ERROR] Failed to open config file: %s (errno=%d)\n", filename, errno);
        return nullptr;
    }
    printf("[CONFIG DEBUG] Successfully opened config file\n");
    // The stream reads through a buffer of ours, so that the private key text
    // it passes through can be wiped once the file is closed.
    char stream_buffer[BUFSIZ];
    setvbuf(fp, stream_buffer, _IOFBF, sizeof(stream_buffer));
    krel_config *cfg = parse_config_internal(fp, filename);
    fclose(fp);
    crypto_wipe(stream_buffer, sizeof(stream_buffer));
    return cfg;
}

void free_config(krel_config *config) {
    if (config == nullptr) return;
    for (CFG_SERVER *s = config->servers; s != nullptr;) {
        CFG_SERVER *next = s->next;
        free(s);
        s = next;
    }
    for (CFG_CLIENT *c = config->clients; c != nullptr;) {
        CFG_CLIENT *next = c->next;
        free_links(c->links);
        free(c);
        c = next;
    }
    free_route_entries(config->allowed_subnets);
    free_route_entries(config->my_subnets);
    crypto_wipe(config->global.my_private_key_hex, sizeof(config->global.my_private_key_hex));
    free(config);
}

void print_config(const krel_config *cfg) {
    if (cfg == nullptr) return;
    char text[ADDRESS_STRING_SIZE];
    const global_config *g = &cfg->global;
    ip_to_string(&g->tun_ip, text, sizeof(text));
    printf("Global:\n");
    printf("  Public key: %s\n", g->my_public_key_hex);
    printf("  Node ID: %llx\n", static_cast<unsigned long long>(g->my_node_id));
    printf("  TUN IP: %s\n", text);
    printf("  MTU: %d\n", g->mtu);
    printf("  Net debug: %d\n", g->net_debug);

    printf("\nServers:\n");
    for (const CFG_SERVER *s = cfg->servers; s != nullptr; s = s->next) {
        int port = sockaddr_to_string(&s->ip, text, sizeof(text));
        printf("  %s: %s:%d (mark=%d, netif=%u, type=%u)\n", s->name, text, port, s->so_mark,
               s->netif_index, static_cast<unsigned>(s->type));
    }
    printf("\nClients:\n");
    for (const CFG_CLIENT *c = cfg->clients; c != nullptr; c = c->next)
        print_client(c);
    printf("\nAllowed Subnets:\n");
    print_route_entries(cfg->allowed_subnets);
    printf("\nMy Subnets:\n");
    print_route_entries(cfg->my_subnets);
}

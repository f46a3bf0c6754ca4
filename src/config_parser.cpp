// Line-oriented parser of the instance configuration file.
//
// The parse is a state machine over section_type_t. A server or client record
// joins its list only when its section closes (at the next header or at the end
// of the file), so a `link` line can name only a server that stands earlier in
// the file. Bad lines are reported on standard output and skipped; only a
// failed open, a file that is not a regular file or is too large, or a failed
// allocation of the record, a server or a client ends the parse early.
//
// The file is read whole into memory first and then walked line by line with
// cfg_read_line, the same reader that the provisioning uses to find the lines
// it replaces, so that both read one file the same way.
#include "config_parser.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto_backend.h"
#include "debug_config.h"
#include "text_forms.h"

namespace {

// Longest text between the brackets of a section header.
constexpr size_t HEADER_TEXT_MAX = 127;
// Longest `link` value: server name, ":" and remote address with port.
constexpr size_t LINK_VALUE_MAX = 127;
// Longest "host:port" text, and the longest address-with-prefix text used.
constexpr size_t ADDRESS_TEXT_MAX = 63;
// Characters of a control_port value that are used.
constexpr size_t CONTROL_PORT_MAX = 15;
// Largest port number; a larger numeric port would wrap in the resolver.
constexpr unsigned long PORT_MAX = 65535;
// The MTU is announced in 16 bits.
constexpr long MTU_MAX = 65535;
// The UTF-8 byte-order mark some editors put at the start of a file.
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr size_t UTF8_BOM_LEN = sizeof(UTF8_BOM) - 1;

static_assert(CFG_NAME_SIZE == 64 && CFG_KEY_HEX_SIZE == 256, "field sizes of the file format");
static_assert(CFG_LINE_BUFFER_SIZE == 1024, "one read takes at most 1023 characters");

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
bool parse_key_value(char *line, const char **key, const char **value) {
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

// Section headers by their type names; global and routing carry no name.
constexpr struct {
    const char *type;
    section_type_t section;
    bool named;
} SECTION_NAMES[] = {
    {"global", SECTION_GLOBAL, false},
    {"routing", SECTION_ROUTING, false},
    {"server", SECTION_SERVER, true},
    {"client", SECTION_CLIENT, true},
};

section_type_t section_by_type(const char *type, bool named) {
    for (const auto &row : SECTION_NAMES)
        if (row.named == named && strcasecmp(row.type, type) == 0) return row.section;
    return SECTION_UNKNOWN;
}

// Length of the header text up to and including its closing "]": the whole
// line when it ends with "]", else the first "]" that only blanks and a "#"
// comment follow. 0 when there is none.
size_t header_length(const char *line, bool *text_after) {
    size_t len = strlen(line);
    *text_after = false;
    if (len >= 2 && line[len - 1] == ']') return len;
    const char *close = strchr(line, ']');
    if (close == nullptr) return 0;
    const char *rest = close + 1;
    while (is_blank(*rest))
        ++rest;
    if (*rest == '#') return static_cast<size_t>(close - line) + 1;
    *text_after = true;
    return 0;
}

// Splits "type: name" and decodes it; the fault says why nothing was opened.
void decode_typed_header(char *text, cfg_header_t *out) {
    char *colon = strchr(text, ':');
    if (colon == nullptr) {
        out->fault = CFG_HEADER_NO_COLON;
        return;
    }
    *colon = '\0';
    const char *type = trim(text);
    const char *name = trim(colon + 1);
    if (!copy_bounded(out->name, name, CFG_NAME_SIZE - 1)) {
        out->fault = CFG_HEADER_NAME_TOO_LONG;
        return;
    }
    out->section = section_by_type(type, true);
    if (out->section == SECTION_UNKNOWN) {
        out->name[0] = '\0';
        out->fault = CFG_HEADER_UNKNOWN_TYPE;
    }
}

} // namespace

void cfg_parse_header(const char *line, cfg_header_t *out) {
    *out = {};
    bool text_after = false;
    size_t len = header_length(line, &text_after);
    if (len == 0) {
        out->fault = text_after ? CFG_HEADER_TEXT_AFTER : CFG_HEADER_NO_BRACKET;
        return;
    }
    if (len - 2 > HEADER_TEXT_MAX) {
        out->fault = CFG_HEADER_TOO_LONG;
        return;
    }
    char buf[HEADER_TEXT_MAX + 1];
    memcpy(buf, line + 1, len - 2);
    buf[len - 2] = '\0';
    char *text = trim(buf);
    out->section = section_by_type(text, false);
    if (out->section == SECTION_UNKNOWN) decode_typed_header(text, out);
}

bool cfg_read_line(const char *text, size_t len, size_t *pos, int *number, cfg_line_t *line) {
    size_t start = *pos;
    if (start == 0 && len >= UTF8_BOM_LEN && memcmp(text, UTF8_BOM, UTF8_BOM_LEN) == 0)
        start = UTF8_BOM_LEN;
    if (start >= len) return false;
    size_t max = len - start < CFG_LINE_BUFFER_SIZE - 1 ? len - start : CFG_LINE_BUFFER_SIZE - 1;
    const auto *eol = static_cast<const char *>(memchr(text + start, '\n', max));
    size_t take = eol != nullptr ? static_cast<size_t>(eol - (text + start)) + 1 : max;
    line->start = start;
    line->end = start + take;
    line->number = ++*number;
    memcpy(line->text, text + start, take);
    line->text[take] = '\0';
    line->has_nul = memchr(line->text, '\0', take) != nullptr;
    *pos = line->end;

    char *trimmed = trim(line->text);
    memmove(line->text, trimmed, strlen(trimmed) + 1);
    line->key = line->value = nullptr;
    if (line->text[0] == '\0' || line->text[0] == '#')
        line->kind = CFG_LINE_SKIP;
    else if (line->text[0] == '[')
        line->kind = CFG_LINE_HEADER;
    else
        line->kind = parse_key_value(line->text, &line->key, &line->value) ? CFG_LINE_KEY
                                                                           : CFG_LINE_NO_EQUALS;
    return true;
}

int cfg_parse_decimal(const char *value, long min, long max, int *out) {
    errno = 0;
    long n = strtol(value, nullptr, 10);
    if (errno == ERANGE || n < min || n > max) return -1;
    *out = static_cast<int>(n);
    return 0;
}

namespace {

// A port text that is a number (as the resolver reads one) must fit 16 bits;
// the resolver itself would take the low 16 bits of a larger one.
bool port_in_range(const char *port) {
    if (port[0] == '\0') return true;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(port, &end, 10);
    if (*end != '\0') return true; // a service name
    return errno != ERANGE && n <= PORT_MAX && strchr(port, '-') == nullptr;
}

// Resolves host and port (number or service name) with no family preferred;
// the first result is copied whole into *out. -1 when the resolver fails or a
// numeric port is above 65535.
int parse_sockaddr(const char *host, const char *port, sockaddr_storage *out) {
    if (!port_in_range(port)) return -1;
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

} // namespace

// "host:port", split at the last ":" so that an IPv6 host needs no brackets
// (::1:5000 is host ::1, port 5000).
int cfg_parse_address_and_port(const char *text, sockaddr_storage *out) {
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

namespace {

// Without a prefix the address gets its full length.
int parse_ip_with_netmask(const char *text, IP *ip, uint8_t *netmask, bool quiet) {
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
        if (!quiet)
            DEBUG_ERROR(DEBUG_CATEGORY_CONFIG,
                        "parse_ip_with_netmask: invalid IP address format: %s", text);
        return -1;
    }
    if (slash != nullptr) prefix = strtol(slash + 1, nullptr, 10);
    *ip = parsed;
    *netmask = static_cast<uint8_t>(static_cast<unsigned long>(prefix) & 0xFFu);
    return 0;
}

} // namespace

int cfg_parse_ip_with_netmask(const char *text, IP *ip, uint8_t *netmask, bool quiet) {
    return parse_ip_with_netmask(text, ip, netmask, quiet);
}

namespace {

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
    if (cfg_parse_address_and_port(remote, &link->remote_addr) != 0) {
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
    if (parse_ip_with_netmask(value, &entry->ip, &entry->netmask, false) != 0) {
        free(entry);
        return;
    }
    entry->next = *list;
    *list = entry;
}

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

// The parse in progress.
struct parse_state_t {
    krel_config *cfg;
    const char *filename;
    int line_no;
    section_type_t section;
    CFG_SERVER *server; // the server being built, not yet in cfg->servers
    CFG_CLIENT *client; // the client being built, not yet in cfg->clients
};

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

// A `link` line: the server must already be in the list, its section closed
// earlier. The link goes to the head of the client's links.
bool parse_client(parse_state_t *st, const char *value) {
    char name[LINK_VALUE_MAX + 1];
    const char *remote = nullptr;
    if (!split_link_value(value, name, &remote)) return false;
    CFG_SERVER *server = find_server_by_name(st->cfg->servers, name);
    if (server == nullptr) {
        DEBUG_ERROR(DEBUG_CATEGORY_CONFIG, "parse_client: server '%s' not found for client link",
                    name);
        return false;
    }
    CFG_CLIENT_LINK *link = create_client_link(server, remote);
    if (link == nullptr) return false;
    link->next = st->client->links;
    st->client->links = link;
    return true;
}

// One row per key of every section: its section, name, value form, and the
// store of the parsed value. A store answers false for a bad value, which is
// reported with the section's "Invalid ... key" message (routing keys report
// nothing more than the address parser's log line).
using key_store_t = bool (*)(parse_state_t *st, const char *value);
struct key_row_t {
    section_type_t section;
    const char *name;
    cfg_value_form_t form;
    key_store_t store;
};

global_config *global_of(parse_state_t *st) {
    return &st->cfg->global;
}

// Hexadecimal number into *out; a number beyond 64 bits is refused.
bool parse_hex_number(const char *value, uint64_t *out) {
    errno = 0;
    unsigned long long n = strtoull(value, nullptr, 16);
    if (errno == ERANGE) return false;
    *out = n;
    return true;
}

bool parse_int(const char *value, int *out) {
    return cfg_parse_decimal(value, INT_MIN, INT_MAX, out) == 0;
}

constexpr key_row_t KEY_ROWS[] = {
    {SECTION_GLOBAL, "my_private_key", CFG_FORM_KEY_TEXT,
     [](parse_state_t *st, const char *v) {
         return copy_bounded(global_of(st)->my_private_key_hex, v, CFG_KEY_HEX_SIZE - 1);
     }},
    {SECTION_GLOBAL, "my_public_key", CFG_FORM_KEY_TEXT,
     [](parse_state_t *st, const char *v) {
         return copy_bounded(global_of(st)->my_public_key_hex, v, CFG_KEY_HEX_SIZE - 1);
     }},
    {SECTION_GLOBAL, "my_node_id", CFG_FORM_HEX_NUMBER,
     [](parse_state_t *st, const char *v) {
         return parse_hex_number(v, &global_of(st)->my_node_id);
     }},
    {SECTION_GLOBAL, "tun_ip", CFG_FORM_ADDRESS_PREFIX,
     [](parse_state_t *st, const char *v) {
         uint8_t prefix_dropped = 0;
         return parse_ip_with_netmask(v, &global_of(st)->tun_ip, &prefix_dropped, false) == 0;
     }},
    {SECTION_GLOBAL, "mtu", CFG_FORM_MTU,
     [](parse_state_t *st, const char *v) {
         return cfg_parse_decimal(v, 0, MTU_MAX, &global_of(st)->mtu) == 0;
     }},
    {SECTION_GLOBAL, "control_ip", CFG_FORM_IGNORED,
     [](parse_state_t *, const char *) { return true; }},
    // A port that does not resolve leaves control_sock as it was, silently.
    {SECTION_GLOBAL, "control_port", CFG_FORM_SERVICE_PORT,
     [](parse_state_t *st, const char *v) {
         char port[CONTROL_PORT_MAX + 1];
         snprintf(port, sizeof(port), "%s", v);
         sockaddr_storage resolved;
         if (parse_sockaddr("127.0.0.1", port, &resolved) == 0)
             global_of(st)->control_sock = resolved;
         return true;
     }},
    {SECTION_GLOBAL, "net_debug", CFG_FORM_DECIMAL,
     [](parse_state_t *st, const char *v) { return parse_int(v, &global_of(st)->net_debug); }},

    {SECTION_SERVER, "addr", CFG_FORM_ADDRESS_PORT,
     [](parse_state_t *st, const char *v) {
         return cfg_parse_address_and_port(v, &st->server->ip) == 0;
     }},
    {SECTION_SERVER, "so_mark", CFG_FORM_DECIMAL,
     [](parse_state_t *st, const char *v) { return parse_int(v, &st->server->so_mark); }},
    {SECTION_SERVER, "netif", CFG_FORM_INTERFACE,
     [](parse_state_t *st, const char *v) {
         st->server->netif_index = get_netif_index(v);
         return true;
     }},
    {SECTION_SERVER, "type", CFG_FORM_SERVER_TYPE,
     [](parse_state_t *st, const char *v) {
         st->server->type = server_type_from_name(v);
         return true;
     }},

    {SECTION_CLIENT, "link", CFG_FORM_LINK, parse_client},
    {SECTION_CLIENT, "peer_public_key", CFG_FORM_KEY_TEXT,
     [](parse_state_t *st, const char *v) {
         return copy_bounded(st->client->peer_public_key_hex, v, CFG_KEY_HEX_SIZE - 1);
     }},
    {SECTION_CLIENT, "keepalive", CFG_FORM_DECIMAL,
     [](parse_state_t *st, const char *v) { return parse_int(v, &st->client->keepalive); }},

    {SECTION_ROUTING, "allowed_subnet", CFG_FORM_ADDRESS_PREFIX,
     [](parse_state_t *st, const char *v) {
         add_route_entry(&st->cfg->allowed_subnets, v);
         return true;
     }},
    {SECTION_ROUTING, "my_subnet", CFG_FORM_ADDRESS_PREFIX,
     [](parse_state_t *st, const char *v) {
         add_route_entry(&st->cfg->my_subnets, v);
         return true;
     }},
};

const key_row_t *find_key_row(section_type_t section, const char *key) {
    for (const auto &row : KEY_ROWS)
        if (row.section == section && strcmp(row.name, key) == 0) return &row;
    return nullptr;
}

// The word the "Invalid ... key" message uses for a section.
const char *section_word(section_type_t section) {
    switch (section) {
    case SECTION_GLOBAL:
        return "global";
    case SECTION_SERVER:
        return "server";
    case SECTION_CLIENT:
        return "client";
    default:
        return nullptr;
    }
}

void parse_key_line(parse_state_t *st, const cfg_line_t *line) {
    if (line->kind == CFG_LINE_NO_EQUALS) {
        printf("%s:%d: Invalid key=value format", st->filename, st->line_no);
        return;
    }
    if (st->section == SECTION_UNKNOWN) {
        printf("%s:%d: Key outside section: %s", st->filename, st->line_no, line->key);
        return;
    }
    const key_row_t *row = find_key_row(st->section, line->key);
    if (row == nullptr || row->store(st, line->value)) return;
    if (const char *word = section_word(st->section); word != nullptr)
        printf("%s:%d: Invalid %s key '%s'", st->filename, st->line_no, word, line->key);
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

// A header line: closes the section that ends and opens the next. False when
// the record it names cannot be allocated; *header holds the decoded line.
bool parse_header_line(parse_state_t *st, const char *text, cfg_header_t *header) {
    close_section(st);
    cfg_parse_header(text, header);
    st->section = header->section;
    if (st->section != SECTION_SERVER && st->section != SECTION_CLIENT) return true;
    return open_record(st, header->name);
}

// The loop over a text in memory; see parse_config. The line record is wiped
// at the end, since it held the private key line.
krel_config *parse_config_internal(const char *text, size_t len, const char *filename) {
    auto *cfg = static_cast<krel_config *>(calloc(1, sizeof(krel_config)));
    if (cfg == nullptr) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "parse_config_internal: failed to allocate memory for config structure");
        return nullptr;
    }
    parse_state_t st{cfg, filename, 0, SECTION_UNKNOWN, nullptr, nullptr};
    cfg_line_t line;
    size_t pos = 0;
    while (cfg_read_line(text, len, &pos, &st.line_no, &line)) {
        if (line.kind == CFG_LINE_SKIP) continue;
        if (line.kind != CFG_LINE_HEADER) {
            parse_key_line(&st, &line);
            continue;
        }
        cfg_header_t header;
        if (!parse_header_line(&st, line.text, &header)) {
            DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                        "parse_config_internal: failed to allocate memory for %s %s",
                        st.section == SECTION_SERVER ? "server" : "client", header.name);
            free_config(cfg);
            cfg = nullptr;
            break;
        }
    }
    if (cfg != nullptr) close_section(&st);
    crypto_wipe(&line, sizeof(line));
    return cfg;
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
void ip_text(const IP *ip, char *out, size_t out_size) {
    tf_address_to_string(ip->family, &ip->addr, out, out_size);
}

void print_route_entries(const CFG_ROUTE_ENTRY *entry) {
    char text[TF_ADDRESS_TEXT_SIZE];
    for (; entry != nullptr; entry = entry->next) {
        ip_text(&entry->ip, text, sizeof(text));
        printf("  %s/%d\n", text, entry->netmask);
    }
}

void print_client(const CFG_CLIENT *c) {
    char text[TF_ADDRESS_TEXT_SIZE];
    printf("  %s:\n", c->name);
    int number = 1;
    for (const CFG_CLIENT_LINK *l = c->links; l != nullptr; l = l->next, ++number) {
        int port = tf_sockaddr_to_string(&l->remote_addr, text, sizeof(text));
        printf("    Link %d: %s:%d (via %s)\n", number, text, port,
               l->local_srv != nullptr ? l->local_srv->name : "");
    }
    printf("    Peer key: %s\n", c->peer_public_key_hex);
    printf("    Keepalive: %d\n", c->keepalive);
}

// Reads exactly size bytes, resuming after partial reads and interruptions.
bool read_all(int fd, char *buf, size_t size) {
    while (size > 0) {
        ssize_t n = read(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

cfg_value_form_t cfg_key_form(section_type_t section, const char *key, bool *repeats) {
    const key_row_t *row = key != nullptr ? find_key_row(section, key) : nullptr;
    if (repeats != nullptr)
        *repeats = row != nullptr && (row->form == CFG_FORM_LINK || section == SECTION_ROUTING);
    return row != nullptr ? row->form : CFG_FORM_NONE;
}

int config_open_at(int dirfd, const char *path, const char *filename, int flags) {
    printf("[CONFIG DEBUG] Opening config file: %s\n", filename);
    // Non-blocking, so that a FIFO without a writer is refused by the read
    // step instead of blocking the open.
    int fd = openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    if (fd < 0) {
        printf("[CONFIG ERROR] Failed to open config file: %s (errno=%d)\n", filename, errno);
        return -1;
    }
    printf("[CONFIG DEBUG] Successfully opened config file\n");
    return fd;
}

int config_read_fd(int fd, const char *filename, char **text, size_t *len) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (filename != nullptr) printf("[CONFIG ERROR] Not a regular file: %s\n", filename);
        return -1;
    }
    if (static_cast<unsigned long long>(st.st_size) > CFG_FILE_MAX) {
        if (filename != nullptr)
            printf("[CONFIG ERROR] Config file too large: %s (%lld bytes, at most %zu)\n", filename,
                   static_cast<long long>(st.st_size), CFG_FILE_MAX);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char *buf = static_cast<char *>(malloc(size + 1));
    if (buf == nullptr || !read_all(fd, buf, size)) {
        if (filename != nullptr)
            printf("[CONFIG ERROR] Failed to read config file: %s\n", filename);
        config_text_free(buf, size);
        return -1;
    }
    buf[size] = '\0';
    *text = buf;
    *len = size;
    return 0;
}

void config_text_free(char *text, size_t len) {
    if (text == nullptr) return;
    crypto_wipe(text, len + 1);
    free(text);
}

krel_config *config_parse_text(const char *text, size_t len, const char *filename) {
    if (text == nullptr || filename == nullptr) return nullptr;
    return parse_config_internal(text, len, filename);
}

krel_config *parse_config(const char *filename) {
    if (filename == nullptr) return nullptr;
    int fd = config_open_at(AT_FDCWD, filename, filename, 0);
    if (fd < 0) return nullptr;
    char *text = nullptr;
    size_t len = 0;
    int rc = config_read_fd(fd, filename, &text, &len);
    close(fd);
    if (rc != 0) return nullptr;
    krel_config *cfg = parse_config_internal(text, len, filename);
    config_text_free(text, len);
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
    char text[TF_ADDRESS_TEXT_SIZE];
    const global_config *g = &cfg->global;
    ip_text(&g->tun_ip, text, sizeof(text));
    printf("Global:\n");
    printf("  Public key: %s\n", g->my_public_key_hex);
    printf("  Node ID: %llx\n", static_cast<unsigned long long>(g->my_node_id));
    printf("  TUN IP: %s\n", text);
    printf("  MTU: %d\n", g->mtu);
    printf("  Net debug: %d\n", g->net_debug);

    printf("\nServers:\n");
    for (const CFG_SERVER *s = cfg->servers; s != nullptr; s = s->next) {
        int port = tf_sockaddr_to_string(&s->ip, text, sizeof(text));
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

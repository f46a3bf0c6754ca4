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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_keys.h"
#include "crypto_backend.h"
#include "debug_config.h"
#include "text_forms.h"

namespace {

// Longest text between the brackets of a section header.
constexpr size_t HEADER_TEXT_MAX = 127;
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
    line->number = ++*number;
    memcpy(line->text, text + start, take);
    line->text[take] = '\0';
    line->has_nul = memchr(line->text, '\0', take) != nullptr;
    line->key = line->value = nullptr;
    if (eol == nullptr && start + take < len) {
        // More than the reader takes: the line ends at its line break.
        eol = static_cast<const char *>(memchr(text + start + take, '\n', len - start - take));
        line->end = eol != nullptr ? static_cast<size_t>(eol - text) + 1 : len;
        line->kind = CFG_LINE_TOO_LONG;
        line->text[0] = '\0';
        *pos = line->end;
        return true;
    }
    line->end = start + take;
    *pos = line->end;

    char *trimmed = trim(line->text);
    memmove(line->text, trimmed, strlen(trimmed) + 1);
    if (line->text[0] == '\0' || line->text[0] == '#')
        line->kind = CFG_LINE_SKIP;
    else if (line->text[0] == '[')
        line->kind = CFG_LINE_HEADER;
    else
        line->kind = parse_key_value(line->text, &line->key, &line->value) ? CFG_LINE_KEY
                                                                           : CFG_LINE_NO_EQUALS;
    return true;
}

namespace {

// The parse in progress.
struct parse_state_t {
    krel_config *cfg;
    const char *filename;
    int line_no;
    section_type_t section;
    CFG_SERVER *server;      // the server being built, not yet in cfg->servers
    CFG_CLIENT *client;      // the client being built, not yet in cfg->clients
    cfg_observer_t observer; // null for an ordinary parse, which prints its messages
    void *observer_ctx;
};

// Writes one of the parser's messages, unless an observer takes the lines.
[[gnu::format(printf, 2, 3)]] void message(const parse_state_t *st, const char *format, ...) {
    if (st->observer != nullptr) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// Tells the observer, if any, of a line the parser has acted on.
void notify(const parse_state_t *st, const cfg_line_t *line, const cfg_header_t *header,
            const cfg_key_t *key, const cfg_verdict_t *verdict) {
    if (st->observer == nullptr) return;
    cfg_event_t event{line, st->section, header, key, verdict, st->server, st->client};
    st->observer(st->observer_ctx, &event);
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

// A key line goes through its row of the key table; a refused value is
// reported with its section's message.
void parse_key_line(parse_state_t *st, const cfg_line_t *line) {
    const cfg_key_t *key = nullptr;
    cfg_verdict_t verdict{};
    if (line->kind == CFG_LINE_TOO_LONG) {
        message(st, "%s:%d: Line longer than %zu characters, skipped", st->filename, st->line_no,
                CFG_LINE_MAX);
    } else if (line->kind == CFG_LINE_NO_EQUALS) {
        message(st, "%s:%d: Invalid key=value format", st->filename, st->line_no);
    } else if (st->section == SECTION_UNKNOWN) {
        message(st, "%s:%d: Key outside section: %s", st->filename, st->line_no, line->key);
    } else if ((key = cfg_find_key(st->section, line->key)) != nullptr) {
        cfg_target_t target{st->cfg, st->server, st->client, st->observer != nullptr};
        cfg_read_value(key, line->value, &target, &verdict);
        const char *word = section_word(st->section);
        if (verdict.refused && word != nullptr)
            message(st, "%s:%d: Invalid %s key '%s'", st->filename, st->line_no, word, line->key);
    }
    notify(st, line, nullptr, key, key != nullptr ? &verdict : nullptr);
    crypto_wipe(&verdict, sizeof(verdict));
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
krel_config *parse_config_internal(const char *text, size_t len, const char *filename,
                                   cfg_observer_t observer, void *observer_ctx) {
    auto *cfg = static_cast<krel_config *>(calloc(1, sizeof(krel_config)));
    if (cfg == nullptr) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "parse_config_internal: failed to allocate memory for config structure");
        return nullptr;
    }
    memcpy(cfg->global.tun_name, CFG_TUN_NAME_DEFAULT, sizeof(CFG_TUN_NAME_DEFAULT));
    parse_state_t st{cfg, filename, 0, SECTION_UNKNOWN, nullptr, nullptr, observer, observer_ctx};
    cfg_line_t line;
    size_t pos = 0;
    while (cfg_read_line(text, len, &pos, &st.line_no, &line)) {
        if (line.kind == CFG_LINE_SKIP) {
            notify(&st, &line, nullptr, nullptr, nullptr);
            continue;
        }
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
        notify(&st, &line, &header, nullptr, nullptr);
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
    return parse_config_internal(text, len, filename, nullptr, nullptr);
}

krel_config *config_parse_observed(const char *text, size_t len, const char *filename,
                                   cfg_observer_t observer, void *ctx) {
    if (text == nullptr || filename == nullptr || observer == nullptr) return nullptr;
    return parse_config_internal(text, len, filename, observer, ctx);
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
    krel_config *cfg = parse_config_internal(text, len, filename, nullptr, nullptr);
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
        free_route_entries(c->allowed_ips);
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
    ip_text(&g->tun_ip.ip, text, sizeof(text));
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

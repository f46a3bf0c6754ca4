// The checks of krel-check. The file is read by the parser itself, told to
// observe instead of print: each key line comes with the verdict of its row
// in the key table, so that a value means here what it means to an instance
// and the ranges are stated once. What the parser cannot see line by line
// (keys given twice, two servers on one address, a link to a later server,
// the node's own identity) is checked here.
#include "config_check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config_keys.h"
#include "config_parser.h"
#include "crypto_backend.h"
#include "net_mtu.h"
#include "secure_channel.h"
#include "text_forms.h"

namespace {

// A server section seen so far: its name, address (when it parsed) and line.
struct server_seen_t {
    std::string name;
    bool has_addr;
    sockaddr_storage addr;
    int line;
    const CFG_SERVER *record;
    std::string wire_text; // its last `wire` line as written, and that line
    int wire_line;
};

// A client section: its record, header and the line of its peer key.
struct client_seen_t {
    const CFG_CLIENT *record;
    std::string header;
    int line;
    std::string key_text; // its last peer_public_key line, and that line
    int key_line;
};

// A key's last line in the global section.
struct global_value_t {
    int line; // 0 when absent
    std::string value;
};

struct check_state_t {
    const char *filename;
    FILE *out;
    check_result_t result;
    bool stopped;
    section_type_t section;
    std::string header; // the current header as written
    bool seen_header;
    bool has_global;
    std::vector<std::pair<std::string, int>> keys_seen; // of the current record
    std::vector<std::pair<std::string, int>> global_keys_seen;
    std::vector<server_seen_t> servers;   // in file order
    std::vector<client_seen_t> clients;   // in file order
    std::vector<std::string> all_servers; // every server name of the file
    global_value_t priv, pub, node_id;
    global_value_t mtu; // its last line, for the net wire's room check
};

// The text as it may reach a terminal: control bytes of the file (C0, DEL,
// and the C1 controls as UTF-8 encodes them) as \xNN, so that checking an
// untrusted file cannot drive the terminal; a backslash is doubled, so that
// the escapes stay unambiguous. A tab stays as it is.
std::string escaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = c == 0xC2 && i + 1 < text.size() &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\t') || c == 0x7F || c1) {
            size_t n = c1 ? 2 : 1;
            for (size_t k = 0; k < n; ++k) {
                char hex[5];
                snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(text[i + k]));
                out += hex;
            }
            i += n - 1;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// How far a problem can be mended.
enum class mend_t {
    provisioning, // provisioning adds or replaces it
    force,        // provisioning does not, but --force provisions the file anyway
    none,         // provisioning refuses the file even with --force
};

// Writes one problem line; past the limit, one stop line and then nothing.
void report(check_state_t *st, int line, const std::string &what, const std::string &reason,
            mend_t mend = mend_t::force) {
    if (st->stopped) return;
    if (st->result.problems == CHECK_PROBLEM_LIMIT) {
        fprintf(st->out, "%s: stopped after %d problems\n", st->filename, CHECK_PROBLEM_LIMIT);
        st->stopped = true;
        return;
    }
    ++st->result.problems;
    if (mend != mend_t::provisioning) ++st->result.unprovisionable;
    if (mend == mend_t::none) ++st->result.unforceable;
    std::string text = escaped(what) + ": " + escaped(reason);
    if (line > 0)
        fprintf(st->out, "%s:%d: %s\n", st->filename, line, text.c_str());
    else
        fprintf(st->out, "%s: %s\n", st->filename, text.c_str());
}

constexpr const char PRIVATE_KEY[] = "my_private_key";

std::string section_text(const check_state_t *st) {
    return st->seen_header ? st->header : "(before any section)";
}

// A line's text as it may be shown: what follows a private key's name is not.
std::string shown_text(const char *text) {
    // Only the start is compared, since a line without "=" has no separate key. "my_private_key
    // 12ab" is shown as "my_private_key...".
    if (strncmp(text, PRIVATE_KEY, strlen(PRIVATE_KEY)) == 0)
        return std::string(PRIVATE_KEY) + "...";
    return text;
}

// "[section] key=value" with a private key's value left out.
std::string key_text(const check_state_t *st, const char *key, const char *value) {
    bool secret = strcmp(key, PRIVATE_KEY) == 0;
    return section_text(st) + " " + key + "=" + (secret ? "..." : value);
}

// A link to a server that is not among the sections closed so far: say so
// when its section comes later in the file.
std::string link_reason(const check_state_t *st, const char *value, const char *reason) {
    const char *colon = strchr(value, ':');
    if (colon == nullptr) return reason;
    std::string name(value, static_cast<size_t>(colon - value));
    if (reason != "no server section named '" + name + "'") return reason;
    for (const auto &n : st->all_servers)
        if (n == name) return "server section '" + name + "' comes later in the file";
    return reason;
}

// A server address that parsed, against the other servers' addresses.
void check_server_addr(check_state_t *st, const cfg_event_t &ev, const std::string &what) {
    server_seen_t &me = st->servers.back();
    for (const auto &s : st->servers)
        if (&s != &me && s.has_addr && memcmp(&s.addr, &ev.server->ip, sizeof(s.addr)) == 0)
            return report(st, ev.line->number, what,
                          "same address as [server: " + s.name + "] (line " +
                              std::to_string(s.line) + ")");
    me.has_addr = true;
    me.addr = ev.server->ip;
}

// Remembers the three options that provisioning looks after.
void note_global(check_state_t *st, const cfg_line_t &line) {
    global_value_t *slot = nullptr;
    if (strcmp(line.key, "my_private_key") == 0) slot = &st->priv;
    if (strcmp(line.key, "my_public_key") == 0) slot = &st->pub;
    if (strcmp(line.key, "my_node_id") == 0) slot = &st->node_id;
    if (strcmp(line.key, "mtu") == 0) slot = &st->mtu;
    if (slot == nullptr) return;
    crypto_wipe(slot->value.data(), slot->value.size());
    *slot = {line.number, line.value};
}

// The verdict of the key's row, and the checks that need more than the line.
void check_value(check_state_t *st, const cfg_event_t &ev, const std::string &what) {
    const cfg_key_t *key = ev.key;
    const char *reason = ev.verdict->reason;
    bool own_key = key->form == CFG_FORM_PRIVATE_KEY ||
                   (key->form == CFG_FORM_PUBLIC_KEY && ev.section == SECTION_GLOBAL);
    if (own_key) return; // checked with the whole identity once the file is read
    if (key->form == CFG_FORM_LINK)
        return reason[0] == '\0'
                   ? void()
                   : report(st, ev.line->number, what, link_reason(st, ev.line->value, reason));
    if (reason[0] != '\0') return report(st, ev.line->number, what, reason);
    if (key->form == CFG_FORM_ADDRESS_PORT && ev.server != nullptr) check_server_addr(st, ev, what);
}

void check_key_line(check_state_t *st, const cfg_event_t &ev) {
    const cfg_line_t &line = *ev.line;
    std::string what = key_text(st, line.key, line.value);
    if (st->section == SECTION_UNKNOWN)
        return report(st, line.number, what, "key outside a known section");
    if (ev.key == nullptr) return report(st, line.number, what, "unknown key");
    auto &seen = st->section == SECTION_GLOBAL ? st->global_keys_seen : st->keys_seen;
    if (!ev.key->repeats) {
        for (const auto &[key, at] : seen)
            if (key == line.key)
                report(st, line.number, what,
                       "given twice (also on line " + std::to_string(at) +
                           "); the last one counts");
        seen.emplace_back(line.key, line.number);
    }
    if (st->section == SECTION_GLOBAL) note_global(st, line);
    if (ev.key->form == CFG_FORM_WIRE && !st->servers.empty()) {
        st->servers.back().wire_text = what;
        st->servers.back().wire_line = line.number;
    }
    if (ev.key->form == CFG_FORM_PUBLIC_KEY && st->section == SECTION_CLIENT &&
        !st->clients.empty()) {
        st->clients.back().key_text = what;
        st->clients.back().key_line = line.number;
    }
    check_value(st, ev, what);
}

const char *header_reason(cfg_header_fault_t fault) {
    switch (fault) {
    case CFG_HEADER_NO_BRACKET:
        return "header without \"]\"";
    case CFG_HEADER_TEXT_AFTER:
        return "text after \"]\" (only a # comment may follow)";
    case CFG_HEADER_TOO_LONG:
        return "more than 127 characters between the brackets";
    case CFG_HEADER_NO_COLON:
    case CFG_HEADER_UNKNOWN_TYPE:
        return "unknown section type (global, routing, server: NAME or client: NAME)";
    case CFG_HEADER_NAME_TOO_LONG:
        return "section name of 64 or more characters";
    case CFG_HEADER_OK:
        break;
    }
    return "";
}

void check_header_line(check_state_t *st, const cfg_event_t &ev) {
    const cfg_line_t &line = *ev.line;
    const cfg_header_t &header = *ev.header;
    st->section = header.section;
    st->header = line.text;
    st->seen_header = true;
    st->keys_seen.clear();
    if (header.fault != CFG_HEADER_OK)
        return report(st, line.number, line.text, header_reason(header.fault));
    if (header.section == SECTION_GLOBAL) st->has_global = true;
    bool named = header.section == SECTION_SERVER || header.section == SECTION_CLIENT;
    if (named && header.name[0] == '\0') report(st, line.number, line.text, "empty section name");
    if (header.section == SECTION_SERVER)
        st->servers.push_back({header.name, false, {}, line.number, ev.server, {}, 0});
    if (header.section == SECTION_CLIENT)
        st->clients.push_back({ev.client, line.text, line.number, {}, 0});
}

// Bytes that have no place in a text file.
bool has_control_character(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast keeps UTF-8 text acceptable.
        auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

// Server names of the whole file, for a link that names a later one.
void collect_server_names(const char *text, size_t len, check_state_t *st) {
    cfg_line_t line;
    size_t pos = 0;
    int number = 0;
    while (cfg_read_line(text, len, &pos, &number, &line)) {
        if (line.kind != CFG_LINE_HEADER) continue;
        cfg_header_t header;
        cfg_parse_header(line.text, &header);
        if (header.section == SECTION_SERVER) st->all_servers.emplace_back(header.name);
    }
    // The line buffer may still hold the private key's text.
    crypto_wipe(&line, sizeof(line));
}

// The observer of the parse: one line, as the parser has read it.
void check_line(void *ctx, const cfg_event_t *ev) {
    auto *st = static_cast<check_state_t *>(ctx);
    if (st->stopped) return;
    const cfg_line_t &line = *ev->line;
    if (line.has_nul || has_control_character(line.text))
        report(st, line.number, "line",
               line.has_nul ? "binary content (a NUL byte)"
                            : "binary content (a control character)");
    if (line.kind == CFG_LINE_TOO_LONG)
        report(st, line.number, "line",
               "longer than " + std::to_string(CFG_LINE_MAX) + " characters; skipped whole");
    if (line.kind == CFG_LINE_HEADER)
        check_header_line(st, *ev);
    else if (line.kind == CFG_LINE_NO_EQUALS)
        report(st, line.number, section_text(st) + " " + shown_text(line.text),
               "no \"=\" in a key line");
    else if (line.kind == CFG_LINE_KEY)
        check_key_line(st, *ev);
}

// A client section whose links use servers of both wires: a connection
// speaks one wire.
void check_link_wires(check_state_t *st, const client_seen_t &c) {
    const CFG_SERVER *by_wire[2] = {nullptr, nullptr};
    for (const CFG_CLIENT_LINK *l = c.record->links; l != nullptr; l = l->next)
        by_wire[l->local_srv->wire == CFG_WIRE_NET] = l->local_srv;
    if (by_wire[0] != nullptr && by_wire[1] != nullptr)
        report(st, c.line, c.header,
               std::string("links use servers of different wires ([server: ") + by_wire[0]->name +
                   "] inproc, [server: " + by_wire[1]->name + "] net)");
}

// True when the client names a peer that may call a net-wire server: it has a
// peer key, and a link on a net-wire server or no link at all.
bool may_call_net(const CFG_CLIENT *c) {
    if (c->peer_public_key_hex[0] == '\0') return false;
    bool on_net = c->links == nullptr;
    for (const CFG_CLIENT_LINK *l = c->links; l != nullptr; l = l->next)
        on_net = on_net || l->local_srv->wire == CFG_WIRE_NET;
    return on_net;
}

// What no single line shows: wires mixed within a client, two peers with one
// key, a net-wire server that no peer may call.
void check_records(check_state_t *st) {
    bool callable = false;
    for (size_t i = 0; i < st->clients.size(); ++i) {
        const client_seen_t &c = st->clients[i];
        check_link_wires(st, c);
        callable = callable || may_call_net(c.record);
        uint8_t key[SC_PUBLIC_KEY_SIZE];
        uint8_t other[SC_PUBLIC_KEY_SIZE];
        if (tf_hex_decode(c.record->peer_public_key_hex, key, sizeof(key), nullptr) != 0) continue;
        for (size_t j = 0; j < i; ++j)
            if (tf_hex_decode(st->clients[j].record->peer_public_key_hex, other, sizeof(other),
                              nullptr) == 0 &&
                memcmp(key, other, sizeof(key)) == 0) {
                report(st, c.key_line, c.key_text,
                       "same key as " + st->clients[j].header + " (line " +
                           std::to_string(st->clients[j].key_line) + ")");
                break;
            }
    }
    if (callable) return;
    for (const auto &s : st->servers)
        if (s.record->wire == CFG_WIRE_NET)
            report(st, s.wire_line, s.wire_text,
                   "no peer may call it (no client section with a peer_public_key is on "
                   "the net wire: a link on a net-wire server, or none)");
}

// An mtu that leaves a net-wire link too little room on a 1,500-byte path,
// reported once, for the link family with the least (see net_mtu.h).
void check_mtu(check_state_t *st, const krel_config *cfg) {
    if (cfg->global.mtu <= 0) return;
    const server_seen_t *tightest = nullptr;
    for (const auto &s : st->servers)
        if (s.record->wire == CFG_WIRE_NET &&
            (tightest == nullptr || s.record->ip.ss_family == AF_INET6))
            tightest = &s;
    if (tightest == nullptr) return;
    const bool v6 = tightest->record->ip.ss_family == AF_INET6;
    const unsigned max = net_mtu_max(v6);
    if (static_cast<unsigned>(cfg->global.mtu) <= max) return;
    std::string reason = "above " + std::to_string(max) + ", the most the net wire carries (" +
                         std::to_string(NET_PATH_MTU) + " less " +
                         std::to_string(v6 ? NET_OUTER_IPV6 : NET_OUTER_IPV4) + " for " +
                         (v6 ? "IPv6" : "IPv4") + " and UDP, " +
                         std::to_string(NET_DATA_OVERHEAD) + " for the data message, " +
                         std::to_string(NET_INNER_OVERHEAD) + " for the inner packet";
    if (net_mtu_path_max(v6) != max)
        reason += ", leave " + std::to_string(net_mtu_path_max(v6)) +
                  "; the transport sizes its packets for IPv6";
    reason += ") on [server: " + tightest->name + "]";
    report(st, st->mtu.line, "[global] mtu=" + st->mtu.value, reason);
}

// The text of a prefix of allowed_ips, host bits cleared as stored.
std::string prefix_string(const CFG_ROUTE_ENTRY &e) {
    char addr[TF_ADDRESS_TEXT_SIZE] = "";
    inet_ntop(e.ip.family, &e.ip.addr, addr, sizeof(addr));
    return std::string(addr) + "/" + std::to_string(e.netmask);
}

bool same_prefix(const CFG_ROUTE_ENTRY &a, const CFG_ROUTE_ENTRY &b) {
    const size_t n = a.ip.family == AF_INET6 ? sizeof(a.ip.addr.v6) : sizeof(a.ip.addr.v4);
    return a.ip.family == b.ip.family && a.netmask == b.netmask &&
           memcmp(&a.ip.addr, &b.ip.addr, n) == 0;
}

// A prefix of allowed_ips that an earlier client section gives already: a
// prefix routes to one peer, so the later section never gets it.
void check_allowed_ips(check_state_t *st) {
    for (size_t i = 0; i < st->clients.size(); ++i)
        for (const CFG_ROUTE_ENTRY *e = st->clients[i].record->allowed_ips; e; e = e->next)
            for (size_t j = 0; j < i; ++j)
                for (const CFG_ROUTE_ENTRY *o = st->clients[j].record->allowed_ips; o; o = o->next)
                    if (same_prefix(*e, *o)) {
                        report(st, st->clients[i].line, st->clients[i].header,
                               "allowed_ips " + prefix_string(*e) + " is " +
                                   st->clients[j].header + "'s already (line " +
                                   std::to_string(st->clients[j].line) +
                                   "); a prefix routes to one peer");
                        j = i; // once per prefix
                        break;
                    }
}

// An IPv6 address on a device whose MTU is below IPv6's minimum: the kernel
// turns IPv6 off on such a device, and the address cannot be given.
void check_tun_mtu(check_state_t *st, const krel_config *cfg) {
    if (cfg->global.tun_ip6.ip.family == 0 || cfg->global.mtu <= 0 || cfg->global.mtu >= 1280)
        return;
    report(st, st->mtu.line, "[global] mtu=" + st->mtu.value,
           "below 1280, IPv6's minimum, with a tun_ip6: the device would take no IPv6 address");
}

// Reads the text through the parser, reporting line by line.
void check_lines(const char *text, size_t len, check_state_t *st) {
    collect_server_names(text, len, st);
    krel_config *cfg = config_parse_observed(text, len, st->filename, check_line, st);
    if (cfg == nullptr) {
        st->result.unreadable = true;
        report(st, 0, "file", "cannot be read (out of memory)");
    } else {
        check_records(st);
        check_mtu(st, cfg);
        check_tun_mtu(st, cfg);
        check_allowed_ips(st);
    }
    free_config(cfg);
}

// True when the public key text is the one that belongs to the private key
// text; both are well-formed.
bool is_public_key_of(const char *pub_text, const char *priv_text) {
    uint8_t priv[SC_PRIVATE_KEY_SIZE];
    uint8_t derived[SC_PUBLIC_KEY_SIZE];
    uint8_t pub[SC_PUBLIC_KEY_SIZE];
    bool same = tf_hex_decode(priv_text, priv, sizeof(priv), nullptr) == 0 &&
                tf_hex_decode(pub_text, pub, sizeof(pub), nullptr) == 0 &&
                crypto_p256_compute_public_key(priv, derived) == 1 &&
                memcmp(pub, derived, sizeof(pub)) == 0;
    crypto_wipe(priv, sizeof(priv));
    crypto_wipe(derived, sizeof(derived));
    return same;
}

// The node's own keys and identifier, once the whole file is read. Each key
// is reported on its own; the pair is compared only when both are well
// formed. A missing private key makes a new pair, so then the public key does
// not matter.
void check_identity(check_state_t *st) {
    if (!st->has_global) return report(st, 0, "[global]", "no global section", mend_t::none);
    if (st->node_id.line == 0)
        report(st, 0, "[global] my_node_id", "missing", mend_t::provisioning);
    else if (strtoull(st->node_id.value.c_str(), nullptr, 16) == 0)
        report(st, st->node_id.line, "[global] my_node_id=" + st->node_id.value, "zero",
               mend_t::provisioning);
    if (st->priv.line == 0 || st->priv.value.empty())
        return report(st, st->priv.line, "[global] my_private_key", "missing or empty",
                      mend_t::provisioning);
    char reason[CFG_REASON_SIZE];
    bool priv_ok = cfg_private_key_fault(st->priv.value.c_str(), reason, sizeof(reason))[0] == '\0';
    if (!priv_ok) report(st, st->priv.line, "[global] my_private_key=...", reason, mend_t::none);
    if (st->pub.line == 0 || st->pub.value.empty())
        return report(st, st->pub.line, "[global] my_public_key", "missing or empty",
                      mend_t::provisioning);
    std::string what = "[global] my_public_key=" + st->pub.value;
    if (cfg_public_key_fault(st->pub.value.c_str(), reason, sizeof(reason))[0] != '\0')
        return report(st, st->pub.line, what, reason, mend_t::provisioning);
    if (priv_ok && !is_public_key_of(st->pub.value.c_str(), st->priv.value.c_str()))
        report(st, st->pub.line, what, "not the public key of my_private_key", mend_t::none);
}

// Reads a regular file of at most CFG_FILE_MAX bytes without waiting on it,
// and without the parser's own message lines. -1 with the problem reported.
int read_file(check_state_t *st, char **text, size_t *len) {
    int fd = open(st->filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        st->result.unreadable = true;
        report(st, 0, "file", std::string("cannot be opened (") + strerror(errno) + ")");
        return -1;
    }
    struct stat info {};
    int rc = -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        report(st, 0, "file", "not a regular file", mend_t::none);
    else if (static_cast<unsigned long long>(info.st_size) > CFG_FILE_MAX)
        report(st, 0, "file", "larger than 1 MiB", mend_t::none);
    else if (config_read_fd(fd, nullptr, text, len) == 0)
        rc = 0;
    else {
        st->result.unreadable = true;
        report(st, 0, "file", "cannot be read");
    }
    close(fd);
    return rc;
}

} // namespace

// Runs the whole check: read the file, judge its lines, then compare the node's keys. The text
// belongs to this function once read_file succeeds and is given back with its length.
check_result_t check_config_file(const char *filename, FILE *out) {
    check_state_t st{};
    st.filename = filename;
    st.out = out;
    char *text = nullptr;
    size_t len = 0;
    if (read_file(&st, &text, &len) == 0) {
        check_lines(text, len, &st);
        // After an early stop the rest of the file is unread, and keys further down would be
        // wrongly called missing.
        if (!st.stopped) check_identity(&st);
        config_text_free(text, len);
    }
    crypto_wipe(st.priv.value.data(), st.priv.value.size());
    return st.result;
}

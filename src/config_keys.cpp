// The key table and one reader per value form.
//
// A reader stores what the parser takes and, for krel-check's reads, says why
// a value is not clean. Both come from the same steps, so that what the check
// reports is what the parser does: a value is refused by the parser exactly
// when the reader finds it unreadable, and the reason names the row's range.
#include "config_keys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <type_traits>

#include "crypto_backend.h"
#include "debug_config.h"
#include "secure_channel.h"
#include "text_forms.h"

namespace {

// Longest "host:port" text, and the longest address-with-prefix text used.
constexpr size_t ADDRESS_TEXT_MAX = 63;
// Longest `link` value: server name, ":" and remote address with port.
constexpr size_t LINK_VALUE_MAX = 127;
// Characters of a control_port value that are used.
constexpr size_t CONTROL_PORT_MAX = 15;
// Port numbers are 16 bits; a larger numeric port would wrap in the resolver.
constexpr long PORT_MAX = 65535;
// The MTU is announced in 16 bits.
constexpr long MTU_MAX = 65535;
// Smallest transport_memory: room for 16 of the largest net-wire packets in
// each half (DEZE_MEMORY_MIN of the reliable transport).
constexpr long TRANSPORT_MEMORY_MIN = 16 * (1420 + 64);

static_assert(std::is_standard_layout_v<global_config> && std::is_standard_layout_v<CFG_SERVER> &&
                  std::is_standard_layout_v<CFG_CLIENT> && std::is_standard_layout_v<krel_config>,
              "fields are reached by offsetof");

constexpr cfg_key_t KEYS[] = {
    // section, name, form, min, max, max_len, repeats, record, field
    {SECTION_GLOBAL, "my_private_key", CFG_FORM_PRIVATE_KEY, 0, 0, CFG_KEY_HEX_SIZE - 1, false,
     CFG_RECORD_GLOBAL, offsetof(global_config, my_private_key_hex)},
    {SECTION_GLOBAL, "my_public_key", CFG_FORM_PUBLIC_KEY, 0, 0, CFG_KEY_HEX_SIZE - 1, false,
     CFG_RECORD_GLOBAL, offsetof(global_config, my_public_key_hex)},
    {SECTION_GLOBAL, "my_node_id", CFG_FORM_HEX_NUMBER, 0, 0, 0, false, CFG_RECORD_GLOBAL,
     offsetof(global_config, my_node_id)},
    {SECTION_GLOBAL, "tun_ip", CFG_FORM_ADDRESS_PREFIX, 0, 0, ADDRESS_TEXT_MAX, false,
     CFG_RECORD_GLOBAL, offsetof(global_config, tun_ip)},
    {SECTION_GLOBAL, "mtu", CFG_FORM_DECIMAL, 0, MTU_MAX, 0, false, CFG_RECORD_GLOBAL,
     offsetof(global_config, mtu)},
    {SECTION_GLOBAL, "control_ip", CFG_FORM_IGNORED, 0, 0, 0, false, CFG_RECORD_GLOBAL, 0},
    // A port that does not resolve leaves control_sock as it was, silently.
    {SECTION_GLOBAL, "control_port", CFG_FORM_SERVICE_PORT, 0, PORT_MAX, CONTROL_PORT_MAX, false,
     CFG_RECORD_GLOBAL, offsetof(global_config, control_sock)},
    {SECTION_GLOBAL, "net_debug", CFG_FORM_DECIMAL, INT_MIN, INT_MAX, 0, false, CFG_RECORD_GLOBAL,
     offsetof(global_config, net_debug)},
    {SECTION_GLOBAL, "tun_name", CFG_FORM_DEVICE_NAME, 0, 0, CFG_TUN_NAME_SIZE - 1, false,
     CFG_RECORD_GLOBAL, offsetof(global_config, tun_name)},
    {SECTION_GLOBAL, "tun_ip6", CFG_FORM_IPV6_PREFIX, 0, 128, ADDRESS_TEXT_MAX, false,
     CFG_RECORD_GLOBAL, offsetof(global_config, tun_ip6)},

    {SECTION_SERVER, "addr", CFG_FORM_ADDRESS_PORT, 0, PORT_MAX, ADDRESS_TEXT_MAX, false,
     CFG_RECORD_SERVER, offsetof(CFG_SERVER, ip)},
    {SECTION_SERVER, "so_mark", CFG_FORM_DECIMAL, INT_MIN, INT_MAX, 0, false, CFG_RECORD_SERVER,
     offsetof(CFG_SERVER, so_mark)},
    {SECTION_SERVER, "netif", CFG_FORM_INTERFACE, 0, 0, 0, false, CFG_RECORD_SERVER,
     offsetof(CFG_SERVER, netif_index)},
    {SECTION_SERVER, "type", CFG_FORM_SERVER_TYPE, 0, 0, 0, false, CFG_RECORD_SERVER,
     offsetof(CFG_SERVER, type)},
    {SECTION_SERVER, "wire", CFG_FORM_WIRE, 0, 0, 0, false, CFG_RECORD_SERVER,
     offsetof(CFG_SERVER, wire)},

    {SECTION_CLIENT, "link", CFG_FORM_LINK, 0, PORT_MAX, LINK_VALUE_MAX, true, CFG_RECORD_CLIENT,
     offsetof(CFG_CLIENT, links)},
    {SECTION_CLIENT, "peer_public_key", CFG_FORM_PUBLIC_KEY, 0, 0, CFG_KEY_HEX_SIZE - 1, false,
     CFG_RECORD_CLIENT, offsetof(CFG_CLIENT, peer_public_key_hex)},
    {SECTION_CLIENT, "keepalive", CFG_FORM_DECIMAL, INT_MIN, INT_MAX, 0, false, CFG_RECORD_CLIENT,
     offsetof(CFG_CLIENT, keepalive)},
    {SECTION_CLIENT, "allowed_ips", CFG_FORM_PREFIX_LIST, 0, 0, 0, true, CFG_RECORD_CLIENT,
     offsetof(CFG_CLIENT, allowed_ips)},
    {SECTION_CLIENT, "transport_memory", CFG_FORM_DECIMAL, TRANSPORT_MEMORY_MIN, INT_MAX, 0, false,
     CFG_RECORD_CLIENT, offsetof(CFG_CLIENT, transport_memory)},

    {SECTION_ROUTING, "allowed_subnet", CFG_FORM_ADDRESS_PREFIX, 0, 0, ADDRESS_TEXT_MAX, true,
     CFG_RECORD_CONFIG, offsetof(krel_config, allowed_subnets)},
    {SECTION_ROUTING, "my_subnet", CFG_FORM_ADDRESS_PREFIX, 0, 0, ADDRESS_TEXT_MAX, true,
     CFG_RECORD_CONFIG, offsetof(krel_config, my_subnets)},
};

// ---- the reading of one value -------------------------------------------------

// One read in progress: the row, the field, and the verdict being written.
struct read_t {
    const cfg_key_t *key;
    const cfg_target_t *target;
    void *field;
    cfg_verdict_t *verdict;
};

template <typename T>
T *field_as(const read_t *r) {
    return static_cast<T *>(r->field);
}

// Sets the reason, when the read is krel-check's; printf-style.
[[gnu::format(printf, 2, 3)]] void say(const read_t *r, const char *format, ...) {
    if (!r->target->checking) return;
    va_list args;
    va_start(args, format);
    vsnprintf(r->verdict->reason, sizeof(r->verdict->reason), format, args);
    va_end(args);
}

// The parser refuses the line; the reason, if any, is said with it.
void refuse(const read_t *r) {
    r->verdict->refused = true;
}

// Copies a text of at most max characters into dst (max + 1 bytes); false,
// with dst unchanged, when the text is longer.
bool copy_bounded(char *dst, const char *src, size_t max) {
    size_t len = strlen(src);
    if (len > max) return false;
    memcpy(dst, src, len + 1);
    return true;
}

// Why a decimal number is not clean, or "": strtol rules, range min..max.
// *n is what strtol read; *in_range false for ERANGE or outside the range.
const char *decimal_fault(const char *value, long min, long max, long *n, bool *in_range, char *out,
                          size_t out_size) {
    char *end = nullptr;
    errno = 0;
    *n = strtol(value, &end, 10);
    *in_range = errno != ERANGE && *n >= min && *n <= max;
    if (end == value) return "not a number";
    if (!*in_range) {
        snprintf(out, out_size, "out of range (%ld to %ld)", min, max);
        return out;
    }
    if (*end != '\0') {
        snprintf(out, out_size, "text after the number ('%s' is ignored)", end);
        return out;
    }
    return "";
}

void read_decimal(const read_t *r, const char *value) {
    long n = 0;
    bool in_range = false;
    char text[CFG_REASON_SIZE];
    const char *fault =
        decimal_fault(value, r->key->min, r->key->max, &n, &in_range, text, sizeof(text));
    say(r, "%s", fault);
    if (!in_range) return refuse(r);
    *field_as<int>(r) = static_cast<int>(n);
}

// A number beyond 64 bits is refused; no digits give 0.
void read_hex_number(const read_t *r, const char *value) {
    const char *digits = value;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(value, nullptr, 16);
    bool too_big = errno == ERANGE;
    (void)strtoull(digits, &end, 16);
    if (end == digits)
        say(r, "not a hexadecimal number");
    else if (too_big)
        say(r, "more than 64 bits");
    else if (*end != '\0')
        say(r, "text after the number ('%s' is ignored)", end);
    if (too_big) return refuse(r);
    *field_as<uint64_t>(r) = n;
}

void read_key_text(const read_t *r, const char *value, bool is_private) {
    if (r->target->checking) {
        if (is_private)
            cfg_private_key_fault(value, r->verdict->reason, sizeof(r->verdict->reason));
        else
            cfg_public_key_fault(value, r->verdict->reason, sizeof(r->verdict->reason));
    }
    if (!copy_bounded(field_as<char>(r), value, r->key->max_len)) refuse(r);
}

// A port text that is a number (as the resolver reads one) must fit the
// row's range; the resolver itself would take the low 16 bits of a larger one.
bool port_in_range(const char *port, long min, long max) {
    if (port[0] == '\0') return true;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(port, &end, 10);
    if (*end != '\0') return true; // a service name
    return errno != ERANGE && strchr(port, '-') == nullptr && static_cast<long>(n) >= min &&
           n <= static_cast<unsigned long>(max);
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
// (::1:5000 is host ::1, port 5000), of at most max_len characters with a
// numeric port in min..max. Why it is not usable, or "" with *out set.
const char *address_port_fault(const char *text, size_t max_len, long min, long max,
                               sockaddr_storage *out, char *reason, size_t reason_size) {
    char buf[LINK_VALUE_MAX + 1];
    if (max_len >= sizeof(buf) || !copy_bounded(buf, text, max_len)) {
        snprintf(reason, reason_size, "longer than %zu characters", max_len);
        return reason;
    }
    char *colon = strrchr(buf, ':');
    if (colon == nullptr) return "no port (host:port)";
    *colon = '\0';
    if (!port_in_range(colon + 1, min, max)) {
        snprintf(reason, reason_size, "port out of range (%ld to %ld)", min, max);
        return reason;
    }
    sockaddr_storage resolved;
    if (parse_sockaddr(buf, colon + 1, &resolved) != 0) return "does not resolve";
    *out = resolved;
    return "";
}

void read_address_port(const read_t *r, const char *value) {
    char reason[CFG_REASON_SIZE];
    const char *fault = address_port_fault(value, r->key->max_len, r->key->min, r->key->max,
                                           field_as<sockaddr_storage>(r), reason, sizeof(reason));
    say(r, "%s", fault);
    if (fault[0] != '\0') refuse(r);
}

// The port of control_port on IPv4 loopback, of its first max_len
// characters; a port that does not resolve leaves the field as it was, and
// is not refused.
void read_service_port(const read_t *r, const char *value) {
    char port[CONTROL_PORT_MAX + 1];
    snprintf(port, sizeof(port), "%.*s", static_cast<int>(r->key->max_len), value);
    sockaddr_storage resolved;
    bool in_range = port_in_range(port, r->key->min, r->key->max);
    bool resolves = in_range && parse_sockaddr("127.0.0.1", port, &resolved) == 0;
    if (resolves) *field_as<sockaddr_storage>(r) = resolved;
    if (strlen(value) > r->key->max_len)
        say(r, "longer than %zu characters (the rest is ignored)", r->key->max_len);
    else if (!in_range)
        say(r, "port out of range (%ld to %ld)", r->key->min, r->key->max);
    else if (!resolves)
        say(r, "does not resolve");
}

// Numeric address with optional "/prefix": the address part (of the first
// ADDRESS_TEXT_MAX characters) tried as IPv4, then IPv6; the prefix keeps its
// low 8 bits, and without one the address gets its full length. -1, outputs
// unchanged, for any other text; the log line names the text unless quiet.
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

// What a strict reader says of an address with prefix that parsed.
void say_prefix_fault(const read_t *r, const char *value, const IP &ip) {
    const char *slash = strchr(value, '/');
    if (slash == nullptr) return;
    long n = 0;
    bool in_range = false;
    char text[CFG_REASON_SIZE];
    const char *fault = decimal_fault(slash + 1, 0, ip.family == AF_INET ? 32 : 128, &n, &in_range,
                                      text, sizeof(text));
    if (fault[0] != '\0') say(r, "prefix %s", fault);
}

CFG_ROUTE_ENTRY *create_route_entry(void) {
    auto *entry = static_cast<CFG_ROUTE_ENTRY *>(calloc(1, sizeof(CFG_ROUTE_ENTRY)));
    if (entry == nullptr)
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "create_route_entry: failed to allocate memory for route entry");
    return entry;
}

// One address: tun_ip keeps the address and its prefix; a list key adds
// an entry at the head of its list. A bad address is refused after the
// address parser's log line (the routing section has no message of its own).
void read_address_prefix(const read_t *r, const char *value) {
    IP ip{};
    uint8_t prefix = 0;
    if (parse_ip_with_netmask(value, &ip, &prefix, r->target->checking) != 0) {
        say(r, "not a numeric IPv4 or IPv6 address");
        return refuse(r);
    }
    say_prefix_fault(r, value, ip);
    if (!r->key->repeats) {
        *field_as<CFG_PREFIX>(r) = CFG_PREFIX{ip, prefix};
        return;
    }
    CFG_ROUTE_ENTRY *entry = create_route_entry();
    if (entry == nullptr) return refuse(r);
    entry->ip = ip;
    entry->netmask = prefix;
    auto **list = field_as<CFG_ROUTE_ENTRY *>(r);
    entry->next = *list;
    *list = entry;
}

// Kernel index of an interface name; 0 for an empty or unknown name.
void read_interface(const read_t *r, const char *value) {
    uint32_t index = value[0] == '\0' ? 0 : if_nametoindex(value);
    if (value[0] != '\0' && index == 0) say(r, "no such network interface");
    *field_as<uint32_t>(r) = index;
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

void read_server_type(const read_t *r, const char *value) {
    uint8_t type = CFG_SERVER_TYPE_NONE;
    for (const auto &row : SERVER_TYPES)
        if (strcmp(row.name, value) == 0) type = row.type;
    if (type == CFG_SERVER_TYPE_NONE) say(r, "not public, nat or private (exact case)");
    *field_as<uint8_t>(r) = type;
}

CFG_SERVER *find_server_by_name(CFG_SERVER *servers, const char *name) {
    for (CFG_SERVER *s = servers; s != nullptr; s = s->next)
        if (strcmp(s->name, name) == 0) return s;
    return nullptr;
}

CFG_CLIENT_LINK *create_client_link(CFG_SERVER *server, const sockaddr_storage &remote) {
    auto *link = static_cast<CFG_CLIENT_LINK *>(calloc(1, sizeof(CFG_CLIENT_LINK)));
    if (link == nullptr) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "create_client_link: failed to allocate memory for client link");
        return nullptr;
    }
    link->local_srv = server;
    link->remote_addr = remote;
    return link;
}

// A `link` line (the parser's parse_client step): the server name is taken as written, blanks
// included, and must name a server whose section closed earlier in the file. The link goes to the
// head of the client's links.
void parse_client(const read_t *r, const char *value) {
    char name[LINK_VALUE_MAX + 1];
    if (!copy_bounded(name, value, r->key->max_len)) {
        say(r, "longer than %zu characters", r->key->max_len);
        return refuse(r);
    }
    char *colon = strchr(name, ':');
    if (colon == nullptr) {
        say(r, "no server name (server:host:port)");
        return refuse(r);
    }
    *colon = '\0';
    const char *remote_text = colon + 1;
    CFG_SERVER *server = find_server_by_name(r->target->cfg->servers, name);
    if (server == nullptr) {
        if (!r->target->checking)
            DEBUG_ERROR(DEBUG_CATEGORY_CONFIG,
                        "parse_client: server '%s' not found for client link", name);
        say(r, "no server section named '%s'", name);
        return refuse(r);
    }
    sockaddr_storage remote{};
    char reason[CFG_REASON_SIZE];
    const char *fault = address_port_fault(remote_text, ADDRESS_TEXT_MAX, r->key->min, r->key->max,
                                           &remote, reason, sizeof(reason));
    if (fault[0] != '\0') {
        say(r, "remote address %s", fault);
        return refuse(r);
    }
    CFG_CLIENT_LINK *link = create_client_link(server, remote);
    if (link == nullptr) return refuse(r);
    static_assert(CFG_LINK_REMOTE_SIZE > ADDRESS_TEXT_MAX);
    snprintf(link->remote_text, sizeof(link->remote_text), "%s", remote_text);
    auto **links = field_as<CFG_CLIENT_LINK *>(r);
    link->next = *links;
    *links = link;
}

// Wires by their exact names.
constexpr struct {
    const char *name;
    cfg_wire_t wire;
} WIRES[] = {
    {"inproc", CFG_WIRE_INPROC},
    {"net", CFG_WIRE_NET},
};

// An unknown wire is refused: the section keeps the wire it had, and a
// socket never speaks a wire its file did not ask for.
void read_wire(const read_t *r, const char *value) {
    for (const auto &row : WIRES)
        if (strcmp(row.name, value) == 0) {
            *field_as<cfg_wire_t>(r) = row.wire;
            return;
        }
    say(r, "not inproc or net (exact case)");
    refuse(r);
}

// A numeric address with an optional "/prefix" of decimal digits within the
// family's length (the full length without one), of at most
// ADDRESS_TEXT_MAX characters; family 0 takes either. Why it is not one, or
// "" with *out set.
const char *strict_prefix_fault(const char *text, sa_family_t family, CFG_PREFIX *out, char *reason,
                                size_t reason_size) {
    char buf[ADDRESS_TEXT_MAX + 1];
    if (!copy_bounded(buf, text, ADDRESS_TEXT_MAX)) return "longer than 63 characters";
    char *slash = strchr(buf, '/');
    if (slash != nullptr) *slash = '\0';
    CFG_PREFIX p{};
    if (family != AF_INET6 && inet_pton(AF_INET, buf, &p.ip.addr.v4) == 1)
        p.ip.family = AF_INET;
    else if (family != AF_INET && inet_pton(AF_INET6, buf, &p.ip.addr.v6) == 1)
        p.ip.family = AF_INET6;
    else
        return family == AF_INET6 ? "not a numeric IPv6 address"
                                  : "not a numeric IPv4 or IPv6 address";
    long max = p.ip.family == AF_INET ? 32 : 128;
    long len = max;
    if (slash != nullptr) {
        const char *digits = slash + 1;
        if (digits[0] == '\0' || strspn(digits, "0123456789") != strlen(digits))
            return "prefix is not a number";
        errno = 0;
        len = strtol(digits, nullptr, 10);
        if (errno == ERANGE || len > max) {
            snprintf(reason, reason_size, "prefix out of range (0 to %ld)", max);
            return reason;
        }
    }
    p.len = static_cast<uint8_t>(len);
    *out = p;
    return "";
}

// Clears the bits of the address beyond its prefix.
void clear_host_bits(CFG_PREFIX *p) {
    auto *bytes = p->ip.family == AF_INET ? reinterpret_cast<uint8_t *>(&p->ip.addr.v4)
                                          : reinterpret_cast<uint8_t *>(&p->ip.addr.v6);
    size_t size = p->ip.family == AF_INET ? 4 : 16;
    for (size_t i = 0; i < size; ++i) {
        size_t bit = i * 8;
        if (bit >= p->len)
            bytes[i] = 0;
        else if (bit + 8 > p->len)
            bytes[i] &= static_cast<uint8_t>(0xFF << (8 - (p->len - bit)));
    }
}

void free_entries(CFG_ROUTE_ENTRY *entry) {
    while (entry != nullptr) {
        CFG_ROUTE_ENTRY *next = entry->next;
        free(entry);
        entry = next;
    }
}

// allowed_ips: every prefix of the line or none. Each is added at the head of
// the list, with its host bits cleared, in the order of the line.
void read_prefix_list(const read_t *r, const char *value) {
    char buf[CFG_LINE_BUFFER_SIZE];
    snprintf(buf, sizeof(buf), "%s", value);
    CFG_ROUTE_ENTRY *added = nullptr; // the line's entries, newest first
    char *rest = buf;
    bool ok = true;
    while (ok && rest != nullptr) {
        char *comma = strchr(rest, ',');
        if (comma != nullptr) *comma = '\0';
        char *item = rest;
        while (*item == ' ' || *item == '\t')
            ++item;
        size_t n = strlen(item);
        while (n > 0 && (item[n - 1] == ' ' || item[n - 1] == '\t'))
            item[--n] = '\0';
        rest = comma != nullptr ? comma + 1 : nullptr;
        CFG_PREFIX p{};
        char reason[CFG_REASON_SIZE];
        const char *fault =
            item[0] == '\0' ? "empty" : strict_prefix_fault(item, 0, &p, reason, sizeof(reason));
        if (fault[0] != '\0') {
            say(r, "'%s': %s", item, fault);
            ok = false;
            break;
        }
        CFG_ROUTE_ENTRY *entry = create_route_entry();
        if (entry == nullptr) {
            ok = false;
            break;
        }
        clear_host_bits(&p);
        entry->ip = p.ip;
        entry->netmask = p.len;
        entry->next = added;
        added = entry;
    }
    if (!ok) {
        free_entries(added);
        return refuse(r);
    }
    auto **list = field_as<CFG_ROUTE_ENTRY *>(r);
    CFG_ROUTE_ENTRY *last = added;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    if (last != nullptr) {
        last->next = *list;
        *list = added;
    }
}

// tun_ip6: the device's own address, host bits kept, the prefix within
// the row's range.
void read_ipv6_prefix(const read_t *r, const char *value) {
    CFG_PREFIX p{};
    char reason[CFG_REASON_SIZE];
    const char *fault = strict_prefix_fault(value, AF_INET6, &p, reason, sizeof(reason));
    say(r, "%s", fault);
    if (fault[0] != '\0') return refuse(r);
    *field_as<CFG_PREFIX>(r) = p;
}

// Why a text is not a name the kernel takes for a network device (1 to
// max_len characters, not "." or "..", no "/", ":" or white space), or "".
const char *device_name_fault(const char *value, size_t max_len, char *reason, size_t reason_size) {
    size_t len = strlen(value);
    const char *bad = strpbrk(value, "/: \t\v\f\r\n");
    if (len == 0) return "empty";
    if (len > max_len) {
        snprintf(reason, reason_size, "longer than %zu characters", max_len);
        return reason;
    }
    if (strcmp(value, ".") == 0 || strcmp(value, "..") == 0) return "not a device name";
    if (bad != nullptr) {
        snprintf(reason, reason_size, "'%c' in a device name", *bad);
        return reason;
    }
    return "";
}

void read_device_name(const read_t *r, const char *value) {
    char reason[CFG_REASON_SIZE];
    const char *fault = device_name_fault(value, r->key->max_len, reason, sizeof(reason));
    say(r, "%s", fault);
    if (fault[0] != '\0') return refuse(r);
    memcpy(field_as<char>(r), value, strlen(value) + 1);
}

void *record_of(const cfg_key_t *key, const cfg_target_t *target) {
    switch (key->record) {
    case CFG_RECORD_GLOBAL:
        return &target->cfg->global;
    case CFG_RECORD_SERVER:
        return target->server;
    case CFG_RECORD_CLIENT:
        return target->client;
    case CFG_RECORD_CONFIG:
        return target->cfg;
    }
    return nullptr;
}

// Why a key text is not an exact hex form of len bytes, or "".
const char *hex_fault(const char *value, size_t len, char *reason, size_t reason_size) {
    tf_hex_fault_t fault{};
    if (tf_is_hex(value, len, &fault)) return "";
    if (fault.digits == 0)
        snprintf(reason, reason_size, "empty");
    else if (fault.position != 0)
        snprintf(reason, reason_size, "character '%c' at %zu", fault.character, fault.position);
    else
        snprintf(reason, reason_size, "%zu hex digits, not %zu", fault.digits, 2 * len);
    return reason;
}

} // namespace

const cfg_key_t *cfg_find_key(section_type_t section, const char *key) {
    if (key == nullptr) return nullptr;
    for (const auto &row : KEYS)
        if (row.section == section && strcmp(row.name, key) == 0) return &row;
    return nullptr;
}

const char *cfg_private_key_fault(const char *value, char *reason, size_t reason_size) {
    reason[0] = '\0';
    if (hex_fault(value, SC_PRIVATE_KEY_SIZE, reason, reason_size)[0] != '\0') return reason;
    uint8_t priv[SC_PRIVATE_KEY_SIZE];
    uint8_t derived[SC_PUBLIC_KEY_SIZE];
    tf_hex_decode(value, priv, sizeof(priv), nullptr);
    if (crypto_p256_compute_public_key(priv, derived) != 1)
        snprintf(reason, reason_size, "not a valid P-256 scalar");
    else if (crypto_p256_valid_public_key(derived) != CRYPTO_PUBKEY_VALID)
        snprintf(reason, reason_size, "its public key is refused by the key check");
    crypto_wipe(priv, sizeof(priv));
    return reason;
}

const char *cfg_public_key_fault(const char *value, char *reason, size_t reason_size) {
    reason[0] = '\0';
    if (hex_fault(value, SC_PUBLIC_KEY_SIZE, reason, reason_size)[0] != '\0') return reason;
    uint8_t key[SC_PUBLIC_KEY_SIZE];
    tf_hex_decode(value, key, sizeof(key), nullptr);
    if (crypto_p256_valid_public_key(key) != CRYPTO_PUBKEY_VALID)
        snprintf(reason, reason_size, "not a point on the curve");
    return reason;
}

void cfg_read_value(const cfg_key_t *key, const char *value, const cfg_target_t *target,
                    cfg_verdict_t *verdict) {
    verdict->refused = false;
    verdict->reason[0] = '\0';
    read_t r{key, target, record_of(key, target), verdict};
    if (r.field == nullptr) return refuse(&r);
    r.field = static_cast<char *>(r.field) + key->offset;
    switch (key->form) {
    case CFG_FORM_PRIVATE_KEY:
    case CFG_FORM_PUBLIC_KEY:
        return read_key_text(&r, value, key->form == CFG_FORM_PRIVATE_KEY);
    case CFG_FORM_HEX_NUMBER:
        return read_hex_number(&r, value);
    case CFG_FORM_DECIMAL:
        return read_decimal(&r, value);
    case CFG_FORM_ADDRESS_PORT:
        return read_address_port(&r, value);
    case CFG_FORM_ADDRESS_PREFIX:
        return read_address_prefix(&r, value);
    case CFG_FORM_SERVICE_PORT:
        return read_service_port(&r, value);
    case CFG_FORM_INTERFACE:
        return read_interface(&r, value);
    case CFG_FORM_SERVER_TYPE:
        return read_server_type(&r, value);
    case CFG_FORM_LINK:
        return parse_client(&r, value);
    case CFG_FORM_WIRE:
        return read_wire(&r, value);
    case CFG_FORM_PREFIX_LIST:
        return read_prefix_list(&r, value);
    case CFG_FORM_IPV6_PREFIX:
        return read_ipv6_prefix(&r, value);
    case CFG_FORM_DEVICE_NAME:
        return read_device_name(&r, value);
    case CFG_FORM_NONE:
    case CFG_FORM_IGNORED:
        return;
    }
}

int cfg_parse_address_and_port(const char *text, sockaddr_storage *out) {
    char reason[CFG_REASON_SIZE];
    return address_port_fault(text, ADDRESS_TEXT_MAX, 0, PORT_MAX, out, reason,
                              sizeof(reason))[0] == '\0'
               ? 0
               : -1;
}

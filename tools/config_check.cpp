// The checks of krel-check, one small checker per value form, fed by the
// parser's own line reader so that a line means here what it means to an
// instance.
#include "config_check.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config_parser.h"
#include "crypto_backend.h"
#include "secure_channel.h"
#include "text_forms.h"

namespace {

// Longest `link` value and "host:port" text the parser takes.
constexpr size_t LINK_VALUE_MAX = 127;
// The reasons in address_port_fault and check_link write these limits out as digits, so a new
// value here needs the message texts changed with it.
constexpr size_t ADDRESS_TEXT_MAX = 63;
// Characters of a control_port value that the parser uses.
constexpr size_t CONTROL_PORT_MAX = 15;
constexpr long PORT_MAX = 65535;
constexpr long MTU_MAX = 65535;

// A server section seen so far: its name, address (when it parsed) and line.
struct server_seen_t {
    std::string name;
    // Stays false until an address in the section has resolved and matched no listed one; addr
    // means nothing before that.
    bool has_addr;
    sockaddr_storage addr;
    int line;
};

// A key's last line in the global section.
struct global_value_t {
    int line; // 0 when absent
    std::string value;
};

// Everything one run carries from line to line. Header lines move the section fields on, key lines
// are judged against them, and the three global values wait here until check_identity compares
// them.
struct check_state_t {
    const char *filename;
    FILE *out;
    check_result_t result;
    // Set by report() alone. check_lines stops reading on it, and check_config_file then leaves
    // out the identity check.
    bool stopped;
    section_type_t section;
    std::string header; // the current header as written
    bool seen_header;
    bool has_global;
    std::vector<std::pair<std::string, int>> keys_seen; // of the current record
    // Not cleared at a header, unlike keys_seen: a key given in two [global] sections counts as
    // given twice, because both sections feed the same options.
    std::vector<std::pair<std::string, int>> global_keys_seen;
    std::vector<server_seen_t> servers;   // in file order
    // Filled by a pass of its own before the first line is checked, so it also holds names that
    // servers has not reached yet.
    std::vector<std::string> all_servers; // every server name of the file
    global_value_t priv, pub, node_id;
};

// Writes one problem line; past the limit, one stop line and then nothing.
void report(check_state_t *st, int line, const std::string &what, const std::string &reason,
            bool provisionable = false) {
    if (st->stopped) return;
    // The stop line appears only when one more problem turns up. A file with exactly
    // CHECK_PROBLEM_LIMIT problems gets all of them printed and no stop line, and the count never
    // passes the limit.
    if (st->result.problems == CHECK_PROBLEM_LIMIT) {
        fprintf(st->out, "%s: stopped after %d problems\n", st->filename, CHECK_PROBLEM_LIMIT);
        st->stopped = true;
        return;
    }
    ++st->result.problems;
    // A provisionable problem still counts in problems; unprovisionable counts only those that
    // callers did not mark that way.
    if (!provisionable) ++st->result.unprovisionable;
    if (line > 0)
        fprintf(st->out, "%s:%d: %s: %s\n", st->filename, line, what.c_str(), reason.c_str());
    else
        fprintf(st->out, "%s: %s: %s\n", st->filename, what.c_str(), reason.c_str());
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

// Why a decimal number is not clean, or empty. Range [min, max].
std::string decimal_fault(const char *value, long min, long max) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would be taken for this
    // number's.
    errno = 0;
    long n = strtol(value, &end, 10);
    if (end == value) return "not a number";
    // Range comes before trailing text: with a maximum of 65535, "70000x" is out of range, while
    // "1500x" reports the "x" as ignored.
    if (errno == ERANGE || n < min || n > max)
        return "out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    if (*end != '\0') return "text after the number ('" + std::string(end) + "' is ignored)";
    return {};
}

std::string hex_number_fault(const char *value) {
    const char *p = value;
    // The prefix is skipped by hand so that a bare "0x" leaves no digits and is refused. strtoull
    // would read its "0" as a valid zero.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    char *end = nullptr;
    errno = 0;
    (void)strtoull(p, &end, 16);
    if (end == p) return "not a hexadecimal number";
    if (errno == ERANGE) return "more than 64 bits";
    if (*end != '\0') return "text after the number ('" + std::string(end) + "' is ignored)";
    return {};
}

// Fills out through the parser; callers may use it only when the returned reason is empty.
std::string address_port_fault(const char *value, sockaddr_storage *out) {
    if (strlen(value) > ADDRESS_TEXT_MAX) return "longer than 63 characters";
    // The last colon separates the port, so colons within the host part stay with the host.
    const char *colon = strrchr(value, ':');
    if (colon == nullptr) return "no port (host:port)";
    std::string port_fault = decimal_fault(colon + 1, 0, PORT_MAX);
    // Only a port out of range is refused here. One that is not a plain number goes on to the
    // parser, which decides whether it resolves. The test relies on the wording of decimal_fault,
    // so changing "out of range" there would let 70000 through to the parser.
    bool numeric = port_fault.empty() || port_fault.starts_with("out of range");
    if (numeric && !port_fault.empty()) return "port " + port_fault;
    if (cfg_parse_address_and_port(value, out) != 0) return "does not resolve";
    return {};
}

std::string address_prefix_fault(const char *value) {
    IP ip{};
    uint8_t prefix = 0;
    // The parser goes first because the address family it finds sets the prefix limit, 32 or 128.
    // A value without a slash is accepted as it is.
    if (cfg_parse_ip_with_netmask(value, &ip, &prefix, true) != 0)
        return "not a numeric IPv4 or IPv6 address";
    const char *slash = strchr(value, '/');
    if (slash == nullptr) return {};
    std::string fault = decimal_fault(slash + 1, 0, ip.family == AF_INET ? 32 : 128);
    return fault.empty() ? fault : "prefix " + fault;
}

// Why a key text is not an exact hex form of len bytes, or empty.
std::string hex_fault(const char *value, size_t len) {
    // Sized for the public key, so len must not exceed SC_PUBLIC_KEY_SIZE.
    uint8_t bytes[SC_PUBLIC_KEY_SIZE];
    tf_hex_fault_t fault{};
    int rc = tf_hex_decode(value, bytes, len, &fault);
    // The private key is decoded through here too, so the bytes are cleared whatever the outcome.
    crypto_wipe(bytes, sizeof(bytes));
    if (rc == 0) return {};
    if (fault.digits == 0) return "empty";
    // A position of zero means that no character was at fault, which leaves the count as the
    // reason: 62 digits for a 32-byte key gives "62 hex digits, not 64".
    if (fault.position != 0)
        return std::string("character '") + fault.character + "' at " +
               std::to_string(fault.position);
    return std::to_string(fault.digits) + " hex digits, not " + std::to_string(2 * len);
}

// Why a public key text is no usable P-256 public key, or empty.
std::string public_key_fault(const char *value) {
    std::string fault = hex_fault(value, SC_PUBLIC_KEY_SIZE);
    if (!fault.empty()) return fault;
    uint8_t key[SC_PUBLIC_KEY_SIZE];
    // The result needs no test, as hex_fault has just decoded the same text at the same length.
    tf_hex_decode(value, key, sizeof(key), nullptr);
    return crypto_p256_valid_public_key(key) == CRYPTO_PUBKEY_VALID ? std::string()
                                                                    : "not a point on the curve";
}

void check_link(check_state_t *st, const cfg_line_t &line, const std::string &what) {
    const char *value = line.value;
    if (strlen(value) > LINK_VALUE_MAX)
        return report(st, line.number, what, "longer than 127 characters");
    const char *colon = strchr(value, ':');
    if (colon == nullptr) return report(st, line.number, what, "no server name (server:host:port)");
    std::string name(value, static_cast<size_t>(colon - value));
    // Only sections already passed satisfy a link. The list of all names merely picks the message,
    // telling a wrong order from a missing section.
    bool earlier = false;
    for (const auto &s : st->servers)
        earlier = earlier || s.name == name;
    if (!earlier) {
        bool later = false;
        for (const auto &n : st->all_servers)
            later = later || n == name;
        return report(st, line.number, what,
                      later ? "server section '" + name + "' comes later in the file"
                            : "no server section named '" + name + "'");
    }
    sockaddr_storage addr{};
    std::string fault = address_port_fault(colon + 1, &addr);
    if (!fault.empty()) report(st, line.number, what, "remote address " + fault);
}

void check_server_addr(check_state_t *st, const cfg_line_t &line, const std::string &what) {
    // Zeroed because the comparison below covers the whole structure, including bytes the parser
    // may leave unwritten.
    sockaddr_storage addr{};
    std::string fault = address_port_fault(line.value, &addr);
    if (!fault.empty()) return report(st, line.number, what, fault);
    for (const auto &s : st->servers)
        if (s.has_addr && memcmp(&s.addr, &addr, sizeof(addr)) == 0)
            return report(st, line.number, what,
                          "same address as [server: " + s.name + "] (line " +
                              std::to_string(s.line) + ")");
    server_seen_t &me = st->servers.back();
    // Reached only by an address that matched no earlier one. A duplicate is not stored, so a
    // third section with the same address is reported against the first.
    me.has_addr = true;
    me.addr = addr;
}

// Remembers the three options that provisioning looks after.
void note_global(check_state_t *st, const cfg_line_t &line) {
    global_value_t *slot = nullptr;
    if (strcmp(line.key, "my_private_key") == 0) slot = &st->priv;
    if (strcmp(line.key, "my_public_key") == 0) slot = &st->pub;
    if (strcmp(line.key, "my_node_id") == 0) slot = &st->node_id;
    if (slot == nullptr) return;
    // The slot may hold an earlier private key, which assignment alone could leave in memory. The
    // last line wins, as the message about repeated keys says.
    crypto_wipe(slot->value.data(), slot->value.size());
    *slot = {line.number, line.value};
}

// Most forms leave a reason in fault for the single report at the end; server addresses and links
// report for themselves because they also look at other sections.
void check_value(check_state_t *st, const cfg_line_t &line, cfg_value_form_t form,
                 const std::string &what) {
    std::string fault;
    switch (form) {
    case CFG_FORM_KEY_TEXT:
        // Key texts outside client sections are not judged here. The node's own pair waits for
        // check_identity, which needs both halves.
        if (st->section == SECTION_CLIENT) fault = public_key_fault(line.value);
        break;
    case CFG_FORM_HEX_NUMBER:
        fault = hex_number_fault(line.value);
        break;
    case CFG_FORM_DECIMAL:
        fault = decimal_fault(line.value, INT_MIN, INT_MAX);
        break;
    case CFG_FORM_MTU:
        fault = decimal_fault(line.value, 0, MTU_MAX);
        break;
    case CFG_FORM_ADDRESS_PORT:
        return check_server_addr(st, line, what);
    case CFG_FORM_ADDRESS_PREFIX:
        fault = address_prefix_fault(line.value);
        break;
    case CFG_FORM_SERVICE_PORT: {
        if (strlen(line.value) > CONTROL_PORT_MAX) {
            fault = "longer than 15 characters (the rest is ignored)";
            break;
        }
        sockaddr_storage addr{};
        fault = address_port_fault(("127.0.0.1:" + std::string(line.value)).c_str(), &addr);
        break;
    }
    case CFG_FORM_INTERFACE:
        // An empty name is accepted. Others are looked up on the machine running the check, so the
        // same file can give different results elsewhere.
        if (line.value[0] != '\0' && if_nametoindex(line.value) == 0)
            fault = "no such network interface";
        break;
    case CFG_FORM_SERVER_TYPE:
        if (strcmp(line.value, "public") != 0 && strcmp(line.value, "nat") != 0 &&
            strcmp(line.value, "private") != 0)
            fault = "not public, nat or private (exact case)";
        break;
    case CFG_FORM_LINK:
        return check_link(st, line, what);
    case CFG_FORM_NONE:
    case CFG_FORM_IGNORED:
        break;
    }
    if (!fault.empty()) report(st, line.number, what, fault);
}

void check_key_line(check_state_t *st, const cfg_line_t &line) {
    std::string what = key_text(st, line.key, line.value);
    if (st->section == SECTION_UNKNOWN)
        return report(st, line.number, what, "key outside a known section");
    bool repeats = false;
    cfg_value_form_t form = cfg_key_form(st->section, line.key, &repeats);
    if (form == CFG_FORM_NONE) return report(st, line.number, what, "unknown key");
    auto &seen = st->section == SECTION_GLOBAL ? st->global_keys_seen : st->keys_seen;
    if (!repeats) {
        for (const auto &[key, at] : seen)
            if (key == line.key)
                report(st, line.number, what,
                       "given twice (also on line " + std::to_string(at) +
                           "); the last one counts");
        // Added after the loop, so that the line does not match itself and the vector does not
        // grow while it is being walked.
        seen.emplace_back(line.key, line.number);
    }
    // Noted before the value is checked, so check_identity sees the last value even when it is
    // faulty.
    if (st->section == SECTION_GLOBAL) note_global(st, line);
    check_value(st, line, form, what);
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

void check_header_line(check_state_t *st, const cfg_line_t &line) {
    cfg_header_t header;
    cfg_parse_header(line.text, &header);
    // The section changes even when the header has a fault, so the keys that follow are judged by
    // the type the parser gave it and not by the previous section.
    st->section = header.section;
    st->header = line.text;
    st->seen_header = true;
    // Each section is a record of its own; the same key in two client sections is no repeat.
    st->keys_seen.clear();
    if (header.fault != CFG_HEADER_OK)
        return report(st, line.number, line.text, header_reason(header.fault));
    if (header.section == SECTION_GLOBAL) st->has_global = true;
    bool named = header.section == SECTION_SERVER || header.section == SECTION_CLIENT;
    if (named && header.name[0] == '\0') report(st, line.number, line.text, "empty section name");
    // A server with an empty name is listed as well, so its address still takes part in the
    // duplicate check.
    if (header.section == SECTION_SERVER)
        st->servers.push_back({header.name, false, {}, line.number});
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

void check_lines(const char *text, size_t len, check_state_t *st) {
    collect_server_names(text, len, st);
    cfg_line_t line;
    size_t pos = 0;
    int number = 0;
    while (!st->stopped && cfg_read_line(text, len, &pos, &number, &line)) {
        if (line.has_nul || has_control_character(line.text))
            report(st, line.number, "line",
                   line.has_nul ? "binary content (a NUL byte)"
                                : "binary content (a control character)");
        // A full buffer without a newline at its end means the line was cut. The longest line that
        // fits whole is CFG_LINE_BUFFER_SIZE - 2 characters and its newline, which the message
        // gives as 1022.
        if (line.end - line.start == CFG_LINE_BUFFER_SIZE - 1 && text[line.end - 1] != '\n')
            report(st, line.number, "line",
                   "longer than 1022 characters; the rest is read as a "
                   "line of its own");
        if (line.kind == CFG_LINE_HEADER)
            check_header_line(st, line);
        else if (line.kind == CFG_LINE_NO_EQUALS)
            report(st, line.number, section_text(st) + " " + shown_text(line.text),
                   "no \"=\" in a key line");
        else if (line.kind == CFG_LINE_KEY)
            check_key_line(st, line);
    }
    crypto_wipe(&line, sizeof(line));
}

// The node's own keys and identifier, once the whole file is read.
void check_identity(check_state_t *st) {
    if (!st->has_global) return report(st, 0, "[global]", "no global section");
    if (st->node_id.line == 0)
        report(st, 0, "[global] my_node_id", "missing", true);
    else if (strtoull(st->node_id.value.c_str(), nullptr, 16) == 0)
        report(st, st->node_id.line, "[global] my_node_id=" + st->node_id.value, "zero", true);
    if (st->priv.line == 0 || st->priv.value.empty()) {
        report(st, st->priv.line, "[global] my_private_key", "missing or empty", true);
        // Without a private key there is nothing to compare the public key with, so its line is
        // left unjudged.
        return;
    }
    uint8_t priv[SC_PRIVATE_KEY_SIZE];
    // Holds a key only when fault is still empty after the block below; the early return keeps it
    // from being read otherwise.
    uint8_t derived[SC_PUBLIC_KEY_SIZE];
    std::string fault = hex_fault(st->priv.value.c_str(), SC_PRIVATE_KEY_SIZE);
    if (fault.empty()) {
        tf_hex_decode(st->priv.value.c_str(), priv, sizeof(priv), nullptr);
        if (crypto_p256_compute_public_key(priv, derived) != 1)
            fault = "not a valid P-256 scalar";
        else if (crypto_p256_valid_public_key(derived) != CRYPTO_PUBKEY_VALID)
            fault = "its public key is refused by the key check";
    }
    crypto_wipe(priv, sizeof(priv));
    if (!fault.empty()) return report(st, st->priv.line, "[global] my_private_key=...", fault);
    if (st->pub.line == 0 || st->pub.value.empty())
        return report(st, st->pub.line, "[global] my_public_key", "missing or empty", true);
    std::string what = "[global] my_public_key=" + st->pub.value;
    fault = hex_fault(st->pub.value.c_str(), SC_PUBLIC_KEY_SIZE);
    // A missing or malformed public key is marked provisionable, since the private key has passed
    // by now. A well-formed one that does not match is not.
    if (!fault.empty()) return report(st, st->pub.line, what, fault, true);
    uint8_t pub[SC_PUBLIC_KEY_SIZE];
    tf_hex_decode(st->pub.value.c_str(), pub, sizeof(pub), nullptr);
    if (memcmp(pub, derived, sizeof(pub)) != 0)
        report(st, st->pub.line, what, "not the public key of my_private_key");
}

// Reads a regular file of at most CFG_FILE_MAX bytes without waiting on it,
// and without the parser's own message lines. -1 with the problem reported.
int read_file(check_state_t *st, char **text, size_t *len) {
    // O_NONBLOCK matters for a FIFO: opening it for reading would otherwise wait for a writer
    // before fstat could refuse it.
    int fd = open(st->filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        st->result.unreadable = true;
        report(st, 0, "file", std::string("cannot be opened (") + strerror(errno) + ")");
        return -1;
    }
    struct stat info {};
    int rc = -1;
    // The open descriptor is examined, not the name, so the file tested is the one that is read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        report(st, 0, "file", "not a regular file");
    else if (static_cast<unsigned long long>(info.st_size) > CFG_FILE_MAX)
        report(st, 0, "file", "larger than 1 MiB");
    else if (config_read_fd(fd, nullptr, text, len) == 0)
        rc = 0;
    else {
        // Set for failures to open or read. A file of the wrong kind or size is an ordinary
        // problem and leaves it false.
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

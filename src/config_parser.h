// Configuration file of one tunnel instance: the parsed record, its parser,
// its release and a readable dump.
//
// Every record reachable from a krel_config is allocated zero-filled and owned
// by that krel_config; free_config releases them all. Every list is singly
// linked through `next` and built by putting each new element at the head, so
// each list holds its elements in the reverse of their order in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config_updater.h"

// Longest text a key field holds, without its NUL.
constexpr size_t CFG_KEY_HEX_SIZE = 256;
// Longest section or server name, without its NUL: 63 characters.
constexpr size_t CFG_NAME_SIZE = 64;

// An address without port, in network byte order.
struct IP {
    sa_family_t family; // AF_INET, AF_INET6, or 0 while unset
    union {
        in_addr v4;
        in6_addr v6;
    } addr;
};

// One subnet of the routing section, or one prefix of a peer's allowed_ips.
struct CFG_ROUTE_ENTRY {
    CFG_ROUTE_ENTRY *next;
    IP ip;
    uint8_t netmask; // prefix length in bits; routing: the low 8 bits of what the file gives
};

// An address with its prefix length.
struct CFG_PREFIX {
    IP ip;       // family 0 while unset
    uint8_t len; // prefix length in bits, within the family's
};

// Room for a TUN device name and its NUL: at most 15 characters (IFNAMSIZ).
constexpr size_t CFG_TUN_NAME_SIZE = 16;
// The TUN device name of a file that gives none.
constexpr char CFG_TUN_NAME_DEFAULT[] = "krel0";

struct global_config {
    char my_private_key_hex[CFG_KEY_HEX_SIZE]; // empty when not set; never printed
    char my_public_key_hex[CFG_KEY_HEX_SIZE];  // empty when not set
    uint64_t my_node_id;                       // 0 when not set
    // The TUN device's own address and prefix (the family's full length when
    // the file gives none; the low 8 bits of what it gives); family 0 when
    // not set.
    CFG_PREFIX tun_ip;
    int mtu;
    sockaddr_storage control_sock; // IPv4 loopback with the configured port, or all zero
    int net_debug;
    // The TUN device of the net wire's data plane; read by nothing yet.
    char tun_name[CFG_TUN_NAME_SIZE]; // CFG_TUN_NAME_DEFAULT unless the file names one
    CFG_PREFIX tun_ip6;               // the device's IPv6 address and prefix; family 0 when not set
};

// Wire of CFG_SERVER::wire: the values of the transport's deze_wire, so that
// a socket takes its server section's wire as it is.
enum cfg_wire_t : uint8_t {
    CFG_WIRE_INPROC = 0, // both ends in one process; the default
    CFG_WIRE_NET = 1,    // between processes and hosts
};

// Server type values of CFG_SERVER::type.
constexpr uint8_t CFG_SERVER_TYPE_NONE = 0; // not given or not recognised
constexpr uint8_t CFG_SERVER_TYPE_PUBLIC = 1;
constexpr uint8_t CFG_SERVER_TYPE_NAT = 2;
constexpr uint8_t CFG_SERVER_TYPE_PRIVATE = 3;

// One local UDP endpoint.
struct CFG_SERVER {
    CFG_SERVER *next;
    char name[CFG_NAME_SIZE];
    sockaddr_storage ip;  // local address and port to bind
    uint32_t netif_index; // kernel interface index, 0 = none
    int so_mark;          // socket mark, 0 = none
    uint8_t type;         // CFG_SERVER_TYPE_*
    cfg_wire_t wire;      // the wire its socket speaks, and so every link that uses it
};

// Room for a link's remote "host:port" as written, and its NUL.
constexpr size_t CFG_LINK_REMOTE_SIZE = 64;

// One path to a peer.
struct CFG_CLIENT_LINK {
    CFG_CLIENT_LINK *next;
    CFG_SERVER *local_srv;        // the server whose socket carries the link; not owned
    sockaddr_storage remote_addr; // the peer's address and port
    // "host:port" as the file gives it, so that a host name can be resolved
    // again (the net wire does when a handshake goes unanswered).
    char remote_text[CFG_LINK_REMOTE_SIZE];
};

// One peer. A client without links is a peer that may call us (on the net
// wire) and that we never call.
struct CFG_CLIENT {
    char name[CFG_NAME_SIZE];
    char peer_public_key_hex[CFG_KEY_HEX_SIZE]; // empty when not given
    int keepalive;
    CFG_CLIENT_LINK *links;
    CFG_CLIENT *next;
    // Net wire: the prefixes that the peer's inner packets may come from and
    // that route to it, with host bits cleared; in reverse file order.
    CFG_ROUTE_ENTRY *allowed_ips;
    // Net wire: bytes the connection's sent list and reorder buffer may hold
    // together (half each); 0 when not given, the transport's default.
    int transport_memory;
};

struct krel_config {
    global_config global;
    CFG_SERVER *servers;
    CFG_CLIENT *clients;
    CFG_ROUTE_ENTRY *allowed_subnets;
    CFG_ROUTE_ENTRY *my_subnets;
};

// The state of the parse: the kind of section the current line stands in.
enum section_type_t {
    SECTION_UNKNOWN = 0,
    SECTION_GLOBAL = 1,
    SECTION_SERVER = 2,
    SECTION_CLIENT = 3,
    SECTION_ROUTING = 4,
};

// Largest configuration file that is read, in bytes: a configuration is a
// few kilobytes, and a bound keeps a device or a runaway file from costing
// memory without end.
constexpr size_t CFG_FILE_MAX = size_t{1} << 20;
// One line read takes at most 1023 characters, the line break included. A
// longer line is one line all the same: it is reported and skipped whole, so
// that no tail of it (of a comment, say) is ever read as a key.
constexpr size_t CFG_LINE_BUFFER_SIZE = 1024;
// Longest line that is read, without its line break.
constexpr size_t CFG_LINE_MAX = CFG_LINE_BUFFER_SIZE - 2;

// What one line of a configuration text is.
enum cfg_line_kind_t {
    CFG_LINE_SKIP = 0,  // blank or a comment
    CFG_LINE_HEADER,    // first character "["
    CFG_LINE_KEY,       // key=value
    CFG_LINE_NO_EQUALS, // any other text: reported and ignored
    CFG_LINE_TOO_LONG,  // more than CFG_LINE_MAX characters: reported and skipped whole
};

// One line as the parser reads it. The text may hold a private key: wipe the
// record (crypto_wipe) once done with it.
struct cfg_line_t {
    size_t start; // offset of its first byte in the text
    size_t end;   // offset just after it, line break included
    int number;   // counted from 1, every line read included
    bool has_nul; // the line holds a NUL byte; its text ends before it
    cfg_line_kind_t kind;
    char text[CFG_LINE_BUFFER_SIZE]; // trimmed; split at "=" for a key line; empty when too long
    const char *key;                 // key lines: the trimmed key, inside text
    const char *value;               // key lines: the trimmed value, inside text
};

// Reads the line at *pos of text (len bytes) into *line and moves *pos past
// it; false at the end of the text. A UTF-8 byte-order mark at offset 0 is
// not part of the first line's text. Line breaks are "\n"; a "\r" before one
// is trimmed with the other white space.
bool cfg_read_line(const char *text, size_t len, size_t *pos, int *number, cfg_line_t *line);

// Why a header line opens no known section.
enum cfg_header_fault_t {
    CFG_HEADER_OK = 0,
    CFG_HEADER_NO_BRACKET,    // no "]" ends it
    CFG_HEADER_TEXT_AFTER,    // text other than a "#" comment after the "]"
    CFG_HEADER_TOO_LONG,      // more than 127 characters between the brackets
    CFG_HEADER_NO_COLON,      // neither global nor routing, and no ":"
    CFG_HEADER_NAME_TOO_LONG, // a name of 64 or more characters
    CFG_HEADER_UNKNOWN_TYPE,  // a type other than server or client
};

// A header line decoded: the section it opens and, for a server or client,
// its name. A "#" comment after the "]" is allowed.
struct cfg_header_t {
    section_type_t section;
    char name[CFG_NAME_SIZE];
    cfg_header_fault_t fault; // CFG_HEADER_OK unless section is SECTION_UNKNOWN
};

// Decodes a trimmed header line (first character "[").
void cfg_parse_header(const char *line, cfg_header_t *out);

// Opens `path` (relative to the directory dirfd, or AT_FDCWD) for reading,
// never waiting on a FIFO, with `flags` added to the open flags, and writes
// the two opening lines of parse_config naming `filename` on standard
// output, or its failure line. The descriptor, or -1.
int config_open_at(int dirfd, const char *path, const char *filename, int flags);

// Reads the whole regular file open at fd into a new NUL-terminated buffer
// (*len bytes before the NUL) owned by the caller (release it with
// config_text_free). -1 with a "[CONFIG ERROR]" line naming the file on
// standard output (no line when filename is null), and nothing allocated,
// when fd is not a regular file, the file is larger than CFG_FILE_MAX or
// cannot be read whole.
int config_read_fd(int fd, const char *filename, char **text, size_t *len);

// Wipes and releases a buffer of config_read_fd (it may hold a private key).
void config_text_free(char *text, size_t len);

// Parses a configuration text as parse_config parses a file, with the same
// messages (without the opening lines) naming `filename`; null on a failed
// allocation.
krel_config *config_parse_text(const char *text, size_t len, const char *filename);

struct cfg_key_t;
struct cfg_verdict_t;

// What the parser tells an observer of one line, once it has acted on it.
// Every pointer is the parser's and lives only during the call.
struct cfg_event_t {
    const cfg_line_t *line;
    section_type_t section;       // the line's section; for a header, the one it opens
    const cfg_header_t *header;   // header lines, else null
    const cfg_key_t *key;         // key lines of a key the section knows (config_keys.h), else null
    const cfg_verdict_t *verdict; // with key: what reading the value found
    const CFG_SERVER *server;     // the server or client section being built, or null
    const CFG_CLIENT *client;
};
using cfg_observer_t = void (*)(void *ctx, const cfg_event_t *event);

// Parses a text as config_parse_text does, but silently: the parser writes
// none of its messages or log lines, the value readers say why a value is
// not clean, and `observer` is told of every line read (blank and comment
// lines included). krel-check reads files this way. Null on a failed
// allocation or a null argument.
krel_config *config_parse_observed(const char *text, size_t len, const char *filename,
                                   cfg_observer_t observer, void *ctx);

// Reads `filename` into a new record owned by the caller (release it with
// free_config). Bad lines are reported on standard output with the file name
// and line number and skipped. Returns null when the file cannot be opened,
// is not a regular file or is larger than CFG_FILE_MAX, or an allocation of
// the record, a server or a client fails; nothing is leaked.
krel_config *parse_config(const char *filename);

// Releases the record and everything reachable from it. Null does nothing.
void free_config(krel_config *config);

// Writes the record to standard output, lists in list order. The private key
// is never printed. Null does nothing.
void print_config(const krel_config *cfg);

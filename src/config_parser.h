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

// One subnet of the routing section.
struct CFG_ROUTE_ENTRY {
    CFG_ROUTE_ENTRY *next;
    IP ip;
    uint8_t netmask; // prefix length in bits; the low 8 bits of what the file gives
};

struct global_config {
    char my_private_key_hex[CFG_KEY_HEX_SIZE]; // empty when not set; never printed
    char my_public_key_hex[CFG_KEY_HEX_SIZE];  // empty when not set
    uint64_t my_node_id;                       // 0 when not set
    IP tun_ip;                                 // the prefix given in the file is dropped
    int mtu;
    sockaddr_storage control_sock; // IPv4 loopback with the configured port, or all zero
    int net_debug;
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
};

// One path to a peer.
struct CFG_CLIENT_LINK {
    CFG_CLIENT_LINK *next;
    CFG_SERVER *local_srv;        // the server whose socket carries the link; not owned
    sockaddr_storage remote_addr; // the peer's address and port
};

// One peer.
struct CFG_CLIENT {
    char name[CFG_NAME_SIZE];
    char peer_public_key_hex[CFG_KEY_HEX_SIZE]; // empty when not given
    int keepalive;
    CFG_CLIENT_LINK *links;
    CFG_CLIENT *next;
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

// Reads `filename` into a new record owned by the caller (release it with
// free_config). Bad lines are reported on standard output with the file name
// and line number and skipped. Returns null when the file cannot be opened or
// an allocation of the record, a server or a client fails; nothing is leaked.
krel_config *parse_config(const char *filename);

// Releases the record and everything reachable from it. Null does nothing.
void free_config(krel_config *config);

// Writes the record to standard output, lists in list order. The private key
// is never printed. Null does nothing.
void print_config(const krel_config *cfg);

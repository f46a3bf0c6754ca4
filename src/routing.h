// IPv4 routing table of a tunnel node: which destination networks are reached
// through which DEZE socket (or are local), with quality numbers per route.
// Every address here is a uint32 in host byte order (10.0.0.1 is 0x0A000001);
// only the dotted text form is produced from network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// The socket record of the DEZE transport; routes only store and copy the
// pointer, they never follow it.
struct DEZE_SOCKET;

// Origin of a route. A fixed underlying type, because callers may hand in
// values outside the four names (validation refuses them).
enum route_type_t : int {
    ROUTE_TYPE_STATIC = 0,
    ROUTE_TYPE_DYNAMIC = 1,
    ROUTE_TYPE_LOCAL = 2,
    ROUTE_TYPE_LEARNED = 3,
};

// Bit values of route_entry.flags. Only active routes take part in lookups.
enum route_flag_t : uint8_t {
    ROUTE_FLAG_ACTIVE = 1,
    ROUTE_FLAG_VALIDATED = 2,
    ROUTE_FLAG_ADVERTISED = 4,
    ROUTE_FLAG_LEARNED = 8,
};

struct route_metrics {
    uint32_t bandwidth_kbps;
    uint16_t packet_loss_rate; // hundredths of a percent: 1234 is 12.34 %
    uint16_t latency_ms;
    uint8_t hop_count;
    uint64_t last_updated;
};

struct route_entry {
    uint32_t network;      // host byte order; host bits are kept as given
    uint8_t prefix_length; // 0..32; 0 matches every address
    uint32_t next_hop_ip;  // host byte order
    DEZE_SOCKET *next_hop; // borrowed; null means the destination is local
    route_type_t type;
    uint8_t flags; // ROUTE_FLAG_* bits
    route_metrics metrics;
    uint64_t created_time; // seconds since the epoch when stored
    uint64_t last_update;  // in a lookup result: lookup time, whole seconds x 1,000,000
    uint64_t last_used;    // seconds since the epoch when stored
};

// Counters of one table. Nothing in the system reads them; see the .cpp for
// which operations write which.
struct routing_stats {
    uint64_t total_routes;
    uint64_t static_routes;
    uint64_t dynamic_routes;
    uint64_t local_routes;
    uint64_t learned_routes;
    uint64_t routes_added;
    uint64_t routes_deleted;
    uint64_t lookup_count;
    uint64_t hit_count;
    uint64_t routes_lookup_hits;
    uint64_t routes_lookup_misses; // validations of a route whose type is none of the four
    uint64_t validation_failures;
};

// Initial number of route slots; the array doubles when full.
constexpr size_t ROUTING_INITIAL_CAPACITY = 100;
// Values allocated for each range list at table creation.
constexpr size_t ROUTING_SUBNET_LIST_VALUES = 100;
// Values allocated for a range list that has no storage yet.
constexpr size_t ROUTING_SUBNET_LIST_LATE_VALUES = 50;
// A range list holds at most this many (network, prefix) pairs.
constexpr size_t ROUTING_MAX_SUBNET_RANGES = 24;

struct routing_table {
    route_entry *entries; // owned; positions 0 .. count-1, kept in compare_routes order
    size_t count;
    size_t capacity;
    uint32_t *dynamic_subnets;   // owned; pairs: network, prefix length
    size_t dynamic_subnet_count; // uint32 values used (2 per range)
    uint32_t *local_subnets;     // owned; same form
    size_t local_subnet_count;
    routing_stats stats;
};

// Parses "a.b.c.d/n" (n in 0..32, address part at most 63 characters) into
// a host-order network and a prefix length; host bits are not cleared.
// Returns 0, or -1 for a null pointer or a malformed text; on failure
// nothing is written.
int parse_subnet(const char *subnet_str, uint32_t *network, uint8_t *prefix_length);

// A new empty table with room for 100 routes and 100 values in each range
// list. Null on allocation failure (logged), with nothing left allocated.
routing_table *routing_table_create(void);

// Frees the table, its entries and both range lists; null is ignored.
void routing_table_destroy(routing_table *table);

// Validates the route against the range list of its type, then stores a copy
// at its sorted position, doubling the array when full. False for null
// arguments, a refused route (reported on standard output) or a failed
// growth (logged); the table is then unchanged.
bool routing_table_insert(routing_table *table, const route_entry *entry);

// Copies the first active route that matches dest_ip into *best_route, with
// last_update set to the lookup time. False (logged) for null arguments or
// when no route matches; *best_route is then untouched.
bool routing_table_lookup(routing_table *table, uint32_t dest_ip, route_entry *best_route);

// True when a route of this type may be stored: static and learned routes
// always, dynamic and local routes when their list is empty or a range holds
// them. False for a null table or an unknown type (counted in
// routes_lookup_misses).
bool routing_validate_route(routing_table *table, uint32_t network, uint8_t prefix_length,
                            route_type_t route_type);

// Appends one range to the list given by *ranges and *count (allocating room
// for 50 values when *ranges is null). False for null arguments, a full list
// (24 ranges, silently) or a failed allocation; the list is then unchanged.
bool enhanced_routing_add_subnet_range(routing_table *table, uint32_t network,
                                       uint8_t prefix_length, uint32_t **ranges, size_t *count);

// The same on the table's dynamic or local range list.
bool routing_add_dynamic_subnet(routing_table *table, uint32_t network, uint8_t prefix_length);
bool routing_add_local_subnet(routing_table *table, uint32_t network, uint8_t prefix_length);

// Every stored route with exactly this network and prefix length (active or
// not), in table order, in a new array the caller frees with free(). No
// match gives true with *routes null and *count 0. False for null arguments
// or a failed allocation (then *routes is null and *count 0).
bool routing_get_all_routes(const routing_table *table, uint32_t network, uint8_t prefix_length,
                            route_entry **routes, size_t *count);

// Report of the table on standard output; nothing for null.
void routing_table_print(const routing_table *table);

// "STATIC", "DYNAMIC", "LOCAL", "LEARNED", or "UNKNOWN" for any other value.
const char *route_type_to_string(route_type_t type);

// Writes the dotted form of a host-order address into buffer (at least 16
// bytes) and returns buffer; a null buffer is returned untouched.
char *ip_to_string(uint32_t ip, char *buffer);

// Routing table: a sorted array of routes, scanned in order at lookup time.
#include "routing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "debug_config.h"
#include "text_forms.h"

// Keeps IPv4 routes in one array that is sorted at insertion, so a lookup can stop at the first
// active entry that covers the destination. Each insertion first passes validation against the
// range list of its route type, then grows the array when it is full, then shifts the later
// entries to open a gap. The two range lists are flat arrays of network and prefix pairs, and
// their counts are in values, not pairs. Networks and destinations are held in host byte order.
// Nothing here takes a lock, so callers must not use one table from several threads at once.
static_assert(sizeof(routing_stats) == 12 * sizeof(uint64_t), "twelve 64-bit counters");
static_assert(ROUTING_MAX_SUBNET_RANGES * 2 <= ROUTING_SUBNET_LIST_LATE_VALUES,
              "a late-allocated list holds every range it may take");

namespace {

// Longest address part accepted before the "/" of a subnet text.
constexpr size_t SUBNET_ADDRESS_MAX = 63;
// Room for a dotted IPv4 text including the terminating zero.
constexpr size_t DOTTED_SIZE = 16;

// Network mask of a prefix length. Lengths above 32 are treated as 32 so that
// a malformed stored length can never make the shift undefined.
uint32_t prefix_mask(unsigned prefix_length) {
    // A shift by 32 bits is undefined for a 32-bit value, so length 0 needs its own answer. For
    // length 24 the last line shifts by 8 and gives 0xFFFFFF00.
    if (prefix_length == 0) return 0;
    if (prefix_length >= 32) return UINT32_MAX;
    return UINT32_MAX << (32 - prefix_length);
}

bool same_top_bits(uint32_t a, uint32_t b, unsigned prefix_length) {
    // XOR leaves a one wherever the addresses differ, and the mask drops the differences below the
    // prefix. 0x0A010203 and 0x0A010909 differ by 0x00000B0A, so they agree for length 16 but not
    // for length 24.
    return ((a ^ b) & prefix_mask(prefix_length)) == 0;
}

uint64_t now_seconds(void) {
    return static_cast<uint64_t>(time(nullptr));
}

// The prefix after the "/": like a "%d" conversion (leading blanks and a sign
// allowed, trailing text ignored), but without undefined behaviour on
// overflow. Returns false when no digit is converted.
bool scan_prefix(const char *text, long *value) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for an overflow of this number.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text) return false;
    if (errno == ERANGE) v = (v < 0) ? LONG_MIN : LONG_MAX;
    *value = v;
    return true;
}

} // namespace

// Both outputs are written only after every check has passed, so a failed call leaves the caller's
// values alone. Host bits are not cleared: an address of 0x0A010203 with prefix 8 is returned as
// exactly that value, and later comparisons mask it.
int parse_subnet(const char *subnet_str, uint32_t *network, uint8_t *prefix_length) {
    if (!subnet_str || !network || !prefix_length) return -1;
    const char *slash = strchr(subnet_str, '/');
    if (!slash) return -1;
    size_t address_len = static_cast<size_t>(slash - subnet_str);
    if (address_len == 0 || address_len > SUBNET_ADDRESS_MAX) return -1;

    long prefix = 0;
    if (!scan_prefix(slash + 1, &prefix)) return -1;
    // The range check runs on the full long, before the cast to eight bits. Otherwise 264 would be
    // cut down to 8 and accepted.
    if (prefix < 0 || prefix > 32) return -1;

    // inet_pton needs a terminated string, and the address part ends at a slash inside the
    // caller's constant text, so it is copied out first. The length check above keeps the
    // terminator inside the array.
    char address[SUBNET_ADDRESS_MAX + 1];
    memcpy(address, subnet_str, address_len);
    address[address_len] = '\0';
    in_addr parsed{};
    if (inet_pton(AF_INET, address, &parsed) != 1) return -1;

    *network = ntohl(parsed.s_addr);
    *prefix_length = static_cast<uint8_t>(prefix);
    return 0;
}

routing_table *routing_table_create(void) {
    // The zeroed record matters: counts and statistics start at 0, and list pointers not yet
    // allocated are null, which the cleanup below relies on.
    auto *table = static_cast<routing_table *>(calloc(1, sizeof(routing_table)));
    if (!table) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "routing_table_create: failed to allocate memory for routing table");
        return nullptr;
    }
    table->capacity = ROUTING_INITIAL_CAPACITY;
    table->entries = static_cast<route_entry *>(calloc(table->capacity, sizeof(route_entry)));
    if (!table->entries) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "routing_table_create: failed to allocate memory for %d route entries",
                    static_cast<int>(ROUTING_INITIAL_CAPACITY));
        free(table);
        return nullptr;
    }
    table->dynamic_subnets =
        static_cast<uint32_t *>(calloc(ROUTING_SUBNET_LIST_VALUES, sizeof(uint32_t)));
    table->local_subnets =
        static_cast<uint32_t *>(calloc(ROUTING_SUBNET_LIST_VALUES, sizeof(uint32_t)));
    // Both lists are checked together because destroy copes with either one missing: free ignores
    // a null pointer.
    if (!table->dynamic_subnets || !table->local_subnets) {
        DEBUG_ERROR(DEBUG_CATEGORY_MEMORY,
                    "routing_table_create: failed to allocate memory for subnet validation arrays");
        routing_table_destroy(table);
        return nullptr;
    }
    return table;
}

void routing_table_destroy(routing_table *table) {
    if (!table) return;
    free(table->entries);
    free(table->dynamic_subnets);
    free(table->local_subnets);
    free(table);
}

namespace {

// Order of the entries array, and thereby of lookups, which take the first
// active match: longer prefixes first, so that the match found is the most
// specific route; among equal prefix lengths the lower network first. Routes
// with equal network and prefix compare equal; insertion places a new route
// after its equals, so they stay in insertion order and a route repeating a
// stored network and prefix is kept as a further entry, never a replacement.
int compare_routes(const void *a, const void *b) {
    const auto *ra = static_cast<const route_entry *>(a);
    const auto *rb = static_cast<const route_entry *>(b);
    if (ra->prefix_length != rb->prefix_length)
        return (ra->prefix_length > rb->prefix_length) ? -1 : 1;
    if (ra->network != rb->network) return (ra->network < rb->network) ? -1 : 1;
    return 0;
}

// First position whose entry sorts after *entry (binary search), so that the
// new route follows every stored route it compares equal to.
size_t insertion_position(const routing_table *table, const route_entry *entry) {
    // The answer lies between low and high inclusive, and an equal entry moves low past it. With
    // stored prefixes 24, 16, 16, 8 and a new 16 of the same network, mid 2 is equal and low
    // becomes 3, then mid 3 sorts after it and high becomes 3, so the route goes to index 3.
    size_t low = 0;
    size_t high = table->count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (compare_routes(&table->entries[mid], entry) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// The range list that validates routes of a type; false for a type without one.
bool ranges_for_type(routing_table *table, route_type_t type, const uint32_t **ranges,
                     size_t *count) {
    // The pointers handed out are the table's own lists, not copies. They are for immediate
    // reading and must not be freed.
    switch (type) {
    case ROUTE_TYPE_DYNAMIC:
        *ranges = table->dynamic_subnets;
        *count = table->dynamic_subnet_count;
        return true;
    case ROUTE_TYPE_LOCAL:
        *ranges = table->local_subnets;
        *count = table->local_subnet_count;
        return true;
    default:
        return false;
    }
}

bool inside_some_range(const uint32_t *ranges, size_t count, uint32_t network,
                       uint8_t prefix_length) {
    // Writing the bound as i + 1 < count keeps a count of 0 from wrapping around, as count - 1
    // would.
    for (size_t i = 0; i + 1 < count; i += 2) {
        uint32_t range_network = ranges[i];
        uint32_t range_prefix = ranges[i + 1];
        if (range_prefix == 0) return true;
        // The route must lie wholly inside the range, so its prefix may not be shorter. A range of
        // length 8 accepts a route of length 16 with the same top 8 bits, but refuses one of
        // length 7, which would also cover addresses outside the range.
        if (same_top_bits(network, range_network, range_prefix) && prefix_length >= range_prefix)
            return true;
    }
    return false;
}

} // namespace

bool routing_validate_route(routing_table *table, uint32_t network, uint8_t prefix_length,
                            route_type_t route_type) {
    if (!table) return false;
    if (route_type == ROUTE_TYPE_STATIC || route_type == ROUTE_TYPE_LEARNED) return true;
    const uint32_t *ranges = nullptr;
    size_t count = 0;
    if (!ranges_for_type(table, route_type, &ranges, &count)) {
        table->stats.routes_lookup_misses++;
        return false;
    }
    // An empty list means no restriction. The first range added for a type therefore turns
    // acceptance of everything into acceptance of that range alone; routes already stored are not
    // checked again.
    if (count == 0) return true;
    return inside_some_range(ranges, count, network, prefix_length);
}

namespace {

bool grow_entries(routing_table *table) {
    size_t doubled = table->capacity ? table->capacity * 2 : ROUTING_INITIAL_CAPACITY;
    // reallocarray fails when the size multiplication overflows, and on failure it leaves the old
    // block untouched. Keeping the result in a separate pointer until it is checked keeps the
    // existing routes reachable.
    void *grown = reallocarray(table->entries, doubled, sizeof(route_entry));
    if (!grown) {
        // Written in the name of the operation whose work this is.
        DEBUG_LOG_AS(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, "routing_table_insert",
                     "routing_table_insert: failed to expand routing table to %zu entries",
                     doubled);
        return false;
    }
    table->entries = static_cast<route_entry *>(grown);
    table->capacity = doubled;
    return true;
}

// Per-type counters; nothing reads them, they are kept for reports.
void count_route_type(routing_stats *stats, route_type_t type) {
    stats->total_routes++;
    switch (type) {
    case ROUTE_TYPE_STATIC:
        stats->static_routes++;
        break;
    case ROUTE_TYPE_DYNAMIC:
        stats->dynamic_routes++;
        break;
    case ROUTE_TYPE_LOCAL:
        stats->local_routes++;
        break;
    case ROUTE_TYPE_LEARNED:
        stats->learned_routes++;
        break;
    }
}

} // namespace

// The entry must not point into the table's own array, because growing may move that array and the
// shift overwrites slots before the entry is copied.
bool routing_table_insert(routing_table *table, const route_entry *entry) {
    if (!table || !entry) return false;
    if (!routing_validate_route(table, entry->network, entry->prefix_length, entry->type)) {
        char dotted[DOTTED_SIZE];
        printf("[ROUTING] Ignoring invalid route: %s/%d (type: %s)\n",
               ip_to_string(entry->network, dotted), entry->prefix_length,
               route_type_to_string(entry->type));
        return false;
    }
    // Growth comes before the counters and the shift, so a failed allocation leaves the routes and
    // statistics as they were, and the shift has one free slot at the end.
    if (table->count >= table->capacity && !grow_entries(table)) return false;

    table->stats.routes_added++;
    count_route_type(&table->stats, entry->type);
    size_t pos = insertion_position(table, entry);
    // Source and destination overlap, which memmove allows and memcpy does not. When the route
    // belongs at the end, pos equals count and zero bytes are moved.
    memmove(&table->entries[pos + 1], &table->entries[pos],
            (table->count - pos) * sizeof(route_entry));
    table->entries[pos] = *entry;
    // The stored copy carries its own times; the caller's values are not used.
    uint64_t now = now_seconds();
    table->entries[pos].created_time = now;
    table->entries[pos].last_used = now;
    table->count++;
    return true;
}

namespace {

bool route_matches(const route_entry *route, uint32_t dest_ip) {
    // An inactive route keeps its place in the array but is passed over, so a less specific active
    // route can answer instead.
    if (!(route->flags & ROUTE_FLAG_ACTIVE)) return false;
    return route->prefix_length == 0 ||
           same_top_bits(dest_ip, route->network, route->prefix_length);
}

} // namespace

bool routing_table_lookup(routing_table *table, uint32_t dest_ip, route_entry *best_route) {
    if (!table || !best_route) {
        DEBUG_WARN(DEBUG_CATEGORY_ROUTING,
                   "routing_table_lookup: invalid parameters (table=%p, best_route=%p)",
                   static_cast<void *>(table), static_cast<void *>(best_route));
        return false;
    }
    table->stats.lookup_count++;
    char dest_text[DOTTED_SIZE];
    for (size_t i = 0; i < table->count; i++) {
        const route_entry *route = &table->entries[i];
        if (!route_matches(route, dest_ip)) continue;
        *best_route = *route;
        // Only the caller's copy gets this time; the stored entry does not change. It is in
        // microseconds with whole-second resolution, unlike the creation time set at insertion,
        // which is in seconds.
        best_route->last_update = now_seconds() * 1000000ULL;
        // ip_to_string returns the buffer it was given, so three addresses in one printf need
        // three separate buffers.
        char network_text[DOTTED_SIZE];
        char hop_text[DOTTED_SIZE];
        printf("[ROUTING] Found route for %s: %s/%d -> %s\n", ip_to_string(dest_ip, dest_text),
               ip_to_string(route->network, network_text), route->prefix_length,
               ip_to_string(route->next_hop_ip, hop_text));
        table->stats.hit_count++;
        table->stats.routes_lookup_hits++;
        return true;
    }
    DEBUG_WARN(DEBUG_CATEGORY_ROUTING, "routing_table_lookup: no route found for destination IP %s",
               ip_to_string(dest_ip, dest_text));
    return false;
}

// The list and the count must belong together, since the count is also the index where the next
// pair is written. Repeated ranges are not detected and use up another pair.
bool enhanced_routing_add_subnet_range(routing_table *table, uint32_t network,
                                       uint8_t prefix_length, uint32_t **ranges, size_t *count) {
    if (!ranges || !count || !table) return false;
    // The count is in values, so the limit is twice the number of ranges. The last pair is
    // accepted at a count of limit minus 2, and at the limit itself the call is refused before
    // anything is allocated or written.
    if (*count > ROUTING_MAX_SUBNET_RANGES * 2 - 1) return false;
    if (!*ranges) {
        *ranges =
            static_cast<uint32_t *>(calloc(ROUTING_SUBNET_LIST_LATE_VALUES, sizeof(uint32_t)));
        if (!*ranges) return false;
    }
    (*ranges)[*count] = network;
    (*ranges)[*count + 1] = prefix_length;
    *count += 2;
    char dotted[DOTTED_SIZE];
    printf("[ROUTING] Added subnet validation range: %s/%d\n", ip_to_string(network, dotted),
           prefix_length);
    return true;
}

bool routing_add_dynamic_subnet(routing_table *table, uint32_t network, uint8_t prefix_length) {
    // The null check has to come before the member addresses are formed in the call below.
    if (!table) return false;
    return enhanced_routing_add_subnet_range(table, network, prefix_length, &table->dynamic_subnets,
                                             &table->dynamic_subnet_count);
}

bool routing_add_local_subnet(routing_table *table, uint32_t network, uint8_t prefix_length) {
    if (!table) return false;
    return enhanced_routing_add_subnet_range(table, network, prefix_length, &table->local_subnets,
                                             &table->local_subnet_count);
}

namespace {

bool same_network(const route_entry *route, uint32_t network, uint8_t prefix_length) {
    return route->network == network && route->prefix_length == prefix_length;
}

} // namespace

bool routing_get_all_routes(const routing_table *table, uint32_t network, uint8_t prefix_length,
                            route_entry **routes, size_t *count) {
    // Once the arguments pass, the outputs are reset first, so a failed allocation reports null
    // and 0. No match gives the same outputs but returns true, so only the return value tells the
    // two apart.
    if (!routes || !count || !table) return false;
    *routes = nullptr;
    *count = 0;
    size_t matching = 0;
    for (size_t i = 0; i < table->count; i++)
        if (same_network(&table->entries[i], network, prefix_length)) matching++;
    if (matching == 0) return true;

    // The first pass counts so that the block fits exactly, and the second fills it in table
    // order, inactive routes included. The block belongs to the caller, who releases it with free,
    // and later table changes do not affect it.
    auto *copy = static_cast<route_entry *>(calloc(matching, sizeof(route_entry)));
    if (!copy) return false;
    size_t n = 0;
    for (size_t i = 0; i < table->count; i++)
        if (same_network(&table->entries[i], network, prefix_length)) copy[n++] = table->entries[i];
    *routes = copy;
    *count = n;
    return true;
}

namespace {

void print_route(size_t number, const route_entry *route) {
    char network_text[DOTTED_SIZE];
    char hop_text[DOTTED_SIZE];
    printf("  %zu: %s/%d -> %s [%s]\n", number, ip_to_string(route->network, network_text),
           route->prefix_length, ip_to_string(route->next_hop_ip, hop_text),
           route_type_to_string(route->type));
    // The loss rate is stored in hundredths of a percent, so a value of 250 prints as 2.50%.
    printf("      Bandwidth: %uK, Loss: %.2f%%, Latency: %ums, Hops: %d\n",
           route->metrics.bandwidth_kbps, route->metrics.packet_loss_rate / 100.0,
           static_cast<unsigned>(route->metrics.latency_ms), route->metrics.hop_count);
    printf("      Flags: %s%s%s%s\n", (route->flags & ROUTE_FLAG_ACTIVE) ? "ACTIVE " : "",
           (route->flags & ROUTE_FLAG_VALIDATED) ? "VALIDATED " : "",
           (route->flags & ROUTE_FLAG_ADVERTISED) ? "ADVERTISED " : "",
           (route->flags & ROUTE_FLAG_LEARNED) ? "LEARNED" : "");
    printf("\n");
}

} // namespace

void routing_table_print(const routing_table *table) {
    if (!table) return;
    printf("\n=== Routing Table ===\n");
    printf("Total routes: %zu\n", table->count);
    // Each range takes two values, so the counts are halved.
    printf("Dynamic subnets: %zu, Local subnets: %zu\n", table->dynamic_subnet_count / 2,
           table->local_subnet_count / 2);
    if (table->count == 0) {
        printf("\nNo routes configured.\n");
        return;
    }
    printf("\nRoutes:\n");
    for (size_t i = 0; i < table->count; i++)
        print_route(i + 1, &table->entries[i]);
}

namespace {

constexpr const char *ROUTE_TYPE_NAMES[] = {"STATIC", "DYNAMIC", "LOCAL", "LEARNED"};

} // namespace
// This catches a type added without a name, but not a wrong order: the names must follow the
// numeric values of the enum, which index the array.
static_assert(sizeof(ROUTE_TYPE_NAMES) / sizeof(ROUTE_TYPE_NAMES[0]) == ROUTE_TYPE_LEARNED + 1,
              "one name per route type");

const char *route_type_to_string(route_type_t type) {
    int index = static_cast<int>(type);
    // Values outside the enum can arrive through a cast or a damaged record, so both ends are
    // checked before indexing.
    if (index < 0 || index > ROUTE_TYPE_LEARNED) return "UNKNOWN";
    return ROUTE_TYPE_NAMES[index];
}

char *ip_to_string(uint32_t ip, char *buffer) {
    // The formatter takes network byte order while the table uses host order, hence the
    // conversion. The buffer must have room for 16 bytes; a null one is skipped and returned as
    // null.
    if (buffer) tf_ipv4_to_string(htonl(ip), buffer, DOTTED_SIZE);
    return buffer;
}

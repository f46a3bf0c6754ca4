// Routing table: subnet parsing, validation ranges, sorted insertion,
// lookups with their printed and logged lines, listing and the report.
#include "routing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "test_support.h"

namespace {

using krel_test::LogCapture;
using krel_test::StdoutCapture;

// Lets unique_ptr release a table through routing_table_destroy, also when a failed ASSERT leaves
// the test early.
struct TableDeleter {
    void operator()(routing_table *t) const { routing_table_destroy(t); }
};
using TablePtr = std::unique_ptr<routing_table, TableDeleter>;

// Uses EXPECT because ASSERT needs a function returning void. A failed creation is therefore
// reported here, but the calling test carries on with a null table.
TablePtr new_table() {
    TablePtr table(routing_table_create());
    EXPECT_NE(table, nullptr);
    return table;
}

// Builds an entry from text. The value initialisation zeroes the metrics, times and next_hop, so a
// test sets just the fields it cares about. A text that does not parse is reported but does not
// stop the test.
route_entry route(const char *subnet, uint32_t next_hop_ip = 0,
                  route_type_t type = ROUTE_TYPE_STATIC, uint8_t flags = ROUTE_FLAG_ACTIVE) {
    route_entry r{};
    EXPECT_EQ(parse_subnet(subnet, &r.network, &r.prefix_length), 0) << subnet;
    r.next_hop_ip = next_hop_ip;
    r.type = type;
    r.flags = flags;
    return r;
}

// Inserts with standard output captured, so that the test output stays clean.
bool insert_quietly(routing_table *table, const route_entry &r) {
    // The result is computed before out is destroyed, so everything the insert prints falls inside
    // the capture.
    StdoutCapture out;
    return routing_table_insert(table, &r);
}

// Same arrangement for lookups, which print a line for each route they find. Tests that check that
// line capture the output themselves.
bool lookup_quietly(routing_table *table, uint32_t dest, route_entry *found) {
    StdoutCapture out;
    return routing_table_lookup(table, dest, found);
}

// Puts the first octet in the top byte, so ip(10, 1, 2, 3) is 0x0A010203, the layout parse_subnet
// is expected to produce. The unsigned parameters keep a << 24 well defined for octets of 128 and
// above. Each argument must stay within 0 to 255, or it spills into its neighbour.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

} // namespace

TEST(ParseSubnet, AcceptsDottedAddressWithPrefix) {
    struct Case {
        const char *text;
        uint32_t network;
        uint8_t prefix;
    };
    const Case cases[] = {
        {"192.168.1.0/24", 0xC0A80100u, 24},
        {"10.1.2.3/8", ip(10, 1, 2, 3), 8}, // host bits are kept
        {"0.0.0.0/0", 0, 0},
        {"255.255.255.255/32", 0xFFFFFFFFu, 32},
        {"10.0.0.0/ 16", ip(10, 0, 0, 0), 16}, // the prefix scans like a %d conversion
    };
    for (const Case &c : cases) {
        // Start values that no case expects, so a parse that returned 0 without writing its
        // outputs would be noticed.
        uint32_t network = 1;
        uint8_t prefix = 99;
        EXPECT_EQ(parse_subnet(c.text, &network, &prefix), 0) << c.text;
        EXPECT_EQ(network, c.network) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
    }
}

TEST(ParseSubnet, RefusesMalformedTextsAndWritesNothing) {
    // Must outlive the cases array, which keeps just the c_str() pointer.
    const std::string long_address = std::string(60, '1') + ".0.0.0/8"; // 66 characters before /
    const char *const cases[] = {
        "10.0.0.0/33",
        "10.0.0.0",
        "300.1.1.1/8",
        "/8",
        "10.0.0.0/-1",
        "10.0.0.0/",
        "10.0.0/8",
        "10.0.0.0/x",
        "a.b.c.d/8",
        "",
        "10.0.0.0/99999999999999999999",
        long_address.c_str(),
    };
    for (const char *text : cases) {
        uint32_t network = 0x12345678;
        uint8_t prefix = 77;
        EXPECT_EQ(parse_subnet(text, &network, &prefix), -1) << text;
        EXPECT_EQ(network, 0x12345678u) << text;
        EXPECT_EQ(prefix, 77) << text;
    }
    uint32_t network = 0;
    uint8_t prefix = 0;
    EXPECT_EQ(parse_subnet(nullptr, &network, &prefix), -1);
    // The text is valid here and in the next call, so the refusal has to come from the null output
    // pointer.
    EXPECT_EQ(parse_subnet("10.0.0.0/8", nullptr, &prefix), -1);
    EXPECT_EQ(parse_subnet("10.0.0.0/8", &network, nullptr), -1);
}

TEST(RoutingTable, CreateGivesEmptyTableWithInitialStorage) {
    TablePtr table = new_table();
    EXPECT_EQ(table->count, 0u);
    // GrowsFromOneHundredToTwoHundredSlots relies on this starting capacity.
    EXPECT_EQ(table->capacity, 100u);
    EXPECT_NE(table->entries, nullptr);
    EXPECT_NE(table->dynamic_subnets, nullptr);
    EXPECT_NE(table->local_subnets, nullptr);
    EXPECT_EQ(table->dynamic_subnet_count, 0u);
    EXPECT_EQ(table->local_subnet_count, 0u);
    routing_table_destroy(nullptr); // ignored
}

TEST(RoutingLookup, EmptyTableLogsNoRouteAndCountsTheLookup) {
    LogCapture log;
    TablePtr table = new_table();
    route_entry found{};
    // Marks the caller's entry, to prove that a failed lookup leaves it alone.
    found.next_hop_ip = 42;
    StdoutCapture out;
    EXPECT_FALSE(routing_table_lookup(table.get(), ip(10, 0, 0, 1), &found));
    // A miss goes to the log and prints nothing, while a hit prints to standard output.
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(found.next_hop_ip, 42u);
    EXPECT_EQ(table->stats.lookup_count, 1u);
    EXPECT_EQ(table->stats.hit_count, 0u);
    EXPECT_EQ(log.text(),
              "[WARN] [512] routing_table_lookup: no route found for destination IP 10.0.0.1\n");
}

TEST(RoutingLookup, NullArgumentsLogInvalidParameters) {
    LogCapture log;
    TablePtr table = new_table();
    route_entry found{};
    EXPECT_FALSE(routing_table_lookup(nullptr, 1, &found));
    EXPECT_FALSE(routing_table_lookup(table.get(), 1, nullptr));
    // Calls with bad arguments are turned away before the lookup is counted, unlike a search that
    // finds nothing.
    EXPECT_EQ(table->stats.lookup_count, 0u);
    std::string text = log.text();
    // The table address differs from run to run, so the fixed parts around it are matched
    // separately. The "(nil)" below is how glibc prints a null pointer with %p.
    EXPECT_NE(text.find("[WARN] [512] routing_table_lookup: invalid parameters (table="),
              std::string::npos);
    EXPECT_NE(text.find("best_route=(nil))\n"), std::string::npos) << text;
}

TEST(RoutingLookup, MoreSpecificRouteWinsWhateverTheInsertionOrder) {
    TablePtr table = new_table();
    // The /8 goes in first: the table must still order the /16 before it.
    ASSERT_TRUE(insert_quietly(table.get(), route("10.0.0.0/8", ip(192, 168, 0, 8))));
    ASSERT_TRUE(insert_quietly(table.get(), route("10.1.0.0/16", ip(192, 168, 0, 16))));

    route_entry found{};
    StdoutCapture out;
    // The clock is read before and after the call, so the time stamped on the result can be
    // bounded without knowing it exactly.
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    ASSERT_TRUE(routing_table_lookup(table.get(), ip(10, 1, 2, 3), &found));
    uint64_t after = static_cast<uint64_t>(time(nullptr));
    EXPECT_EQ(found.prefix_length, 16);
    EXPECT_EQ(found.next_hop_ip, ip(192, 168, 0, 16));
    // The returned copy carries whole seconds scaled to microseconds, so the value divides evenly
    // by 1000000 and lies between the two scaled clock readings.
    EXPECT_EQ(found.last_update % 1000000u, 0u);
    EXPECT_GE(found.last_update, before * 1000000u);
    EXPECT_LE(found.last_update, after * 1000000u);
    EXPECT_EQ(table->entries[0].last_update, 0u); // the stored route is unchanged

    ASSERT_TRUE(routing_table_lookup(table.get(), ip(10, 2, 0, 1), &found));
    EXPECT_EQ(found.prefix_length, 8);
    EXPECT_EQ(out.finish(), "[ROUTING] Found route for 10.1.2.3: 10.1.0.0/16 -> 192.168.0.16\n"
                            "[ROUTING] Found route for 10.2.0.1: 10.0.0.0/8 -> 192.168.0.8\n");
    EXPECT_EQ(table->stats.lookup_count, 2u);
    EXPECT_EQ(table->stats.hit_count, 2u);
    EXPECT_EQ(table->stats.routes_lookup_hits, 2u);
}

TEST(RoutingLookup, InactiveRoutesNeverMatch) {
    LogCapture log;
    TablePtr table = new_table();
    // Other flags are set on purpose: without ROUTE_FLAG_ACTIVE they must not make a route usable.
    ASSERT_TRUE(insert_quietly(table.get(), route("10.0.0.0/8", 1, ROUTE_TYPE_STATIC,
                                                  ROUTE_FLAG_VALIDATED | ROUTE_FLAG_ADVERTISED)));
    route_entry found{};
    EXPECT_FALSE(lookup_quietly(table.get(), ip(10, 1, 1, 1), &found));

    // With an active, less specific route behind it, the inactive one is skipped.
    ASSERT_TRUE(insert_quietly(table.get(), route("0.0.0.0/0", 2)));
    ASSERT_TRUE(lookup_quietly(table.get(), ip(10, 1, 1, 1), &found));
    EXPECT_EQ(found.next_hop_ip, 2u);
}

// Prefix 0 is the edge case of building a mask: shifting a 32-bit value by 32 - 0 = 32 bits is
// undefined in C and often leaves the value unchanged, which would make the default route match
// almost nothing.
TEST(RoutingLookup, PrefixZeroMatchesEveryDestination) {
    TablePtr table = new_table();
    ASSERT_TRUE(insert_quietly(table.get(), route("0.0.0.0/0", 7)));
    ASSERT_TRUE(insert_quietly(table.get(), route("192.168.0.0/16", 9)));
    route_entry found{};
    for (uint32_t dest : {0u, ip(1, 2, 3, 4), ip(10, 0, 0, 1), 0xFFFFFFFFu}) {
        ASSERT_TRUE(lookup_quietly(table.get(), dest, &found)) << dest;
        EXPECT_EQ(found.next_hop_ip, 7u) << dest;
    }
    ASSERT_TRUE(lookup_quietly(table.get(), ip(192, 168, 3, 4), &found));
    EXPECT_EQ(found.next_hop_ip, 9u);
}

TEST(RoutingLookup, HostRouteMatchesOnlyItsAddress) {
    LogCapture log;
    TablePtr table = new_table();
    // With /32 all bits count: .5 and .4 differ in the last bit alone, so a mask one bit short
    // would match both.
    ASSERT_TRUE(insert_quietly(table.get(), route("10.0.0.5/32", 1)));
    route_entry found{};
    EXPECT_TRUE(lookup_quietly(table.get(), ip(10, 0, 0, 5), &found));
    EXPECT_FALSE(lookup_quietly(table.get(), ip(10, 0, 0, 4), &found));
}

TEST(RoutingInsert, KeepsLongerPrefixFirstThenLowerNetworkThenInsertionOrder) {
    TablePtr table = new_table();
    struct Insert {
        const char *subnet;
        uint32_t tag; // carried in next_hop_ip to tell equal routes apart
    };
    const Insert inserts[] = {
        {"10.0.0.0/8", 1}, {"192.168.1.0/24", 2}, {"10.1.0.0/16", 3}, {"10.0.0.0/8", 4},
        {"0.0.0.0/0", 5},  {"10.0.5.0/24", 6},    {"10.0.0.0/8", 7},  {"172.16.0.0/16", 8},
    };
    for (const Insert &i : inserts)
        ASSERT_TRUE(insert_quietly(table.get(), route(i.subnet, i.tag)));
    const uint32_t expected_tags[] = {6, 2, 3, 8, 1, 4, 7, 5};
    // Has to be an ASSERT, because the loop below uses the table's count to index expected_tags.
    ASSERT_EQ(table->count, std::size(expected_tags));
    for (size_t i = 0; i < table->count; i++)
        EXPECT_EQ(table->entries[i].next_hop_ip, expected_tags[i]) << "position " << i;
    EXPECT_EQ(table->stats.routes_added, std::size(inserts));
}

TEST(RoutingInsert, StoredCopyGetsItsTimesAndKeepsTheRest) {
    TablePtr table = new_table();
    route_entry r = route("10.0.0.0/8", ip(1, 1, 1, 1), ROUTE_TYPE_LEARNED,
                          ROUTE_FLAG_ACTIVE | ROUTE_FLAG_LEARNED);
    // An arbitrary address that the test compares but never dereferences; it shows that the
    // pointer itself is stored.
    r.next_hop = reinterpret_cast<DEZE_SOCKET *>(0x1234);
    r.metrics.bandwidth_kbps = 1000;
    r.metrics.hop_count = 3;
    uint64_t before = static_cast<uint64_t>(time(nullptr));
    ASSERT_TRUE(insert_quietly(table.get(), r));
    // Refers to the table's own storage, so it must not be used after another insert, which can
    // shift the entries or move them to a larger block.
    const route_entry &stored = table->entries[0];
    EXPECT_EQ(stored.next_hop, r.next_hop);
    EXPECT_EQ(stored.metrics.bandwidth_kbps, 1000u);
    EXPECT_EQ(stored.metrics.hop_count, 3);
    EXPECT_EQ(stored.flags, r.flags);
    // The creation time is compared in plain seconds, whereas the last_update of a looked-up route
    // is in microseconds. Keep the two units apart when adding checks.
    EXPECT_GE(stored.created_time, before);
    EXPECT_EQ(stored.last_used, stored.created_time);
    EXPECT_EQ(table->stats.total_routes, 1u);
    EXPECT_EQ(table->stats.learned_routes, 1u);
}

TEST(RoutingInsert, GrowsFromOneHundredToTwoHundredSlots) {
    TablePtr table = new_table();
    for (uint32_t i = 0; i < 101; i++) {
        route_entry r{};
        r.network = ip(10, 0, 0, 0) | (i << 8);
        r.prefix_length = 24;
        r.next_hop_ip = i;
        r.flags = ROUTE_FLAG_ACTIVE;
        ASSERT_TRUE(insert_quietly(table.get(), r));
        // The hundredth route (i = 99) still fits; the next one (i = 100) finds the table full and
        // doubles it.
        EXPECT_EQ(table->capacity, i < 100 ? 100u : 200u) << i;
    }
    EXPECT_EQ(table->count, 101u);
    for (size_t i = 0; i < table->count; i++)
        EXPECT_EQ(table->entries[i].next_hop_ip, i);
    route_entry found{};
    // This route was the one that caused the growth, so finding it shows that the new slots are
    // searched as well.
    ASSERT_TRUE(lookup_quietly(table.get(), ip(10, 0, 100, 9), &found));
    EXPECT_EQ(found.next_hop_ip, 100u);
}

TEST(RoutingInsert, NullArgumentsAreRefused) {
    TablePtr table = new_table();
    route_entry r = route("10.0.0.0/8");
    EXPECT_FALSE(routing_table_insert(nullptr, &r));
    EXPECT_FALSE(routing_table_insert(table.get(), nullptr));
    EXPECT_EQ(table->count, 0u);
}

TEST(RoutingValidation, DynamicAndLocalRoutesMustLieInsideTheirRanges) {
    TablePtr table = new_table();
    // No range configured: accepted.
    EXPECT_TRUE(insert_quietly(table.get(), route("11.0.0.0/16", 0, ROUTE_TYPE_DYNAMIC)));
    {
        StdoutCapture out;
        // From here on each of the two types has a range of its own, and the cases below are
        // judged against them.
        ASSERT_TRUE(routing_add_dynamic_subnet(table.get(), ip(10, 0, 0, 0), 8));
        ASSERT_TRUE(routing_add_local_subnet(table.get(), ip(192, 168, 0, 0), 16));
        EXPECT_EQ(out.finish(), "[ROUTING] Added subnet validation range: 10.0.0.0/8\n"
                                "[ROUTING] Added subnet validation range: 192.168.0.0/16\n");
    }
    struct Case {
        const char *subnet;
        route_type_t type;
        bool accepted;
        const char *printed;
    };
    const Case cases[] = {
        {"10.5.0.0/16", ROUTE_TYPE_DYNAMIC, true, ""},
        {"10.0.0.0/8", ROUTE_TYPE_DYNAMIC, true, ""},
        {"11.0.0.0/16", ROUTE_TYPE_DYNAMIC, false,
         "[ROUTING] Ignoring invalid route: 11.0.0.0/16 (type: DYNAMIC)\n"},
        {"10.0.0.0/4", ROUTE_TYPE_DYNAMIC, false,
         "[ROUTING] Ignoring invalid route: 10.0.0.0/4 (type: DYNAMIC)\n"},
        {"192.168.7.0/24", ROUTE_TYPE_LOCAL, true, ""},
        {"10.5.0.0/16", ROUTE_TYPE_LOCAL, false,
         "[ROUTING] Ignoring invalid route: 10.5.0.0/16 (type: LOCAL)\n"},
        // Static and learned routes ignore the ranges.
        {"11.0.0.0/16", ROUTE_TYPE_STATIC, true, ""},
        {"11.0.0.0/16", ROUTE_TYPE_LEARNED, true, ""},
    };
    for (const Case &c : cases) {
        // Accepted routes stay in the table from case to case, so the count is compared with its
        // value just before each insert.
        size_t count_before = table->count;
        route_entry r = route(c.subnet, 0, c.type);
        StdoutCapture out;
        EXPECT_EQ(routing_table_insert(table.get(), &r), c.accepted) << c.subnet;
        EXPECT_EQ(out.finish(), c.printed) << c.subnet;
        EXPECT_EQ(table->count, count_before + (c.accepted ? 1 : 0)) << c.subnet;
    }
}

TEST(RoutingValidation, RangeWithPrefixZeroAcceptsEverything) {
    TablePtr table = new_table();
    StdoutCapture out;
    ASSERT_TRUE(routing_add_dynamic_subnet(table.get(), ip(10, 0, 0, 0), 8));
    ASSERT_TRUE(routing_add_dynamic_subnet(table.get(), 0, 0));
    EXPECT_TRUE(routing_validate_route(table.get(), ip(11, 0, 0, 0), 4, ROUTE_TYPE_DYNAMIC));
    // A null table is refused even for STATIC, a type that needs no range.
    EXPECT_FALSE(routing_validate_route(nullptr, 0, 0, ROUTE_TYPE_STATIC));
}

TEST(RoutingValidation, UnknownTypeIsRefusedAndCounted) {
    TablePtr table = new_table();
    // Outside the named types, which run from 0 to 3, so neither the ranges nor the exemption for
    // static and learned routes applies.
    route_entry r = route("10.0.0.0/8", 0, static_cast<route_type_t>(7));
    StdoutCapture out;
    EXPECT_FALSE(routing_table_insert(table.get(), &r));
    EXPECT_EQ(out.finish(), "[ROUTING] Ignoring invalid route: 10.0.0.0/8 (type: UNKNOWN)\n");
    // The refused insert is counted under routes_lookup_misses although no lookup was made;
    // routes_added stays unchanged.
    EXPECT_EQ(table->stats.routes_lookup_misses, 1u);
    EXPECT_EQ(table->stats.routes_added, 0u);
    EXPECT_EQ(table->count, 0u);
}

TEST(RoutingRanges, TwentyFifthRangeIsRefusedSilently) {
    TablePtr table = new_table();
    {
        StdoutCapture out;
        // Fills the list to its limit of 24 ranges; the output of these adds is captured apart, so
        // the refusal below can be checked for printing nothing.
        for (uint32_t i = 0; i < 24; i++)
            ASSERT_TRUE(routing_add_local_subnet(table.get(), ip(10, i, 0, 0), 16)) << i;
    }
    StdoutCapture out;
    EXPECT_FALSE(routing_add_local_subnet(table.get(), ip(10, 24, 0, 0), 16));
    EXPECT_EQ(out.finish(), "");
    // The count is in array elements, not ranges: each range takes two, the network and then its
    // prefix, so 24 ranges give 48. Range i sits at 2i and 2i + 1, which puts the last one (i =
    // 23) at 46 and 47.
    EXPECT_EQ(table->local_subnet_count, 48u);
    EXPECT_EQ(table->local_subnets[46], ip(10, 23, 0, 0));
    EXPECT_EQ(table->local_subnets[47], 16u);
    EXPECT_EQ(table->dynamic_subnet_count, 0u); // the other list is untouched
}

TEST(RoutingRanges, ListWithoutStorageGetsItOnFirstRange) {
    TablePtr table = new_table();
    // Starts from a null list, unlike the table's own lists, which have storage from creation. The
    // function must allocate the block and hand it back through the pointer, so it is called
    // directly with local variables.
    uint32_t *ranges = nullptr;
    size_t count = 0;
    StdoutCapture out;
    for (uint32_t i = 0; i < 24; i++)
        ASSERT_TRUE(
            enhanced_routing_add_subnet_range(table.get(), ip(172, 16, i, 0), 24, &ranges, &count));
    // The limit of 24 also holds for a list that the function allocated itself.
    EXPECT_FALSE(
        enhanced_routing_add_subnet_range(table.get(), ip(172, 17, 0, 0), 24, &ranges, &count));
    ASSERT_NE(ranges, nullptr);
    EXPECT_EQ(count, 48u);
    EXPECT_EQ(ranges[0], ip(172, 16, 0, 0));
    EXPECT_EQ(ranges[1], 24u);
    // The block belongs to this test and not to the table, so destroying the table does not
    // release it.
    free(ranges);
    // ranges still holds the released address, so these calls have to be refused before the list
    // is read.
    EXPECT_FALSE(enhanced_routing_add_subnet_range(nullptr, 0, 0, &ranges, &count));
    EXPECT_FALSE(enhanced_routing_add_subnet_range(table.get(), 0, 0, nullptr, &count));
    EXPECT_FALSE(enhanced_routing_add_subnet_range(table.get(), 0, 0, &ranges, nullptr));
}

TEST(RoutingGetAll, ReturnsEveryExactMatchInTableOrder) {
    TablePtr table = new_table();
    ASSERT_TRUE(insert_quietly(table.get(), route("10.0.0.0/8", 1)));
    ASSERT_TRUE(insert_quietly(table.get(), route("10.0.0.0/16", 2)));
    // No flags at all, so this route is inactive and a lookup would skip it.
    ASSERT_TRUE(insert_quietly(table.get(), route("10.0.0.0/8", 3, ROUTE_TYPE_STATIC, 0)));
    ASSERT_TRUE(insert_quietly(table.get(), route("10.0.0.0/8", 4)));

    route_entry *routes = nullptr;
    size_t count = 99;
    ASSERT_TRUE(routing_get_all_routes(table.get(), ip(10, 0, 0, 0), 8, &routes, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(routes[0].next_hop_ip, 1u);
    EXPECT_EQ(routes[1].next_hop_ip, 3u); // inactive routes are listed too
    EXPECT_EQ(routes[2].next_hop_ip, 4u);
    // The result is an array of copies owned by the caller, to be released with free.
    free(routes);

    // A pointer that is not null and a count that is not zero, so the call has to write both
    // outputs itself. No match is still a success, with a null array and nothing to free.
    routes = reinterpret_cast<route_entry *>(0x1);
    count = 99;
    ASSERT_TRUE(routing_get_all_routes(table.get(), ip(11, 0, 0, 0), 8, &routes, &count));
    EXPECT_EQ(routes, nullptr);
    EXPECT_EQ(count, 0u);

    EXPECT_FALSE(routing_get_all_routes(nullptr, 0, 0, &routes, &count));
    EXPECT_FALSE(routing_get_all_routes(table.get(), 0, 0, nullptr, &count));
    EXPECT_FALSE(routing_get_all_routes(table.get(), 0, 0, &routes, nullptr));
}

// Routes of 0.0.0.0/0 sort last in the table; asked for all of them, the
// query copies each one into its array and not one more, however many there
// are (past the table's first growth too) and whatever lies before them.
TEST(RoutingGetAll, EveryRouteOfTheWholeSpaceFitsItsArray) {
    for (size_t n : {1u, 2u, 99u, 150u}) {
        TablePtr table = new_table();
        for (size_t i = 0; i < n; i++) {
            ASSERT_TRUE(insert_quietly(table.get(), route("0.0.0.0/0", uint32_t(i + 1))));
            if (i % 10 == 0) {
                ASSERT_TRUE(insert_quietly(table.get(), route("10.1.0.0/16", 7)));
            }
        }
        route_entry *routes = nullptr;
        size_t count = 0;
        ASSERT_TRUE(routing_get_all_routes(table.get(), 0, 0, &routes, &count)) << n;
        ASSERT_EQ(count, n);
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(routes[i].next_hop_ip, i + 1) << n << " routes, entry " << i;
            EXPECT_EQ(routes[i].prefix_length, 0) << n << " routes, entry " << i;
        }
        free(routes);
    }
}

TEST(RoutingPrint, FreshTable) {
    TablePtr table = new_table();
    StdoutCapture out;
    routing_table_print(table.get());
    // Prints nothing: the text expected below holds a single report.
    routing_table_print(nullptr);
    EXPECT_EQ(out.finish(), "\n=== Routing Table ===\n"
                            "Total routes: 0\n"
                            "Dynamic subnets: 0, Local subnets: 0\n"
                            "\n"
                            "No routes configured.\n");
}

TEST(RoutingPrint, FilledTable) {
    TablePtr table = new_table();
    {
        StdoutCapture quiet;
        ASSERT_TRUE(routing_add_dynamic_subnet(table.get(), ip(10, 0, 0, 0), 8));
        ASSERT_TRUE(routing_add_local_subnet(table.get(), ip(192, 168, 0, 0), 16));
        // A second local range, so the report must say 2. It counts ranges, although
        // local_subnet_count holds two elements for each and so stands at 4.
        ASSERT_TRUE(routing_add_local_subnet(table.get(), ip(172, 16, 0, 0), 12));
    }
    route_entry a = route("10.1.0.0/16", ip(10, 0, 0, 1), ROUTE_TYPE_DYNAMIC,
                          ROUTE_FLAG_ACTIVE | ROUTE_FLAG_VALIDATED);
    // The first four values are bandwidth, loss, latency and hops, as the report shows. Loss is in
    // hundredths of a percent: 1234 prints as 12.34%.
    a.metrics = {100000, 1234, 15, 2, 0};
    route_entry b = route("0.0.0.0/0", ip(10, 0, 0, 254), ROUTE_TYPE_LEARNED,
                          ROUTE_FLAG_ADVERTISED | ROUTE_FLAG_LEARNED);
    route_entry c = route("192.168.1.0/24", 0, ROUTE_TYPE_LOCAL, 0);
    // Checks the padding of the fraction: 5 must print as 0.05%, not 0.5%.
    c.metrics.packet_loss_rate = 5;
    // Inserted as /16, /0 and /24, but reported as /24, /16 and /0, because the report follows the
    // sorted table.
    for (const route_entry *r : {&a, &b, &c})
        ASSERT_TRUE(insert_quietly(table.get(), *r));

    StdoutCapture out;
    routing_table_print(table.get());
    // The comparison is exact down to trailing spaces: ACTIVE, VALIDATED and ADVERTISED are each
    // followed by a space, LEARNED is not, and a route without flags still gets its "Flags: "
    // line.
    EXPECT_EQ(out.finish(), "\n=== Routing Table ===\n"
                            "Total routes: 3\n"
                            "Dynamic subnets: 1, Local subnets: 2\n"
                            "\n"
                            "Routes:\n"
                            "  1: 192.168.1.0/24 -> 0.0.0.0 [LOCAL]\n"
                            "      Bandwidth: 0K, Loss: 0.05%, Latency: 0ms, Hops: 0\n"
                            "      Flags: \n"
                            "\n"
                            "  2: 10.1.0.0/16 -> 10.0.0.1 [DYNAMIC]\n"
                            "      Bandwidth: 100000K, Loss: 12.34%, Latency: 15ms, Hops: 2\n"
                            "      Flags: ACTIVE VALIDATED \n"
                            "\n"
                            "  3: 0.0.0.0/0 -> 10.0.0.254 [LEARNED]\n"
                            "      Bandwidth: 0K, Loss: 0.00%, Latency: 0ms, Hops: 0\n"
                            "      Flags: ADVERTISED LEARNED\n"
                            "\n");
}

TEST(RoutingText, TypeNamesAndDottedAddresses) {
    // Takes plain int values so that numbers just outside the named types, 4 and -1, can be tried
    // as well.
    const std::pair<int, const char *> names[] = {
        {0, "STATIC"},  {1, "DYNAMIC"}, {2, "LOCAL"},
        {3, "LEARNED"}, {4, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (const auto &[value, name] : names)
        EXPECT_STREQ(route_type_to_string(static_cast<route_type_t>(value)), name) << value;

    char buffer[16];
    EXPECT_STREQ(ip_to_string(0x0A000001u, buffer), "10.0.0.1");
    EXPECT_STREQ(ip_to_string(0xFFFFFFFFu, buffer), "255.255.255.255");
    EXPECT_STREQ(ip_to_string(0, buffer), "0.0.0.0");
    // Without a buffer the result is null, so a caller must not pass it straight on to a print
    // function.
    EXPECT_EQ(ip_to_string(1, nullptr), nullptr);
}

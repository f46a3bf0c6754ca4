// The net wire between two endpoints over the scripted lossy relay, with its
// clocks moved through the seam: handshakes, loss, reordering, restarts,
// replays, clock steps, rekeying, expiry, cookies under load and roaming.
#include <gtest/gtest.h>

#include "deze_setup.h"
#include "net_scenario_support.h"

namespace {

using namespace net_scenario;

// A bound on how long something takes, plus the one step of the moved clock
// (a tenth of a second) by which the test may notice it late.
constexpr uint64_t within(uint64_t bound) {
    return bound + S / 10;
}

TEST(NetScenario, HandshakeThenDataBothWays) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    // The caller's keepalive confirmed the answerer's session.
    EXPECT_EQ(p.answerer->peer()->next, nullptr);
    EXPECT_EQ(p.caller->peer()->node_id, 0xB0Bu);
    EXPECT_EQ(p.answerer->peer()->node_id, 0xA11CEu);
    EXPECT_EQ(p.answerer->conn->peer_node_id, 0xA11CEu);
    EXPECT_EQ(p.send_to_answerer(0x0101), 0);
    EXPECT_EQ(p.send_to_caller(0x0301), 0); // a first byte of 3 is just an id here
    p.settle_all();
    EXPECT_TRUE(stored(p.answerer->conn, 0x0101));
    EXPECT_TRUE(stored(p.caller->conn, 0x0301));
}

} // namespace

namespace {

// Any one message lost: the initiation, the response, the first data (the
// caller's keepalive). The session comes within REKEY_TIMEOUT + 1/3 s of
// the loss, and data flows both ways afterwards.
TEST(NetScenario, AnySingleMessageLost) {
    struct Case {
        const char *what;
        relay_dir dir;
        size_t index;
    };
    for (const Case c : {Case{"initiation", relay_dir::to_server, 0},
                         Case{"response", relay_dir::to_client, 0},
                         Case{"first data", relay_dir::to_server, 1}}) {
        SCOPED_TRACE(c.what);
        NetPair p;
        p.relay->script = [&](relay_dir d, size_t i) {
            return d == c.dir && i == c.index ? verdict::drop : verdict::forward;
        };
        p.start();
        // A lost keepalive leaves the answerer waiting for confirmation:
        // the caller's first packet confirms it.
        const uint64_t took = p.until(
            [&] {
                if (p.caller->peer()->current && !p.answerer->peer()->current)
                    p.send_to_answerer(0x0100);
                return p.joined();
            },
            within(NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
        EXPECT_LE(took, within(NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
        EXPECT_EQ(p.send_to_answerer(0x0101), 0);
        EXPECT_EQ(p.send_to_caller(0x0102), 0);
        p.settle_all();
        EXPECT_TRUE(stored(p.answerer->conn, 0x0101));
        EXPECT_TRUE(stored(p.caller->conn, 0x0102));
    }
}

// Data held back and let go in another order: every message opens once,
// a duplicate never twice, and one older than the window never.
TEST(NetScenario, BurstsAndReorderingWithinTheWindow) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    p.relay->script = [](relay_dir d, size_t) {
        return d == relay_dir::to_server ? verdict::hold : verdict::forward;
    };
    for (uint16_t id = 0x0200; id < 0x0240; id++)
        ASSERT_EQ(p.send_to_answerer(id), 0);
    p.settle_all();
    auto &held = p.relay->held[0];
    ASSERT_EQ(held.size(), 0x40u);
    std::reverse(held.begin(), held.end());
    held.push_back(held.front()); // one of them twice
    p.relay->script = [](relay_dir, size_t) { return verdict::forward; };
    p.relay->release(relay_dir::to_server);
    p.settle_all();
    EXPECT_EQ(stored_count(p.answerer->conn), 0x40u);
    EXPECT_EQ(p.answerer->drops(NET_DROP_DUPLICATE), 1u);

    // One message held while more than a window's worth pass it.
    p.relay->script = [](relay_dir d, size_t i) {
        return d == relay_dir::to_server && i == 0x42 ? verdict::hold : verdict::forward;
    };
    const size_t before = p.relay->count(relay_dir::to_server);
    ASSERT_EQ(before, 0x42u);
    ASSERT_EQ(p.send_to_answerer(0x0300), 0); // held
    for (uint64_t i = 0; i < NET_REPLAY_WINDOW + 1; i++) {
        ASSERT_EQ(p.send_to_answerer(static_cast<uint16_t>(0x1000 + i % 0x4000), 0), 0);
        if (i % 64 == 0) p.settle_all();
    }
    p.settle_all();
    p.relay->release(relay_dir::to_server);
    p.settle_all();
    EXPECT_FALSE(stored(p.answerer->conn, 0x0300));
    EXPECT_EQ(p.answerer->drops(NET_DROP_OLD), 1u);
}

// A replayed initiation, 1 ms and 10 s after the genuine one: no new
// session, nothing answered.
TEST(NetScenario, ReplayedInitiationIsRefused) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    const std::vector<uint8_t> initiation = p.relay->seen[0][0];
    const NET_SESSION *session = p.answerer->peer()->current;
    const size_t answers = p.relay->count(relay_dir::to_client);
    for (uint64_t later : {S / 1000, 10 * S}) {
        p.advance(later, later);
        ASSERT_TRUE(testkit::send_to(p.relay->server_side, loopback4(p.answerer->port()),
                                     initiation.data(), initiation.size()));
        p.settle_all();
    }
    EXPECT_EQ(p.answerer->drops(NET_DROP_REPLAYED), 2u);
    EXPECT_EQ(p.answerer->peer()->current, session);
    EXPECT_EQ(p.answerer->peer()->next, nullptr);
    EXPECT_EQ(p.relay->count(relay_dir::to_client), answers);
}

// An initiator whose wall clock stepped back: its initiations are refused
// until the clock passes the last accepted timestamp, then accepted.
TEST(NetScenario, InitiatorClockSteppedBack) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    const NET_SESSION *first = p.caller->peer()->current;
    p.clocks.wall.seconds -= 30; // only the wall clock: timers do not see it
    ASSERT_EQ(net_peer_initiate(p.caller->peer(), p.clocks.mono, false), 0);
    p.settle_all();
    EXPECT_EQ(p.answerer->drops(NET_DROP_REPLAYED), 1u);
    EXPECT_EQ(p.caller->peer()->current, first);
    // The retries go on every REKEY_TIMEOUT; once the wall clock is past
    // the accepted timestamp again, one is answered.
    const uint64_t took = p.until([&] { return p.caller->peer()->current != first; }, 60 * S);
    EXPECT_GE(took, 30 * S - NET_REKEY_TIMEOUT - NET_REKEY_JITTER);
    EXPECT_LE(took, within(30 * S + NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
    EXPECT_TRUE(p.joined());
}

// A responder started 3 minutes after its initiator: the first round gives
// up at REKEY_ATTEMPT_TIME; with the caller's keepalive set, the keepalive
// starts a new round, and the session comes within keepalive +
// REKEY_TIMEOUT + 1/3 s of the responder being up.
TEST(NetScenario, ResponderStartedThreeMinutesLate) {
    constexpr unsigned keepalive = 25;
    NetPair p(keepalive);
    p.relay->server_up = false;
    p.start();
    p.advance(NET_REKEY_ATTEMPT_TIME + NET_REKEY_TIMEOUT + NET_REKEY_JITTER, S / 4);
    EXPECT_FALSE(net_timers_in_round(&p.caller->peer()->timers)); // the first round gave up
    p.advance(180 * S - (NET_REKEY_ATTEMPT_TIME + NET_REKEY_TIMEOUT + NET_REKEY_JITTER), S / 4);
    p.relay->server_up = true;
    const uint64_t took = p.until([&] { return p.joined(); },
                                  within(keepalive * S + NET_REKEY_TIMEOUT + NET_REKEY_JITTER), S / 20);
    EXPECT_LE(took, within(keepalive * S + NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
}

// Rekeying at REKEY_AFTER_TIME with data flowing both ways: the caller
// starts the next handshake on its first send after 120 s; no packet is lost
// across the change.
TEST(NetScenario, RekeyAfterTimeLosesNothing) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    const NET_SESSION *first = p.caller->peer()->current;
    uint16_t id = 0x0100;
    std::vector<uint16_t> to_answerer, to_caller;
    for (int second = 0; second < 130; second++) {
        to_answerer.push_back(id);
        EXPECT_EQ(p.send_to_answerer(id++), 0) << second;
        // The answerer's packet goes out before the caller's next initiation
        // is answered: it travels on the old session.
        to_caller.push_back(id);
        EXPECT_EQ(p.send_to_caller(id++), 0) << second;
        p.advance(S, S / 2);
    }
    EXPECT_NE(p.caller->peer()->current, first);
    EXPECT_TRUE(p.joined());
    for (uint16_t i : to_answerer)
        EXPECT_TRUE(stored(p.answerer->conn, i)) << i;
    for (uint16_t i : to_caller)
        EXPECT_TRUE(stored(p.caller->conn, i)) << i;
}

// A session older than REJECT_AFTER_TIME neither seals nor opens (every new
// handshake lost in between).
TEST(NetScenario, RejectAfterTimeRefusesToSealAndOpen) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    const size_t first_round = p.relay->count(relay_dir::to_server);
    p.relay->script = [&](relay_dir d, size_t i) {
        if (d == relay_dir::to_server && i == first_round) return verdict::hold; // a data message
        return d == relay_dir::to_server && p.relay->seen[0][i][0] == 1 ? verdict::drop
                                                                        : verdict::forward;
    };
    ASSERT_EQ(p.send_to_answerer(0x0100), 0);
    p.settle_all();
    ASSERT_EQ(p.relay->held[0].size(), 1u);
    p.advance(NET_REJECT_AFTER_TIME, S);
    EXPECT_EQ(p.send_to_answerer(0x0101), -1);
    EXPECT_EQ(p.send_to_caller(0x0102), -1);
    p.relay->release(relay_dir::to_server);
    p.settle_all();
    EXPECT_FALSE(stored(p.answerer->conn, 0x0100));
    EXPECT_EQ(p.answerer->drops(NET_DROP_EXPIRED), 1u);
}

// Under load the answerer sends a cookie reply instead of a handshake; the
// initiator's next initiation carries mac2 under that cookie and passes.
TEST(NetScenario, CookiesUnderLoad) {
    NetPair p;
    NET_WIRE *w = net_wire_of(p.answerer->inst());
    w->load.threshold = 3;
    for (int i = 0; i < 10; i++)
        net_load_count(&w->load, p.clocks.mono);
    p.start();
    p.settle_all();
    EXPECT_EQ(p.answerer->drops(NET_DROP_COOKIE_SENT), 1u);
    ASSERT_EQ(p.relay->count(relay_dir::to_client), 1u);
    EXPECT_EQ(p.relay->seen[1][0].size(), NET_COOKIE_REPLY_SIZE);
    EXPECT_NE(net_cookie_usable(&p.caller->peer()->cookie, net_units_to_ms(p.clocks.mono)),
              nullptr);
    // Still under load when the retry comes.
    const uint64_t took = p.until(
        [&] {
            for (int i = 0; i < 10; i++)
                net_load_count(&w->load, p.clocks.mono);
            return p.joined();
        },
        within(NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
    EXPECT_LE(took, within(NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
    EXPECT_EQ(p.answerer->drops(NET_DROP_COOKIE_SENT), 1u);
}

// Roaming: the caller's datagrams come from a new address; the answerer
// follows the latest authenticated one.
TEST(NetScenario, RoamingToANewSourceAddress) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    const uint16_t old_port = bound_port(p.relay->server_side);
    // The relay's server side moves to a new port, as a NAT rebinding does.
    close(p.relay->server_side);
    p.relay->server_side = testkit::loopback_socket(SOCK_NONBLOCK);
    ASSERT_NE(bound_port(p.relay->server_side), old_port);
    ASSERT_EQ(p.send_to_answerer(0x0100), 0);
    p.settle_all();
    EXPECT_TRUE(stored(p.answerer->conn, 0x0100));
    const DEZE_LINK *learned = p.answerer->peer()->learned;
    ASSERT_NE(learned, nullptr);
    EXPECT_EQ(bound_port(p.relay->server_side),
              ntohs(reinterpret_cast<const sockaddr_in *>(&learned->remote_addr)->sin_port));
    EXPECT_EQ(count_links(p.answerer->conn), 1u);
    // The answer reaches the caller through the new address.
    ASSERT_EQ(p.send_to_caller(0x0101), 0);
    p.settle_all();
    EXPECT_TRUE(stored(p.caller->conn, 0x0101));
}

} // namespace

namespace {

// The side that calls restarts while the other runs: its first initiation
// after the restart makes a new session within REKEY_TIMEOUT + 1/3 s.
TEST(NetScenario, RestartedCallerComesBack) {
    NetPair p(25);
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    p.advance(20 * S, S / 2);
    p.restart_caller();
    p.start();
    const uint64_t took =
        p.until([&] { return p.joined(); }, within(NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
    EXPECT_LE(took, within(NET_REKEY_TIMEOUT + NET_REKEY_JITTER));
    EXPECT_EQ(p.send_to_caller(0x0104), 0);
    p.settle_all();
    EXPECT_TRUE(stored(p.caller->conn, 0x0104));
}

// The side that only answers restarts: the live side's data goes
// unanswered, it notices the silence and calls again, within
// KEEPALIVE_TIMEOUT + 2 x REKEY_TIMEOUT + 1/3 s of the restart.
TEST(NetScenario, RestartedAnswererIsCalledAgain) {
    NetPair p;
    p.start();
    p.settle_all();
    ASSERT_TRUE(p.joined());
    p.advance(30 * S, S / 2);
    p.restart_answerer();
    uint16_t id = 0x0100;
    uint64_t since_send = S; // the live side sends a packet every second
    const uint64_t limit = within(NET_KEEPALIVE_TIMEOUT + 2 * NET_REKEY_TIMEOUT + NET_REKEY_JITTER);
    const uint64_t took = p.until(
        [&] {
            if (since_send >= S) {
                p.send_to_answerer(id++);
                since_send = 0;
            }
            since_send += S / 10;
            return p.joined();
        },
        limit);
    EXPECT_LE(took, limit);
    EXPECT_GT(p.answerer->drops(NET_DROP_UNKNOWN_INDEX), 0u);
    EXPECT_EQ(p.send_to_answerer(0x0200), 0);
    p.settle_all();
    EXPECT_TRUE(stored(p.answerer->conn, 0x0200));
}

} // namespace

namespace {

// Two endpoints set up from their configuration: net-wire servers, a
// client section with a link on one side and one without on the other.
// The caller's first initiation goes out during setup.
void setup_pair(bool ipv6) {
    FakeClocks clocks;
    TestNode a(0xA), b(0xB);
    const uint16_t pa = free_port(), pb = free_port();
    auto at = [&](uint16_t port) { return ipv6 ? loopback6(port) : loopback4(port); };
    CFG_SERVER *sa = a.add_server("wan", at(pa));
    CFG_SERVER *sb = b.add_server("wan", at(pb));
    sa->wire = CFG_WIRE_NET;
    sb->wire = CFG_WIRE_NET;
    TestNode::add_link(a.add_client("b", b.public_key_hex().c_str()), sa, at(pb));
    b.add_client("a", a.public_key_hex().c_str());
    Captured out = capture([&] {
        ASSERT_EQ(init_connections(b.inst), 0);
        ASSERT_EQ(init_connections(a.inst), 0);
    });
    EXPECT_NE(out.out.find("Added client b with 1 links\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("Added client a with 0 links\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("[NET] handshake with node ? (key "), std::string::npos) << out.out;
    ASSERT_NE(a.inst->connections, nullptr);
    ASSERT_NE(b.inst->connections, nullptr);
    EXPECT_EQ(a.inst->deze_sockets->wire, DEZE_WIRE_NET);
    // Initiation, response, keepalive.
    pump(b.inst->deze_sockets);
    pump(a.inst->deze_sockets);
    pump(b.inst->deze_sockets);
    const NET_PEER *pa_peer = a.inst->connections->net_peer;
    const NET_PEER *pb_peer = b.inst->connections->net_peer;
    ASSERT_NE(pa_peer, nullptr);
    ASSERT_NE(pb_peer, nullptr);
    ASSERT_NE(pa_peer->current, nullptr);
    ASSERT_NE(pb_peer->current, nullptr);
    EXPECT_EQ(pa_peer->current->keys.remote_index, pb_peer->current->keys.local_index);
    EXPECT_EQ(b.inst->connections->peer_node_id, 0xAu);
    EXPECT_EQ(a.inst->connections->peer_node_id, 0xBu);
}

TEST(NetSetup, TwoEndpointsFromConfigurationShakeHandsOverIpv4) {
    setup_pair(false);
}

TEST(NetSetup, TwoEndpointsFromConfigurationShakeHandsOverIpv6) {
    setup_pair(true);
}

TEST(NetSetup, RefusedSections) {
    TestNode a(0xA);
    CFG_SERVER *net = a.add_server("wan", loopback4(free_port()));
    net->wire = CFG_WIRE_NET;
    CFG_SERVER *inproc = a.add_server("lan", loopback4(free_port()));
    CFG_CLIENT *mixed = a.add_client("mixed", TestNode(0xC).public_key_hex().c_str());
    TestNode::add_link(mixed, net, loopback4(1));
    TestNode::add_link(mixed, inproc, loopback4(2));
    a.add_client("badkey", std::string(128, 'f').c_str());
    const Captured out = capture([&] { init_connections(a.inst); });
    EXPECT_NE(out.err.find("ERROR: init_connections: client mixed has links over servers of both "
                           "wires; not set up\n"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("ERROR: init_connections: client badkey has no valid peer public key; "
                           "not set up\n"),
              std::string::npos)
        << out.err;
    EXPECT_EQ(a.inst->connections_count, 0);
}

} // namespace

namespace {

// Both sides call at the same moment: their initiations cross, each side
// completes its own handshake as initiator and keeps the other's as its
// previous session, so data flows both ways at once.
TEST(NetScenario, BothSidesCallAtOnce) {
    NetPair p;
    const sockaddr_storage back = p.relay->server_side_addr();
    ASSERT_NE(deze_link_new(p.answerer->conn, p.answerer->sock, &back, 0), nullptr);
    p.start();
    p.relay->step(); // the relay learns the caller's address from its initiation
    net_peer_start(p.answerer->peer());
    p.settle_all();
    ASSERT_NE(p.caller->peer()->current, nullptr);
    ASSERT_NE(p.answerer->peer()->current, nullptr);
    for (uint16_t id = 0x0100; id < 0x0104; id++) {
        EXPECT_EQ(p.send_to_answerer(id), 0);
        EXPECT_EQ(p.send_to_caller(id), 0);
    }
    p.settle_all();
    for (uint16_t id = 0x0100; id < 0x0104; id++) {
        EXPECT_TRUE(stored(p.answerer->conn, id)) << id;
        EXPECT_TRUE(stored(p.caller->conn, id)) << id;
    }
    EXPECT_EQ(p.answerer->drops(NET_DROP_UNKNOWN_INDEX) + p.caller->drops(NET_DROP_UNKNOWN_INDEX),
              0u);
}

} // namespace

namespace {

// The lines a user reads of a peer's handshakes and sessions, exactly.
TEST(NetScenario, LinesOfHandshakesAndSessions) {
    NetPair p;
    auto name = [](const NetNode &n, uint64_t node) {
        char key[9];
        for (int i = 0; i < 4; i++)
            snprintf(key + 2 * i, 3, "%02x", n.inst()->my_keys.public_key[i]);
        char buf[64];
        snprintf(buf, sizeof buf, "node %llx (key %s)", static_cast<unsigned long long>(node), key);
        return std::string(buf);
    };
    const std::string relay_port = std::to_string(bound_port(p.relay->client_side));
    const std::string b = name(*p.answerer, 0xB0B), a = name(*p.caller, 0xA11CE);
    const std::string unknown_b = "node ?" + b.substr(b.find(" ("));
    Captured c = capture([&] {
        p.start();
        p.settle_all();
    });
    EXPECT_EQ(c.out, "[NET] handshake with " + unknown_b + ": initiation sent to 127.0.0.1:" +
                         relay_port + "\n[NET] handshake with " + a + ": initiation from 127.0.0.1:" +
                         std::to_string(bound_port(p.relay->server_side)) +
                         " answered\n[NET] session established with " + b +
                         "\n[NET] session established with " + a + "\n");
    // Nothing goes through from now on: the caller's data goes unanswered,
    // the round it starts gives up, and 540 s after its session was made the
    // answerer wipes it.
    p.relay->script = [](relay_dir, size_t) { return verdict::drop; };
    c = capture([&] {
        p.send_to_answerer(0x0100);
        p.advance(NET_ZERO_KEYS_AFTER + NET_REKEY_TIMEOUT, S);
    });
    EXPECT_NE(c.out.find("[NET] handshake with " + b + ": no response, initiation 2 sent to "
                         "127.0.0.1:" + relay_port + "\n"),
              std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("[NET] no response after 90 s, waiting for traffic to call again: " + b +
                         "\n"),
              std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("[NET] sessions wiped after 540 s without a new one: " + a + "\n"),
              std::string::npos)
        << c.out;
    EXPECT_EQ(p.answerer->peer()->current, nullptr);
    EXPECT_EQ(p.answerer->peer()->previous, nullptr);
    EXPECT_EQ(c.err, "");
}

} // namespace

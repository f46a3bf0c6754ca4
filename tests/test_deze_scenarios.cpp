// The transport against ordinary network events, in one process on
// loopback: a client and a server endpoint with a scripted lossy relay
// between them. Nothing waits for a timer: the test fires the client's INIT
// retry itself and moves the secure channel's clock by the retry interval,
// so minutes of waiting take no time and every run sees the same events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "crypto_backend.h"
#include "deze_connections.h"
#include "deze_test_support.h"
#include "lossy_relay.h"

namespace {

using namespace deze_test;

constexpr size_t kPackets = 6;

// A client endpoint with one connection to the server, its link pointing at
// the relay.
struct ClientSide {
    TestNode node;
    DEZE_SOCKET *e_sock = nullptr;
    DEZE_CONN *deze = nullptr;

    ClientSide(uint64_t node_id, const sockaddr_storage *bind_to = nullptr) : node(node_id) {
        sockaddr_storage any = loopback4(0);
        e_sock = deze_socket_add(node.inst, bind_to ? bind_to : &any, 0, 0, 0);
    }
    // A connection to the server (peer key given), as the setup from
    // configuration makes it; its link sends the first request at once.
    DEZE_LINK *connect(const SC_MYKEYS &server_keys, const sockaddr_storage &to) {
        if (!deze) {
            deze = deze_connection_create(node.inst);
            EXPECT_EQ(sc_set_peer_public_key(&deze->crypto_ctx,
                                             reinterpret_cast<const char *>(server_keys.public_key),
                                             0),
                      SC_OK);
            deze->peer_node_id = 1;
        }
        return deze_link_new(deze, e_sock, &to, 0);
    }
    // Gone as a destroyed instance goes: connection and links closed.
    void drop_connection() {
        deze_connection_close(deze);
        deze = nullptr;
    }
};

std::vector<uint8_t> inner_packet(uint16_t id) {
    return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x12, 0x34, 0x00, 'p',
            static_cast<uint8_t>(id)};
}

bool stored(const DEZE_CONN *deze, uint16_t id) {
    for (const rx_packet *p = deze ? deze->rx_list : nullptr; p; p = p->next)
        if (p->id == id) return true;
    return false;
}

// Ids of the inner packets of a test: the high byte is never 3 or 5 (those
// are taken for INIT responses).
uint16_t packet_id(size_t i) {
    return static_cast<uint16_t>(0x0100 + i);
}

struct Pair {
    TestNode server{0x5E, 1400};
    DEZE_SOCKET *ssock = nullptr;
    ClientSide client{0xC1};
    std::unique_ptr<LossyRelay> relay;
    DEZE_LINK *link = nullptr;
    uint64_t elapsed = 0; // simulated time-base units since the start
    int64_t start_second = 0;

    Pair() {
        ssock = server.bind_loopback();
        relay = std::make_unique<LossyRelay>(loopback4(bound_port(ssock->fd)));
        start_second = g_test_second;
    }
    void start() { link = client.connect(server.inst->my_keys, relay->client_side_addr()); }
    void advance(uint64_t units) {
        elapsed += units;
        g_test_second = start_second + static_cast<int64_t>(elapsed / DEZE_UNITS_PER_SECOND);
    }
    void settle_all() { settle(relay.get(), {ssock, client.e_sock}); }
    // The retry timer of a client link, fired by hand after its interval.
    void retry(DEZE_LINK *l) {
        advance(l->init_timeout);
        if (l->init_timer) uasync_cancel_timeout(client.node.inst->ua, l->init_timer);
        l->init_timer = nullptr;
        deze_link_init_timer_cbk(l);
    }
    // Delivers and retries until the link is initialized; false when it
    // is not after `max_retries` retries.
    bool handshake(DEZE_LINK *l, int max_retries = 40) {
        settle_all();
        for (int i = 0; i < max_retries && !l->initialized; i++) {
            retry(l);
            settle_all();
        }
        return l->initialized != 0;
    }
    DEZE_CONN *server_conn() const { return server.inst->connections; }
    void send_to_server(uint16_t id) {
        const auto p = inner_packet(id);
        const sockaddr_storage to = relay->client_side_addr();
        EXPECT_GT(deze_connections_send(client.e_sock, p.data(), p.size(),
                                        reinterpret_cast<const sockaddr *>(&to),
                                        sizeof(sockaddr_in)),
                  0);
    }
    void send_to_client(uint16_t id) {
        const auto p = inner_packet(id);
        const sockaddr_storage to = relay->server_side_addr();
        EXPECT_GT(deze_connections_send(ssock, p.data(), p.size(),
                                        reinterpret_cast<const sockaddr *>(&to),
                                        sizeof(sockaddr_in)),
                  0);
    }
    // Sends kPackets inner packets each way, one datagram each; the relay
    // index of packet i in a direction is first[d] + i.
    void traffic(size_t first[2], uint16_t base = 0) {
        first[0] = relay->count(relay_dir::to_server);
        first[1] = relay->count(relay_dir::to_client);
        for (size_t i = 0; i < kPackets; i++) {
            send_to_server(packet_id(base + i));
            settle_all();
            send_to_client(packet_id(base + i));
            settle_all();
        }
    }
    // Both directions carry packets, sent after everything before.
    void expect_both_directions_work(uint16_t base) {
        size_t first[2];
        traffic(first, base);
        for (size_t i = 0; i < kPackets; i++) {
            EXPECT_TRUE(stored(server_conn(), packet_id(base + i))) << "to server " << i;
            EXPECT_TRUE(stored(client.deze, packet_id(base + i))) << "to client " << i;
        }
    }
};

// Any one datagram lost, in either direction, at any point: the first
// request, its response, a retried request, any inner packet. The handshake
// completes and every later datagram of that direction opens.
TEST(Scenario, AnySingleLostDatagram) {
    for (relay_dir dir : {relay_dir::to_server, relay_dir::to_client})
        for (size_t lost = 0; lost < 8; lost++) {
            SCOPED_TRACE(testing::Message()
                         << (dir == relay_dir::to_server ? "to server" : "to client")
                         << " datagram " << lost);
            Pair p;
            p.relay->script = [&](relay_dir d, size_t i) {
                return d == dir && i == lost ? verdict::drop : verdict::forward;
            };
            p.start();
            ASSERT_TRUE(p.handshake(p.link));
            size_t first[2];
            p.traffic(first);
            EXPECT_EQ(p.server.inst->connections_count, 1);
            EXPECT_EQ(count_links(p.server_conn()), 1u);
            const int d = static_cast<int>(dir);
            for (size_t i = 0; i < kPackets; i++) {
                const bool lost_here = first[d] + i == lost;
                EXPECT_EQ(stored(p.server_conn(), packet_id(i)),
                          !(dir == relay_dir::to_server && lost_here))
                    << i;
                EXPECT_EQ(stored(p.client.deze, packet_id(i)),
                          !(dir == relay_dir::to_client && lost_here))
                    << i;
            }
        }
}

// A lost INIT response: the retried request arrives from a known address and
// is answered; no second link, nothing rejected.
TEST(Scenario, LostResponseIsAnsweredOnTheRetry) {
    Pair p;
    p.relay->script = [](relay_dir d, size_t i) {
        return d == relay_dir::to_client && i == 0 ? verdict::drop : verdict::forward;
    };
    p.start();
    p.settle_all();
    EXPECT_FALSE(p.link->initialized);
    ASSERT_EQ(p.server.inst->connections_count, 1);
    p.retry(p.link);
    p.settle_all();
    EXPECT_TRUE(p.link->initialized);
    EXPECT_EQ(p.relay->count(relay_dir::to_server), 2u);
    EXPECT_EQ(count_links(p.server_conn()), 1u);
    EXPECT_EQ(p.ssock->pkt_format_errors, 0u);
    p.expect_both_directions_work(0);
}

// Up to 15 lost in a row cost only themselves; a 16th in a row ends the
// direction (a documented limit).
TEST(Scenario, BurstsUpToTheWindow) {
    for (size_t burst : {15u, 16u}) {
        SCOPED_TRACE(burst);
        Pair p;
        p.start();
        ASSERT_TRUE(p.handshake(p.link));
        const size_t first = p.relay->count(relay_dir::to_server);
        p.relay->script = [&](relay_dir d, size_t i) {
            return d == relay_dir::to_server && i > first && i <= first + burst ? verdict::drop
                                                                                 : verdict::forward;
        };
        for (size_t i = 0; i < burst + 4; i++) {
            p.send_to_server(packet_id(i));
            p.settle_all();
        }
        EXPECT_TRUE(stored(p.server_conn(), packet_id(0)));
        for (size_t i = burst + 1; i < burst + 4; i++)
            EXPECT_EQ(stored(p.server_conn(), packet_id(i)), burst < SC_RX_WINDOW) << i;
    }
}

// Reordered within the window: the later one opens, the earlier one is then
// refused as old; a duplicate opens once.
TEST(Scenario, ReorderedAndDuplicatedDatagrams) {
    Pair p;
    p.start();
    ASSERT_TRUE(p.handshake(p.link));
    const size_t first = p.relay->count(relay_dir::to_server);
    p.relay->script = [&](relay_dir d, size_t i) {
        if (d != relay_dir::to_server) return verdict::forward;
        if (i == first + 1) return verdict::hold;
        if (i == first + 3) return verdict::duplicate;
        return verdict::forward;
    };
    for (size_t i = 0; i < 5; i++) {
        p.send_to_server(packet_id(i));
        p.settle_all();
        if (i == 2) {
            p.relay->release(relay_dir::to_server);
            p.settle_all();
        }
    }
    EXPECT_FALSE(stored(p.server_conn(), packet_id(1))); // overtaken, then refused
    for (size_t i : {0u, 2u, 3u, 4u})
        EXPECT_TRUE(stored(p.server_conn(), packet_id(i))) << i;
    EXPECT_EQ(p.ssock->pkt_format_errors, 2u); // the late one and the duplicate
    EXPECT_EQ(p.ssock->errorcode, DEZE_RECV_DECRYPT);
}

// A server that comes up after its client, from a few hundred milliseconds
// to minutes: the client's counters start over after every 16 unanswered
// requests, and the handshake completes within about one retry interval
// once the server is up (plus at most the second a restarted counter waits
// for).
TEST(Scenario, LateServer) {
    for (uint64_t late : {3000u, 20000u, 1800000u}) { // 300 ms, 2 s, 3 minutes
        SCOPED_TRACE(late);
        Pair p;
        p.relay->server_up = false;
        p.start();
        p.settle_all();
        while (p.elapsed < late) {
            p.retry(p.link);
            p.settle_all();
        }
        EXPECT_FALSE(p.link->initialized);
        EXPECT_LT(p.client.deze->crypto_ctx.tx_counter, SC_RX_WINDOW);
        p.relay->server_up = true;
        const uint64_t up_at = p.elapsed;
        ASSERT_TRUE(p.handshake(p.link, 200));
        EXPECT_LE(p.elapsed - up_at, static_cast<uint64_t>(p.link->init_timeout) + 10000u);
        EXPECT_EQ(p.server.inst->connections_count, 1);
        p.expect_both_directions_work(0);
    }
}

// Responses held back until the client has started its counters over and
// sent its first request after the restart: most answers to the requests
// before are too old to open by then, the youngest one opens first (the
// client takes it for its handshake), and the last comes from the server's
// connection, which started over for the restarted request. The client ends
// in step with the server in both directions.
TEST(Scenario, ResponsesFromBeforeAndAfterARestart) {
    Pair p;
    bool holding = true;
    p.relay->script = [&](relay_dir d, size_t) {
        return d == relay_dir::to_client && holding ? verdict::hold : verdict::forward;
    };
    p.start();
    p.settle_all();
    // Until the first request after the restart has gone out (the restarted
    // counter waits for a new second): the server has started over with it,
    // and its answers to the requests before are still young enough to open.
    const sc_context_t &ctx = p.client.deze->crypto_ctx;
    while (!(p.client.deze->counters_restarted && ctx.tx_counter >= 1)) {
        p.retry(p.link);
        p.settle_all();
    }
    EXPECT_FALSE(p.link->initialized);
    EXPECT_EQ(p.server_conn()->crypto_ctx.rx_counter, 1u); // started over
    holding = false;
    p.relay->release(relay_dir::to_client);
    p.settle_all();
    ASSERT_TRUE(p.link->initialized);
    EXPECT_GT(p.client.e_sock->pkt_format_errors, 0u); // the old answers
    EXPECT_EQ(p.server.inst->connections_count, 1);
    p.expect_both_directions_work(0);
}

// A client destroyed and made again with the same keys and node id, fresh
// counters, while the server runs: from the same address (the server's old
// link) and from a new one. It reconnects, and the server's one connection
// starts over with the new counters.
TEST(Scenario, RecreatedClientReconnects) {
    for (bool same_address : {true, false}) {
        SCOPED_TRACE(same_address);
        Pair p;
        p.start();
        ASSERT_TRUE(p.handshake(p.link));
        p.expect_both_directions_work(0);
        DEZE_CONN *server_conn = p.server_conn();

        p.client.drop_connection();
        if (!same_address)
            p.relay = std::make_unique<LossyRelay>(loopback4(bound_port(p.ssock->fd)));
        p.start();
        ASSERT_TRUE(p.handshake(p.link));
        EXPECT_EQ(p.server.inst->connections_count, 1);
        EXPECT_EQ(p.server_conn(), server_conn);
        EXPECT_EQ(count_links(server_conn), same_address ? 1u : 2u);
        p.expect_both_directions_work(0x10);
    }
}

// Each end's datagrams sent back to it from its peer's address, the
// handshake's response among them: both directions use one key and one nonce
// input, so they would open as the peer's. None is stored or taken for a
// response, and the genuine traffic after them opens both ways.
TEST(Scenario, ReflectedDatagramsAreRefused) {
    Pair p;
    p.start();
    ASSERT_TRUE(p.handshake(p.link));
    const auto last = [&](relay_dir d) { return p.relay->seen[static_cast<int>(d)].back(); };
    p.relay->inject(relay_dir::to_server, last(relay_dir::to_client)); // the response
    p.settle_all();
    const uint64_t refused = p.client.e_sock->pkt_format_errors + p.ssock->pkt_format_errors;
    for (size_t i = 0; i < 20; i++) {
        p.send_to_server(packet_id(i));
        p.settle_all();
        p.relay->inject(relay_dir::to_client, last(relay_dir::to_server));
        p.send_to_client(packet_id(0x80 + i));
        p.settle_all();
        p.relay->inject(relay_dir::to_server, last(relay_dir::to_client));
        p.settle_all();
    }
    for (size_t i = 0; i < 20; i++) {
        EXPECT_FALSE(stored(p.client.deze, packet_id(i))) << i;
        EXPECT_FALSE(stored(p.server_conn(), packet_id(0x80 + i))) << i;
    }
    EXPECT_EQ(p.client.e_sock->pkt_format_errors + p.ssock->pkt_format_errors, refused + 40);
    p.expect_both_directions_work(0x40);
}

// A client made again with the same keys, whose requests the server has not
// seen yet, given the earlier connection's INIT response and an inner packet
// of the server sent again a second later (both would still open): its
// link stays uninitialized and nothing is stored; once the server hears it,
// the handshake completes and both directions work.
TEST(Scenario, RecreatedClientRefusesTheEarlierConnectionsMessages) {
    Pair p;
    p.start();
    ASSERT_TRUE(p.handshake(p.link));
    const auto &to_client = p.relay->seen[static_cast<int>(relay_dir::to_client)];
    const std::vector<uint8_t> response = to_client.back();
    p.send_to_client(packet_id(0x70));
    p.settle_all();
    const std::vector<uint8_t> inner = to_client.back();
    ASSERT_TRUE(stored(p.client.deze, packet_id(0x70)));

    p.client.drop_connection();
    p.relay->server_up = false;
    p.advance(DEZE_UNITS_PER_SECOND);
    p.start();
    p.settle_all();
    ASSERT_GE(p.client.deze->crypto_ctx.tx_counter, 1u); // a request went out
    for (const auto &old : {response, inner}) {
        p.relay->inject(relay_dir::to_client, old);
        p.settle_all();
    }
    EXPECT_FALSE(p.link->initialized);
    EXPECT_FALSE(stored(p.client.deze, packet_id(0x70)));
    EXPECT_EQ(p.client.e_sock->pkt_format_errors, 2u);

    p.relay->server_up = true;
    ASSERT_TRUE(p.handshake(p.link));
    p.expect_both_directions_work(0x20);
}

// Once both ends of a connection have closed, no cipher context of the
// thread keeps a copy of their session key.
TEST(Scenario, ClosedConnectionsLeaveNoCopyOfTheirKey) {
    Pair p;
    p.start();
    ASSERT_TRUE(p.handshake(p.link));
    p.expect_both_directions_work(0);
    uint8_t key[SC_SESSION_KEY_SIZE];
    memcpy(key, p.client.deze->crypto_ctx.session_key, sizeof key);
    ASSERT_GT(crypto_ccm_key_copies(key), 0);
    p.client.drop_connection();
    deze_connection_close(p.server_conn());
    EXPECT_EQ(crypto_ccm_key_copies(key), 0);
}

// A captured INIT request sent again from another address, 1 ms, 1 s and 2 s
// after the original: no link, no reset, no answer, and the connection
// keeps working both ways.
TEST(Scenario, ReplayedRequestFromAnotherAddress) {
    for (int64_t later : {0, 1, 2}) {
        SCOPED_TRACE(later);
        Pair p;
        p.start();
        ASSERT_TRUE(p.handshake(p.link));
        const std::vector<uint8_t> captured = p.relay->seen[0][0];
        size_t first[2];
        p.traffic(first);
        DEZE_CONN *deze = p.server_conn();
        ASSERT_NE(deze->rx_list, nullptr);

        p.advance(static_cast<uint64_t>(later) * DEZE_UNITS_PER_SECOND + 10);
        UdpPeer attacker;
        attacker.send_to(bound_port(p.ssock->fd), captured);
        settle(nullptr, {p.ssock});
        EXPECT_EQ(p.ssock->pkt_format_errors, 1u);
        EXPECT_EQ(p.server.inst->connections_count, 1);
        EXPECT_EQ(count_links(deze), 1u);
        EXPECT_NE(deze->rx_list, nullptr); // not reset
        EXPECT_TRUE(attacker.receive(20).empty());
        p.expect_both_directions_work(0x10);
    }
}

// A genuine second path of the client (a second link, its own relay) joins
// the same server connection; both links carry the handshake.
TEST(Scenario, SecondPathJoinsTheConnection) {
    Pair p;
    p.start();
    ASSERT_TRUE(p.handshake(p.link));
    LossyRelay second(loopback4(bound_port(p.ssock->fd)));
    DEZE_LINK *l2 = p.client.connect(p.server.inst->my_keys, second.client_side_addr());
    for (int i = 0; i < 3 && !l2->initialized; i++) {
        settle(&second, {p.ssock, p.client.e_sock});
        if (!l2->initialized) p.retry(l2);
    }
    settle(&second, {p.ssock, p.client.e_sock});
    EXPECT_TRUE(l2->initialized);
    EXPECT_EQ(p.server.inst->connections_count, 1);
    EXPECT_EQ(count_links(p.server_conn()), 2u);
    EXPECT_EQ(p.ssock->pkt_format_errors, 0u);
    p.expect_both_directions_work(0x20);
}

// Two clients whose addresses hash alike: both complete their handshakes and
// both links work.
TEST(Scenario, CollidingClientAddresses) {
    TestNode server{0x5E, 1400};
    DEZE_SOCKET *ssock = server.bind_loopback();
    const sockaddr_storage to = loopback4(bound_port(ssock->fd));
    std::unique_ptr<ClientSide> a, b;
    for (const auto &[x, y] : colliding_addresses(8)) {
        a = std::make_unique<ClientSide>(0xA1, &x);
        b = std::make_unique<ClientSide>(0xB2, &y);
        if (a->e_sock && b->e_sock) break;
    }
    ASSERT_TRUE(a && a->e_sock && b && b->e_sock) << "no colliding pair could be bound";
    ASSERT_EQ(sockaddr_hash(&a->e_sock->local_addr), sockaddr_hash(&b->e_sock->local_addr));
    DEZE_LINK *la = a->connect(server.inst->my_keys, to);
    DEZE_LINK *lb = b->connect(server.inst->my_keys, to);
    settle(nullptr, {ssock, a->e_sock, b->e_sock});
    EXPECT_TRUE(la->initialized);
    EXPECT_TRUE(lb->initialized);
    EXPECT_EQ(server.inst->connections_count, 2);
    EXPECT_EQ(ssock->num_channels, 2u);
    // The answer is another packet: one byte for byte like a datagram the
    // client sent (same counter, second and bytes) is refused as its own.
    for (ClientSide *c : {a.get(), b.get()}) {
        const uint16_t id = c == a.get() ? 0x0101 : 0x0202;
        const auto pkt = inner_packet(id);
        EXPECT_GT(deze_connections_send(c->e_sock, pkt.data(), pkt.size(),
                                        reinterpret_cast<const sockaddr *>(&to),
                                        sizeof(sockaddr_in)),
                  0);
        const auto answer = inner_packet(id + 0x10);
        const sockaddr_storage back = c->e_sock->local_addr;
        EXPECT_GT(deze_connections_send(ssock, answer.data(), answer.size(),
                                        reinterpret_cast<const sockaddr *>(&back),
                                        sizeof(sockaddr_in)),
                  0);
    }
    settle(nullptr, {ssock, a->e_sock, b->e_sock});
    EXPECT_TRUE(stored(a->deze, 0x0111));
    EXPECT_TRUE(stored(b->deze, 0x0212));
    for (DEZE_CONN *deze = server.inst->connections; deze; deze = deze->next)
        EXPECT_TRUE(stored(deze, deze->peer_node_id == 0xA1 ? 0x0101 : 0x0202))
            << deze->peer_node_id;
    EXPECT_EQ(ssock->pkt_format_errors, 0u);
}

// Junk at the server's port, from a stranger and from the client's own
// address, with datagrams delivered in chunks so that the kernel never
// drops one; the genuine datagrams the flood cost are dropped by the relay
// instead, deterministically.
struct Junk {
    std::mt19937 gen{4242};
    std::vector<uint8_t> next() {
        std::vector<uint8_t> d(1 + gen() % 1400);
        for (auto &b : d)
            b = static_cast<uint8_t>(gen());
        return d;
    }
};

void flood(Pair &p, Junk &junk, UdpPeer &stranger, int count, bool from_client_address) {
    const sockaddr_storage to = loopback4(bound_port(p.ssock->fd));
    Silence quiet;
    for (int i = 0; i < count; i++) {
        const auto d = junk.next();
        const int fd = from_client_address && i % 2 ? p.relay->server_side : stranger.fd;
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof(sockaddr_in));
        if (i % 64 == 63) // loopback has them queued already
            while (readable(p.ssock->fd, 0))
                deze_connections_read_callback(p.ssock->fd, p.ssock);
    }
    settle(nullptr, {p.ssock});
}

TEST(Scenario, FloodDuringAndAfterTheHandshake) {
    Pair p;
    Junk junk;
    UdpPeer stranger;
    // The kernel's share of the flood: the first request is lost.
    p.relay->script = [](relay_dir d, size_t i) {
        return d == relay_dir::to_server && i == 0 ? verdict::drop : verdict::forward;
    };
    flood(p, junk, stranger, 50000, false);
    p.start();
    p.settle_all();
    flood(p, junk, stranger, 25000, false);
    ASSERT_TRUE(p.handshake(p.link));
    flood(p, junk, stranger, 25000, true);
    EXPECT_EQ(p.server.inst->connections_count, 1);
    EXPECT_EQ(p.ssock->num_channels, 1u);
    p.expect_both_directions_work(0);
}

// An established connection sending one inner packet at a time through a
// burst of junk that cost it three of its datagrams: every packet sent
// after the burst is stored.
TEST(Scenario, JunkBurstAgainstAnEstablishedConnection) {
    Pair p;
    Junk junk;
    UdpPeer stranger;
    p.start();
    ASSERT_TRUE(p.handshake(p.link));
    const size_t first = p.relay->count(relay_dir::to_server);
    p.relay->script = [&](relay_dir d, size_t i) {
        return d == relay_dir::to_server && (i == first + 3 || i == first + 5 || i == first + 6)
                   ? verdict::drop
                   : verdict::forward;
    };
    for (size_t i = 0; i < 20; i++) {
        p.send_to_server(packet_id(i));
        if (i >= 2 && i < 8) flood(p, junk, stranger, 200, true);
        p.settle_all();
    }
    for (size_t i = 8; i < 20; i++)
        EXPECT_TRUE(stored(p.server_conn(), packet_id(i))) << i;
}

} // namespace

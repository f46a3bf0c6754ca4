// The TUN device's offloads: a TCP super-packet cut into segments (each
// segment's lengths, sequence number, flags and checksums, the checksums
// verified here by a computation of the test's own), a checksum the kernel
// left to finish, and segments joined into a super-packet again: every
// reason a run is broken, and what a run gives parsing back to the same
// bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "net_offload.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, CWR = 0x80;
constexpr size_t TCP_OPTIONS = 12; // NOP, NOP, timestamps

// Network-order fields, read and written through the socket library's
// conversions.
uint16_t get16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return ntohs(v);
}
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}
void put16(uint8_t *p, uint32_t v) {
    const uint16_t n = htons(static_cast<uint16_t>(v));
    memcpy(p, &n, 2);
}
void put32(uint8_t *p, uint32_t v) {
    const uint32_t n = htonl(v);
    memcpy(p, &n, 4);
}

// The one's complement sum of 16-bit big-endian words, one at a time: the
// test's own computation, apart from the module's.
uint32_t add_words(const uint8_t *p, size_t n, uint32_t sum) {
    for (size_t i = 0; i < n; i++)
        sum += i % 2 == 0 ? static_cast<uint32_t>(p[i]) << 8 : p[i];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

bool is_v6(const bytes &p) {
    return p[0] >> 4 == 6;
}
size_t ip_head(const bytes &p) {
    return is_v6(p) ? 40 : static_cast<size_t>(p[0] & 0x0F) * 4;
}
size_t tcp_head(const bytes &p) {
    return static_cast<size_t>(p[ip_head(p) + 12] >> 4) * 4;
}

// The sum of the pseudo-header of a TCP or UDP packet of protocol proto.
uint32_t pseudo(const bytes &p, uint8_t proto) {
    const size_t l4 = p.size() - ip_head(p);
    uint32_t sum = is_v6(p) ? add_words(p.data() + 8, 32, 0) : add_words(p.data() + 12, 8, 0);
    return sum + proto + static_cast<uint32_t>(l4 >> 16) + static_cast<uint32_t>(l4 & 0xFFFF);
}

// Whether the transport checksum of a packet (TCP or UDP) is right.
bool l4_checksum_ok(const bytes &p, uint8_t proto = 6) {
    const size_t at = ip_head(p);
    return add_words(p.data() + at, p.size() - at, pseudo(p, proto)) == 0xFFFF;
}
bool ipv4_checksum_ok(const bytes &p) {
    return add_words(p.data(), ip_head(p), 0) == 0xFFFF;
}

// Sets the TCP checksum (and IPv4's) of a packet by the test's computation.
void seal(bytes &p) {
    const size_t at = ip_head(p);
    if (!is_v6(p)) {
        put16(&p[10], 0);
        put16(&p[10], ~add_words(p.data(), at, 0) & 0xFFFF);
    }
    put16(&p[at + 16], 0);
    put16(&p[at + 16], ~add_words(p.data() + at, p.size() - at, pseudo(p, 6)) & 0xFFFF);
}

// A TCP packet of the flow 10.1.0.1:40000 -> 10.1.0.2:5201 (fd01::1 ->
// fd01::2 when v6) with timestamp options, payload bytes counting from
// `seq`, and right checksums.
bytes tcp_packet(bool v6, uint32_t seq, size_t payload, uint8_t flags = ACK) {
    const size_t ip = v6 ? 40 : 20, head = ip + 20 + TCP_OPTIONS;
    bytes p(head + payload, 0);
    if (v6) {
        p[0] = 0x60;
        put16(&p[4], static_cast<uint32_t>(p.size() - 40));
        p[6] = 6;
        p[7] = 64;
        inet_pton(AF_INET6, "fd01::1", &p[8]);
        inet_pton(AF_INET6, "fd01::2", &p[24]);
    } else {
        p[0] = 0x45;
        put16(&p[2], static_cast<uint32_t>(p.size()));
        put16(&p[4], 0x1234);
        p[6] = 0x40; // DF
        p[8] = 64;
        p[9] = 6;
        inet_pton(AF_INET, "10.1.0.1", &p[12]);
        inet_pton(AF_INET, "10.1.0.2", &p[16]);
    }
    uint8_t *t = &p[ip];
    put16(t, 40000);
    put16(t + 2, 5201);
    put32(t + 4, seq);
    put32(t + 8, 0xA0B0C0D0);
    t[12] = (20 + TCP_OPTIONS) / 4 << 4;
    t[13] = flags;
    put16(t + 14, 501);
    const uint8_t options[TCP_OPTIONS] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
    memcpy(t + 20, options, sizeof options);
    for (size_t i = 0; i < payload; i++)
        p[head + i] = static_cast<uint8_t>((seq + i) * 7);
    seal(p);
    return p;
}

net_offload_header gso(bool v6, uint16_t mss) {
    net_offload_header h{};
    h.flags = NET_OFFLOAD_NEEDS_CSUM;
    h.gso_type = v6 ? NET_OFFLOAD_GSO_TCPV6 : NET_OFFLOAD_GSO_TCPV4;
    h.gso_size = mss;
    return h;
}

// Every segment of a super-packet.
std::vector<bytes> cut_all(const bytes &super, const net_offload_header &h) {
    net_offload_cut cut{};
    std::vector<bytes> out;
    if (net_offload_cut_begin(&cut, &h, super.data(), super.size()) != 0) return out;
    bytes seg(net_offload_cut_first_size(&cut));
    for (size_t n; (n = net_offload_cut_next(&cut, seg.data())) > 0;)
        out.emplace_back(seg.begin(), seg.begin() + static_cast<long>(n));
    return out;
}

// A run over a buffer of its own.
struct run_fixture {
    bytes buf = bytes(NET_OFFLOAD_PACKET_MAX);
    net_offload_run run{};
    run_fixture() { run.buf = buf.data(); }
    net_offload_join_t join(const bytes &p, bool *same = nullptr) {
        bool s = false;
        const net_offload_join_t r = net_offload_join(&run, p.data(), p.size(), &s);
        if (same) *same = s;
        return r;
    }
    bytes end(net_offload_header *h) {
        const size_t n = net_offload_run_end(&run, h);
        return bytes(buf.begin(), buf.begin() + static_cast<long>(n));
    }
};

TEST(NetOffload, ASuperPacketIsCutIntoSegmentsOfGsoSize) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "TCPv6" : "TCPv4");
        const uint32_t seq = 0xFFFFF000; // the sequence numbers wrap within the packet
        const bytes super = tcp_packet(v6, seq, 3 * 1000 + 500, ACK | PSH | FIN | CWR);
        const std::vector<bytes> segs = cut_all(super, gso(v6, 1000));
        ASSERT_EQ(segs.size(), 4U);
        const size_t head = ip_head(super) + tcp_head(super);
        for (size_t i = 0; i < segs.size(); i++) {
            SCOPED_TRACE(i);
            const bytes &s = segs[i];
            const size_t payload = i < 3 ? 1000 : 500;
            ASSERT_EQ(s.size(), head + payload);
            if (v6) {
                EXPECT_EQ(get16(&s[4]), s.size() - 40);
            } else {
                EXPECT_EQ(get16(&s[2]), s.size());
                EXPECT_EQ(get16(&s[4]), 0x1234 + i);
                EXPECT_TRUE(ipv4_checksum_ok(s));
            }
            EXPECT_TRUE(l4_checksum_ok(s));
            const uint8_t *t = &s[ip_head(s)];
            EXPECT_EQ(get32(t + 4), seq + 1000 * i);
            const uint8_t want = ACK | (i == 0 ? CWR : 0) | (i == 3 ? PSH | FIN : 0);
            EXPECT_EQ(t[13], want);
            // The rest of the headers (ports, ack, window, options) and the
            // payload are the super-packet's.
            EXPECT_EQ(memcmp(t + 8, &super[ip_head(super) + 8], 5), 0);
            EXPECT_EQ(memcmp(t + 14, &super[ip_head(super) + 14], 2), 0);
            EXPECT_EQ(memcmp(t + 20, &super[ip_head(super) + 20], TCP_OPTIONS), 0);
            EXPECT_EQ(memcmp(&s[head], &super[head + 1000 * i], payload), 0);
        }
    }
}

TEST(NetOffload, SegmentCountsFollowThePayload) {
    const struct {
        size_t payload;
        uint16_t mss;
        size_t segments;
        size_t last;
    } cases[] = {
        {2000, 1000, 2, 1000}, // an exact multiple: no empty segment after it
        {999, 1000, 1, 999},   // less than one segment
        {1001, 1000, 2, 1},    // a last segment of one byte
        {0, 1000, 1, 0},       // headers alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        const bytes super = tcp_packet(false, 1, c.payload);
        const std::vector<bytes> segs = cut_all(super, gso(false, c.mss));
        ASSERT_EQ(segs.size(), c.segments);
        EXPECT_EQ(segs.back().size() - 52, c.last);
        EXPECT_TRUE(l4_checksum_ok(segs.back()));
    }
}

TEST(NetOffload, WhatIsNoSuperPacketIsNotCut) {
    const bytes v4 = tcp_packet(false, 1, 3000);
    bytes udp = v4;
    udp[9] = 17;
    bytes short_v4 = v4;
    put16(&short_v4[2], 2000); // says less than was read
    bytes short_tcp(v4.begin(), v4.begin() + 30);
    put16(&short_tcp[2], 30);
    const bytes v6 = tcp_packet(true, 1, 3000);
    bytes v6_ext = v6;
    v6_ext[6] = 0; // a hop-by-hop header before TCP
    const struct {
        const char *what;
        const bytes *packet;
        net_offload_header h;
    } cases[] = {
        {"gso_size 0", &v4, gso(false, 0)},
        {"IPv4 said to be IPv6", &v4, gso(true, 1000)},
        {"IPv6 said to be IPv4", &v6, gso(false, 1000)},
        {"not TCP", &udp, gso(false, 1000)},
        {"IP length disagrees", &short_v4, gso(false, 1000)},
        {"TCP header cut short", &short_tcp, gso(false, 1000)},
        {"IPv6 extension header", &v6_ext, gso(true, 1000)},
    };
    for (const auto &c : cases) {
        net_offload_cut cut{};
        EXPECT_EQ(net_offload_cut_begin(&cut, &c.h, c.packet->data(), c.packet->size()), -1)
            << c.what;
    }
}

TEST(NetOffload, AChecksumLeftToTheDeviceIsFinished) {
    for (const uint8_t proto : {uint8_t{6}, uint8_t{17}}) {
        for (const bool v6 : {false, true}) {
            SCOPED_TRACE(std::to_string(proto) + (v6 ? " v6" : " v4"));
            bytes p = tcp_packet(v6, 77, 301); // odd length: the last byte stands alone
            const size_t at = ip_head(p), field = proto == 6 ? 16 : 6;
            if (proto == 17) {
                (v6 ? p[6] : p[9]) = 17;
                put16(&p[at + 4], static_cast<uint32_t>(p.size() - at));
            }
            // What the kernel leaves: the pseudo-header's sum in the field.
            put16(&p[at + field], add_words(nullptr, 0, pseudo(p, proto)));
            net_offload_header h{};
            h.flags = NET_OFFLOAD_NEEDS_CSUM;
            h.csum_start = static_cast<uint16_t>(at);
            h.csum_offset = static_cast<uint16_t>(field);
            ASSERT_EQ(net_offload_finish_checksum(&h, p.data(), p.size()), 0);
            EXPECT_TRUE(l4_checksum_ok(p, proto));

            // Data whose checksum comes out 0 gets 0xFFFF: the same sum, and
            // not UDP's "none".
            const uint16_t was = get16(&p[at + field]);
            put16(&p[at + field], add_words(nullptr, 0, pseudo(p, proto)));
            const uint32_t word = get16(&p[at + 40]) + uint32_t{was}; // the sum becomes 0xFFFF
            put16(&p[at + 40], (word & 0xFFFF) + (word >> 16));
            ASSERT_EQ(net_offload_finish_checksum(&h, p.data(), p.size()), 0);
            EXPECT_EQ(get16(&p[at + field]), 0xFFFF);
            EXPECT_TRUE(l4_checksum_ok(p, proto));
        }
    }
    bytes p = tcp_packet(false, 1, 10);
    net_offload_header h{};
    h.csum_start = static_cast<uint16_t>(p.size() - 1);
    h.csum_offset = 0;
    EXPECT_EQ(net_offload_finish_checksum(&h, p.data(), p.size()), -1);
    h.csum_start = 20;
    h.csum_offset = 0xFFFF;
    EXPECT_EQ(net_offload_finish_checksum(&h, p.data(), p.size()), -1);
}

TEST(NetOffload, SegmentsThatContinueEachOtherJoinIntoTheSuperPacket) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "TCPv6" : "TCPv4");
        const bytes super = tcp_packet(v6, 0xFFFFFC00, 5 * 1200 + 700, ACK | PSH);
        const std::vector<bytes> segs = cut_all(super, gso(v6, 1200));
        ASSERT_EQ(segs.size(), 6U);
        run_fixture r;
        for (const bytes &s : segs)
            EXPECT_EQ(r.join(s), NET_OFFLOAD_JOINED);
        net_offload_header h{};
        bytes joined = r.end(&h);
        EXPECT_EQ(r.run.len, 0U);
        EXPECT_EQ(h.flags, NET_OFFLOAD_NEEDS_CSUM);
        EXPECT_EQ(h.gso_type, v6 ? NET_OFFLOAD_GSO_TCPV6 : NET_OFFLOAD_GSO_TCPV4);
        EXPECT_EQ(h.gso_size, 1200);
        EXPECT_EQ(h.hdr_len, ip_head(super) + tcp_head(super));
        EXPECT_EQ(h.csum_start, ip_head(super));
        EXPECT_EQ(h.csum_offset, 16);
        // The checksum field holds the pseudo-header's sum for the whole
        // super-packet; the rest are its bytes.
        ASSERT_EQ(joined.size(), super.size());
        const size_t field = ip_head(super) + 16;
        EXPECT_EQ(get16(&joined[field]), add_words(nullptr, 0, pseudo(super, 6)));
        if (!v6) {
            EXPECT_TRUE(ipv4_checksum_ok(joined));
        }
        bytes want = super;
        put16(&want[field], get16(&joined[field]));
        EXPECT_EQ(joined, want);
        // Cut again, it gives the same segments.
        EXPECT_EQ(cut_all(joined, h), segs);
    }
}

TEST(NetOffload, ARunOfOneSegmentIsTheSegmentAsItCame) {
    run_fixture r;
    const bytes p = tcp_packet(false, 5, 100);
    ASSERT_EQ(r.join(p), NET_OFFLOAD_JOINED);
    net_offload_header h{};
    EXPECT_EQ(r.end(&h), p);
    EXPECT_EQ(h.flags, NET_OFFLOAD_DATA_VALID);
    EXPECT_EQ(h.gso_type, NET_OFFLOAD_GSO_NONE);
}

// A segment changed by `change`, checksums sealed again.
template <typename F>
bytes changed(bytes p, F change) {
    change(p);
    seal(p);
    return p;
}

TEST(NetOffload, EveryReasonARunEnds) {
    // The run: two segments of 1000 bytes from sequence number 1000; the
    // next one continues at 3000.
    const auto next = [](size_t payload = 1000, uint8_t flags = ACK) {
        return tcp_packet(false, 3000, payload, flags);
    };
    const auto tcp = [](bytes &p) { return &p[20]; };
    bytes bad_sum = next();
    bad_sum[bad_sum.size() - 1] ^= 1;
    bytes udp = next();
    udp[9] = 17;
    const struct {
        const char *why;
        bytes packet;
        net_offload_join_t want;
        bool same_flow;
    } cases[] = {
        {"a gap", tcp_packet(false, 3001, 1000), NET_OFFLOAD_BREAK, true},
        {"an earlier segment again", tcp_packet(false, 2000, 1000), NET_OFFLOAD_BREAK, true},
        {"another port", changed(next(), [&](bytes &p) { put16(tcp(p), 40001); }),
         NET_OFFLOAD_OTHER_FLOW, false},
        {"another address", changed(next(), [](bytes &p) { p[19] = 3; }), NET_OFFLOAD_OTHER_FLOW,
         false},
        {"FIN", next(1000, ACK | FIN), NET_OFFLOAD_LONE, true},
        {"SYN", next(1000, ACK | SYN), NET_OFFLOAD_LONE, true},
        {"CWR", next(1000, ACK | CWR), NET_OFFLOAD_LONE, true},
        {"no ACK", next(1000, PSH), NET_OFFLOAD_LONE, true},
        {"no payload", next(0), NET_OFFLOAD_LONE, true},
        {"a bad checksum", bad_sum, NET_OFFLOAD_LONE, true},
        {"not TCP", udp, NET_OFFLOAD_LONE, false},
        {"other options", changed(next(), [&](bytes &p) { tcp(p)[27] = 8; }), NET_OFFLOAD_BREAK,
         true},
        {"another ack", changed(next(), [&](bytes &p) { tcp(p)[11] ^= 1; }), NET_OFFLOAD_BREAK,
         true},
        {"another window", changed(next(), [&](bytes &p) { tcp(p)[15] ^= 1; }), NET_OFFLOAD_BREAK,
         true},
        {"another TTL", changed(next(), [](bytes &p) { p[8] = 63; }), NET_OFFLOAD_BREAK, true},
        {"another TOS (ECN)", changed(next(), [](bytes &p) { p[1] = 3; }), NET_OFFLOAD_BREAK, true},
        {"larger than the first", next(1001), NET_OFFLOAD_BREAK, true},
        {"a fragment", changed(next(), [](bytes &p) { p[6] = 0x20; }), NET_OFFLOAD_LONE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        run_fixture r;
        ASSERT_EQ(r.join(tcp_packet(false, 1000, 1000)), NET_OFFLOAD_JOINED);
        ASSERT_EQ(r.join(tcp_packet(false, 2000, 1000)), NET_OFFLOAD_JOINED);
        bool same = !c.same_flow;
        EXPECT_EQ(r.join(c.packet, &same), c.want);
        EXPECT_EQ(same, c.same_flow);
        EXPECT_EQ(r.run.count, 2U); // the run is as it was
        EXPECT_EQ(r.run.len, 52U + 2000U);
    }
}

TEST(NetOffload, AShortOrPushedSegmentEndsItsRunAndTheSizeIsBounded) {
    for (const uint8_t flags : {uint8_t{ACK | PSH}, uint8_t{ACK}}) {
        run_fixture r;
        ASSERT_EQ(r.join(tcp_packet(false, 0, 1000)), NET_OFFLOAD_JOINED);
        // With PSH a full segment closes the run; without, a shorter one.
        const size_t last = flags & PSH ? 1000 : 999;
        ASSERT_EQ(r.join(tcp_packet(false, 1000, last, flags)), NET_OFFLOAD_JOINED);
        EXPECT_EQ(r.join(tcp_packet(false, static_cast<uint32_t>(1000 + last), 1000)),
                  NET_OFFLOAD_BREAK);
        net_offload_header h{};
        const bytes joined = r.end(&h);
        EXPECT_EQ(joined[20 + 13], flags);
        // The joined packet may then start again.
        EXPECT_EQ(r.join(tcp_packet(false, static_cast<uint32_t>(1000 + last), 1000)),
                  NET_OFFLOAD_JOINED);
    }
    // 64 KiB at most: segments of 1400 bytes fit 46 times in a packet of
    // 52 bytes of headers.
    run_fixture r;
    uint32_t seq = 0;
    size_t joined = 0;
    while (r.join(tcp_packet(false, seq, 1400)) == NET_OFFLOAD_JOINED) {
        seq += 1400;
        joined++;
    }
    EXPECT_EQ(joined, (NET_OFFLOAD_PACKET_MAX - 52) / 1400);
    EXPECT_LE(r.run.len, NET_OFFLOAD_PACKET_MAX);
}

TEST(NetOffload, TheHeaderReadsAsItIsWritten) {
    const net_offload_header h{
        NET_OFFLOAD_NEEDS_CSUM, NET_OFFLOAD_GSO_TCPV6, 0x0102, 0x0304, 0x0506, 0x0708};
    uint8_t raw[NET_OFFLOAD_HEADER_SIZE] = {};
    net_offload_header_write(&h, raw);
    const uint8_t want[] = {1, 4, 2, 1, 4, 3, 6, 5, 8, 7}; // little-endian fields
    EXPECT_EQ(memcmp(raw, want, sizeof want), 0);
    net_offload_header back{};
    net_offload_header_read(raw, &back);
    EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
}

} // namespace

namespace {

// What the runs of several flows wrote, in order.
struct written {
    bool joined; // with a header that has gso (a super-packet)
    unsigned segments;
    uint16_t port; // the TCP destination port (0 for anything else)
    uint32_t seq;
    void *owner;
};

struct joins_fixture {
    net_offload_joins joins{};
    std::vector<written> out;
    joins_fixture() { EXPECT_EQ(net_offload_joins_init(&joins, record, this), 0); }
    ~joins_fixture() { net_offload_joins_free(&joins); }
    static void record(const net_offload_header *h, const uint8_t *p, size_t len, unsigned segments,
                       void *owner, void *arg) {
        const bool tcp = len >= 40 && p[9] == 6;
        static_cast<joins_fixture *>(arg)->out.push_back(
            {h && h->gso_type != NET_OFFLOAD_GSO_NONE, segments,
             static_cast<uint16_t>(tcp ? get16(p + 22) : 0), tcp ? get32(p + 24) : 0, owner});
    }
    void offer(const bytes &p, void *owner = nullptr) {
        net_offload_joins_offer(&joins, p.data(), p.size(), owner);
    }
};

// A segment of 1000 bytes of the flow to `port`, the n-th of its stream.
bytes flow_segment(uint16_t port, uint32_t n, uint8_t flags = ACK) {
    return changed(tcp_packet(false, 1000 * n, 1000, flags),
                   [port](bytes &p) { put16(&p[22], port); });
}

bool operator==(const written &a, const written &b) {
    return a.joined == b.joined && a.segments == b.segments && a.port == b.port && a.seq == b.seq &&
           a.owner == b.owner;
}

} // namespace

TEST(NetOffload, TheRunsOfSeveralFlowsKeepEachFlowsOrder) {
    int peer_a = 0, peer_b = 0;
    joins_fixture f;
    // Two flows interleaved, each joined on its own.
    f.offer(flow_segment(1, 0), &peer_a);
    f.offer(flow_segment(2, 0), &peer_b);
    f.offer(flow_segment(1, 1), &peer_a);
    f.offer(flow_segment(2, 1), &peer_b);
    // A gap in flow 1: its run goes first, the segment starts another.
    f.offer(flow_segment(1, 3), &peer_a);
    EXPECT_EQ(f.out, (std::vector<written>{{true, 2, 1, 0, &peer_a}}));
    // What joins nothing goes at once: after its flow's run (a FIN of flow
    // 2), or alone when it has no run (not TCP).
    f.offer(flow_segment(2, 2, ACK | FIN), &peer_b);
    bytes udp = tcp_packet(false, 0, 100);
    udp[9] = 17;
    f.offer(udp, &peer_a);
    net_offload_joins_flush(&f.joins);
    EXPECT_EQ(f.out, (std::vector<written>{{true, 2, 1, 0, &peer_a},
                                           {true, 2, 2, 0, &peer_b},
                                           {false, 1, 2, 2000, &peer_b},
                                           {false, 1, 0, 0, &peer_a},
                                           {false, 1, 1, 3000, &peer_a}}));
    f.out.clear();
    net_offload_joins_flush(&f.joins);
    EXPECT_TRUE(f.out.empty()) << "a flush leaves every run empty";
}

TEST(NetOffload, AFlowBeyondTheRunsGivesUpOneInTurn) {
    joins_fixture f;
    for (uint16_t port = 1; port <= NET_OFFLOAD_FLOWS; port++)
        f.offer(flow_segment(port, 0));
    EXPECT_TRUE(f.out.empty());
    // One flow more: the first run is written to make room, then the second.
    f.offer(flow_segment(NET_OFFLOAD_FLOWS + 1, 0));
    f.offer(flow_segment(NET_OFFLOAD_FLOWS + 2, 0));
    ASSERT_EQ(f.out.size(), 2U);
    EXPECT_EQ(f.out[0].port, 1);
    EXPECT_EQ(f.out[1].port, 2);
    // The flows that kept their runs still join.
    f.offer(flow_segment(3, 1));
    net_offload_joins_flush(&f.joins);
    ASSERT_EQ(f.out.size(), 2U + NET_OFFLOAD_FLOWS);
    EXPECT_EQ(f.out[4].port, 3);
    EXPECT_EQ(f.out[4].segments, 2U);
}

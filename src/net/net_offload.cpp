// The TUN device's offloads; see net_offload.h.
#include "net_offload.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "deze_wire.h"

namespace {

constexpr size_t IPV4_HEADER = 20; // without options
constexpr size_t IPV6_HEADER = 40;
constexpr size_t TCP_HEADER = 20; // without options
constexpr uint8_t PROTO_TCP = 6;
// Where the TCP checksum lies in its header.
constexpr size_t TCP_CHECKSUM_AT = 16;

// TCP flags (byte 13 of the header).
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_CWR = 0x80;

uint16_t get16(const uint8_t *p) {
    return deze_read_be16(p);
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2);
}

void put16(uint8_t *p, uint32_t v) {
    deze_put_be16(p, static_cast<uint16_t>(v));
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The checksum of an IPv4 header (ip_head bytes), its field zeroed first.
void set_ipv4_checksum(uint8_t *ip, size_t ip_head) {
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<uint16_t>(~net_offload_fold(net_offload_sum(ip, ip_head, 0))));
}

// The sum of the TCP pseudo-header of a packet, for tcp_len bytes of TCP.
uint64_t pseudo_sum(const uint8_t *packet, bool v6, size_t tcp_len) {
    uint8_t tail[8] = {};
    if (v6) {
        put32(tail, static_cast<uint32_t>(tcp_len));
        tail[7] = PROTO_TCP;
        return net_offload_sum(tail, 8, net_offload_sum(packet + 8, 32, 0));
    }
    tail[1] = PROTO_TCP;
    put16(tail + 2, static_cast<uint32_t>(tcp_len));
    return net_offload_sum(tail, 4, net_offload_sum(packet + 12, 8, 0));
}

// The TCP packet within len bytes: IP version, header lengths, payload.
struct tcp_view {
    bool v6;
    size_t ip_head;
    size_t head;
    size_t payload;
};

// Reads an IPv4 or IPv6 packet carrying TCP directly whose IP lengths agree
// with len and whose headers are whole. False for anything else.
bool read_tcp(const uint8_t *p, size_t len, tcp_view *v) {
    if (len >= IPV4_HEADER && p[0] >> 4 == 4) {
        v->v6 = false;
        v->ip_head = static_cast<size_t>(p[0] & 0x0F) * 4;
        if (v->ip_head < IPV4_HEADER || p[9] != PROTO_TCP || get16(p + 2) != len) return false;
    } else if (len >= IPV6_HEADER && p[0] >> 4 == 6) {
        v->v6 = true;
        v->ip_head = IPV6_HEADER;
        if (p[6] != PROTO_TCP || get16(p + 4) + IPV6_HEADER != len) return false;
    } else {
        return false;
    }
    if (v->ip_head + TCP_HEADER > len) return false;
    const size_t tcp_head = static_cast<size_t>(p[v->ip_head + 12] >> 4) * 4;
    v->head = v->ip_head + tcp_head;
    if (tcp_head < TCP_HEADER || v->head > len) return false;
    v->payload = len - v->head;
    return true;
}

} // namespace

uint64_t net_offload_sum(const uint8_t *data, size_t len, uint64_t sum) {
    // Words are added in the host's order and the result turned to network
    // order once at the fold: the one's complement sum does not care where
    // the bytes of each word stand, as long as every word is read alike.
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t w;
        memcpy(&w, data, 4);
        sum += w;
    }
    if (len >= 2) {
        uint16_t w;
        memcpy(&w, data, 2);
        sum += w;
        data += 2;
        len -= 2;
    }
    if (len == 1) {
        uint16_t w = 0;
        memcpy(&w, data, 1);
        sum += w;
    }
    return sum;
}

uint16_t net_offload_fold(uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return ntohs(static_cast<uint16_t>(sum));
}

void net_offload_header_read(const uint8_t *bytes, net_offload_header *h) {
    h->flags = bytes[0];
    h->gso_type = bytes[1];
    h->hdr_len = get_le16(bytes + 2);
    h->gso_size = get_le16(bytes + 4);
    h->csum_start = get_le16(bytes + 6);
    h->csum_offset = get_le16(bytes + 8);
}

void net_offload_header_write(const net_offload_header *h, uint8_t *bytes) {
    bytes[0] = h->flags;
    bytes[1] = h->gso_type;
    put_le16(bytes + 2, h->hdr_len);
    put_le16(bytes + 4, h->gso_size);
    put_le16(bytes + 6, h->csum_start);
    put_le16(bytes + 8, h->csum_offset);
}

int net_offload_finish_checksum(const net_offload_header *h, uint8_t *packet, size_t len) {
    const size_t start = h->csum_start, at = start + h->csum_offset;
    if (at + 2 > len) return -1;
    const uint16_t sum =
        static_cast<uint16_t>(~net_offload_fold(net_offload_sum(packet + start, len - start, 0)));
    put16(packet + at, sum == 0 ? 0xFFFF : sum);
    return 0;
}

// ---- cutting -----------------------------------------------------------------------

int net_offload_cut_begin(net_offload_cut *cut, const net_offload_header *h, const uint8_t *packet,
                          size_t len) {
    tcp_view v{};
    const uint8_t type = h->gso_type & static_cast<uint8_t>(~NET_OFFLOAD_GSO_ECN);
    if (h->gso_size == 0 || len > NET_OFFLOAD_PACKET_MAX || !read_tcp(packet, len, &v) ||
        v.v6 != (type == NET_OFFLOAD_GSO_TCPV6) || (!v.v6 && type != NET_OFFLOAD_GSO_TCPV4))
        return -1;
    *cut = {packet, len, v.ip_head, v.head, h->gso_size, 0, 0};
    return 0;
}

size_t net_offload_cut_first_size(const net_offload_cut *cut) {
    const size_t payload = cut->len - cut->head;
    return cut->head + (payload < cut->mss ? payload : cut->mss);
}

size_t net_offload_cut_next(net_offload_cut *cut, uint8_t *out) {
    const size_t payload = cut->len - cut->head;
    if (cut->done >= payload && cut->index > 0) return 0;
    const size_t left = payload - cut->done;
    const size_t seg = left < cut->mss ? left : cut->mss;
    const size_t total = cut->head + seg;
    memcpy(out, cut->packet, cut->head);
    memcpy(out + cut->head, cut->packet + cut->head + cut->done, seg);

    const bool v6 = out[0] >> 4 == 6;
    if (v6) {
        put16(out + 4, static_cast<uint32_t>(total - IPV6_HEADER));
    } else {
        put16(out + 2, static_cast<uint32_t>(total));
        put16(out + 4, get16(cut->packet + 4) + cut->index);
        set_ipv4_checksum(out, cut->ip_head);
    }
    uint8_t *tcp = out + cut->ip_head;
    put32(tcp + 4, get32(cut->packet + cut->ip_head + 4) + static_cast<uint32_t>(cut->done));
    if (cut->done + seg < payload) tcp[13] &= static_cast<uint8_t>(~(TCP_FIN | TCP_PSH));
    if (cut->index > 0) tcp[13] &= static_cast<uint8_t>(~TCP_CWR);
    const size_t tcp_len = total - cut->ip_head;
    put16(tcp + TCP_CHECKSUM_AT, 0);
    put16(tcp + TCP_CHECKSUM_AT, static_cast<uint16_t>(~net_offload_fold(
                                     net_offload_sum(tcp, tcp_len, pseudo_sum(out, v6, tcp_len)))));
    cut->done += seg;
    cut->index++;
    return total;
}

// ---- joining -------------------------------------------------------------------------

namespace {

// Whether a TCP packet may join a run at all (see net_offload_join); its
// checksum is checked last, as the dearest test.
bool may_join(const uint8_t *p, size_t len, const tcp_view &v) {
    if (v.payload == 0) return false;
    if (!v.v6 && (v.ip_head != IPV4_HEADER || ((p[6] & 0x3F) | p[7]) != 0)) return false;
    const uint8_t flags = p[v.ip_head + 13];
    if (!(flags & TCP_ACK) || (flags & ~(TCP_ACK | TCP_PSH)) != 0) return false;
    const size_t tcp_len = len - v.ip_head;
    return net_offload_fold(
               net_offload_sum(p + v.ip_head, tcp_len, pseudo_sum(p, v.v6, tcp_len))) == 0xFFFF;
}

// Whether two TCP packets of the same version have the same addresses and
// ports.
bool same_flow(const uint8_t *a, const uint8_t *b, const tcp_view &v) {
    const size_t at = v.v6 ? 8 : 12, n = v.v6 ? 32 : 8;
    return memcmp(a + at, b + at, n) == 0 && memcmp(a + v.ip_head, b + v.ip_head, 4) == 0;
}

// Whether the IP and TCP fields that must match across a run do: IPv4's
// TOS, DF, TTL; IPv6's traffic class, flow label and hop limit; the
// acknowledgement, header length, window, urgent pointer and option bytes.
bool same_fields(const uint8_t *a, const uint8_t *b, const tcp_view &v) {
    if (v.v6 ? memcmp(a, b, 4) != 0 || a[7] != b[7] : a[1] != b[1] || a[6] != b[6] || a[8] != b[8])
        return false;
    const uint8_t *ta = a + v.ip_head, *tb = b + v.ip_head;
    return memcmp(ta + 8, tb + 8, 5) == 0 && memcmp(ta + 14, tb + 14, 2) == 0 &&
           memcmp(ta + 18, tb + 18, 2) == 0 &&
           memcmp(ta + TCP_HEADER, tb + TCP_HEADER, v.head - v.ip_head - TCP_HEADER) == 0;
}

void start_run(net_offload_run *run, const uint8_t *p, size_t len, const tcp_view &v) {
    memcpy(run->buf, p, len);
    run->len = len;
    run->ip_head = v.ip_head;
    run->head = v.head;
    run->mss = v.payload;
    run->count = 1;
    run->closed = (p[v.ip_head + 13] & TCP_PSH) != 0;
    run->next_seq = get32(p + v.ip_head + 4) + static_cast<uint32_t>(v.payload);
}

} // namespace

bool net_offload_same_flow(const net_offload_run *run, const uint8_t *packet, size_t len) {
    tcp_view v{};
    return run->len > 0 && read_tcp(packet, len, &v) && v.v6 == (run->buf[0] >> 4 == 6) &&
           same_flow(run->buf, packet, v);
}

net_offload_join_t net_offload_join(net_offload_run *run, const uint8_t *packet, size_t len,
                                    bool *same) {
    *same = false;
    tcp_view v{};
    const bool tcp = read_tcp(packet, len, &v);
    if (run->len == 0) {
        if (!tcp || !may_join(packet, len, v)) return NET_OFFLOAD_LONE;
        start_run(run, packet, len, v);
        return NET_OFFLOAD_JOINED;
    }
    if (!net_offload_same_flow(run, packet, len))
        return tcp && may_join(packet, len, v) ? NET_OFFLOAD_OTHER_FLOW : NET_OFFLOAD_LONE;
    *same = true;
    if (!may_join(packet, len, v)) return NET_OFFLOAD_LONE;
    if (run->closed || v.head != run->head || !same_fields(run->buf, packet, v) ||
        get32(packet + v.ip_head + 4) != run->next_seq || v.payload > run->mss ||
        run->len + v.payload > NET_OFFLOAD_PACKET_MAX)
        return NET_OFFLOAD_BREAK;
    memcpy(run->buf + run->len, packet + v.head, v.payload);
    run->len += v.payload;
    run->count++;
    run->next_seq += static_cast<uint32_t>(v.payload);
    const uint8_t flags = packet[v.ip_head + 13];
    if ((flags & TCP_PSH) || v.payload < run->mss) run->closed = true;
    run->buf[run->ip_head + 13] |= flags & TCP_PSH;
    return NET_OFFLOAD_JOINED;
}

size_t net_offload_run_end(net_offload_run *run, net_offload_header *h) {
    const size_t len = run->len;
    *h = {};
    if (run->count <= 1) {
        h->flags = NET_OFFLOAD_DATA_VALID;
    } else {
        uint8_t *p = run->buf;
        const bool v6 = p[0] >> 4 == 6;
        if (v6) {
            put16(p + 4, static_cast<uint32_t>(len - IPV6_HEADER));
        } else {
            put16(p + 2, static_cast<uint32_t>(len));
            set_ipv4_checksum(p, run->ip_head);
        }
        put16(p + run->ip_head + TCP_CHECKSUM_AT,
              net_offload_fold(pseudo_sum(p, v6, len - run->ip_head)));
        h->flags = NET_OFFLOAD_NEEDS_CSUM;
        h->gso_type = v6 ? NET_OFFLOAD_GSO_TCPV6 : NET_OFFLOAD_GSO_TCPV4;
        h->hdr_len = static_cast<uint16_t>(run->head);
        h->gso_size = static_cast<uint16_t>(run->mss);
        h->csum_start = static_cast<uint16_t>(run->ip_head);
        h->csum_offset = TCP_CHECKSUM_AT;
    }
    run->len = 0;
    run->count = 0;
    run->closed = false;
    return len;
}

// ---- the runs of several flows ---------------------------------------------------

namespace {

// Writes run i's super-packet; the run is empty after it.
void write_run(net_offload_joins *j, size_t i) {
    net_offload_run *run = &j->runs[i];
    const unsigned count = run->count;
    net_offload_header h{};
    const size_t len = net_offload_run_end(run, &h);
    j->write(&h, run->buf, len, count, j->owners[i], j->arg);
    j->owners[i] = nullptr;
}

// The run a packet is offered to: its flow's own, else an empty one, else
// the one given up in turn (written first).
size_t run_for(net_offload_joins *j, const uint8_t *packet, size_t len) {
    size_t empty = NET_OFFLOAD_FLOWS;
    for (size_t i = 0; i < NET_OFFLOAD_FLOWS; i++) {
        if (net_offload_same_flow(&j->runs[i], packet, len)) return i;
        if (j->runs[i].len == 0 && empty == NET_OFFLOAD_FLOWS) empty = i;
    }
    if (empty < NET_OFFLOAD_FLOWS) return empty;
    const size_t i = j->next;
    j->next = (i + 1) % NET_OFFLOAD_FLOWS;
    write_run(j, i);
    return i;
}

} // namespace

int net_offload_joins_init(net_offload_joins *j, net_offload_write_fn write, void *arg) {
    *j = {};
    j->space = static_cast<uint8_t *>(malloc(NET_OFFLOAD_FLOWS * NET_OFFLOAD_PACKET_MAX));
    if (!j->space) return -1;
    for (size_t i = 0; i < NET_OFFLOAD_FLOWS; i++)
        j->runs[i].buf = j->space + i * NET_OFFLOAD_PACKET_MAX;
    j->write = write;
    j->arg = arg;
    return 0;
}

void net_offload_joins_free(net_offload_joins *j) {
    free(j->space);
    *j = {};
}

void net_offload_joins_offer(net_offload_joins *j, const uint8_t *packet, size_t len, void *owner) {
    const size_t i = run_for(j, packet, len);
    net_offload_run *run = &j->runs[i];
    bool same = false;
    net_offload_join_t joined = net_offload_join(run, packet, len, &same);
    if (joined == NET_OFFLOAD_BREAK) {
        write_run(j, i);
        joined = net_offload_join(run, packet, len, &same);
    }
    if (joined == NET_OFFLOAD_JOINED) {
        if (run->count == 1) j->owners[i] = owner;
        return;
    }
    if (same) write_run(j, i);
    j->write(nullptr, packet, len, 1, owner, j->arg);
}

void net_offload_joins_flush(net_offload_joins *j) {
    for (size_t i = 0; i < NET_OFFLOAD_FLOWS; i++)
        if (j->runs[i].len > 0) write_run(j, i);
}

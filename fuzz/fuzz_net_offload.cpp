// The TUN device's offloads on any bytes: a header and a packet read from
// the device (cut into segments, its checksum finished), and packets a peer
// delivers (joined into super-packets). The input is
//   header (10 bytes) | mode (1 byte) | packets, each a 2-byte big-endian
//   length and its bytes (the last one whatever is left).
// Mode bit 0 gives every delivered packet that parses as TCP a right
// checksum first, so that the joining steps past the checksum test are
// reached. Nothing may read or write outside a packet, and a super-packet
// that was cut and joined again must carry the same payload in one write.
#include "fuzz_common.h"

#include <vector>

#include "net_offload.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t TCP_CHECKSUM_AT = 16;

// The TCP payload's offset of an IPv4 or IPv6 TCP packet, or 0.
size_t tcp_payload_at(const bytes &p, size_t *ip_head) {
    if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 6) *ip_head = static_cast<size_t>(p[0] & 0x0F) * 4;
    else if (p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 6) *ip_head = 40;
    else return 0;
    if (*ip_head < 20 || *ip_head + 20 > p.size()) return 0;
    const size_t at = *ip_head + static_cast<size_t>(p[*ip_head + 12] >> 4) * 4;
    return at <= p.size() ? at : 0;
}

// Sets the TCP checksum of a packet that parses as TCP, pseudo-header
// included, so that it passes the joining steps' test.
void set_tcp_checksum(bytes *p) {
    size_t ip_head = 0;
    if (tcp_payload_at(*p, &ip_head) == 0) return;
    uint8_t *tcp = p->data() + ip_head;
    const size_t tcp_len = p->size() - ip_head;
    const bool v6 = (*p)[0] >> 4 == 6;
    uint8_t tail[8] = {};
    uint64_t sum = 0;
    if (v6) {
        tail[2] = static_cast<uint8_t>(tcp_len >> 8);
        tail[3] = static_cast<uint8_t>(tcp_len);
        tail[7] = 6;
        sum = net_offload_sum(tail, 8, net_offload_sum(p->data() + 8, 32, 0));
    } else {
        tail[1] = 6;
        tail[2] = static_cast<uint8_t>(tcp_len >> 8);
        tail[3] = static_cast<uint8_t>(tcp_len);
        sum = net_offload_sum(tail, 4, net_offload_sum(p->data() + 12, 8, 0));
    }
    tcp[TCP_CHECKSUM_AT] = tcp[TCP_CHECKSUM_AT + 1] = 0;
    const uint16_t c = static_cast<uint16_t>(~net_offload_fold(net_offload_sum(tcp, tcp_len, sum)));
    tcp[TCP_CHECKSUM_AT] = static_cast<uint8_t>(c >> 8);
    tcp[TCP_CHECKSUM_AT + 1] = static_cast<uint8_t>(c);
}

struct written {
    std::vector<bytes> packets;
    std::vector<unsigned> segments;
};

void keep(const net_offload_header *, const uint8_t *packet, size_t len, unsigned segments, void *,
          void *arg) {
    if (len == 0 || len > NET_OFFLOAD_PACKET_MAX) abort();
    auto *w = static_cast<written *>(arg);
    w->packets.emplace_back(packet, packet + len); // every byte read: ASan sees an overrun
    w->segments.push_back(segments);
}

// The packets after the header and the mode byte.
std::vector<bytes> split(const uint8_t *data, size_t size) {
    std::vector<bytes> out;
    while (size > 0) {
        size_t len = size;
        if (size >= 2) {
            len = static_cast<size_t>(data[0] << 8 | data[1]);
            data += 2;
            size -= 2;
            if (len > size) len = size;
        }
        out.emplace_back(data, data + len);
        data += len;
        size -= len;
    }
    return out;
}

// Cuts a packet read from the device; when it was a super-packet whose
// segments all join again into one write, that write carries its payload.
void cut_and_join(const net_offload_header &h, const bytes &packet) {
    bytes finished = packet;
    if (h.flags & NET_OFFLOAD_NEEDS_CSUM)
        net_offload_finish_checksum(&h, finished.data(), finished.size());
    net_offload_cut cut{};
    if (net_offload_cut_begin(&cut, &h, packet.data(), packet.size()) != 0) return;
    std::vector<bytes> segments;
    bytes seg(net_offload_cut_first_size(&cut)); // exactly the room promised
    for (size_t n; (n = net_offload_cut_next(&cut, seg.data())) > 0;) {
        if (n > seg.size() || segments.size() > NET_OFFLOAD_PACKET_MAX) abort();
        segments.emplace_back(seg.begin(), seg.begin() + static_cast<long>(n));
    }
    written w;
    net_offload_joins joins{};
    if (net_offload_joins_init(&joins, keep, &w) != 0) return;
    for (const bytes &s : segments)
        net_offload_joins_offer(&joins, s.data(), s.size(), nullptr);
    net_offload_joins_flush(&joins);
    net_offload_joins_free(&joins);
    size_t ip_head = 0;
    const size_t at = tcp_payload_at(packet, &ip_head);
    if (w.packets.size() == 1 && w.segments[0] == segments.size() && at > 0) {
        size_t out_head = 0;
        const size_t out_at = tcp_payload_at(w.packets[0], &out_head);
        if (out_at == 0 || w.packets[0].size() - out_at != packet.size() - at ||
            memcmp(w.packets[0].data() + out_at, packet.data() + at, packet.size() - at) != 0)
            abort();
    }
}

} // namespace

KREL_FUZZ_TARGET(net_offload) {
    if (size < NET_OFFLOAD_HEADER_SIZE + 1) return 0;
    net_offload_header h{};
    net_offload_header_read(data, &h);
    const uint8_t mode = data[NET_OFFLOAD_HEADER_SIZE];
    std::vector<bytes> packets =
        split(data + NET_OFFLOAD_HEADER_SIZE + 1, size - NET_OFFLOAD_HEADER_SIZE - 1);
    if (packets.empty()) return 0;
    cut_and_join(h, packets[0]);

    written w;
    net_offload_joins joins{};
    if (net_offload_joins_init(&joins, keep, &w) != 0) return 0;
    size_t offered = 0;
    for (bytes &p : packets) {
        if (p.empty()) continue; // the plane offers IP packets only
        if (mode & 1) set_tcp_checksum(&p);
        net_offload_joins_offer(&joins, p.data(), p.size(), &p);
        offered++;
    }
    net_offload_joins_flush(&joins);
    net_offload_joins_free(&joins);
    size_t joined = 0;
    for (unsigned s : w.segments)
        joined += s;
    if (joined != offered) abort(); // every packet written, once
    return 0;
}

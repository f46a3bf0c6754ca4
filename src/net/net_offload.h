// The TUN device's offloads, for the data plane: the header a device made
// with IFF_VNET_HDR puts before every packet (the kernel's virtio_net_hdr),
// a TCP super-packet the kernel hands over cut into the segments it stands
// for, a checksum the kernel left to finish finished, and TCP segments that
// continue each other joined into one super-packet for the kernel to take
// in one write.
//
// A super-packet is one IPv4 or IPv6 TCP packet of up to 64 KiB with the
// headers of its first segment: its segments all carry gso_size bytes of
// payload but the last, which may carry fewer. Cutting it gives every
// segment its own IP total length (IPv4: its own id, id + index, and header
// checksum), its own sequence number and a TCP checksum computed in full
// (pseudo-header included); FIN and PSH stay on the last segment, CWR on
// the first. Joining is the inverse: what one cut gives, joined, is the
// super-packet again, byte for byte apart from the TCP checksum field
// (which then holds the pseudo-header's sum, as the kernel expects of a
// packet whose checksum it is left to finish).
//
// Pure: no I/O. Multi-byte header fields are little-endian, as the device
// is told to use (TUNSETVNETLE); IP and TCP fields are in network order.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of the header before every packet (struct virtio_net_hdr).
inline constexpr size_t NET_OFFLOAD_HEADER_SIZE = 10;
// The largest packet a super-packet may be: what IPv4's total length can say,
// and the most the kernel hands a device (its legacy GSO limit of 64 KiB).
inline constexpr size_t NET_OFFLOAD_PACKET_MAX = 65535;

// The kernel's values (linux/virtio_net.h, which C++ cannot include: a field
// there is named `class`).
// flags
inline constexpr uint8_t NET_OFFLOAD_NEEDS_CSUM = 1; // checksum to finish: csum_start, csum_offset
inline constexpr uint8_t NET_OFFLOAD_DATA_VALID = 2; // the checksum was checked already
// gso_type
inline constexpr uint8_t NET_OFFLOAD_GSO_NONE = 0;
inline constexpr uint8_t NET_OFFLOAD_GSO_TCPV4 = 1;
inline constexpr uint8_t NET_OFFLOAD_GSO_TCPV6 = 4;
inline constexpr uint8_t NET_OFFLOAD_GSO_ECN = 0x80; // with CWR on the first segment

// The header, its fields in host order.
struct net_offload_header {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;     // IP and TCP header bytes of a super-packet
    uint16_t gso_size;    // payload bytes of each segment but the last
    uint16_t csum_start;  // where the checksum's sum begins (NEEDS_CSUM)
    uint16_t csum_offset; // where after csum_start the checksum goes
};

// The header in its bytes (NET_OFFLOAD_HEADER_SIZE), and back.
void net_offload_header_read(const uint8_t *bytes, net_offload_header *h);
void net_offload_header_write(const net_offload_header *h, uint8_t *bytes);

// Finishes the checksum of a packet (len bytes) whose header says
// NEEDS_CSUM: the Internet checksum of the bytes from csum_start to the end,
// the field at csum_start + csum_offset holding the sum the kernel seeded it
// with (the pseudo-header's), written there. A result of 0 is written as
// 0xFFFF, the same value in one's complement, since 0 means "none" to UDP.
// 0, or -1 when the field does not lie within the packet (nothing written).
int net_offload_finish_checksum(const net_offload_header *h, uint8_t *packet, size_t len);

// ---- cutting a super-packet --------------------------------------------------

// A super-packet being cut; see net_offload_cut_begin.
struct net_offload_cut {
    const uint8_t *packet; // borrowed
    size_t len;
    size_t ip_head; // IP header bytes
    size_t head;    // IP and TCP header bytes
    size_t mss;     // payload bytes per segment
    size_t done;    // payload bytes cut so far
    unsigned index; // segments cut so far
};

// Sets *cut to cut a super-packet (len bytes; h its header, gso_type TCPV4
// or TCPV6) into segments. 0, or -1 when it is not one: not IPv4 (no
// options needed) or IPv6 carrying TCP directly as the type says, a header
// cut short, IP lengths that disagree with len, a TCP header length below 20
// or gso_size 0.
int net_offload_cut_begin(net_offload_cut *cut, const net_offload_header *h, const uint8_t *packet,
                          size_t len);

// The size of the largest segment: the first one's.
size_t net_offload_cut_first_size(const net_offload_cut *cut);

// The next segment into out (room for net_offload_cut_first_size bytes);
// its length, or 0 when every segment has been cut.
size_t net_offload_cut_next(net_offload_cut *cut, uint8_t *out);

// ---- joining segments ------------------------------------------------------------

// A run of TCP segments of one flow joined into one super-packet, in a
// buffer of the caller's (NET_OFFLOAD_PACKET_MAX bytes).
struct net_offload_run {
    uint8_t *buf; // borrowed; the super-packet so far, from its first segment
    size_t len;   // bytes in buf; 0: the run is empty
    size_t ip_head;
    size_t head;
    size_t mss;        // the first segment's payload bytes
    unsigned count;    // segments joined
    bool closed;       // a shorter or PSH segment ended it: nothing more joins
    uint32_t next_seq; // the sequence number that continues it
};

// What net_offload_join did with a packet.
enum net_offload_join_t {
    NET_OFFLOAD_JOINED = 0, // appended to the run (or started it, when it was empty)
    NET_OFFLOAD_LONE,       // not a segment any run takes (not TCP, flags, IP options,
                            // a fragment, no payload, a bad checksum): written alone,
                            // after the run when it is of the same flow (same_flow)
    NET_OFFLOAD_OTHER_FLOW, // another flow's segment: the run is left as it is
    NET_OFFLOAD_BREAK,      // the same flow's, but it does not continue the run: the run is
                            // written first, and the packet may start a new one
};

// Offers a packet (len bytes) to a run. A segment that may join is one of
// IPv4 without options that is not a fragment, or IPv6 with TCP as its next
// header, whose TCP checksum is right, with payload, and with ACK alone or
// ACK and PSH set. It joins a run it continues: the same addresses and
// ports, the same IP fields (IPv4 TOS, TTL and DF; IPv6 traffic class, flow
// label and hop limit), the same acknowledgement, window and option bytes,
// the sequence number where the run ends, a payload of the run's first one
// or less, while the run is not closed and the super-packet stays within
// NET_OFFLOAD_PACKET_MAX. An empty run takes any segment that may join.
// *same_flow says, for NET_OFFLOAD_LONE, whether the packet has the
// run's addresses and ports (false for an empty run).
net_offload_join_t net_offload_join(net_offload_run *run, const uint8_t *packet, size_t len,
                                    bool *same_flow);

// Whether a packet (len bytes) is a TCP packet of a run's flow: the same IP
// version, addresses and ports. False for an empty run.
bool net_offload_same_flow(const net_offload_run *run, const uint8_t *packet, size_t len);

// Ends a run that is not empty: its super-packet's IP lengths (and IPv4
// header checksum) set and *h filled for the write. Of one segment: the
// segment as it came, DATA_VALID (its checksum was checked). Of more: gso
// TCPV4 or TCPV6 of the first segment's payload size, NEEDS_CSUM with the
// TCP checksum field holding the pseudo-header's sum, PSH set when the last
// segment had it. Returns the super-packet's length in run->buf, and leaves
// the run empty.
size_t net_offload_run_end(net_offload_run *run, net_offload_header *h);

// ---- the runs of several flows ------------------------------------------------

// TCP flows whose segments are joined at a time, each in a buffer of
// NET_OFFLOAD_PACKET_MAX bytes: a few busy flows join, and more give up
// the run taken longest ago in turn (written at once) for the next flow.
inline constexpr size_t NET_OFFLOAD_FLOWS = 8;

// Writes one packet: a run's super-packet, with its header, or a packet
// that joined nothing (h null: a header that asks nothing). segments is how
// many delivered packets it holds; owner is the one they were offered with
// (the first one's, for a run).
using net_offload_write_fn = void (*)(const net_offload_header *h, const uint8_t *packet,
                                      size_t len, unsigned segments, void *owner, void *arg);

// The runs of several flows, with where they are written.
struct net_offload_joins {
    net_offload_run runs[NET_OFFLOAD_FLOWS];
    void *owners[NET_OFFLOAD_FLOWS]; // borrowed: each run's owner
    uint8_t *space;                  // owned: the runs' buffers, one after the other
    size_t next;                     // the run given up next when every one is taken
    net_offload_write_fn write;
    void *arg;
};

// Sets up *j, empty, writing through write. 0, or -1 when memory runs out
// (nothing held then).
int net_offload_joins_init(net_offload_joins *j, net_offload_write_fn write, void *arg);

// Releases the buffers of *j (what its runs held is not written). A *j that
// was never set up, or was released, is left as it is.
void net_offload_joins_free(net_offload_joins *j);

// Offers a packet (len bytes, of `owner`): joined to its flow's run, or to
// an empty run, or to the run given up in turn (written first). One that
// does not continue its flow's run has the run written first and starts a
// new one; one that joins nothing is written at once, after its flow's run
// when it has one, so a flow's packets are written in the order they came.
void net_offload_joins_offer(net_offload_joins *j, const uint8_t *packet, size_t len, void *owner);

// Writes every run that holds a packet, in the order of the runs.
void net_offload_joins_flush(net_offload_joins *j);

// The Internet checksum's sum of len bytes added to sum (not folded, not
// complemented); fold with net_offload_fold.
uint64_t net_offload_sum(const uint8_t *data, size_t len, uint64_t sum);
// A sum folded to 16 bits, in network order's value (not complemented).
uint16_t net_offload_fold(uint64_t sum);

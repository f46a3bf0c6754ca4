// The net wire's data plane; see net_plane.h.
#include "net_plane.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config_parser.h"
#include "deze_records.h"
#include "deze_reliable.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "net_allowed.h"
#include "net_icmp.h"
#include "net_mtu.h"
#include "net_offload.h"
#include "net_pass.h"
#include "net_peer.h"
#include "net_wire.h"
#include "text_forms.h"
#include "tun_if.h"
#include "u_async.h"

static_assert(NET_PAYLOAD_MAX == DEZE_NET_PAYLOAD_MAX, "the MTU rules know the transport's limit");

namespace {

// Packets read from the device per readiness report, so that one busy
// device does not starve the sockets of the same loop; a super-packet
// counts as the segments it holds, so a pass sends no more than 64 packets'
// worth (and the one super-packet that crosses the bound).
constexpr size_t NET_PLANE_READS_PER_WAKE = 64;
// The read buffer: above any packet the plane carries (NET_PAYLOAD_MAX), so
// that a larger one is seen as too big, and its start quoted, rather than
// cut to size unnoticed.
constexpr size_t NET_PLANE_READ_SIZE = 2048;
static_assert(NET_PLANE_READ_SIZE > NET_PAYLOAD_MAX);
// With the offloads: the header and the largest super-packet, and one byte
// more, so that a packet cut short by the buffer is seen as one whose IP
// length disagrees, never taken for whole.
constexpr size_t NET_PLANE_OFFLOAD_READ_SIZE = NET_OFFLOAD_HEADER_SIZE + NET_OFFLOAD_PACKET_MAX + 1;
// What the device is asked to hand over: checksums left to finish, and TCP
// super-packets of either family, with CWR on their first segment too.
constexpr unsigned NET_PLANE_OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;

constexpr size_t IPV4_HEADER_MIN = 20;
constexpr size_t IPV6_HEADER = 40;

// The addresses of an IP packet, within its bytes.
struct ip_view {
    bool v6;
    const uint8_t *src;
    const uint8_t *dst;
};

// False for anything but an IPv4 packet with its whole header (options
// included) or an IPv6 packet with its fixed header.
bool read_ip(const uint8_t *p, size_t len, ip_view *v) {
    if (len >= IPV4_HEADER_MIN && p[0] >> 4 == 4) {
        const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
        if (ihl < IPV4_HEADER_MIN || ihl > len) return false;
        *v = {false, p + 12, p + 16};
        return true;
    }
    if (len >= IPV6_HEADER && p[0] >> 4 == 6) {
        *v = {true, p + 8, p + 24};
        return true;
    }
    return false;
}

const uint8_t *ip_bytes(const IP &ip) {
    return ip.family == AF_INET6 ? ip.addr.v6.s6_addr
                                 : reinterpret_cast<const uint8_t *>(&ip.addr.v4.s_addr);
}

// "address/prefix" of a prefix, host bits as given.
void prefix_text(const IP &ip, unsigned len, char *out, size_t size) {
    char addr[INET6_ADDRSTRLEN] = "";
    inet_ntop(ip.family, ip_bytes(ip), addr, sizeof addr);
    snprintf(out, size, "%s/%u", addr, len);
}

// ---- the two directions ------------------------------------------------------

NET_WIRE *wire_of(const NET_PLANE *plane) {
    return plane->instance->net_wire;
}

// Writes one packet to the device, behind the header h when the device has
// one (null: a header that asks nothing). Whether it was written whole.
bool write_device(const NET_PLANE *plane, const net_offload_header *h, const uint8_t *packet,
                  size_t len) {
    const int fd = plane->instance->tun.fd;
    ssize_t n;
    if (!plane->offloaded) {
        do
            n = write(fd, packet, len);
        while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(len);
    }
    uint8_t head[NET_OFFLOAD_HEADER_SIZE];
    const net_offload_header none{};
    net_offload_header_write(h ? h : &none, head);
    const iovec parts[] = {{head, sizeof head}, {const_cast<uint8_t *>(packet), len}};
    do
        n = writev(fd, parts, 2);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof head + len);
}

// Writes the error of `kind` answering a packet read from the device back
// to the device; nothing when the packet must get none.
void answer(const NET_PLANE *plane, net_icmp_kind kind, const uint8_t *packet, size_t len,
            unsigned mtu) {
    uint8_t error[NET_ICMP_MAX];
    const size_t n = net_icmp_build(kind, packet, len, mtu, error);
    if (n == 0) return;
    if (plane->offloaded)
        write_device(plane, nullptr, error, n);
    else
        tun_write(plane->instance->tun.fd, error, n);
}

// A packet read from the device, to its peer. Whether it went to the peer's
// transport (false: dropped, counted and answered where it must be).
bool route_packet(NET_PLANE *plane, const uint8_t *packet, size_t len) {
    DEZE_CONN *conn = nullptr;
    unsigned mtu = 0;
    switch (net_plane_route(plane->allowed, packet, len, &conn, &mtu)) {
    case NET_PLANE_NOT_IP:
        wire_of(plane)->packet_drops.not_ip++;
        return false;
    case NET_PLANE_NO_PEER:
        wire_of(plane)->packet_drops.no_peer++;
        answer(plane, NET_ICMP_NO_ROUTE, packet, len, 0);
        return false;
    case NET_PLANE_TOO_BIG:
        conn->net_peer->packet_drops.too_big++;
        answer(plane, NET_ICMP_TOO_BIG, packet, len, mtu);
        return false;
    case NET_PLANE_SEND:
        if (deze_send(conn, packet, len) != 0) conn->net_peer->packet_drops.not_taken++;
        return true;
    }
    return false;
}

// A super-packet read from the device, cut into its segments, each routed.
// They share their addresses and the first is the largest, so when the
// first is not sent (no peer, too big for the peer) neither would the rest
// be: the super-packet is dropped with the one count and answer of the
// first, and its sender, told, sends again smaller or not at all. One that
// cannot be cut is counted as not IP. Returns the segments it held (1 for
// one that cannot be cut).
size_t route_super_packet(NET_PLANE *plane, const net_offload_header &h, const uint8_t *packet,
                          size_t len) {
    net_offload_cut cut{};
    if (net_offload_cut_begin(&cut, &h, packet, len) != 0) {
        wire_of(plane)->packet_drops.not_ip++;
        return 1;
    }
    size_t n = net_offload_cut_next(&cut, plane->segment);
    if (!route_packet(plane, plane->segment, n)) return 1;
    while ((n = net_offload_cut_next(&cut, plane->segment)) > 0)
        route_packet(plane, plane->segment, n);
    return cut.index;
}

// A read from the device with the offloads: the header, then a packet or a
// super-packet. A read shorter than the header, or a checksum to finish
// whose place lies outside the packet, is counted as not IP. Returns the
// packets it stood for (a super-packet's segments).
size_t route_offloaded(NET_PLANE *plane, uint8_t *in, size_t n) {
    if (n < NET_OFFLOAD_HEADER_SIZE) {
        wire_of(plane)->packet_drops.not_ip++;
        return 1;
    }
    net_offload_header h{};
    net_offload_header_read(in, &h);
    uint8_t *packet = in + NET_OFFLOAD_HEADER_SIZE;
    const size_t len = n - NET_OFFLOAD_HEADER_SIZE;
    if (h.gso_type != NET_OFFLOAD_GSO_NONE) return route_super_packet(plane, h, packet, len);
    if ((h.flags & NET_OFFLOAD_NEEDS_CSUM) && net_offload_finish_checksum(&h, packet, len) != 0) {
        wire_of(plane)->packet_drops.not_ip++;
        return 1;
    }
    route_packet(plane, packet, len);
    return 1;
}

// The device's read handler. The descriptor is non-blocking: a read finds
// one packet or EAGAIN, so the loop is never held by an empty device.
void read_device(int fd, void *arg) {
    auto *plane = static_cast<NET_PLANE *>(arg);
    net_pass_begin(wire_of(plane));
    for (size_t packets = 0; packets < NET_PLANE_READS_PER_WAKE;) {
        const ssize_t n = read(fd, plane->in, plane->in_size);
        if (n < 0 && errno == EINTR) {
            packets++;
            continue;
        }
        if (n <= 0) break; // EAGAIN: read empty; any other error is the next wake's
        if (plane->offloaded) {
            packets += route_offloaded(plane, plane->in, static_cast<size_t>(n));
        } else {
            route_packet(plane, plane->in, static_cast<size_t>(n));
            packets++;
        }
    }
    net_pass_end(wire_of(plane));
}

// ---- joining what peers deliver -----------------------------------------------

// Writes what the runs give (a super-packet or a packet that joined
// nothing) to the device; each delivered packet in it is counted on its
// peer when the write fails.
void write_joined(const net_offload_header *h, const uint8_t *packet, size_t len, unsigned segments,
                  void *owner, void *arg) {
    if (!write_device(static_cast<const NET_PLANE *>(arg), h, packet, len))
        static_cast<NET_PEER *>(owner)->packet_drops.not_written += segments;
}

// The pass's end: every run written.
void write_runs(void *arg) {
    net_offload_joins_flush(&static_cast<NET_PLANE *>(arg)->joins);
}

// A payload the peer's transport delivers, to the device.
void deliver(DEZE_CONN *conn, const uint8_t *payload, size_t len, void *arg) {
    auto *plane = static_cast<NET_PLANE *>(arg);
    NET_PEER *peer = conn->net_peer;
    if (!peer) return;
    switch (net_plane_source_check(plane->allowed, conn, payload, len)) {
    case 0:
        break;
    case 1:
        peer->packet_drops.malformed++;
        return;
    default:
        peer->packet_drops.bad_source++;
        return;
    }
    if (plane->offloaded && net_wire_in_pass(wire_of(plane)))
        net_offload_joins_offer(&plane->joins, payload, len, peer);
    else if (!write_device(plane, nullptr, payload, len))
        peer->packet_drops.not_written++;
}

// ---- start ---------------------------------------------------------------------

// The connection of a client section's peer, or null when it is not a
// net-wire peer that was set up.
DEZE_CONN *conn_of_client(const KREL_INSTANCE *instance, const CFG_CLIENT *cli) {
    uint8_t key[NET_KEY_SIZE];
    if (!instance->net_wire ||
        tf_hex_decode(cli->peer_public_key_hex, key, sizeof key, nullptr) != 0)
        return nullptr;
    const NET_PEER *peer = net_wire_find_peer(instance->net_wire, key);
    return peer ? peer->conn : nullptr;
}

// Every net-wire peer's allowed_ips into the table. A prefix that two
// peers give stays the first one's, with a line. -1 when memory runs out.
int fill_table(NET_PLANE *plane) {
    const krel_config *cfg = plane->instance->config;
    for (const CFG_CLIENT *cli = cfg->clients; cli; cli = cli->next) {
        DEZE_CONN *conn = conn_of_client(plane->instance, cli);
        if (!conn) continue;
        for (const CFG_ROUTE_ENTRY *e = cli->allowed_ips; e; e = e->next) {
            const int rc = net_allowed_add(plane->allowed, e->ip.family == AF_INET6,
                                           ip_bytes(e->ip), e->netmask, conn);
            if (rc < 0) return -1;
            if (rc == 1) {
                char text[NET_PLANE_ROUTE_TEXT_SIZE];
                prefix_text(e->ip, e->netmask, text, sizeof text);
                printf("[NET] allowed_ips %s of [client: %s] is another peer's already; it "
                       "stays that peer's\n",
                       text, cli->name);
            }
        }
    }
    return 0;
}

// The buffers the device's packets are read into (and cut in), by whether
// it has the offloads. -1 when memory runs out.
int make_buffers(NET_PLANE *plane) {
    plane->in_size = plane->offloaded ? NET_PLANE_OFFLOAD_READ_SIZE : NET_PLANE_READ_SIZE;
    plane->in = static_cast<uint8_t *>(malloc(plane->in_size));
    if (!plane->in) return -1;
    if (!plane->offloaded) return 0;
    plane->segment = static_cast<uint8_t *>(malloc(NET_OFFLOAD_PACKET_MAX));
    if (!plane->segment || net_offload_joins_init(&plane->joins, write_joined, plane) != 0)
        return -1;
    return 0;
}

// Creates the device (name, tun_ip, MTU, up, the offloads where the kernel
// takes them), then adds tun_ip6. -1 when a step fails (the TUN module has
// logged it); the device is closed then.
int make_device(NET_PLANE *plane) {
    KREL_INSTANCE *instance = plane->instance;
    const global_config &g = instance->config->global;
    tun_config *tun = &instance->tun;
    tun_get_config(g.tun_name, tun);
    if (g.tun_ip.ip.family != 0)
        prefix_text(g.tun_ip.ip, g.tun_ip.len, tun->ip_addr, sizeof tun->ip_addr);
    tun->mtu = static_cast<int>(net_mtu_own(g.mtu)); // what the handshakes announce
    if (tun_create_offload(tun, NET_PLANE_OFFLOADS, &plane->offloaded) != 0) {
        fprintf(stderr, "[NET] the TUN device %s could not be made (see above)\n", g.tun_name);
        return -1;
    }
    if (make_buffers(plane) != 0) {
        fprintf(stderr, "[NET] no memory for the packets of %s\n", tun->ifname);
        tun_close(tun);
        return -1;
    }
    char v6[NET_PLANE_ROUTE_TEXT_SIZE];
    if (g.tun_ip6.ip.family != 0) {
        prefix_text(g.tun_ip6.ip, g.tun_ip6.len, v6, sizeof v6);
        if (tun_set_ip(tun->ifname, v6) != 0) {
            fprintf(stderr, "[NET] the address %s could not be given to %s (see above)\n", v6,
                    tun->ifname);
            tun_close(tun);
            return -1;
        }
    }
    const int flags = fcntl(tun->fd, F_GETFL);
    if (flags < 0 || fcntl(tun->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fprintf(stderr, "[NET] %s: %s\n", tun->ifname, strerror(errno));
        tun_close(tun);
        return -1;
    }
    return 0;
}

// Whether e is the prefix of the device's own address, which the kernel
// routes through the device already.
bool is_own_prefix(const global_config &g, const net_allowed_entry &e) {
    for (const CFG_PREFIX *own : {&g.tun_ip, &g.tun_ip6}) {
        if (own->ip.family != (e.v6 ? AF_INET6 : AF_INET) || own->len != e.len) continue;
        uint8_t masked[NET_ALLOWED_ADDR_SIZE];
        net_allowed_mask(ip_bytes(own->ip), own->len, masked);
        if (memcmp(masked, e.addr, sizeof masked) == 0) return true;
    }
    return false;
}

// A route through the device for every prefix of the table. One that
// cannot be added (a route of another device has the prefix, say) is said
// in a line after the TUN module's own, and the rest go on. -1 when memory
// runs out.
int add_routes(NET_PLANE *plane) {
    const NET_ALLOWED *t = plane->allowed;
    if (t->count == 0) return 0;
    plane->routes = static_cast<char(*)[NET_PLANE_ROUTE_TEXT_SIZE]>(
        calloc(t->count, NET_PLANE_ROUTE_TEXT_SIZE));
    if (!plane->routes) return -1;
    const global_config &g = plane->instance->config->global;
    for (size_t i = 0; i < t->count; i++) {
        const net_allowed_entry &e = t->entries[i];
        if (is_own_prefix(g, e)) continue;
        IP ip{};
        ip.family = e.v6 ? AF_INET6 : AF_INET;
        memcpy(e.v6 ? ip.addr.v6.s6_addr : reinterpret_cast<uint8_t *>(&ip.addr.v4.s_addr), e.addr,
               e.v6 ? 16 : 4);
        char *text = plane->routes[plane->route_count];
        prefix_text(ip, e.len, text, NET_PLANE_ROUTE_TEXT_SIZE);
        if (tun_add_route(plane->instance->tun.ifname, text) != 0) {
            fprintf(stderr,
                    "[NET] the route %s through %s could not be added (see above); packets to it "
                    "do not reach the device\n",
                    text, plane->instance->tun.ifname);
            continue;
        }
        plane->route_count++;
    }
    return 0;
}

// Don't-fragment on every net-wire socket: a datagram larger than the path
// is refused by the kernel rather than split, and path MTU discovery learns
// the path. An IPv6 socket sets both families' option, for IPv4-mapped
// peers.
void set_dont_fragment(const KREL_INSTANCE *instance) {
    for (const DEZE_SOCKET *s = instance->deze_sockets; s; s = s->next) {
        if (s->wire != DEZE_WIRE_NET) continue;
        const int v4 = IP_PMTUDISC_DO, v6 = IPV6_PMTUDISC_DO;
        if (s->local_addr.ss_family == AF_INET6)
            setsockopt(s->fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
        setsockopt(s->fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
    }
}

void set_delivery(const NET_PLANE *plane, bool on) {
    for (DEZE_CONN *c = plane->instance->connections; c; c = c->next)
        if (c->wire == DEZE_WIRE_NET)
            deze_set_delivery(c, on ? deliver : nullptr,
                              on ? const_cast<NET_PLANE *>(plane) : nullptr);
}

void print_up(const NET_PLANE *plane) {
    const KREL_INSTANCE *instance = plane->instance;
    const global_config &g = instance->config->global;
    char line[256];
    int used = snprintf(line, sizeof line, "[NET] device %s up: mtu %d", instance->tun.ifname,
                        instance->tun.mtu);
    for (const CFG_PREFIX *own : {&g.tun_ip, &g.tun_ip6}) {
        if (own->ip.family == 0 || used < 0 || static_cast<size_t>(used) >= sizeof line) continue;
        char text[NET_PLANE_ROUTE_TEXT_SIZE];
        prefix_text(own->ip, own->len, text, sizeof text);
        used += snprintf(line + used, sizeof line - static_cast<size_t>(used), ", %s", text);
    }
    printf("%s, %zu route%s\n", line, plane->route_count, plane->route_count == 1 ? "" : "s");
}

} // namespace

net_plane_route_t net_plane_route(const NET_ALLOWED *allowed, const uint8_t *packet, size_t len,
                                  DEZE_CONN **conn, unsigned *mtu) {
    ip_view ip{};
    if (!read_ip(packet, len, &ip)) return NET_PLANE_NOT_IP;
    *conn = net_allowed_lookup(allowed, ip.v6, ip.dst);
    if (!*conn || !(*conn)->net_peer) return NET_PLANE_NO_PEER;
    *mtu = net_mtu_for_peer((*conn)->net_peer->mtu);
    return len > *mtu ? NET_PLANE_TOO_BIG : NET_PLANE_SEND;
}

int net_plane_source_check(const NET_ALLOWED *allowed, const DEZE_CONN *conn, const uint8_t *packet,
                           size_t len) {
    ip_view ip{};
    if (!read_ip(packet, len, &ip)) return 1;
    return net_allowed_lookup(allowed, ip.v6, ip.src) == conn ? 0 : 2;
}

bool net_plane_wanted(const KREL_INSTANCE *instance) {
    if (!instance || !instance->config) return false;
    const global_config &g = instance->config->global;
    if (g.tun_ip.ip.family != 0 || g.tun_ip6.ip.family != 0) return true;
    for (const CFG_CLIENT *cli = instance->config->clients; cli; cli = cli->next)
        if (cli->allowed_ips) return true;
    return false;
}

NET_PLANE *net_plane_start(KREL_INSTANCE *instance) {
    if (!instance || !instance->config || !instance->ua || !net_wire_of(instance)) return nullptr;
    auto *plane = static_cast<NET_PLANE *>(calloc(1, sizeof(NET_PLANE)));
    if (!plane) return nullptr;
    plane->instance = instance;
    plane->allowed = net_allowed_create();
    if (!plane->allowed || fill_table(plane) != 0) {
        fprintf(stderr, "[NET] no memory for the allowed_ips of the peers\n");
        net_plane_stop(plane);
        return nullptr;
    }
    if (make_device(plane) != 0 || add_routes(plane) != 0) {
        net_plane_stop(plane);
        return nullptr;
    }
    plane->tun_handle =
        uasync_add_socket(instance->ua, instance->tun.fd, read_device, nullptr, nullptr, plane);
    if (!plane->tun_handle) {
        fprintf(stderr, "[NET] the device %s cannot be watched\n", instance->tun.ifname);
        net_plane_stop(plane);
        return nullptr;
    }
    if (plane->offloaded) net_pass_set_hook(wire_of(plane), write_runs, plane);
    set_delivery(plane, true);
    set_dont_fragment(instance);
    print_up(plane);
    return plane;
}

void net_plane_stop(NET_PLANE *plane) {
    if (!plane) return;
    KREL_INSTANCE *instance = plane->instance;
    set_delivery(plane, false);
    if (plane->offloaded && instance->net_wire)
        net_pass_set_hook(instance->net_wire, nullptr, nullptr);
    if (plane->tun_handle) uasync_remove_socket(instance->ua, plane->tun_handle);
    for (size_t i = 0; i < plane->route_count; i++)
        tun_del_route(instance->tun.ifname, plane->routes[i]);
    if (instance->tun.fd >= 0) tun_close(&instance->tun);
    free(plane->routes);
    free(plane->in);
    free(plane->segment);
    net_offload_joins_free(&plane->joins);
    net_allowed_free(plane->allowed);
    free(plane);
}

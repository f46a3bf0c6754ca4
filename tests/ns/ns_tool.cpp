// ns_tool: the small network tools the two-host tests need where the
// system's own do not fit, one subcommand each. Every wait polls up to a
// bound and every subcommand ends by itself or when the test ends it.
//
//   tcp-sink PORT                 accepts one TCP connection on [::]:PORT and
//                                 copies what it receives to standard output
//   tcp-send HOST PORT            connects (trying again for up to 60 s while
//                                 the tunnel comes up), sends standard input,
//                                 and waits for the sink to close
//   udp-sink PORT                 prints "listening" once bound to [::]:PORT,
//                                 then "TAG LENGTH intact|corrupt" for each
//                                 datagram received
//   udp-send HOST PORT SIZE TAG [df]
//                                 one datagram of SIZE bytes: TAG, then a
//                                 pattern the sink checks; with df, the
//                                 kernel may not fragment it. Exit 3 when the
//                                 kernel refuses it as too long (EMSGSIZE)
//   pmtu HOST PORT SIZE           sends SIZE-byte datagrams with
//                                 don't-fragment, one every 0.1 s for up to
//                                 30 s, until the kernel's path MTU for HOST
//                                 falls below what they need; prints it
//   raw-udp SRC DST PORT TAG      an IPv4 UDP datagram from any source SRC,
//                                 written whole through a raw socket (so it
//                                 goes out of the device that routes DST)
//   capture IFACE PORT MIN FILE   keeps in FILE the first frame sent out of
//                                 IFACE that carries a net-wire data message
//                                 (type 4) of at least MIN bytes to UDP PORT
//                                 over IPv4; prints "capturing" once ready
//   replay IFACE FILE             sends that frame out of IFACE again
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

int die(const char *what) {
    fprintf(stderr, "ns_tool: %s: %s\n", what, strerror(errno));
    return 1;
}

int usage() {
    fputs("usage: ns_tool tcp-sink PORT | tcp-send HOST PORT | udp-sink PORT |\n"
          "       udp-send HOST PORT SIZE TAG [df] | pmtu HOST PORT SIZE |\n"
          "       raw-udp SRC DST PORT TAG | capture IFACE PORT MIN FILE | replay IFACE FILE\n",
          stderr);
    return 2;
}

void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// A numeric address and port as a socket address; false when not numeric.
bool resolve(const char *host, const char *port, int type, sockaddr_storage *out,
             socklen_t *len) {
    addrinfo hints{};
    hints.ai_socktype = type;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0)
        return false;
    memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// A socket bound to [::]:port, IPv4 too.
int bind_any(int type, const char *port) {
    int fd = socket(AF_INET6, type, 0);
    if (fd < 0)
        return -1;
    int off = 0, on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(atoi(port)));
    a.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies from one descriptor to another until end of input.
bool copy_all(int from, int to) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t r = read(from, buf.data(), buf.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        if (!write_all(to, buf.data(), static_cast<size_t>(r)))
            return false;
    }
}

int tcp_sink(const char *port) {
    Fd l(bind_any(SOCK_STREAM, port));
    if (l.fd < 0 || listen(l.fd, 1) != 0)
        return die("tcp-sink: listen");
    Fd c(accept(l.fd, nullptr, nullptr));
    if (c.fd < 0)
        return die("tcp-sink: accept");
    return copy_all(c.fd, 1) ? 0 : die("tcp-sink: receive");
}

int tcp_send(const char *host, const char *port) {
    sockaddr_storage to;
    socklen_t len;
    if (!resolve(host, port, SOCK_STREAM, &to, &len))
        return usage();
    // Tries again while nothing listens yet or the route is not there yet;
    // each attempt is bounded by the kernel's own connect timeout.
    for (int tries = 0;; tries++) {
        Fd s(socket(to.ss_family, SOCK_STREAM, 0));
        if (s.fd < 0)
            return die("tcp-send: socket");
        if (connect(s.fd, reinterpret_cast<sockaddr *>(&to), len) == 0) {
            if (!copy_all(0, s.fd))
                return die("tcp-send: send");
            shutdown(s.fd, SHUT_WR);
            char b;
            while (read(s.fd, &b, 1) > 0) {
            }
            return 0;
        }
        if (tries >= 600)
            return die("tcp-send: connect");
        pause_ms(100);
    }
}

// The byte at offset i of a datagram of len bytes after its tag.
unsigned char pattern_byte(size_t i, size_t len) {
    return static_cast<unsigned char>(i * 7 + len);
}

int udp_sink(const char *port) {
    Fd s(bind_any(SOCK_DGRAM, port));
    if (s.fd < 0)
        return die("udp-sink: bind");
    printf("listening\n");
    fflush(stdout);
    std::vector<unsigned char> buf(65536);
    for (;;) {
        ssize_t r = recv(s.fd, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return die("udp-sink: receive");
        size_t n = static_cast<size_t>(r);
        size_t tag = 0;
        while (tag < n && buf[tag] != ' ')
            tag++;
        bool intact = tag < n;
        for (size_t i = tag + 1; intact && i < n; i++)
            intact = buf[i] == pattern_byte(i, n);
        printf("%.*s %zu %s\n", static_cast<int>(tag), reinterpret_cast<char *>(buf.data()), n,
               intact ? "intact" : "corrupt");
        fflush(stdout);
    }
}

// A datagram of size bytes: the tag, a blank, the pattern.
std::vector<unsigned char> datagram(const char *tag, size_t size) {
    std::vector<unsigned char> d(size);
    size_t t = strlen(tag);
    for (size_t i = 0; i < size; i++)
        d[i] = i < t ? static_cast<unsigned char>(tag[i]) : i == t ? ' ' : pattern_byte(i, size);
    return d;
}

// Sets don't-fragment on a UDP socket of either family.
void set_dont_fragment(int fd, int family) {
    int v4 = IP_PMTUDISC_DO, v6 = IPV6_PMTUDISC_DO;
    if (family == AF_INET)
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
    else
        setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
}

int udp_send(int argc, char **argv) {
    sockaddr_storage to;
    socklen_t len;
    if (!resolve(argv[2], argv[3], SOCK_DGRAM, &to, &len))
        return usage();
    Fd s(socket(to.ss_family, SOCK_DGRAM, 0));
    if (s.fd < 0)
        return die("udp-send: socket");
    if (argc > 6 && strcmp(argv[6], "df") == 0)
        set_dont_fragment(s.fd, to.ss_family);
    std::vector<unsigned char> d = datagram(argv[5], strtoul(argv[4], nullptr, 10));
    if (sendto(s.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), len) < 0) {
        if (errno == EMSGSIZE) {
            printf("udp-send: %zu bytes refused: %s\n", d.size(), strerror(errno));
            return 3;
        }
        return die("udp-send: send");
    }
    return 0;
}

int path_mtu(int fd, int family) {
    int mtu = 0;
    socklen_t l = sizeof mtu;
    if (family == AF_INET ? getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &l)
                          : getsockopt(fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &l))
        return -1;
    return mtu;
}

int pmtu(char **argv) {
    sockaddr_storage to;
    socklen_t len;
    if (!resolve(argv[2], argv[3], SOCK_DGRAM, &to, &len))
        return usage();
    Fd s(socket(to.ss_family, SOCK_DGRAM, 0));
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr *>(&to), len) != 0)
        return die("pmtu: connect");
    set_dont_fragment(s.fd, to.ss_family);
    size_t size = strtoul(argv[4], nullptr, 10);
    int need = static_cast<int>(size) + (to.ss_family == AF_INET ? 28 : 48);
    std::vector<unsigned char> d = datagram("pmtu", size);
    for (int i = 0; i < 300; i++) {
        // An ICMP error for an earlier datagram fails a later send once.
        send(s.fd, d.data(), d.size(), 0);
        int mtu = path_mtu(s.fd, to.ss_family);
        if (mtu > 0 && mtu < need) {
            printf("path mtu %d\n", mtu);
            return 0;
        }
        pause_ms(100);
    }
    printf("path mtu %d after 30 s\n", path_mtu(s.fd, to.ss_family));
    return 1;
}

uint16_t ip_checksum(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    if (n & 1)
        sum += static_cast<uint32_t>(b[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

int raw_udp(char **argv) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    in_addr src;
    if (inet_pton(AF_INET, argv[2], &src) != 1 || inet_pton(AF_INET, argv[3], &to.sin_addr) != 1)
        return usage();
    std::vector<unsigned char> payload = datagram(argv[5], 64);
    std::vector<unsigned char> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<uint16_t>(pkt.size()));
    ip.saddr = src.s_addr;
    ip.daddr = to.sin_addr.s_addr;
    ip.check = ip_checksum(&ip, sizeof ip);
    udphdr udp{};
    udp.source = htons(40000);
    udp.dest = htons(static_cast<uint16_t>(atoi(argv[4])));
    udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));
    // A checksum of 0: none, which IPv4 allows.
    memcpy(pkt.data(), &ip, sizeof ip);
    memcpy(pkt.data() + sizeof ip, &udp, sizeof udp);
    memcpy(pkt.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
    Fd s(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    if (s.fd < 0)
        return die("raw-udp: socket");
    if (sendto(s.fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
        return die("raw-udp: send");
    return 0;
}

int packet_socket(const char *iface, sockaddr_ll *addr) {
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0)
        return -1;
    *addr = sockaddr_ll{};
    addr->sll_family = AF_PACKET;
    addr->sll_protocol = htons(ETH_P_ALL);
    addr->sll_ifindex = static_cast<int>(if_nametoindex(iface));
    if (addr->sll_ifindex == 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A frame of Ethernet, IPv4 without options, UDP to port, and a data
// message (type 4, three reserved zero bytes) of at least min bytes.
bool is_data_message(const unsigned char *f, size_t n, uint16_t port, size_t min) {
    const size_t udp_at = 14 + 20, msg_at = udp_at + 8;
    if (n < msg_at + 4 || f[12] != 0x08 || f[13] != 0x00 || f[14] != 0x45 || f[23] != IPPROTO_UDP)
        return false;
    uint16_t dport = static_cast<uint16_t>(f[udp_at + 2] << 8 | f[udp_at + 3]);
    return dport == port && f[msg_at] == 4 && n - msg_at >= min;
}

// Fills in the UDP checksum of such a frame. A frame seen as it leaves may
// carry only the partial sum that the device was to complete (checksum
// offload); sent again as it stands, the receiver would drop it.
void complete_udp_checksum(unsigned char *f, size_t n) {
    const size_t ip_at = 14, udp_at = ip_at + 20;
    size_t udp_len = static_cast<size_t>(f[udp_at + 4] << 8 | f[udp_at + 5]);
    if (udp_len < 8 || udp_at + udp_len > n)
        return;
    std::vector<unsigned char> sum(12 + udp_len);
    memcpy(sum.data(), f + ip_at + 12, 8); // source and destination
    sum[9] = IPPROTO_UDP;
    sum[10] = f[udp_at + 4];
    sum[11] = f[udp_at + 5];
    memcpy(sum.data() + 12, f + udp_at, udp_len);
    sum[12 + 6] = sum[12 + 7] = 0;
    uint16_t c = ip_checksum(sum.data(), sum.size());
    if (c == 0)
        c = 0xffff; // 0 would say "no checksum"
    memcpy(f + udp_at + 6, &c, 2);
}

int capture(char **argv) {
    sockaddr_ll addr;
    Fd s(packet_socket(argv[2], &addr));
    if (s.fd < 0)
        return die("capture: packet socket");
    uint16_t port = static_cast<uint16_t>(atoi(argv[3]));
    size_t min = strtoul(argv[4], nullptr, 10);
    printf("capturing\n");
    fflush(stdout);
    std::vector<unsigned char> f(65536);
    for (time_t end = time(nullptr) + 60; time(nullptr) < end;) {
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        sockaddr_ll from;
        socklen_t fl = sizeof from;
        ssize_t r = recvfrom(s.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (r <= 0 || from.sll_pkttype != PACKET_OUTGOING ||
            !is_data_message(f.data(), static_cast<size_t>(r), port, min))
            continue;
        complete_udp_checksum(f.data(), static_cast<size_t>(r));
        Fd out(open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (out.fd < 0 || !write_all(out.fd, reinterpret_cast<char *>(f.data()), static_cast<size_t>(r)))
            return die("capture: write");
        return 0;
    }
    fprintf(stderr, "ns_tool: capture: no data message within 60 s\n");
    return 1;
}

int replay(char **argv) {
    sockaddr_ll addr;
    Fd s(packet_socket(argv[2], &addr));
    Fd in(open(argv[3], O_RDONLY));
    if (s.fd < 0 || in.fd < 0)
        return die("replay: open");
    std::vector<unsigned char> f(65536);
    ssize_t n = read(in.fd, f.data(), f.size());
    if (n <= 0)
        return die("replay: read");
    if (sendto(s.fd, f.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&addr),
               sizeof addr) < 0)
        return die("replay: send");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "tcp-sink" && argc == 3)
        return tcp_sink(argv[2]);
    if (cmd == "tcp-send" && argc == 4)
        return tcp_send(argv[2], argv[3]);
    if (cmd == "udp-sink" && argc == 3)
        return udp_sink(argv[2]);
    if (cmd == "udp-send" && (argc == 6 || argc == 7))
        return udp_send(argc, argv);
    if (cmd == "pmtu" && argc == 5)
        return pmtu(argv);
    if (cmd == "raw-udp" && argc == 6)
        return raw_udp(argv);
    if (cmd == "capture" && argc == 6)
        return capture(argv);
    if (cmd == "replay" && argc == 4)
        return replay(argv);
    return usage();
}

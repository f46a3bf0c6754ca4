// Loopback addresses and UDP sockets for tests, fuzz harnesses and
// benchmarks. Port 0 asks the kernel for a free port; the bound address
// then tells which one it chose. All traffic stays on 127.0.0.1 / ::1.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

// 127.0.0.1:port with the rest of the record zero (the transport hashes all
// 16 bytes of an IPv4 address record, as the kernel fills it).
inline sockaddr_storage loopback4(uint16_t port) {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ss;
}

// [::1]:port.
inline sockaddr_storage loopback6(uint16_t port) {
    sockaddr_storage ss{};
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    return ss;
}

// The address a socket is bound to, as the kernel reports it (zero padding,
// the same bytes recvfrom gives for datagrams from it). A fixture cannot go
// on without it, so a failure ends the program with a message.
inline sockaddr_storage bound_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        perror("test fixture: getsockname");
        abort();
    }
    return ss;
}

// The port (host order) of an IPv4 or IPv6 socket.
inline uint16_t bound_port(int fd) {
    const sockaddr_storage ss = bound_address(fd);
    // The port stands at the same offset in both families' records.
    return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
}

// A UDP socket bound to 127.0.0.1 on a free port. `type_flags` are ORed into
// the socket type (SOCK_NONBLOCK, SOCK_CLOEXEC). -1 on failure.
inline int loopback_socket(int type_flags = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM | type_flags, 0);
    if (fd < 0) return -1;
    const sockaddr_storage ss = loopback4(0);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&ss), sizeof(sockaddr_in)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A UDP port on 127.0.0.1 that was free a moment ago (another process may
// take it since; a caller that binds it must cope). 0 when none was found.
inline uint16_t free_port() {
    const int fd = loopback_socket();
    if (fd < 0) return 0;
    const uint16_t port = bound_port(fd);
    close(fd);
    return port;
}

// Whether a datagram is waiting on fd within wait_ms milliseconds.
inline bool readable(int fd, int wait_ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN);
}

// Throws away every datagram queued on fd (empty ones too); answers how
// many there were.
inline int drain(int fd) {
    uint8_t buf[2048];
    int n = 0;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

// Sends len bytes from fd to the IPv4 address `to`; whether all were sent.
inline bool send_to(int fd, const sockaddr_storage &to, const uint8_t *data, size_t len) {
    return sendto(fd, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(sockaddr_in)) ==
           static_cast<ssize_t>(len);
}

} // namespace testkit

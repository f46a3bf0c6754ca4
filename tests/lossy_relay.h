// A small lossy relay for the transport's scenario tests: two UDP sockets on
// loopback between a client and a server, moved by the test (never by a
// timer), that forward, drop, duplicate or hold back datagrams as a script
// says. The client's link points at the relay's client side, which answers
// from that same address; the server sees the relay's server side as the
// client. Every datagram that passes is kept, so that a test can replay it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <vector>

#include "deze_test_support.h"

namespace deze_test {

enum class relay_dir { to_server = 0, to_client = 1 };
enum class verdict { forward, drop, duplicate, hold };

struct LossyRelay {
    int client_side = -1; // the client sends here and hears the server from here
    int server_side = -1; // the server hears the client from here
    sockaddr_storage server{};
    sockaddr_storage client{}; // learnt from the first datagram of the client
    bool client_known = false;
    bool server_up = true; // while false, datagrams to the server are lost
    // Decides the fate of the index-th datagram of a direction (from 0).
    std::function<verdict(relay_dir, size_t)> script = [](relay_dir, size_t) {
        return verdict::forward;
    };
    std::vector<std::vector<uint8_t>> seen[2]; // every datagram, by direction
    std::vector<std::vector<uint8_t>> held[2];

    explicit LossyRelay(const sockaddr_storage &server_addr) : server(server_addr) {
        client_side = open_socket();
        server_side = open_socket();
    }
    ~LossyRelay() {
        close(client_side);
        close(server_side);
    }
    LossyRelay(const LossyRelay &) = delete;
    LossyRelay &operator=(const LossyRelay &) = delete;

    sockaddr_storage client_side_addr() const { return loopback4(bound_port(client_side)); }
    sockaddr_storage server_side_addr() const { return loopback4(bound_port(server_side)); }
    size_t count(relay_dir d) const { return seen[static_cast<int>(d)].size(); }

    // Moves every datagram waiting at the relay; the number read.
    size_t step() {
        size_t moved = 0;
        for (relay_dir d : {relay_dir::to_server, relay_dir::to_client}) {
            const int fd = d == relay_dir::to_server ? client_side : server_side;
            std::vector<uint8_t> buf(2048);
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n;
            while ((n = recvfrom(fd, buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
                if (d == relay_dir::to_server) { // the client's latest address
                    client = from;
                    client_known = true;
                }
                std::vector<uint8_t> bytes(buf.begin(), buf.begin() + n);
                auto &log = seen[static_cast<int>(d)];
                log.push_back(bytes);
                moved++;
                switch (script(d, log.size() - 1)) {
                case verdict::forward:
                    pass(d, bytes);
                    break;
                case verdict::duplicate:
                    pass(d, bytes);
                    pass(d, bytes);
                    break;
                case verdict::hold:
                    held[static_cast<int>(d)].push_back(bytes);
                    break;
                case verdict::drop:
                    break;
                }
                len = sizeof from;
            }
        }
        return moved;
    }
    // Sends bytes on in a direction as if they had come that way: the way
    // to reflect a datagram to its sender.
    void inject(relay_dir d, const std::vector<uint8_t> &bytes) { pass(d, bytes); }
    // Sends the held datagrams of a direction on, oldest first.
    void release(relay_dir d) {
        for (const auto &bytes : held[static_cast<int>(d)])
            pass(d, bytes);
        held[static_cast<int>(d)].clear();
    }

  private:
    static int open_socket() { return testkit::loopback_socket(SOCK_NONBLOCK); }
    void pass(relay_dir d, const std::vector<uint8_t> &bytes) {
        if (d == relay_dir::to_server && !server_up) return;
        if (d == relay_dir::to_client && !client_known) return;
        const int fd = d == relay_dir::to_server ? server_side : client_side;
        const sockaddr_storage &to = d == relay_dir::to_server ? server : client;
        testkit::send_to(fd, to, bytes.data(), bytes.size());
    }
};

// Runs the receive path on every datagram waiting at the sockets and moves
// the relay, until a few rounds in a row bring nothing. Loopback delivers a
// datagram before sendto returns; the short waits only cover a busy machine.
inline void settle(LossyRelay *relay, std::initializer_list<DEZE_SOCKET *> socks) {
    int idle = 0;
    while (idle < 3) {
        size_t moved = relay ? relay->step() : 0;
        for (DEZE_SOCKET *s : socks)
            while (readable(s->fd, 0)) {
                deze_connections_read_callback(s->fd, s);
                moved++;
            }
        if (moved) {
            idle = 0;
            continue;
        }
        idle++;
        std::vector<pollfd> fds;
        if (relay) fds = {{relay->client_side, POLLIN, 0}, {relay->server_side, POLLIN, 0}};
        for (DEZE_SOCKET *s : socks)
            fds.push_back({s->fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 5);
    }
}

// Pairs of loopback IPv4 addresses (127.x.y.z:port) whose hashes are
// equal, found by sorting the hashes of pseudo-random ones (the CRC tells
// apart any two that differ in fewer than 32 bits, so the address bits vary
// too, not just the port).
inline std::vector<std::pair<sockaddr_storage, sockaddr_storage>> colliding_addresses(size_t want) {
    std::vector<std::pair<uint32_t, sockaddr_storage>> all;
    std::mt19937 gen(20261219);
    for (int i = 0; i < 250000; i++) {
        sockaddr_storage a = loopback4(static_cast<uint16_t>(20000 + gen() % 40000));
        reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr =
            htonl(0x7f000000u | (1 + gen() % 0xFFFFFE));
        all.push_back({sockaddr_hash(&a), a});
    }
    std::sort(all.begin(), all.end(),
              [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<std::pair<sockaddr_storage, sockaddr_storage>> out;
    for (size_t i = 1; i < all.size() && out.size() < want; i++)
        if (all[i].first == all[i - 1].first) out.push_back({all[i - 1].second, all[i].second});
    return out;
}

} // namespace deze_test

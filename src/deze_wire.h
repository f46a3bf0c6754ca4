// Field encodings of DEZE datagrams: the big-endian integers of messages and
// inner packets, and the length of a socket address as the transport hashes
// it and hands it to the kernel. Callers check that the bytes exist.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

inline uint16_t deze_read_be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint64_t deze_read_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

inline void deze_put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void deze_put_be64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Bytes of an address record that count: 16 for AF_INET, 28 for anything
// else (the IPv6 record), whatever the storage around them holds.
inline socklen_t deze_sockaddr_len(const sockaddr_storage *addr) {
    static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);
    return addr->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Layer-3 TUN device of a tunnel node: creation through the kernel's TUN
// driver, configuration with the iproute2 `ip` program (started with an
// argument vector, never through a shell) and raw IP packet reads and
// writes. tun_if.cpp also holds the instance's TUN registration and its read
// handler; their declarations stand with the instance's (krel_instance.h).
// Low-level operations follow the system-call style: -1 with errno set,
// EINVAL for bad arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Room for an interface name including its terminating zero (IFNAMSIZ).
constexpr size_t TUN_IFNAME_SIZE = 16;
// Room for an address text such as "10.0.0.1/24" including the zero.
constexpr size_t TUN_IP_ADDR_SIZE = 64;
// Size of the packet buffer of the TUN read handler, in bytes.
constexpr size_t TUN_READ_BUFFER_SIZE = 1500;

// One TUN device; embedded in KREL_INSTANCE as its `tun` field.
struct tun_config {
    char ifname[TUN_IFNAME_SIZE];   // requested name (empty: kernel's choice); after creation the
                                    // assigned one
    char ip_addr[TUN_IP_ADDR_SIZE]; // dotted address with or without "/prefix"; empty for none
    int mtu;                        // 0 or less keeps the kernel default
    int fd;                         // open device descriptor; -1 when closed
    uint8_t is_up;                  // 1 after the link was brought up
    // Declared statistics; no operation updates them.
    uint64_t bytes_read;
    uint64_t bytes_written;
    uint32_t packets_read;
    uint32_t packets_written;
    uint32_t read_errors;
    uint32_t write_errors;
};

// Opens a TUN device (IFF_TUN | IFF_NO_PI) named by config->ifname, stores
// the assigned name and the descriptor, assigns config->ip_addr when not
// empty, sets config->mtu when above 0 (a failure there is only logged) and
// brings the link up. Returns 0 with is_up 1. Returns -1 for a null config
// (errno EINVAL), a device that cannot be opened, or a failed address or
// link-up step; the descriptor is then closed, fd is -1 and is_up stays 0.
int tun_create(tun_config *config);

// As tun_create, for a device whose every packet, read or written, starts
// with the kernel's virtio_net_hdr (IFF_VNET_HDR, its fields little-endian:
// TUNSETVNETLE) and which hands its reader what the TUNSETOFFLOAD flags
// `offloads` allow (TUN_F_CSUM: checksums left to finish; TUN_F_TSO4 and
// TUN_F_TSO6: TCP packets of up to 64 KiB). *offloaded is true then. When
// the kernel refuses the header or the offloads, the device is made as
// tun_create makes it, without the header, and *offloaded is false. The
// results are tun_create's; -1 with EINVAL for a null argument.
int tun_create_offload(tun_config *config, unsigned offloads, bool *offloaded);

// Runs "ip addr add <ip_addr> dev <ifname>". An address with "/" must have at
// most 63 characters before it and a decimal 0..32 (0..128 after an IPv6
// address, one with a ":"; empty counts as 0) after it. Returns 0, or -1: errno EINVAL for null arguments or a malformed
// address (logged, nothing run), or a failed command (logged).
int tun_set_ip(const char *ifname, const char *ip_addr);

// Runs "ip link set <ifname> up". -1 with EINVAL for null; -1 when the
// command fails (logged).
int tun_set_up(const char *ifname);

// Runs "ip link set <ifname> mtu <mtu>". -1 with EINVAL for a null name or
// mtu <= 0; -1 when the command fails (logged).
int tun_set_mtu(const char *ifname, int mtu);

// Runs "ip route add <prefix> dev <ifname>" (either family: ip tells them
// apart by the text), or "ip route del ..." to remove it again. -1 with
// EINVAL for null arguments; -1 when the command fails (logged).
int tun_add_route(const char *ifname, const char *prefix);
int tun_del_route(const char *ifname, const char *prefix);

// One read of at most size bytes: one packet. -1 with EINVAL for a null
// buffer, size 0 or a negative fd; -1 with errno kept when the read fails
// (reported on standard error with the prefix "tun_read").
ssize_t tun_read(int fd, void *buffer, size_t size);

// One write of size bytes; returns what the write returned (a short write is
// not retried). -1 with EINVAL for bad arguments; a failed write is logged.
ssize_t tun_write(int fd, const void *buffer, size_t size);

// Closes an open descriptor once (fd becomes -1) and clears is_up; the
// device goes away with its last descriptor. Null does nothing.
void tun_close(tun_config *config);

// Fills *config afresh for a name: all zero, at most 15 characters of
// ifname, fd -1. Asks the system nothing. -1 with EINVAL for null arguments.
int tun_get_config(const char *ifname, tun_config *config);

// Destination address (host byte order) of an IPv4 packet of at least 20
// bytes; 0 for anything else.
uint32_t get_dest_ip(const uint8_t *packet, size_t len);

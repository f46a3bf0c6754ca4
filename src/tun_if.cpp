// TUN device: the kernel's TUN driver for the device itself, the iproute2
// `ip` program for its address, MTU and link state, and the registration of
// an instance's device descriptor with its event loop.
#include "tun_if.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "debug_config.h"
#include "krel_instance.h"
#include "routing.h"
#include "u_async.h"

static_assert(TUN_IFNAME_SIZE == IFNAMSIZ, "interface names follow the kernel's limit");
static_assert((IFF_TUN | IFF_NO_PI) == 0x1001, "layer-3 device without packet information");

namespace {

// Longest address part accepted before the "/" of an address with prefix.
constexpr size_t TUN_ADDRESS_PART_MAX = 63;
// Longest command line logged when a command fails; longer ones are cut.
constexpr size_t TUN_COMMAND_TEXT_SIZE = 512;
// Room for a decimal int including sign and zero.
constexpr size_t TUN_INT_TEXT_SIZE = 16;
// Room for a dotted IPv4 text including the terminating zero.
constexpr size_t TUN_DOTTED_SIZE = 16;

// ---- running `ip` ---------------------------------------------------------

// The words of a command joined by single blanks, for the failure log.
void join_words(const char *const words[], char *text, size_t size) {
    size_t used = 0;
    text[0] = '\0';
    for (size_t i = 0; words[i] && used + 1 < size; i++) {
        int n = snprintf(text + used, size - used, "%s%s", i ? " " : "", words[i]);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}

// Waits for the child; true with its status, false when waiting fails.
bool wait_for_child(pid_t pid, int *status) {
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Runs one `ip` invocation. words is the null-terminated argument vector,
// words[0] being "ip"; the program is looked up through PATH and started
// directly, so no word is ever seen by a shell. 0 when it exits with status
// 0; -1 when it cannot be started (reported with the prefix "system"),
// cannot be executed, exits with another status or is killed by a signal
// (logged).
int run_command(const char *const words[]) {
    pid_t pid = fork();
    if (pid < 0) {
        perror("system");
        return -1;
    }
    if (pid == 0) {
        // A program that reads its stop signals from a descriptor keeps them
        // blocked, and a blocked mask is inherited across exec: ip starts
        // with none blocked, so that a Ctrl-C or a kill still reaches it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(words[0], const_cast<char *const *>(words));
        _exit(127); // not executable: the parent sees a failing command
    }
    int status = 0;
    if (!wait_for_child(pid, &status)) {
        perror("system");
        return -1;
    }
    // Only a clean exit is success: an ip killed by a signal has not
    // configured the device, so it fails like a non-zero exit.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    char line[TUN_COMMAND_TEXT_SIZE];
    join_words(words, line, sizeof(line));
    DEBUG_ERROR(DEBUG_CATEGORY_TUN, "Command failed: %s", line);
    return -1;
}

// ---- address checks --------------------------------------------------------

// Value of a text made of decimal digits only (empty is 0), or -1 when it
// holds anything else or exceeds limit.
int small_decimal(const char *text, int limit) {
    int value = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9') return -1;
        value = value * 10 + (*text - '0');
        if (value > limit) return -1;
    }
    return value;
}

// Splits "address/prefix" into the address part (copied into ip) and the
// prefix. The address part must fit ip_len - 1 characters and at most 63;
// the prefix must be all digits with a value 0..32 (0..128 for an IPv6
// address part, one with a ":"), an empty one being 0.
// Returns 0, or -1 with nothing guaranteed about the outputs.
int parse_ip_mask(const char *ip_addr, char *ip, size_t ip_len, int *mask) {
    const char *slash = strchr(ip_addr, '/');
    if (!slash) return -1;
    size_t address_len = static_cast<size_t>(slash - ip_addr);
    if (address_len > TUN_ADDRESS_PART_MAX || address_len + 1 > ip_len) return -1;
    memcpy(ip, ip_addr, address_len);
    ip[address_len] = '\0';

    int value = small_decimal(slash + 1, strchr(ip, ':') ? 128 : 32);
    if (value < 0) return -1;
    *mask = value;
    return 0;
}

} // namespace

// ---- configuring a device --------------------------------------------------

int tun_set_ip(const char *ifname, const char *ip_addr) {
    if (!ifname || !ip_addr) {
        errno = EINVAL;
        return -1;
    }
    if (strchr(ip_addr, '/')) {
        char address[TUN_ADDRESS_PART_MAX + 1];
        int mask = 0;
        if (parse_ip_mask(ip_addr, address, sizeof(address), &mask) != 0) {
            DEBUG_ERROR(DEBUG_CATEGORY_CONFIG, "Invalid IP address format: %s", ip_addr);
            errno = EINVAL;
            return -1;
        }
    }
    const char *const words[] = {"ip", "addr", "add", ip_addr, "dev", ifname, nullptr};
    return run_command(words);
}

int tun_set_up(const char *ifname) {
    if (!ifname) {
        errno = EINVAL;
        return -1;
    }
    const char *const words[] = {"ip", "link", "set", ifname, "up", nullptr};
    return run_command(words);
}

int tun_set_mtu(const char *ifname, int mtu) {
    if (!ifname || mtu <= 0) {
        errno = EINVAL;
        return -1;
    }
    char mtu_text[TUN_INT_TEXT_SIZE];
    snprintf(mtu_text, sizeof(mtu_text), "%d", mtu);
    const char *const words[] = {"ip", "link", "set", ifname, "mtu", mtu_text, nullptr};
    return run_command(words);
}

namespace {

// "ip route <verb> <prefix> dev <ifname>".
int route_command(const char *verb, const char *ifname, const char *prefix) {
    if (!ifname || !prefix) {
        errno = EINVAL;
        return -1;
    }
    const char *const words[] = {"ip", "route", verb, prefix, "dev", ifname, nullptr};
    return run_command(words);
}

} // namespace

int tun_add_route(const char *ifname, const char *prefix) {
    return route_command("add", ifname, prefix);
}

int tun_del_route(const char *ifname, const char *prefix) {
    return route_command("del", ifname, prefix);
}

namespace {

// Opens a layer-3 device of the TUNSETIFF flags `flags`, named by ifname
// when it is not empty, and writes the assigned name back (ifname_len bytes
// of room). Returns the blocking descriptor, or -1 (logged when `quiet` is
// false).
int open_tun_device(char *ifname, size_t ifname_len, short flags, bool quiet) {
    int fd = open("/dev/net/tun", O_RDWR);
    if (fd < 0) {
        DEBUG_ERROR(DEBUG_CATEGORY_TUN, "Failed to open /dev/net/tun: %s", strerror(errno));
        return -1;
    }
    ifreq request{};
    request.ifr_flags = flags;
    if (ifname[0]) memcpy(request.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        if (!quiet)
            DEBUG_ERROR(DEBUG_CATEGORY_TUN, "Failed to configure TUN device: %s", strerror(errno));
        close(fd);
        return -1;
    }
    size_t name_len = strnlen(request.ifr_name, IFNAMSIZ);
    if (name_len > ifname_len - 1) name_len = ifname_len - 1;
    memcpy(ifname, request.ifr_name, name_len);
    ifname[name_len] = '\0';
    return fd;
}

// Opens a layer-3 device without packet information; see open_tun_device.
int create_tun_device(char *ifname, size_t ifname_len) {
    return open_tun_device(ifname, ifname_len, IFF_TUN | IFF_NO_PI, false);
}

// Opens a device as create_tun_device does, with the virtio_net_hdr and the
// offloads; -1 when the kernel refuses any of it (nothing is left open then).
int create_offload_device(char *ifname, size_t ifname_len, unsigned offloads) {
    const int fd = open_tun_device(ifname, ifname_len, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, true);
    if (fd < 0) return -1;
    int little_endian = 1;
    if (ioctl(fd, TUNSETVNETLE, &little_endian) < 0 || ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
        DEBUG_INFO(DEBUG_CATEGORY_TUN, "The TUN driver refuses offloads %#x: %s", offloads,
                   strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Ends a creation that failed after the device was opened.
int abandon_device(tun_config *config) {
    close(config->fd);
    config->fd = -1;
    return -1;
}

// The steps of a creation after the device was opened (config->fd).
int finish_creation(tun_config *config) {
    // Address before MTU before link up. The address is handed on as a
    // string, so a field filled to its end is cut to 63 characters.
    config->ip_addr[TUN_IP_ADDR_SIZE - 1] = '\0';
    if (config->ip_addr[0] && tun_set_ip(config->ifname, config->ip_addr) != 0)
        return abandon_device(config);
    if (config->mtu > 0 && tun_set_mtu(config->ifname, config->mtu) != 0)
        DEBUG_WARN(DEBUG_CATEGORY_TUN, "Failed to set MTU %d on %s: %s", config->mtu,
                   config->ifname, strerror(errno));
    if (tun_set_up(config->ifname) != 0) return abandon_device(config);
    config->is_up = 1;
    return 0;
}

} // namespace

int tun_create(tun_config *config) {
    if (!config) {
        errno = EINVAL;
        return -1;
    }
    int fd = create_tun_device(config->ifname, TUN_IFNAME_SIZE);
    if (fd < 0) return -1;
    config->fd = fd;
    return finish_creation(config);
}

int tun_create_offload(tun_config *config, unsigned offloads, bool *offloaded) {
    if (!config || !offloaded) {
        errno = EINVAL;
        return -1;
    }
    int fd = create_offload_device(config->ifname, TUN_IFNAME_SIZE, offloads);
    *offloaded = fd >= 0;
    if (fd < 0) fd = create_tun_device(config->ifname, TUN_IFNAME_SIZE);
    if (fd < 0) return -1;
    config->fd = fd;
    return finish_creation(config);
}

// ---- packets ---------------------------------------------------------------

namespace {

bool bad_io_arguments(int fd, const void *buffer, size_t size) {
    return !buffer || size == 0 || fd < 0;
}

} // namespace

ssize_t tun_read(int fd, void *buffer, size_t size) {
    if (bad_io_arguments(fd, buffer, size)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = read(fd, buffer, size);
    if (n < 0) {
        int saved = errno;
        perror("tun_read");
        errno = saved;
    }
    return n;
}

ssize_t tun_write(int fd, const void *buffer, size_t size) {
    if (bad_io_arguments(fd, buffer, size)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = write(fd, buffer, size);
    if (n < 0) {
        int saved = errno;
        DEBUG_ERROR(DEBUG_CATEGORY_TUN, "Failed to write to TUN device fd=%d: %s", fd,
                    strerror(saved));
        errno = saved;
    }
    return n;
}

void tun_close(tun_config *config) {
    if (!config) return;
    if (config->fd >= 0) {
        close(config->fd);
        config->fd = -1;
    }
    config->is_up = 0;
}

int tun_get_config(const char *ifname, tun_config *config) {
    if (!ifname || !config) {
        errno = EINVAL;
        return -1;
    }
    memset(config, 0, sizeof(*config));
    memcpy(config->ifname, ifname, strnlen(ifname, TUN_IFNAME_SIZE - 1));
    config->fd = -1;
    return 0;
}

namespace {

// Minimum IPv4 header, and the offset of its destination address field.
constexpr size_t IPV4_HEADER_MIN = 20;
constexpr size_t IPV4_DEST_OFFSET = 16;

} // namespace

uint32_t get_dest_ip(const uint8_t *packet, size_t len) {
    if (!packet || len < IPV4_HEADER_MIN || (packet[0] >> 4) != 4) return 0;
    const uint8_t *d = packet + IPV4_DEST_OFFSET;
    return (static_cast<uint32_t>(d[0]) << 24) | (static_cast<uint32_t>(d[1]) << 16) |
           (static_cast<uint32_t>(d[2]) << 8) | static_cast<uint32_t>(d[3]);
}

// ---- registration with the instance's event loop ---------------------------

namespace {

// Read handler of the TUN descriptor: one packet per readiness report, looked
// up in the routing table and dropped; nothing is forwarded or written back.
void tun_read_callback(int fd, void *user_arg) {
    auto *instance = static_cast<KREL_INSTANCE *>(user_arg);
    uint8_t packet[TUN_READ_BUFFER_SIZE];
    ssize_t n = tun_read(fd, packet, sizeof(packet));
    if (n < 0) {
        if (errno == EINTR) return;
        DEBUG_ERROR(DEBUG_CATEGORY_TUN, "Failed to read from TUN device %s: %s",
                    instance->tun.ifname, strerror(errno));
        return;
    }
    if (n == 0) return;

    uint32_t destination = get_dest_ip(packet, static_cast<size_t>(n));
    route_entry route{};
    if (!routing_table_lookup(instance->routing_table, destination, &route)) {
        char dotted[TUN_DOTTED_SIZE];
        DEBUG_ERROR(DEBUG_CATEGORY_ROUTING, "No route for destination IP %s",
                    ip_to_string(destination, dotted));
        return;
    }
    if (!route.next_hop) DEBUG_DEBUG(DEBUG_CATEGORY_ROUTING, "Local packet, no forwarding");
}

} // namespace

int krel_instance_register_sockets(KREL_INSTANCE *instance) {
    if (!instance || !instance->ua || instance->tun.fd < 0) {
        DEBUG_ERROR(DEBUG_CATEGORY_TUN, "Invalid instance or TUN fd");
        return -1;
    }
    void *handle = uasync_add_socket(instance->ua, instance->tun.fd, tun_read_callback, nullptr,
                                     nullptr, instance);
    if (!handle) {
        // A handle stored by an earlier registration stays, so that
        // registration can still be ended.
        DEBUG_ERROR(DEBUG_CATEGORY_TUN, "Failed to register TUN socket");
        return -1;
    }
    instance->tun_socket_id = handle;
    DEBUG_INFO(DEBUG_CATEGORY_TUN, "Registered TUN socket (fd=%d)", instance->tun.fd);
    return 0;
}

void krel_instance_unregister_sockets(KREL_INSTANCE *instance) {
    if (!instance || !instance->ua || !instance->tun_socket_id) return;
    uasync_remove_socket(instance->ua, instance->tun_socket_id);
    instance->tun_socket_id = nullptr;
    DEBUG_INFO(DEBUG_CATEGORY_TUN, "Unregistered TUN socket");
}

// Destination address of a packet read from the TUN device.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "tun_if.h"

KREL_FUZZ_TARGET(get_dest_ip) {
    // An exact-size copy, so that a read past the packet is caught.
    std::vector<uint8_t> packet(data, data + size);
    uint32_t dest = get_dest_ip(packet.data(), packet.size());
    uint32_t expected = 0;
    if (size >= 20 && (data[0] >> 4) == 4) {
        uint32_t field;
        memcpy(&field, data + 16, sizeof field);
        expected = ntohl(field);
    }
    if (dest != expected) abort();
    return 0;
}

// Subnet texts as the routing table reads them: "a.b.c.d/n".
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "routing.h"

KREL_FUZZ_TARGET(parse_subnet) {
    // The parser takes a C string: an embedded NUL simply ends the text.
    std::string text(reinterpret_cast<const char *>(data), size);
    uint32_t network = 0xDEADBEEF;
    uint8_t prefix = 0xEE;
    int rc = parse_subnet(text.c_str(), &network, &prefix);
    if (rc == 0) {
        if (prefix > 32) abort();
    } else if (rc != -1 || network != 0xDEADBEEF || prefix != 0xEE) {
        // A refused text must leave both outputs alone.
        abort();
    }
    return 0;
}

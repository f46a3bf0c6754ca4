// Uses each installed library once: the CRC-32 and a key pair (krel_sc), an
// event loop (krel_runtime), the text forms and a parse from memory
// (krel_core). Prints one line and exits 0 when all of them answer as they
// should.
#include <cstdio>
#include <cstring>

#include "config_parser.h"
#include "crc32.h"
#include "secure_channel.h"
#include "text_forms.h"
#include "u_async.h"

int main() {
    const char check[] = "123456789";
    if (crc32_calc(reinterpret_cast<const uint8_t *>(check), 9) != 0xCBF43926u) return 1;
    SC_MYKEYS keys{};
    if (sc_generate_keypair(&keys) != SC_OK) return 1;
    UASYNC *ua = uasync_create();
    if (ua == nullptr) return 1;
    uasync_destroy(ua);
    char hex[5];
    const uint8_t bytes[] = {0x0A, 0xFF};
    tf_hex_encode(bytes, sizeof(bytes), hex, sizeof(hex));
    const char text[] = "[global]\nmtu=1400\n";
    krel_config *cfg = config_parse_text(text, strlen(text), "memory");
    if (cfg == nullptr || cfg->global.mtu != 1400 || strcmp(hex, "0aff") != 0) return 1;
    free_config(cfg);
    printf("krel consumer: ok\n");
    return 0;
}

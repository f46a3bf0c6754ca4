// Configuration file contents through key and node-id provisioning, in a
// private directory. Whatever the file holds, the call must leave exactly one
// file behind (no stray temporary file); a failed call leaves the file byte
// for byte as it was, and a successful one leaves keys that the parser loads
// and a nonzero node id, so that a second call has nothing to do.
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "config_parser.h"
#include "config_updater.h"
#include "fuzz_common.h"
#include "secure_channel.h"

namespace {
krel_fuzz::TempDir &dir() {
    static krel_fuzz::TempDir d;
    return d;
}

// The file as an instance reads it: its own keys load and its node id is set.
bool loads(const std::string &path) {
    krel_config *cfg = parse_config(path.c_str());
    if (cfg == nullptr) return false;
    SC_MYKEYS keys{};
    bool ok =
        cfg->global.my_node_id != 0 && sc_init_local_keys(&keys, cfg->global.my_public_key_hex,
                                                          cfg->global.my_private_key_hex) == SC_OK;
    free_config(cfg);
    return ok;
}
} // namespace

KREL_FUZZ_TARGET(provision) {
    krel_fuzz::quiet_log_once();
    const std::string path = dir().file("node.conf");
    krel_fuzz::write_file(path, data, size);
    int rc = config_ensure_keys_and_node_id(path.c_str());
    if (dir().entry_count() != 1) abort();
    if (rc == 0) {
        if (!loads(path)) abort();
        // A second pass finds nothing to do and leaves the file as it is.
        std::vector<uint8_t> provisioned = krel_fuzz::read_file(path);
        if (config_ensure_keys_and_node_id(path.c_str()) != 0) abort();
        if (krel_fuzz::read_file(path) != provisioned || dir().entry_count() != 1) abort();
    } else if (krel_fuzz::read_file(path) != std::vector<uint8_t>(data, data + size)) {
        // A failed call leaves the file exactly as it was.
        abort();
    }
    unlink(path.c_str());
    return 0;
}

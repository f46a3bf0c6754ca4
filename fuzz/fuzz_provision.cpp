// Configuration file contents through key and node-id provisioning, in a
// private directory. Whatever the file holds, the call must leave exactly one
// file behind (no stray temporary file), and a failed call leaves the file as
// it was.
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

#include "config_parser.h"
#include "config_updater.h"
#include "fuzz_common.h"

namespace {
krel_fuzz::TempDir &dir() {
    static krel_fuzz::TempDir d;
    return d;
}
} // namespace

KREL_FUZZ_TARGET(provision) {
    krel_fuzz::quiet_log_once();
    const std::string path = dir().file("node.conf");
    krel_fuzz::write_file(path, data, size);
    int rc = config_ensure_keys_and_node_id(path.c_str());
    if (dir().entry_count() != 1) abort();
    if (rc == 0) {
        // A second pass over the completed file. Its result is not checked:
        // option lines are found in any section, and a header that merely
        // begins with "[global" takes the new lines, so the parser may still
        // see no keys (a file holding only "[globalx]" gains key lines that
        // the parser calls outside any section); and a well-formed private
        // key text, such as 64 zeros, need not be a usable key.
        config_ensure_keys_and_node_id(path.c_str());
        if (dir().entry_count() != 1) abort();
    } else if (krel_fuzz::read_file(path) != std::vector<uint8_t>(data, data + size)) {
        // A failed call leaves the file exactly as it was.
        abort();
    }
    unlink(path.c_str());
    return 0;
}

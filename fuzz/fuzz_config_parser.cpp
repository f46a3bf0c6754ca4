// Configuration file contents through the parser, the checks of the parsed
// record, the key loading an instance does with its texts, the dump and the
// release.
#include <cstring>
#include <initializer_list>

#include "config_parser.h"
#include "fuzz_common.h"
#include "secure_channel.h"

namespace {
krel_fuzz::TempDir &dir() {
    static krel_fuzz::TempDir d;
    return d;
}

bool terminated(const char *text, size_t size) {
    return memchr(text, '\0', size) != nullptr;
}

bool listed(const CFG_SERVER *list, const CFG_SERVER *srv) {
    for (; list; list = list->next)
        if (list == srv) return true;
    return false;
}

// What every record must look like, whatever the file held: texts end
// inside their fields, and each link's local server is one of the record's
// own servers (one whose section was closed before the link line).
void check_record(const krel_config *cfg) {
    if (!terminated(cfg->global.my_private_key_hex, sizeof cfg->global.my_private_key_hex) ||
        !terminated(cfg->global.my_public_key_hex, sizeof cfg->global.my_public_key_hex))
        abort();
    for (const CFG_SERVER *s = cfg->servers; s; s = s->next)
        if (!terminated(s->name, sizeof s->name) || s->type > CFG_SERVER_TYPE_PRIVATE) abort();
    for (const CFG_CLIENT *c = cfg->clients; c; c = c->next) {
        if (!terminated(c->name, sizeof c->name) ||
            !terminated(c->peer_public_key_hex, sizeof c->peer_public_key_hex))
            abort();
        for (const CFG_CLIENT_LINK *l = c->links; l; l = l->next)
            if (!listed(cfg->servers, l->local_srv)) abort();
    }
    for (const CFG_ROUTE_ENTRY *r : {cfg->allowed_subnets, cfg->my_subnets})
        for (; r; r = r->next)
            if (r->ip.family != AF_INET && r->ip.family != AF_INET6) abort();
}

// The key texts go where an instance sends them: its own pair to
// sc_init_local_keys, each client's peer key to sc_set_peer_public_key.
void load_keys(const krel_config *cfg) {
    SC_MYKEYS keys{};
    int rc =
        sc_init_local_keys(&keys, cfg->global.my_public_key_hex, cfg->global.my_private_key_hex);
    if (rc != SC_OK && rc != SC_ERR_INVALID_ARG) abort();
    sc_context_t ctx{};
    sc_init_ctx(&ctx, &keys);
    for (const CFG_CLIENT *c = cfg->clients; c; c = c->next) {
        rc = sc_set_peer_public_key(&ctx, c->peer_public_key_hex, 1);
        if (rc > 0 || rc < SC_ERR_NOT_READY) abort();
    }
}
} // namespace

KREL_FUZZ_TARGET(config_parser) {
    krel_fuzz::quiet_log_once();
    const std::string path = dir().file("fuzz.conf");
    krel_fuzz::write_file(path, data, size);
    krel_config *cfg = parse_config(path.c_str());
    // Only a failed allocation may refuse a readable file.
    if (!cfg) abort();
    check_record(cfg);
    load_keys(cfg);
    print_config(cfg);
    free_config(cfg);
    return 0;
}

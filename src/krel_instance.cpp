// Lifecycle of a tunnel endpoint: create, init, stop, destroy.
#include "krel_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config_updater.h"
#include "crypto_backend.h"
#include "debug_config.h"
#include "deze.h"
#include "deze_connections.h"
#include "net/net_wire.h"

namespace {

// The helpers below do the work of krel_instance_create and write their
// lines in its name.
constexpr const char *CREATE_FUNCTION = "krel_instance_create";

// Parses the (already provisioned) file and takes over the record; logs and
// answers -1 when it cannot be read.
int load_config(KREL_INSTANCE *instance, const char *config_file) {
    instance->config = parse_config(config_file);
    if (!instance->config) {
        DEBUG_LOG_AS(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_CONFIG, CREATE_FUNCTION,
                     "Failed to load config from %s", config_file);
        return -1;
    }
    return 0;
}

// A log file that cannot be opened is reported and the instance goes on
// without one.
void open_log_file(KREL_INSTANCE *instance, const char *log_file) {
    if (!log_file) return;
    instance->log_fp = fopen(log_file, "a");
    if (!instance->log_fp)
        DEBUG_LOG_AS(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, CREATE_FUNCTION,
                     "Failed to open log file %s: %s", log_file, strerror(errno));
}

// Keys that do not load are reported; the instance is still usable for
// everything that does not seal a datagram.
void load_local_keys(KREL_INSTANCE *instance) {
    const global_config &global = instance->config->global;
    if (sc_init_local_keys(&instance->my_keys, global.my_public_key_hex,
                           global.my_private_key_hex) != 0)
        DEBUG_LOG_AS(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_MEMORY, CREATE_FUNCTION,
                     "Failed to initialize local keys");
}

} // namespace

KREL_INSTANCE *krel_instance_create(UASYNC *ua, const char *config_file, const char *log_file) {
    if (!config_file) return nullptr;
    auto *instance = static_cast<KREL_INSTANCE *>(calloc(1, sizeof(KREL_INSTANCE)));
    if (!instance) return nullptr;
    instance->ua = ua;
    // No TUN device is opened by this system: -1 keeps descriptor 0 (which
    // may be standard input or one of our own sockets) out of reach of the
    // TUN registration and of the close at destroy.
    instance->tun.fd = -1;

    if (config_ensure_keys_and_node_id(config_file) < 0) {
        DEBUG_ERROR(DEBUG_CATEGORY_CONFIG, "Failed to ensure keys and node_id in config: %s",
                    config_file);
        free(instance);
        return nullptr;
    }
    if (load_config(instance, config_file) < 0) {
        free(instance);
        return nullptr;
    }
    open_log_file(instance, log_file);
    instance->node_id = instance->config->global.my_node_id;
    load_local_keys(instance);
    instance->pkt_pool = memory_pool_init(KREL_INSTANCE_PKT_OBJECT_SIZE);
    return instance;
}

int krel_instance_init(KREL_INSTANCE *instance) {
    if (!instance) return -1;
    return init_connections(instance) < 0 ? -1 : 0;
}

void krel_instance_stop(KREL_INSTANCE *instance) {
    if (!instance) return;
    instance->running = 0;
    if (!instance->ua) return;
    // The receive path drops a datagram when the pool gives it nothing, so a
    // null pool after stop is safe for datagrams still in flight.
    memory_pool_destroy(instance->pkt_pool);
    instance->pkt_pool = nullptr;
    uasync_wakeup(instance->ua);
}

namespace {

// Closing a connection closes its links (taking them out of their sockets'
// tables) and takes it off the instance's list; the next pointer is read
// first because the record is gone afterwards.
void close_all_connections(KREL_INSTANCE *instance) {
    DEZE_CONN *next = nullptr;
    for (DEZE_CONN *deze = instance->connections; deze; deze = next) {
        next = deze->next;
        deze_connection_close(deze);
    }
    instance->connections = nullptr;
}

// Removing a socket ends its event-loop registration and closes its
// descriptor, so the loop's leak check balances when it is destroyed next.
void remove_all_sockets(KREL_INSTANCE *instance) {
    DEZE_SOCKET *next = nullptr;
    for (DEZE_SOCKET *e_sock = instance->deze_sockets; e_sock; e_sock = next) {
        next = e_sock->next;
        deze_socket_remove(e_sock);
    }
    instance->deze_sockets = nullptr;
}

} // namespace

void krel_instance_close(KREL_INSTANCE *instance) {
    if (!instance) return;
    // Connections go before sockets: their links are entries of the sockets'
    // tables. Both go before the loop, whose timers and registrations they
    // hold.
    close_all_connections(instance);
    remove_all_sockets(instance);
    net_wire_free(instance);
}

void krel_instance_destroy(KREL_INSTANCE *instance) {
    if (!instance) return;
    instance->running = 0;
    krel_instance_close(instance);
    if (instance->ua) uasync_destroy(instance->ua);
    if (instance->routing_table) routing_table_destroy(instance->routing_table);
    if (instance->tun.fd >= 0) tun_close(&instance->tun);
    if (instance->config) free_config(instance->config);
    if (instance->log_fp) fclose(instance->log_fp);
    memory_pool_destroy(instance->pkt_pool);
    crypto_wipe(&instance->my_keys, sizeof(instance->my_keys));
    free(instance);
}

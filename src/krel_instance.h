// One tunnel endpoint: ties one configuration file to one event loop and
// carries the state every module of the endpoint reaches through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "config_parser.h"
#include "memory_pool.h"
#include "routing.h"
#include "secure_channel.h"
#include "tun_if.h"
#include "u_async.h"

// The DEZE records are defined by the transport; the instance only heads
// their lists.
struct DEZE_CONN;
struct DEZE_SOCKET;
struct deze_node_slot;

// Object size of the packet pool: room for one received datagram record
// (header plus the largest datagram the receive path accepts).
inline constexpr size_t KREL_INSTANCE_PKT_OBJECT_SIZE = 1636;

struct KREL_INSTANCE {
    // Parsed configuration; owned, released at destroy.
    krel_config *config;
    // TUN device state. No device is opened by this system, so creation
    // leaves the descriptor at -1 and destroy closes only a descriptor of 0
    // or more.
    tun_config tun;
    // Event-loop registration handle of the TUN descriptor, null when not
    // registered.
    void *tun_socket_id;
    // This endpoint's node identifier, copied from the configuration.
    uint64_t node_id;
    // The local P-256 key pair; every secure channel context of this
    // endpoint points at it.
    SC_MYKEYS my_keys;
    // The event loop; handed over by the caller of create and destroyed
    // with the instance.
    UASYNC *ua;
    // Cleared by stop and destroy (and by owners before destroy). `krel up`
    // sets it while it runs the loop, which ends once a signal's stop has
    // cleared it.
    int running;
    // Log file opened at creation and closed at destroy, or null; no module
    // writes to it (the debug log keeps its own stream), and none is meant
    // to: creation's contract opens it, so it stays.
    FILE *log_fp;
    // Pool of KREL_INSTANCE_PKT_OBJECT_SIZE objects for received datagrams;
    // released by stop (null afterwards).
    memory_pool *pkt_pool;
    // Route table of the inproc wire; nothing creates one, so it stays null
    // and the TUN read handler's lookups fail (each logged). The net wire's
    // data plane routes by the peers' allowed_ips instead (net_plane).
    // (Qualified: the field shares its type's name.)
    ::routing_table *routing_table;
    // Head of the DEZE connection list, newest first.
    struct DEZE_CONN *connections;
    // Connections on the list.
    int connections_count;
    // Head of the list of bound DEZE UDP sockets, newest first.
    struct DEZE_SOCKET *deze_sockets;
    // Connections by peer node id, kept by the DEZE connection module:
    // open addressing over chain heads, capacity 0 or a power of two at
    // least twice the connections indexed, so that a change of id never
    // needs to grow it. Released with the last connection.
    struct deze_node_slot *conn_by_node;
    size_t conn_by_node_capacity;
    size_t conn_by_node_count; // connections indexed
    uint64_t conn_by_node_salt; // drawn with the table: ids a peer picks cannot aim at one slot
    uint64_t conn_seq;         // creation number of the next connection
    // The net wire's state (its indices, cookie secrets, limits, drop
    // counts), made when the first net-wire peer or socket needs it; owned,
    // released by destroy after the connections.
    struct NET_WIRE *net_wire;
};

// Creates an instance from config_file. First completes the file in place
// with a key pair and node identifier where they are missing, then parses
// it, opens log_file for appending when it is not null, copies the node
// identifier, loads the key pair and creates the packet pool. From success
// on the instance owns ua.
// Returns null for a null config_file, when the record cannot be allocated,
// or when the file cannot be completed or parsed (logged); ua then stays the
// caller's and nothing else is left allocated. A log file that cannot be opened and keys that cannot
// be loaded are logged and do not make it fail; a pool that cannot be made
// leaves pkt_pool null.
KREL_INSTANCE *krel_instance_create(UASYNC *ua, const char *config_file, const char *log_file);

// Creates the DEZE sockets, connections and links of the configuration.
// Returns 0, or -1 for a null instance or when connection setup fails;
// whatever setup created before the failure stays in the instance.
int krel_instance_init(KREL_INSTANCE *instance);

// Clears running, releases the packet pool (pkt_pool becomes null, so the
// receive path drops datagrams from then on) and wakes a blocked pass of
// the event loop. Sockets, timers and registrations stay; the instance
// remains valid for destroy. Null does nothing.
void krel_instance_stop(KREL_INSTANCE *instance);

// Closes every DEZE connection, removes every DEZE socket and releases the
// net wire's state: what destroy does first, for a program that wants the
// loop itself settled before it is destroyed (the timers those cancelled are
// released at once by uasync_discard_cancelled). The loop, configuration,
// TUN device and packet pool stay; destroy still follows. Null does nothing.
void krel_instance_close(KREL_INSTANCE *instance);

// Ends the instance: closes it as krel_instance_close does, destroys the
// event loop (pending timers are freed without running), the routing table,
// the TUN device when one is open, the configuration, the log file and the
// packet pool if stop has not released it, then frees the record. Null does nothing. Nothing may use the
// instance, its loop or any handle of that loop afterwards.
void krel_instance_destroy(KREL_INSTANCE *instance);

// The instance's TUN registration. Defined in tun_if.cpp, beside the read
// handler that it registers, so that only the TUN device's file reads the
// device.

// Registers instance->tun.fd with the instance's event loop for reading;
// the handler reads one packet per readiness report, looks its destination
// up in the routing table and drops it. Stores the handle in tun_socket_id.
// Returns 0, or -1 (logged) for a null instance or loop, a negative
// descriptor or a failed registration; tun_socket_id is then unchanged.
int krel_instance_register_sockets(KREL_INSTANCE *instance);

// Ends the registration made above and clears tun_socket_id; the descriptor
// stays open. Does nothing when the instance, its loop or its handle is null.
void krel_instance_unregister_sockets(KREL_INSTANCE *instance);

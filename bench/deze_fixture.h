// Two tunnel endpoints in one process, for the receive, handshake and memory
// families: each node is a bare instance of the shared fixture (its own
// event loop, key pair, packet pool and configuration record, no
// configuration file) with one DEZE socket on 127.0.0.1. The nodes are
// configured with MTU 1500 (kBenchMtu), what these families have always
// measured with, not the fixture's default. A pair has completed the
// handshake through the real receive path: the client link is initialized
// and the server holds the connection and server link the INIT request
// created.
//
// Nodes are never torn down: the benchmark programs keep them until exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "deze_connections.h"
#include "krel_instance.h"
#include "testkit/datagram.h"

// The configured MTU of the benchmark nodes (announced in INIT responses).
inline constexpr int kBenchMtu = 1500;

struct bench_node {
    KREL_INSTANCE *inst;
    DEZE_SOCKET *sock;
    sockaddr_storage addr; // the bound address with its real port
};

struct bench_pair {
    bench_node server;
    bench_node client;
    DEZE_CONN *client_conn;
    DEZE_LINK *client_link;
    DEZE_CONN *server_conn;
    DEZE_LINK *server_link;
};

// 0, or -1 with a reason in *why.
int bench_node_open(bench_node *node, uint64_t node_id, const char **why);

// Opens both nodes and runs the handshake. 0, or -1 with a reason in *why.
int bench_pair_open(bench_pair *pair, const char **why);

// The one pair of a benchmark program, opened on first use and kept until
// exit; null, with the reason in *why, when it could not be opened.
bench_pair *bench_shared_pair(const char **why);

// Puts the receive counter of each direction back in step with the sender's
// after a datagram was lost or refused (which stops every later one of that
// direction from opening).
void bench_pair_resync(bench_pair *pair);

// One inner packet from the client to the server through the real paths:
// the packet in d (written by testkit::inner_data) gets this id and the
// current timestamp, deze_encrypt_send seals and sends it on the client
// link, and the server socket's read callback reads, opens and takes it.
// false when the server refused the datagram (the counters are then put back
// in step).
bool bench_pair_exchange(bench_pair *pair, DEZE_DGRAM *d, uint16_t id);

// Two tunnel endpoints in one process, for the receive, handshake and memory
// families: each node is an instance record with its own event loop, key
// pair, packet pool and one DEZE socket on 127.0.0.1. The instance records
// are filled by hand (no configuration file), with exactly the fields the
// transport reads. A pair has completed the handshake through the real
// receive path: the client link is initialized and the server holds the
// connection and server link the INIT request created.
//
// Nodes are never torn down: the benchmark programs keep them until exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "deze_connections.h"
#include "krel_instance.h"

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
// the packet in d (written by bench_inner_data) gets this id and the current
// timestamp, deze_encrypt_send seals and sends it on the client link, and the
// server socket's read callback reads, opens and takes it. false when the
// server refused the datagram (the counters are then put back in step).
bool bench_pair_exchange(bench_pair *pair, DEZE_DGRAM *d, uint16_t id);

// A datagram buffer for deze_encrypt_send: the record header and room for
// the largest message. Owned by the caller (free()).
DEZE_DGRAM *bench_dgram_new(void);

// Reads and discards whatever is queued on the descriptor.
void bench_drain(int fd);

// Writes an inner packet into buf: id and timestamp, then a payload section
// filling it to len bytes (len >= 5). Returns len.
size_t bench_inner_data(uint8_t *buf, size_t len, uint16_t id);

// Gives an inner packet written by bench_inner_data a new id and the current
// timestamp, leaving its payload as it is.
void bench_inner_retag(uint8_t *buf, uint16_t id);

// Writes an inner packet with one ACK section acknowledging ack_id and no
// payload. Returns its length (14).
size_t bench_inner_ack(uint8_t *buf, uint16_t id, uint16_t ack_id);

// Helpers shared by the benchmark programs.
//
// Conventions every family follows, which the summary tool relies on:
// - a case is named "<family>/<variant>/<size>" (or without the size), where
//   the variant "ours" is our code and every other variant is a reference;
// - the counter "per_iter" holds how many operations (messages, timers,
//   datagrams, handshakes) one benchmark iteration performs, so that the
//   summary can report a figure per operation;
// - CPU time is what is compared: these machines are shared, and time spent
//   preempted by other tenants would otherwise land on either side at random;
// - a case that times several contenders in turn, each exactly around its
//   operation (thread_cpu_ns less clock_pair_ns), reports each one's CPU
//   time per operation in a counter "ns_per_op:<contender's case name>",
//   and the summary compares those repetition by repetition;
// - a reference that cannot run says so through SkipWithError with a message
//   starting with "missing:", and the summary prints that message.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// Records how many operations one iteration of the benchmark performs.
void bench_set_per_iter(benchmark::State &state, double operations);

// Marks a case whose reference library was not available at build time.
// `library` names it, `package` is the Debian package that provides it.
void bench_skip_missing(benchmark::State &state, const char *library, const char *package);

// A non-blocking UDP socket bound to 127.0.0.1 on an ephemeral port; the
// bound address (with the port the kernel chose) goes to *bound. -1 on
// failure.
int bench_udp_socket(sockaddr_storage *bound);

// Fills n bytes with a fixed pseudo-random pattern derived from seed.
void bench_fill(uint8_t *buf, size_t n, uint32_t seed);

// The calling thread's CPU time in ns. Reading it is a system call.
double thread_cpu_ns();

// What an empty interval between two reads of thread_cpu_ns measures (the
// median of a few dozen): the part of the reads themselves that every
// interval timed with them includes, to be taken off each.
double clock_pair_ns();

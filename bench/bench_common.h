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
//   operation with both clocks of bench_clock (less the cost of one pair of
//   reads), reports each one's CPU time per operation in a counter
//   "ns_per_op:<contender's case name>" and its monotonic time in
//   "wall_ns_per_op:<contender's case name>" (bench_report_in_turn); the
//   summary compares those repetition by repetition;
// - a reference that cannot run says so through SkipWithError with a message
//   starting with "missing:", and the summary prints that message.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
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

// The calling thread's CPU time in ns. Reading it is a system call (0.37 to
// 0.39 us a pair on the review's 15-core VM, for example).
double thread_cpu_ns();

// CLOCK_MONOTONIC in ns, read without a system call (about 20 ns a pair on
// the same VM). Beside the CPU time it shows what CPU accounting may leave
// out, such as softirq time a kernel accounts apart.
double monotonic_ns();

// Both clocks at one moment.
struct bench_clock {
    double cpu_ns, wall_ns;
};

// Reads both clocks around an operation: start() before it, stop() after
// it, each in the order that keeps the other clock's read outside the
// interval it times as far as it can.
bench_clock bench_clock_start();
bench_clock bench_clock_stop();

// What an empty interval between bench_clock_start and bench_clock_stop
// measures on each clock (the median of a few dozen): the part of the reads
// that every interval timed with them includes, to be taken off each.
bench_clock bench_clock_pair();

// The time one contender of an in-turn case has spent in its operations.
struct bench_tally {
    double cpu_ns = 0, wall_ns = 0;
    // Adds the interval since `start`, less one calibrated pair of reads.
    void add_since(const bench_clock &start, const bench_clock &pair) {
        const bench_clock end = bench_clock_stop();
        cpu_ns += end.cpu_ns - start.cpu_ns - pair.cpu_ns;
        wall_ns += end.wall_ns - start.wall_ns - pair.wall_ns;
    }
};

// The counters "ns_per_op:<contender>" and "wall_ns_per_op:<contender>" of
// a case timed in turn: t's times over `operations` (0 when there were
// none).
void bench_report_in_turn(benchmark::State &state, const std::string &contender,
                          const bench_tally &t, double operations);

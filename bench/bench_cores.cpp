// Family cores, many cores.
//
// Measures: pairs of tunnel endpoints, one pair per thread, each thread
// exchanging inner packets of 64-byte datagrams on its own pair exactly as
// the receive family does (deze_encrypt_send on the client link, then the
// server socket's read callback), with one pair on one thread and with eight
// pairs on eight threads.
//
// Two figures per case, both taken from the first iteration on (after the
// framework's start barrier, so that thread start-up is not counted) to the
// end of the loop:
// - CPU time per datagram, the mean over the threads of each thread's CPU
//   time over its datagrams (counter ns_per_op:cores/cpu/N). Eight pairs
//   against one is the row with the target: whatever process-wide state the
//   hot path touches (the log's lock, the lazy set-up of the curve and the
//   nonce seed, the standard output the lines go to) makes each datagram
//   cost more CPU. Waiting for a core on a busy machine costs no CPU, so it
//   does not read as poor scaling.
// - Wall time per datagram of the whole process (wall_ns_per_op), whose
//   ratio is the total throughput of eight pairs over that of one; it needs
//   eight idle cores and is reported.
//
// The pairs are made by their threads on first use, all at once, so that
// the process-wide lazy set-up meets concurrent first use.
#include "bench_common.h"
#include "deze_fixture.h"
#include "deze_socket.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxThreads = 8;
constexpr uint16_t kIdWindow = 16;
constexpr size_t kWire = 64;

struct thread_pair {
    bench_pair pair;
    int state = 0; // 0 not tried, 1 ready, -1 failed
    const char *why = nullptr;
    DEZE_DGRAM *dgram = nullptr;
};

// One per thread index; each is touched only by the thread of its index.
thread_pair g_pairs[kMaxThreads];

thread_pair *pair_of_thread(int index) {
    thread_pair &t = g_pairs[index];
    if (t.state == 0) {
        t.state = bench_pair_open(&t.pair, &t.why) == 0 ? 1 : -1;
        t.dgram = testkit::dgram_new();
        if (t.dgram == nullptr) t.state = -1;
    }
    return t.state == 1 ? &t : nullptr;
}

void BM_cores(benchmark::State &state) {
    thread_pair *t = pair_of_thread(state.thread_index());
    if (t == nullptr) {
        state.SkipWithError(g_pairs[state.thread_index()].why);
        return;
    }
    bench_pair *p = &t->pair;
    DEZE_DGRAM *d = t->dgram;
    const size_t msg_len = kWire - DEZE_TIMESTAMP_BYTES - DEZE_SEAL_OVERHEAD;
    d->data_len = static_cast<uint16_t>(testkit::inner_data(d->data, msg_len, 1));
    size_t refused = 0;
    uint16_t i = 0;
    bench_clock start{};
    bool started = false;
    for (auto _ : state) {
        if (!started) { // past the start barrier
            start = bench_clock_start();
            started = true;
        }
        refused += !bench_pair_exchange(p, d, static_cast<uint16_t>(1 + i % kIdWindow));
        i++;
    }
    const bench_clock end = bench_clock_stop();
    const double wall_ns = end.wall_ns - start.wall_ns;
    const double cpu_ns = end.cpu_ns - start.cpu_ns;
    if (refused * 100 > static_cast<size_t>(state.iterations()))
        state.SkipWithError("more than 1% of the datagrams were refused");
    // Every thread runs the same number of iterations, and the loop ends
    // through the framework's stop barrier: the first thread's wall time
    // covers them all.
    if (state.thread_index() == 0)
        state.counters["wall_ns_per_op"] =
            wall_ns / (static_cast<double>(state.iterations()) * state.threads());
    char name[48];
    snprintf(name, sizeof name, "ns_per_op:cores/cpu/%d", state.threads());
    state.counters[name] = benchmark::Counter(
        cpu_ns / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
    state.counters["dgrams_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_cores)->Name("cores/ours")->Threads(1)->Threads(kMaxThreads)->UseRealTime();

BENCHMARK_MAIN();

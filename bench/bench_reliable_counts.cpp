// Family reliable_counts, what the net wire's sending side spends, counted:
//
// reliable_counts/allocs_sent: heap allocations per payload inside
// deze_send (the sent list's node with its packet, the session's seal and
// sendto); at most 1.
// reliable_counts/allocs_delivered: heap allocations per payload in the
// answerer's receive path while payloads arrive in order (open, the
// transport, delivery); at most 1.
// reliable_counts/loss5: 100,000 payloads of 200 bytes with 5% of the
// packets lost at random in each direction (a seeded generator in front of
// the session's send): the payloads still missing at delivery per 100,000
// (at most 50, that is 0.05%), and the inner bytes spent on repair
// (resends and request sections) per payload, with their share of all the
// inner bytes sent (reported). Real clocks: the repair timers run as the
// loops would run them.
#include "bench_common.h"
#include "malloc_count.h"
#include "reliable_pair.h"

#include <random>
#include <time.h>
#include <vector>

#include "net/net_send.h"

namespace {

void BM_allocs(benchmark::State &state, bool sending) {
    reliable_pair *p = reliable_pair_new();
    if (!p) {
        state.SkipWithError("the two endpoints could not be joined");
        return;
    }
    uint8_t payload[200] = {};
    uint64_t calls = 0, i = 0;
    // The first packets grow the index and the timer blocks once: warmed up,
    // what is counted is what every packet costs.
    for (int w = 0; w < 4096; w++) {
        deze_send(p->caller.conn, payload, sizeof payload);
        reliable_pair_settle(p);
    }
    for (auto _ : state) {
        const malloc_tally before = malloc_count_now();
        deze_send(p->caller.conn, payload, sizeof payload);
        const malloc_tally sent = malloc_count_now();
        reliable_side_read(p->answerer);
        const malloc_tally received = malloc_count_now();
        calls += sending ? sent.calls - before.calls : received.calls - sent.calls;
        if (++i % 32 == 0) reliable_side_read(p->caller);
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(calls) / static_cast<double>(state.iterations()));
    reliable_pair_free(p);
}

struct lossy {
    std::mt19937 gen{20270103};
    std::bernoulli_distribution lose{0.05};
    uint64_t bytes = 0;
};

int lossy_send(DEZE_LINK *link, const uint8_t *p, size_t n, void *arg) {
    auto *l = static_cast<lossy *>(arg);
    l->bytes += n;
    if (l->lose(l->gen)) return 0; // gone on the way
    return net_send_inner(link->deze, link, p, n);
}

void sleep_us(long us) {
    timespec ts{0, us * 1000};
    nanosleep(&ts, nullptr);
}

void BM_loss5(benchmark::State &state) {
    constexpr uint64_t kPackets = 100000;
    for (auto _ : state) {
        reliable_pair *p = reliable_pair_new();
        if (!p) {
            state.SkipWithError("the two endpoints could not be joined");
            return;
        }
        lossy there, back;
        deze_set_transmit(p->caller.conn, lossy_send, &there);
        deze_set_transmit(p->answerer.conn, lossy_send, &back);
        uint8_t payload[200] = {};
        for (uint64_t i = 0; i < kPackets; i++) {
            deze_send(p->caller.conn, payload, sizeof payload);
            reliable_pair_settle(p);
            if (i % 16 == 0) reliable_pair_tick(p);
        }
        for (int i = 0; i < 2000; i++) { // a second and more for the last repairs
            sleep_us(500);
            reliable_pair_tick(p);
        }
        deze_reliable_stats a{}, b{};
        deze_reliable_get_stats(p->caller.conn, &a);
        deze_reliable_get_stats(p->answerer.conn, &b);
        const double repair = static_cast<double>(a.repair_bytes + b.repair_bytes);
        state.counters["missing_per_100k"] =
            benchmark::Counter(static_cast<double>(kPackets - p->delivered));
        state.counters["repair_bytes_per_packet"] =
            benchmark::Counter(repair / static_cast<double>(kPackets));
        state.counters["repair_share_pct"] =
            benchmark::Counter(100.0 * repair / static_cast<double>(there.bytes));
        reliable_pair_free(p);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_allocs, sent, true)->Name("reliable_counts/allocs_sent")->Iterations(100000);
BENCHMARK_CAPTURE(BM_allocs, delivered, false)
    ->Name("reliable_counts/allocs_delivered")
    ->Iterations(20000);
BENCHMARK(BM_loss5)->Name("reliable_counts/loss5")->Iterations(1);

BENCHMARK_MAIN();

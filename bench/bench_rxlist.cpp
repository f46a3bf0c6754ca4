// Family rxlist, the receive list's walk at 30,000 stored packets.
//
// rxlist/ours/N: one inner packet with a new id and a 1-byte payload filed
//   by deze_conn_input while the connection stores 30,000 packets in N runs
//   of consecutive ids, with a gap of 100 missing ids between neighbouring
//   runs; each new id continues the last run. The filing walks the list one
//   step per run (every run is still looked at for the duplicate test), so
//   N runs cost N steps; a walk of one step per stored packet would cost
//   30,000 steps at every N, some hundred times the whole filing.
// rxlist/one_stored: the same packet while the connection stores 1 packet:
//   the reference.
// Outside the timed part the 512 packets a batch added are taken off the
//   list's end again, so the list stays at 30,000 (to within 512).
// The filing prints its arrival line; the runner sends standard output to
//   /dev/null.
// Targets: at most 1.2 times the reference with 1 run and 2 times with 10
//   runs; 300 runs is a reported figure.
#include "bench_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deze.h"
#include "testkit/bare_instance.h"

namespace {

constexpr uint32_t kStored = 30000;
constexpr uint32_t kGap = 100;
constexpr size_t kBatch = 512;

// A connection of a bare instance and a link that names it, as the receive
// path hands packets to deze_conn_input.
struct rx_list_case {
    KREL_INSTANCE *inst = nullptr;
    DEZE_CONN *deze = nullptr;
    DEZE_LINK link{};
    std::vector<uint8_t> block = std::vector<uint8_t>(sizeof(DEZE_DGRAM) + 8);

    bool open() {
        inst = testkit::bare_instance_new();
        deze = inst ? deze_connection_create(inst) : nullptr;
        link.deze = deze;
        return deze != nullptr;
    }
    ~rx_list_case() { testkit::bare_instance_free(inst); }

    void file(uint16_t id) {
        auto *d = reinterpret_cast<DEZE_DGRAM *>(block.data());
        const uint8_t pkt[] = {uint8_t(id >> 8), uint8_t(id), 0x12, 0x34, 0x00, 'x'};
        d->link = &link;
        d->data_len = sizeof pkt;
        d->noencrypt_len = 0;
        memcpy(d->data, pkt, sizeof pkt);
        deze_conn_input(d);
    }
};

// The last node of the list, and the first node of its last run.
rx_packet *last_node(const DEZE_CONN *deze, rx_packet **last_run) {
    rx_packet *run = deze->rx_list;
    while (run && run->run_next)
        run = run->run_next;
    *last_run = run;
    return run ? run->run_last : nullptr;
}

// Takes every node after `keep` off the end of the list (they all belong to
// the last run, which then ends at `keep`).
void trim_after(rx_packet *last_run, rx_packet *keep) {
    for (rx_packet *node = keep->next, *next; node; node = next) {
        next = node->next;
        free(node); // a node and its payload are one block
    }
    keep->next = nullptr;
    last_run->run_last = keep;
}

void run_filing(benchmark::State &state, uint32_t stored, uint32_t runs) {
    rx_list_case c;
    if (!c.open()) {
        state.SkipWithError("the bare instance or its connection could not be made");
        return;
    }
    const uint32_t per_run = stored / runs;
    uint32_t id = 1;
    for (uint32_t r = 0; r < runs; r++, id += kGap)
        for (uint32_t k = 0; k < per_run; k++)
            c.file(static_cast<uint16_t>(id++));
    id -= kGap; // the next id continues the last run
    rx_packet *last_run = nullptr;
    rx_packet *keep = last_node(c.deze, &last_run);
    const uint32_t first_new = id;
    size_t filed = 0;
    for (auto _ : state) {
        if (filed == kBatch) {
            state.PauseTiming();
            trim_after(last_run, keep);
            id = first_new;
            filed = 0;
            state.ResumeTiming();
        }
        c.file(static_cast<uint16_t>(id++));
        filed++;
    }
    bench_set_per_iter(state, 1);
}

void BM_rx_list(benchmark::State &state) {
    run_filing(state, kStored, static_cast<uint32_t>(state.range(0)));
}

void BM_one_stored(benchmark::State &state) {
    run_filing(state, 1, 1);
}

} // namespace

BENCHMARK(BM_rx_list)->Name("rxlist/ours")->Arg(1)->Arg(10)->Arg(300);
BENCHMARK(BM_one_stored)->Name("rxlist/one_stored");

BENCHMARK_MAIN();

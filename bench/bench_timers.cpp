// Family timers.
//
// Measures the event loop's one-shot timers in four workloads, CPU time per
// timer armed:
//   (a) timers_a: arm 100,000 zero-delay timers, then run the loop until all
//       have fired;
//   (b) timers_b: arm 10,000 timers with delays drawn from 0 to 50 ms (the
//       same draws for every contender), run until all have fired; the loop
//       sleeps in between, which costs no CPU;
//   (c) timers_c: arm 1,000 such timers, cancel 900 of them at once, run
//       until the other 100 have fired;
//   (d) timers_d: the same with 100,000 timers, 90,000 of them cancelled.
//
// Lateness: after the timed iterations of a repetition, one more round of the
// same workload, untimed, reads a monotonic clock just before arming each
// timer and in its callback. A fired timer's lateness is its firing time
// minus (arming time + delay); the counters late_p50_us and late_p99_us hold
// the median and 99th percentile over the fired timers, in microseconds.
// Negative values are early firings: our due times are truncated to the
// millisecond.
//
// References, run on the same workloads in the same process:
//   libuv: uv_timer_start / uv_timer_stop on handles allocated once, uv_run;
//   libevent: an event_base with EVENT_BASE_FLAG_PRECISE_TIMER (which keeps
//       time to the millisecond like our loop), timer events assigned once,
//       evtimer_add / evtimer_del, event_base_loop;
//   libevent_default: the same on a default event_base, whose coarse clock
//       is cheaper to read but fires later;
//   plain: the smallest poll()-and-heap loop (plain_loop.h), caller-owned
//       timer records and no allocation per timer.
#include "bench_common.h"
#include "plain_loop.h"
#include "u_async.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#if KREL_BENCH_HAVE_LIBUV
#include <uv.h>
#endif
#if KREL_BENCH_HAVE_LIBEVENT
#include <event2/event.h>
#endif

namespace {

enum workload { WL_ZERO = 0, WL_RANDOM = 1, WL_CANCEL = 2, WL_CANCEL_MANY = 3 };

struct plan {
    std::vector<uint32_t> delay_ms; // per timer
    std::vector<char> cancel;       // per timer: 1 when it is cancelled after arming
    int expected;                   // timers that fire
};

plan make_plan(int wl) {
    plan p;
    constexpr size_t kTimers[] = {100000, 10000, 1000, 100000};
    const size_t n = kTimers[wl];
    p.delay_ms.assign(n, 0);
    p.cancel.assign(n, 0);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> dist(0, 50);
    if (wl != WL_ZERO)
        for (auto &d : p.delay_ms)
            d = dist(rng);
    if (wl == WL_CANCEL || wl == WL_CANCEL_MANY)
        for (size_t i = 0; i < n; i++)
            p.cancel[i] = (i % 10) != 0;
    p.expected = 0;
    for (char c : p.cancel)
        p.expected += c ? 0 : 1;
    return p;
}

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Every contender's callback argument: the round's fire count and, in the
// lateness round only, where to store the firing time.
struct timer_slot {
    int *fired;
    int64_t *fired_ns; // null in timed rounds
};

void on_fire(timer_slot *s) {
    if (s->fired_ns) *s->fired_ns = mono_ns();
    ++*s->fired;
}

// The arming and firing times of the lateness round.
struct lateness_probe {
    std::vector<int64_t> armed_ns, fired_ns;
    explicit lateness_probe(size_t n) : armed_ns(n), fired_ns(n) {}

    // Points the slots at the firing times for the lateness round.
    void attach(std::vector<timer_slot *> slots) {
        for (size_t i = 0; i < slots.size(); i++)
            slots[i]->fired_ns = &fired_ns[i];
    }
    void arming(size_t i) { armed_ns[i] = mono_ns(); }

    void report(benchmark::State &state, const plan &p) const {
        std::vector<double> late_us;
        for (size_t i = 0; i < p.delay_ms.size(); i++)
            if (!p.cancel[i])
                late_us.push_back(
                    double(fired_ns[i] - armed_ns[i] - int64_t(p.delay_ms[i]) * 1000000) / 1e3);
        if (late_us.empty()) return;
        std::sort(late_us.begin(), late_us.end());
        auto at = [&](double q) { return late_us[size_t(q * double(late_us.size() - 1))]; };
        state.counters["late_p50_us"] = at(0.50);
        state.counters["late_p99_us"] = at(0.99);
    }
};

template <class T> std::vector<timer_slot *> slot_pointers(std::vector<T> &v) {
    std::vector<timer_slot *> out;
    for (auto &x : v)
        out.push_back(&x.slot);
    return out;
}

struct plain_slot {
    timer_slot slot;
};

void ours_fired(void *arg) {
    on_fire(static_cast<timer_slot *>(arg));
}

void BM_timers_ours(benchmark::State &state) {
    const plan p = make_plan(static_cast<int>(state.range(0)));
    const size_t n = p.delay_ms.size();
    // A zero-delay run never needs to wait. The others let a pass wait until
    // the next timer, as every reference does: the bound exceeds every delay,
    // so it only ends the wait of a pass whose first step fired the last
    // timer (which would otherwise wait for ever on the wake-up pipe).
    const int bound_tb = state.range(0) == WL_ZERO ? 0 : 60 * UASYNC_TB_PER_MS;
    UASYNC *ua = uasync_create();
    if (ua == nullptr) {
        state.SkipWithError("uasync_create failed");
        return;
    }
    int fired = 0;
    std::vector<plain_slot> slots(n, plain_slot{{&fired, nullptr}});
    lateness_probe probe(n);
    std::vector<void *> handles(n);
    auto round = [&](bool measured) {
        fired = 0;
        for (size_t i = 0; i < n; i++) {
            if (measured) probe.arming(i);
            handles[i] = uasync_set_timeout(ua, static_cast<int>(p.delay_ms[i]) * UASYNC_TB_PER_MS,
                                            &slots[i].slot, ours_fired);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) uasync_cancel_timeout(ua, handles[i]);
        while (fired < p.expected)
            uasync_poll(ua, bound_tb);
    };
    for (auto _ : state)
        round(false);
    probe.attach(slot_pointers(slots));
    round(true);
    probe.report(state, p);
    uasync_destroy(ua);
    bench_set_per_iter(state, static_cast<double>(n));
}

void BM_timers_plain(benchmark::State &state) {
    const plan p = make_plan(static_cast<int>(state.range(0)));
    const size_t n = p.delay_ms.size();
    plain_loop loop;
    if (plain_loop_init(&loop, n) != 0) {
        state.SkipWithError("allocation failed");
        return;
    }
    int fired = 0;
    std::vector<plain_slot> slots(n, plain_slot{{&fired, nullptr}});
    lateness_probe probe(n);
    std::vector<plain_timer> timers(n);
    auto round = [&](bool measured) {
        fired = 0;
        for (size_t i = 0; i < n; i++) {
            timers[i].cb = ours_fired;
            timers[i].arg = &slots[i].slot;
            if (measured) probe.arming(i);
            plain_timer_start(&loop, &timers[i], p.delay_ms[i]);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) plain_timer_cancel(&timers[i]);
        while (fired < p.expected)
            plain_loop_pass(&loop);
        // Cancelled records still queued refer to this round's array slots,
        // which the next round re-arms: drop them now.
        while (plain_loop_pending(&loop) > 0)
            plain_loop_pass(&loop);
    };
    for (auto _ : state)
        round(false);
    probe.attach(slot_pointers(slots));
    round(true);
    probe.report(state, p);
    plain_loop_free(&loop);
    bench_set_per_iter(state, static_cast<double>(n));
}

#if KREL_BENCH_HAVE_LIBUV
struct uv_timer_slot {
    uv_timer_t handle;
    timer_slot slot;
};

void uv_fired(uv_timer_t *h) {
    on_fire(&reinterpret_cast<uv_timer_slot *>(h)->slot);
}
#endif

void BM_timers_libuv(benchmark::State &state) {
#if KREL_BENCH_HAVE_LIBUV
    const plan p = make_plan(static_cast<int>(state.range(0)));
    const size_t n = p.delay_ms.size();
    uv_loop_t loop;
    if (uv_loop_init(&loop) != 0) {
        state.SkipWithError("uv_loop_init failed");
        return;
    }
    int fired = 0;
    std::vector<uv_timer_slot> slots(n);
    for (auto &s : slots) {
        uv_timer_init(&loop, &s.handle);
        s.slot = timer_slot{&fired, nullptr};
    }
    lateness_probe probe(n);
    auto round = [&](bool measured) {
        fired = 0;
        uv_update_time(&loop);
        for (size_t i = 0; i < n; i++) {
            if (measured) probe.arming(i);
            uv_timer_start(&slots[i].handle, uv_fired, p.delay_ms[i], 0);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) uv_timer_stop(&slots[i].handle);
        uv_run(&loop, UV_RUN_DEFAULT);
        if (fired != p.expected) state.SkipWithError("libuv fired a wrong number of timers");
    };
    for (auto _ : state)
        round(false);
    probe.attach(slot_pointers(slots));
    round(true);
    probe.report(state, p);
    for (auto &s : slots)
        uv_close(reinterpret_cast<uv_handle_t *>(&s.handle), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    bench_set_per_iter(state, static_cast<double>(n));
#else
    bench_skip_missing(state, "libuv", "libuv1-dev");
#endif
}

#if KREL_BENCH_HAVE_LIBEVENT
void ev_fired(evutil_socket_t, short, void *arg) {
    on_fire(static_cast<timer_slot *>(arg));
}

// precise: a base with EVENT_BASE_FLAG_PRECISE_TIMER; otherwise the default
// base with its coarse clock.
void run_libevent(benchmark::State &state, bool precise) {
    const plan p = make_plan(static_cast<int>(state.range(0)));
    const size_t n = p.delay_ms.size();
    event_config *cfg = event_config_new();
    if (precise) event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    if (base == nullptr) {
        state.SkipWithError("event_base_new_with_config failed");
        return;
    }
    int fired = 0;
    std::vector<plain_slot> slots(n, plain_slot{{&fired, nullptr}});
    lateness_probe probe(n);
    const size_t ev_size = event_get_struct_event_size();
    std::vector<unsigned char> storage(ev_size * n);
    auto ev_at = [&](size_t i) { return reinterpret_cast<event *>(storage.data() + i * ev_size); };
    for (size_t i = 0; i < n; i++)
        event_assign(ev_at(i), base, -1, 0, ev_fired, &slots[i].slot);
    auto round = [&](bool measured) {
        fired = 0;
        for (size_t i = 0; i < n; i++) {
            timeval tv{static_cast<time_t>(p.delay_ms[i] / 1000),
                       static_cast<suseconds_t>((p.delay_ms[i] % 1000) * 1000)};
            if (measured) probe.arming(i);
            evtimer_add(ev_at(i), &tv);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) evtimer_del(ev_at(i));
        event_base_loop(base, 0);
        if (fired != p.expected) state.SkipWithError("libevent fired a wrong number of timers");
    };
    for (auto _ : state)
        round(false);
    probe.attach(slot_pointers(slots));
    round(true);
    probe.report(state, p);
    event_base_free(base);
    bench_set_per_iter(state, static_cast<double>(n));
}
#endif

// precise: see run_libevent.
template <bool precise> void BM_timers_libevent(benchmark::State &state) {
#if KREL_BENCH_HAVE_LIBEVENT
    run_libevent(state, precise);
#else
    bench_skip_missing(state, "libevent", "libevent-dev");
#endif
}

// ---- due timers: the bookkeeping alone ----------------------------------------

// timers/due/N: ours, libuv and precise libevent each arm the schedule of
// N timers (delays 0 to 50 ms, 90% cancelled right after arming, as in
// workload d) outside the timed part; one sleep lets every deadline pass;
// then each contender's zero-wait passes that fire the due timers and
// discard the cancelled ones are timed in turn, the order rotating. No
// contender sleeps in the timed part, so what is compared is the timer
// bookkeeping, not the kernel's sleep and wake. Where a library takes a
// cancelled timer out at once (libuv, libevent), that cost lies in the
// untimed arming; ours discards a cancelled record when it reaches the top
// of the heap, inside the timed passes.
constexpr uint32_t kDueMaxDelayMs = 50;

struct due_ours {
    UASYNC *ua = uasync_create();
    std::vector<void *> handles;
    bool ok() const { return ua != nullptr; }
    void arm(const plan &p, std::vector<plain_slot> &slots) {
        handles.resize(p.delay_ms.size());
        for (size_t i = 0; i < p.delay_ms.size(); i++)
            handles[i] = uasync_set_timeout(ua, static_cast<int>(p.delay_ms[i]) * UASYNC_TB_PER_MS,
                                            &slots[i].slot, ours_fired);
        for (size_t i = 0; i < p.delay_ms.size(); i++)
            if (p.cancel[i]) uasync_cancel_timeout(ua, handles[i]);
    }
    void run(const int *fired, int expected) {
        do
            uasync_poll(ua, 0);
        while (*fired < expected);
    }
    ~due_ours() { uasync_destroy(ua); }
};

#if KREL_BENCH_HAVE_LIBUV
struct due_libuv {
    uv_loop_t loop;
    std::vector<uv_timer_slot> slots;
    bool ready = uv_loop_init(&loop) == 0;
    bool ok() const { return ready; }
    void arm(const plan &p, int *fired) {
        if (slots.empty()) {
            slots.resize(p.delay_ms.size());
            for (auto &s : slots) {
                uv_timer_init(&loop, &s.handle);
                s.slot = timer_slot{fired, nullptr};
            }
        }
        uv_update_time(&loop);
        for (size_t i = 0; i < p.delay_ms.size(); i++)
            uv_timer_start(&slots[i].handle, uv_fired, p.delay_ms[i], 0);
        for (size_t i = 0; i < p.delay_ms.size(); i++)
            if (p.cancel[i]) uv_timer_stop(&slots[i].handle);
    }
    void run(const int *fired, int expected) {
        do
            uv_run(&loop, UV_RUN_NOWAIT);
        while (*fired < expected);
    }
    ~due_libuv() {
        if (!ready) return;
        for (auto &s : slots)
            uv_close(reinterpret_cast<uv_handle_t *>(&s.handle), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
};
#endif

#if KREL_BENCH_HAVE_LIBEVENT
struct due_libevent {
    event_base *base = nullptr;
    std::vector<unsigned char> storage;
    size_t ev_size = event_get_struct_event_size();
    due_libevent() {
        event_config *cfg = event_config_new();
        event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
        base = event_base_new_with_config(cfg);
        event_config_free(cfg);
    }
    bool ok() const { return base != nullptr; }
    event *at(size_t i) { return reinterpret_cast<event *>(storage.data() + i * ev_size); }
    void arm(const plan &p, std::vector<plain_slot> &slots) {
        const size_t n = p.delay_ms.size();
        if (storage.empty()) {
            storage.resize(ev_size * n);
            for (size_t i = 0; i < n; i++)
                event_assign(at(i), base, -1, 0, ev_fired, &slots[i].slot);
        }
        for (size_t i = 0; i < n; i++) {
            timeval tv{static_cast<time_t>(p.delay_ms[i] / 1000),
                       static_cast<suseconds_t>((p.delay_ms[i] % 1000) * 1000)};
            evtimer_add(at(i), &tv);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) evtimer_del(at(i));
    }
    void run(const int *fired, int expected) {
        do
            event_base_loop(base, EVLOOP_NONBLOCK);
        while (*fired < expected);
    }
    ~due_libevent() {
        if (base != nullptr) event_base_free(base);
    }
};
#endif

// The schedule of workload d with n timers.
plan due_plan(size_t n) {
    plan p;
    p.delay_ms.assign(n, 0);
    p.cancel.assign(n, 0);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> dist(0, kDueMaxDelayMs);
    for (auto &d : p.delay_ms)
        d = dist(rng);
    p.expected = 0;
    for (size_t i = 0; i < n; i++) {
        p.cancel[i] = (i % 10) != 0;
        p.expected += p.cancel[i] ? 0 : 1;
    }
    return p;
}

void BM_timers_due(benchmark::State &state) {
#if KREL_BENCH_HAVE_LIBUV && KREL_BENCH_HAVE_LIBEVENT
    const size_t n = static_cast<size_t>(state.range(0));
    const plan p = due_plan(n);
    int fired[3] = {};
    std::vector<plain_slot> ours_slots(n, plain_slot{{&fired[0], nullptr}});
    std::vector<plain_slot> ev_slots(n, plain_slot{{&fired[2], nullptr}});
    due_ours ours;
    due_libuv uv;
    due_libevent ev;
    if (!ours.ok() || !uv.ok() || !ev.ok()) {
        state.SkipWithError("a loop could not be created");
        return;
    }
    const bench_clock pair = bench_clock_pair();
    bench_tally spent[3];
    size_t turn = 0;
    for (auto _ : state) {
        fired[0] = fired[1] = fired[2] = 0;
        ours.arm(p, ours_slots);
        uv.arm(p, &fired[1]);
        ev.arm(p, ev_slots);
        const timespec wait{0, static_cast<long>(kDueMaxDelayMs + 2) * 1000000L};
        nanosleep(&wait, nullptr);
        for (size_t k = 0; k < 3; k++) {
            const size_t v = (turn + k) % 3;
            const bench_clock t0 = bench_clock_start();
            if (v == 0)
                ours.run(&fired[0], p.expected);
            else if (v == 1)
                uv.run(&fired[1], p.expected);
            else
                ev.run(&fired[2], p.expected);
            spent[v].add_since(t0, pair);
        }
        turn++;
    }
    const double timers = static_cast<double>(state.iterations()) * static_cast<double>(n);
    const char *const names[3] = {"ours", "libuv", "libevent"};
    for (size_t v = 0; v < 3; v++) {
        char name[64];
        snprintf(name, sizeof name, "timers/due/%s/%zu", names[v], n);
        bench_report_in_turn(state, name, spent[v], timers);
    }
    bench_set_per_iter(state, 3.0 * static_cast<double>(n));
#else
    bench_skip_missing(state, "libuv or libevent", "libuv1-dev, libevent-dev");
#endif
}

void workloads(benchmark::internal::Benchmark *b) {
    for (long w : {0L, 1L, 2L, 3L})
        b->Arg(w);
    b->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(BM_timers_ours)->Name("timers/ours")->Apply(workloads);
BENCHMARK(BM_timers_libuv)->Name("timers/libuv")->Apply(workloads);
BENCHMARK(BM_timers_libevent<true>)->Name("timers/libevent")->Apply(workloads);
BENCHMARK(BM_timers_libevent<false>)->Name("timers/libevent_default")->Apply(workloads);
BENCHMARK(BM_timers_plain)->Name("timers/plain")->Apply(workloads);
// Each iteration sleeps once for 52 ms: a fixed count keeps the run short.
BENCHMARK(BM_timers_due)
    ->Name("timers/due_in_turn")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Family 4, timers.
//
// Measures the event loop's one-shot timers in three workloads, CPU time per
// timer armed:
//   (a) timers_a: arm 100,000 zero-delay timers, then run the loop until all
//       have fired;
//   (b) timers_b: arm 10,000 timers with delays drawn from 0 to 50 ms (the
//       same draws for every contender), run until all have fired; the loop
//       sleeps in between, which costs no CPU;
//   (c) timers_c: arm 1,000 such timers, cancel 900 of them at once, run
//       until the other 100 have fired.
//
// References, run on the same workloads in the same process:
//   libuv: uv_timer_start / uv_timer_stop on handles allocated once, uv_run;
//   libevent: an event_base with EVENT_BASE_FLAG_PRECISE_TIMER (which keeps
//       time to the millisecond like our loop), timer events assigned once,
//       evtimer_add / evtimer_del, event_base_loop;
//   plain: the smallest poll()-and-heap loop (plain_loop.h), caller-owned
//       timer records and no allocation per timer.
#include "bench_common.h"
#include "plain_loop.h"
#include "u_async.h"

#include <cstdlib>
#include <random>
#include <vector>

#if KREL_BENCH_HAVE_LIBUV
#include <uv.h>
#endif
#if KREL_BENCH_HAVE_LIBEVENT
#include <event2/event.h>
#endif

namespace {

enum workload { WL_ZERO = 0, WL_RANDOM = 1, WL_CANCEL = 2 };

struct plan {
    std::vector<uint32_t> delay_ms; // per timer
    std::vector<char> cancel;       // per timer: 1 when it is cancelled after arming
    int expected;                   // timers that fire
};

plan make_plan(int wl) {
    plan p;
    size_t n = wl == WL_ZERO ? 100000 : wl == WL_RANDOM ? 10000 : 1000;
    p.delay_ms.assign(n, 0);
    p.cancel.assign(n, 0);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> dist(0, 50);
    if (wl != WL_ZERO)
        for (auto &d : p.delay_ms)
            d = dist(rng);
    if (wl == WL_CANCEL)
        for (size_t i = 0; i < n; i++)
            p.cancel[i] = (i % 10) != 0;
    p.expected = 0;
    for (char c : p.cancel)
        p.expected += c ? 0 : 1;
    return p;
}

void count_fired(void *arg) {
    ++*static_cast<int *>(arg);
}

void BM_timers_ours(benchmark::State &state) {
    const plan p = make_plan(static_cast<int>(state.range(0)));
    const size_t n = p.delay_ms.size();
    // A zero-delay run never needs to wait; the others wait at most 1 ms per
    // pass so that a pass whose first step fires the last timer cannot block.
    const int bound_tb = state.range(0) == WL_ZERO ? 0 : UASYNC_TB_PER_MS;
    UASYNC *ua = uasync_create();
    if (ua == nullptr) {
        state.SkipWithError("uasync_create failed");
        return;
    }
    std::vector<void *> handles(n);
    for (auto _ : state) {
        int fired = 0;
        for (size_t i = 0; i < n; i++)
            handles[i] = uasync_set_timeout(ua, static_cast<int>(p.delay_ms[i]) * UASYNC_TB_PER_MS,
                                            &fired, count_fired);
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) uasync_cancel_timeout(ua, handles[i]);
        while (fired < p.expected)
            uasync_poll(ua, bound_tb);
    }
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
    std::vector<plain_timer> timers(n);
    for (auto _ : state) {
        int fired = 0;
        for (size_t i = 0; i < n; i++) {
            timers[i].cb = count_fired;
            timers[i].arg = &fired;
            plain_timer_start(&loop, &timers[i], p.delay_ms[i]);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) plain_timer_cancel(&timers[i]);
        while (fired < p.expected)
            plain_loop_pass(&loop);
        // Cancelled records still queued refer to this iteration's array
        // slots, which the next iteration re-arms: drop them now.
        while (plain_loop_pending(&loop) > 0)
            plain_loop_pass(&loop);
    }
    plain_loop_free(&loop);
    bench_set_per_iter(state, static_cast<double>(n));
}

#if KREL_BENCH_HAVE_LIBUV
struct uv_timer_slot {
    uv_timer_t handle;
    int *fired;
};

void uv_fired(uv_timer_t *h) {
    ++*reinterpret_cast<uv_timer_slot *>(h)->fired;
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
    std::vector<uv_timer_slot> slots(n);
    for (auto &s : slots)
        uv_timer_init(&loop, &s.handle);
    for (auto _ : state) {
        int fired = 0;
        uv_update_time(&loop);
        for (size_t i = 0; i < n; i++) {
            slots[i].fired = &fired;
            uv_timer_start(&slots[i].handle, uv_fired, p.delay_ms[i], 0);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) uv_timer_stop(&slots[i].handle);
        uv_run(&loop, UV_RUN_DEFAULT);
        if (fired != p.expected) state.SkipWithError("libuv fired a wrong number of timers");
    }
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
    ++*static_cast<int *>(arg);
}
#endif

void BM_timers_libevent(benchmark::State &state) {
#if KREL_BENCH_HAVE_LIBEVENT
    const plan p = make_plan(static_cast<int>(state.range(0)));
    const size_t n = p.delay_ms.size();
    event_config *cfg = event_config_new();
    event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    event_base *base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    if (base == nullptr) {
        state.SkipWithError("event_base_new_with_config failed");
        return;
    }
    const size_t ev_size = event_get_struct_event_size();
    std::vector<unsigned char> storage(ev_size * n);
    auto ev_at = [&](size_t i) { return reinterpret_cast<event *>(storage.data() + i * ev_size); };
    int fired = 0;
    for (size_t i = 0; i < n; i++)
        event_assign(ev_at(i), base, -1, 0, ev_fired, &fired);
    for (auto _ : state) {
        fired = 0;
        for (size_t i = 0; i < n; i++) {
            timeval tv{static_cast<time_t>(p.delay_ms[i] / 1000),
                       static_cast<suseconds_t>((p.delay_ms[i] % 1000) * 1000)};
            evtimer_add(ev_at(i), &tv);
        }
        for (size_t i = 0; i < n; i++)
            if (p.cancel[i]) evtimer_del(ev_at(i));
        event_base_loop(base, 0);
        if (fired != p.expected) state.SkipWithError("libevent fired a wrong number of timers");
    }
    event_base_free(base);
    bench_set_per_iter(state, static_cast<double>(n));
#else
    bench_skip_missing(state, "libevent", "libevent-dev");
#endif
}

void workloads(benchmark::internal::Benchmark *b) {
    for (long w : {0L, 1L, 2L})
        b->Arg(w);
    b->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(BM_timers_ours)->Name("timers/ours")->Apply(workloads);
BENCHMARK(BM_timers_libuv)->Name("timers/libuv")->Apply(workloads);
BENCHMARK(BM_timers_libevent)->Name("timers/libevent")->Apply(workloads);
BENCHMARK(BM_timers_plain)->Name("timers/plain")->Apply(workloads);

BENCHMARK_MAIN();

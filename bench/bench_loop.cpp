// Family 5, loop pass.
//
// Measures: one uasync_poll(ua, 0) on a loop with 1, 16 or 256 registered
// UDP sockets that never become readable and no timers: the timer passes,
// the poll set built afresh, poll() itself and the (empty) dispatch.
//
// Reference: a bare poll() with timeout 0 over the same UDP descriptors, its
// pollfd array filled again from the descriptor list before every call. A
// second reference, "poll_pipe", adds one pipe read end to that array, the
// descriptor our loop also watches for its wake-ups; it is shown to separate
// the cost of that descriptor from the loop's own overhead.
#include "bench_common.h"
#include "u_async.h"

#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

void idle_read(int, void *) {}

struct socket_set {
    std::vector<int> fds;
    bool ok = true;

    explicit socket_set(size_t n) {
        for (size_t i = 0; i < n && ok; i++) {
            sockaddr_storage ss;
            int fd = bench_udp_socket(&ss);
            if (fd < 0)
                ok = false;
            else
                fds.push_back(fd);
        }
    }
    ~socket_set() {
        for (int fd : fds)
            close(fd);
    }
};

void BM_loop_ours(benchmark::State &state) {
    socket_set set(static_cast<size_t>(state.range(0)));
    UASYNC *ua = uasync_create();
    if (!set.ok || ua == nullptr) {
        state.SkipWithError("sockets or loop could not be created");
        uasync_destroy(ua);
        return;
    }
    std::vector<void *> regs;
    for (int fd : set.fds)
        regs.push_back(uasync_add_socket(ua, fd, idle_read, nullptr, nullptr, nullptr));
    for (auto _ : state)
        uasync_poll(ua, 0);
    for (void *r : regs)
        uasync_remove_socket(ua, r);
    uasync_destroy(ua);
    bench_set_per_iter(state, 1);
}

void run_bare_poll(benchmark::State &state, bool with_pipe) {
    socket_set set(static_cast<size_t>(state.range(0)));
    int pipefd[2] = {-1, -1};
    if (!set.ok || (with_pipe && pipe(pipefd) != 0)) {
        state.SkipWithError("sockets or pipe could not be created");
        return;
    }
    std::vector<int> watched;
    if (with_pipe) watched.push_back(pipefd[0]);
    watched.insert(watched.end(), set.fds.begin(), set.fds.end());
    std::vector<pollfd> pfd(watched.size());
    for (auto _ : state) {
        for (size_t i = 0; i < watched.size(); i++) {
            pfd[i].fd = watched[i];
            pfd[i].events = POLLIN;
            pfd[i].revents = 0;
        }
        int r = poll(pfd.data(), pfd.size(), 0);
        benchmark::DoNotOptimize(r);
    }
    if (with_pipe) {
        close(pipefd[0]);
        close(pipefd[1]);
    }
    bench_set_per_iter(state, 1);
}

void BM_loop_poll(benchmark::State &state) {
    run_bare_poll(state, false);
}

void BM_loop_poll_pipe(benchmark::State &state) {
    run_bare_poll(state, true);
}

void counts(benchmark::internal::Benchmark *b) {
    for (long n : {1L, 16L, 256L})
        b->Arg(n);
}

} // namespace

BENCHMARK(BM_loop_ours)->Name("loop/ours")->Apply(counts);
BENCHMARK(BM_loop_poll)->Name("loop/poll")->Apply(counts);
BENCHMARK(BM_loop_poll_pipe)->Name("loop/poll_pipe")->Apply(counts);

BENCHMARK_MAIN();

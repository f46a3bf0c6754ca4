// Family loop, one pass of the event loop.
//
// Measures: one uasync_poll(ua, 0) on a loop with 1, 16 or 256 registered
// UDP sockets that never become readable: the timer steps, the poll set
// built afresh, poll() itself and the (empty) dispatch.
//
// Reference: a bare poll() with timeout 0 over the same UDP descriptors, its
// pollfd array filled again from the descriptor list before every call. A
// second reference, "poll_pipe", adds one pipe read end to that array, the
// descriptor our loop also watches for its wake-ups; it is shown to separate
// the cost of that descriptor from the loop's own overhead. "epoll" is what a
// user would pick at 256 sockets: the descriptors registered once with an
// epoll instance, then epoll_wait with timeout 0 (a reported row).
//
// Paired ("loop/paired/N", the rows with a target): ours and the reference
// measured in turn within one run, so that both see the same load of the
// machine. A loop with timers must read a clock every pass to know how long
// it may wait: ours holds one timer due in an hour (a tunnel's loop always
// holds some), so each pass runs its timer steps and reads the time of day,
// and the reference, "poll_pipe_clock", reads the time of day as often as a
// pass is defined to (gettimeofday, the loop's time base): before the due
// timers, for the wait, and after the wait. What the row measures is then
// the loop's own work beyond the clock reads its definition asks for. The two sides
// share the very same UDP descriptors; ours polls its own wake-up pipe, the
// reference a pipe of its own, so both poll N + 1 descriptors. Every
// benchmark iteration times one block of passes of each side with the
// thread's CPU clock, the order of the two alternating from one iteration to
// the next (ours first, then the reference first), so neither side always
// runs in the other's wake; one untimed block of each side comes before the
// first timed one. The counters ns_per_op:loop/paired/ours/N and
// ns_per_op:loop/paired/poll_pipe_clock/N are the CPU time per pass of each
// side over the whole repetition (wall_ns_per_op:... the monotonic time),
// and the summary takes the median, over repetitions, of their ratio.
#include "bench_common.h"
#include "u_async.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void idle_read(int, void *) {}
void never_fired(void *) {}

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

// Every descriptor of a set registered for reading on a loop; end() removes
// them and destroys the loop.
struct loop_registrations {
    UASYNC *ua;
    std::vector<void *> regs;

    loop_registrations(UASYNC *loop, const std::vector<int> &fds) : ua(loop) {
        for (int fd : fds)
            regs.push_back(uasync_add_socket(ua, fd, idle_read, nullptr, nullptr, nullptr));
    }
    void end() {
        for (void *r : regs)
            uasync_remove_socket(ua, r);
        uasync_destroy(ua);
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
    loop_registrations regs(ua, set.fds);
    for (auto _ : state)
        uasync_poll(ua, 0);
    regs.end();
    bench_set_per_iter(state, 1);
}

// The reference pass: the pollfd array filled again from the descriptor list,
// then poll() with timeout 0.
struct bare_poll {
    std::vector<int> watched;
    std::vector<pollfd> pfd;

    explicit bare_poll(std::vector<int> fds) : watched(std::move(fds)), pfd(watched.size()) {}
    // The clock reads of a pass of a loop with timers, as the loop's pass is
    // defined: the time before the due timers run, the time the wait is
    // computed from, and after the wait the time the timers that came due
    // are run at.
    void pass_with_clock() {
        read_time_of_day();
        read_time_of_day();
        pass();
        read_time_of_day();
    }
    static void read_time_of_day() {
        timeval now;
        gettimeofday(&now, nullptr);
        benchmark::DoNotOptimize(now);
    }
    void pass() {
        for (size_t i = 0; i < watched.size(); i++)
            pfd[i] = pollfd{watched[i], POLLIN, 0};
        int r = poll(pfd.data(), pfd.size(), 0);
        benchmark::DoNotOptimize(r);
    }
};

// Passes per timed block: long enough that the two clock reads around it
// are small beside it, short enough that both sides of an iteration see the
// same moment of the machine.
constexpr int PAIRED_BLOCK = 256;

template <class F> void time_block(F &&one_pass, bench_tally *spent, const bench_clock &pair) {
    const bench_clock start = bench_clock_start();
    for (int i = 0; i < PAIRED_BLOCK; i++)
        one_pass();
    spent->add_since(start, pair);
}

void BM_loop_paired(benchmark::State &state) {
    socket_set set(static_cast<size_t>(state.range(0)));
    UASYNC *ua = uasync_create();
    int pipefd[2] = {-1, -1};
    if (!set.ok || ua == nullptr || pipe(pipefd) != 0) {
        state.SkipWithError("sockets, loop or pipe could not be created");
        uasync_destroy(ua);
        return;
    }
    loop_registrations regs(ua, set.fds);
    void *hour = uasync_set_timeout(ua, 3600 * 1000 * UASYNC_TB_PER_MS, nullptr, never_fired);
    std::vector<int> watched{pipefd[0]};
    watched.insert(watched.end(), set.fds.begin(), set.fds.end());
    bare_poll ref(watched);
    auto ours_pass = [ua] { uasync_poll(ua, 0); };
    auto ref_pass = [&ref] { ref.pass_with_clock(); };
    const bench_clock pair = bench_clock_pair();
    bench_tally warm, ours, reference;
    time_block(ours_pass, &warm, pair);
    time_block(ref_pass, &warm, pair);
    int64_t blocks = 0;
    for (auto _ : state) {
        if (blocks % 2 == 0) {
            time_block(ours_pass, &ours, pair);
            time_block(ref_pass, &reference, pair);
        } else {
            time_block(ref_pass, &reference, pair);
            time_block(ours_pass, &ours, pair);
        }
        blocks++;
    }
    const double passes = double(blocks) * PAIRED_BLOCK;
    const std::string n = std::to_string(state.range(0));
    bench_report_in_turn(state, "loop/paired/ours/" + n, ours, passes);
    bench_report_in_turn(state, "loop/paired/poll_pipe_clock/" + n, reference, passes);
    // The cancelled timer is still in the heap: destroy frees it and says so
    // on standard error (the program's log), which is expected here.
    uasync_cancel_timeout(ua, hour);
    regs.end();
    close(pipefd[0]);
    close(pipefd[1]);
    bench_set_per_iter(state, 2.0 * PAIRED_BLOCK);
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
    bare_poll ref(watched);
    for (auto _ : state)
        ref.pass();
    if (with_pipe) {
        close(pipefd[0]);
        close(pipefd[1]);
    }
    bench_set_per_iter(state, 1);
}

// The descriptors and a pipe registered once with an epoll instance; each
// pass is one epoll_wait with timeout 0.
void BM_loop_epoll(benchmark::State &state) {
    socket_set set(static_cast<size_t>(state.range(0)));
    int pipefd[2] = {-1, -1};
    const int ep = epoll_create1(0);
    if (!set.ok || ep < 0 || pipe(pipefd) != 0) {
        state.SkipWithError("sockets, epoll or pipe could not be created");
        if (ep >= 0) close(ep);
        return;
    }
    std::vector<int> watched{pipefd[0]};
    watched.insert(watched.end(), set.fds.begin(), set.fds.end());
    for (int fd : watched) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<epoll_event> events(watched.size());
    for (auto _ : state) {
        int r = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 0);
        benchmark::DoNotOptimize(r);
    }
    close(ep);
    close(pipefd[0]);
    close(pipefd[1]);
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
BENCHMARK(BM_loop_paired)->Name("loop/paired")->Apply(counts);
BENCHMARK(BM_loop_epoll)->Name("loop/epoll")->Arg(256);

BENCHMARK_MAIN();

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "debug_config.h"
#include "test_support.h"
#include "u_async.h"
#include "u_async_records.h"

#if defined(__SANITIZE_ADDRESS__)
#define KREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KREL_TEST_ASAN 1
#endif
#endif

// ---- poll interposer -----------------------------------------------------------
// The loop's calls to poll land here, so tests can read the wait and the poll
// set it computed, inject reports and failures, and skip real waits, instead
// of measuring time.
namespace {

// State shared between a test and the poll replacement. in_unbounded_wait is atomic because the
// wake-up test watches it from a second thread while the main thread is inside a pass.
struct PollHook {
    std::atomic<int> calls{0};
    std::atomic<bool> in_unbounded_wait{false};
    // Copied on entry, before this call writes any report, so a test sees what the loop asked for.
    std::vector<pollfd> last_set;
    int last_timeout = 0;
    // The kernel is not consulted at all then, so tests may register descriptor numbers that are
    // not open.
    bool no_wait = false;         // report a timeout at once instead of waiting
    int fail_errno = 0;           // fail the next call with this error
    std::function<void()> during; // runs once inside the next call
    // Stays in force until replaced or cleared, unlike during and fail_errno, which are used up by
    // one call.
    std::map<int, short> inject;  // reports added per descriptor, each call

    void reset() {
        calls = 0;
        last_set.clear();
        last_timeout = 0;
        no_wait = false;
        fail_errno = 0;
        during = nullptr;
        inject.clear();
    }
};
PollHook hook;
// Set by the fixture and by the log test, so the log test notices when shuffling or repetition has
// put another loop ahead of it.
bool loop_created = false; // by any test of this process

// Uses ppoll because a call to poll would land in the replacement again. Milliseconds are split
// into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. A negative timeout passes a
// null timespec, which waits without limit.
int real_poll(pollfd *fds, nfds_t n, int timeout) {
    timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
    return ppoll(fds, n, timeout < 0 ? nullptr : &ts, nullptr);
}

} // namespace

// The steps run in a fixed order: record the arguments, run during, fail if told to, wait, then
// add injected reports. A timer armed by during therefore comes too late to change the wait of
// this call, which lets tests make a timer fall due while the loop is waiting.
extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
    hook.calls++;
    hook.last_set.assign(fds, fds + n);
    hook.last_timeout = timeout;
    if (hook.during) {
        // Moved out and cleared before it is called, so a pass started from inside f would reach
        // poll without running f again.
        auto f = std::move(hook.during);
        hook.during = nullptr;
        f();
    }
    if (hook.fail_errno) {
        errno = hook.fail_errno;
        hook.fail_errno = 0;
        return -1;
    }
    int r = 0;
    // A timed-out poll leaves revents at zero; clearing them here keeps values from an earlier
    // call from looking like new reports.
    if (hook.no_wait) {
        for (nfds_t i = 0; i < n; i++)
            fds[i].revents = 0;
    } else {
        hook.in_unbounded_wait = timeout < 0;
        r = real_poll(fds, n, timeout);
        hook.in_unbounded_wait = false;
        if (r < 0) return r;
    }
    if (!hook.inject.empty()) {
        // The count must be rebuilt because poll returns the number of entries with a non-zero
        // revents. If the kernel reported one entry and a different one is injected, the result is
        // 2; injecting into the same entry leaves it at 1.
        r = 0;
        for (nfds_t i = 0; i < n; i++) {
            auto it = hook.inject.find(fds[i].fd);
            if (it != hook.inject.end()) fds[i].revents |= it->second;
            if (fds[i].revents) r++;
        }
    }
    return r;
}

namespace {

// Time of day rather than a monotonic clock, because the loop's due times are on that clock too
// and the tests compare the two directly.
uint64_t now_us() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
}

// Owns both descriptors and closes them when it goes out of scope. It must not be copied, as two
// objects would then close the same numbers; the vectors below are built at their final size for
// that reason.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() { close_all(); }
    int r() const { return fd[0]; }
    int w() const { return fd[1]; }
    void put(const char *s = "x") const {
        EXPECT_EQ(write(fd[1], s, strlen(s)), ssize_t(strlen(s)));
    }
    // Resetting the number to -1 stops the destructor from closing it again, when it may already
    // belong to another descriptor. With the write end gone, the read end reports a hang-up.
    void close_write() {
        close(fd[1]);
        fd[1] = -1;
    }
    void close_all() {
        for (int &f : fd)
            if (f >= 0) close(f), f = -1;
    }
};

// F_GETFD has no effect on the descriptor and fails with EBADF if the number is not open.
bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Records what ran, in order.
struct Trace {
    std::vector<std::string> events;
    static void timer(void *arg) { static_cast<Trace *>(arg)->events.push_back("timer"); }
};

// A registration's user data: which name to record and what to do in a callback.
struct Reg {
    Trace *trace;
    std::string name;
    std::function<void(const std::string &kind)> action;
    static void record(int, void *ud, const char *kind) {
        auto *r = static_cast<Reg *>(ud);
        // Recorded before the action runs, so when the action starts a nested pass, the events of
        // that pass follow the one that caused it.
        r->trace->events.push_back(r->name + "." + kind);
        if (r->action) r->action(kind);
    }
    static void on_read(int fd, void *ud) { record(fd, ud, "read"); }
    static void on_write(int fd, void *ud) { record(fd, ud, "write"); }
    static void on_except(int fd, void *ud) { record(fd, ud, "except"); }
};

// Gives its tests a new loop and an empty trace. A test that destroys the loop itself sets ua to
// nullptr, which TearDown can pass on because uasync_destroy accepts null.
class Loop : public ::testing::Test {
  protected:
    UASYNC *ua = nullptr;
    Trace trace;

    void SetUp() override {
        hook.reset();
        loop_created = true;
        ua = uasync_create();
        ASSERT_NE(ua, nullptr);
    }

    void TearDown() override {
        hook.reset();
        debug_set_level(DEBUG_LEVEL_NONE); // registrations left to destroy are expected here
        uasync_destroy(ua);
        debug_config_init();
    }

    // Tests that read the wait or inject reports need the interposer.
    bool interposed() {
        // Runs a real pass to see whether the call count rises, so call it before arming timers or
        // registering ready descriptors, or their callbacks would run here. A pass with limit 0
        // calls poll even when nothing is registered.
        int before = hook.calls;
        uasync_poll(ua, 0);
        return hook.calls > before;
    }

    // Makes the loop one without a wake-up pipe.
    void drop_pipe() {
        close(ua->wakeup_pipe[0]);
        close(ua->wakeup_pipe[1]);
        // The closed numbers are soon handed out again, for example to the next Pipe, so the loop
        // must not keep them.
        ua->wakeup_pipe[0] = ua->wakeup_pipe[1] = -1;
        ua->wakeup_initialized = 0;
    }

    // Passes the address of reg as user data, so reg has to stay where it is for as long as passes
    // may call back into it.
    void *add(int fd, Reg &reg, bool r = true, bool w = false, bool e = true) {
        return uasync_add_socket(ua, fd, r ? Reg::on_read : nullptr, w ? Reg::on_write : nullptr,
                                 e ? Reg::on_except : nullptr, &reg);
    }

    std::vector<size_t> stats() {
        // The order is timers allocated, timers freed, sockets allocated, sockets freed. One timer
        // that has run and one live registration give {1, 1, 1, 0}.
        size_t a = 0, b = 0, c = 0, d = 0;
        uasync_get_stats(ua, &a, &b, &c, &d);
        return {a, b, c, d};
    }
};

using Stats = std::vector<size_t>;

} // namespace

// Must stay the first test: only the first loop of the process resets the log.
TEST(LoopLog, FirstLoopResetsTheLogLaterOnesDoNot) {
    if (loop_created) GTEST_SKIP() << "a loop already exists in this process";
    loop_created = true;
    // Starting from TRACE makes the reset visible: the first creation has to bring the level to
    // ERROR, while the second has to leave the TRACE set again in between.
    debug_set_level(DEBUG_LEVEL_TRACE);
    UASYNC *a = uasync_create();
    EXPECT_EQ(g_debug_config.level, DEBUG_LEVEL_ERROR);
    debug_set_level(DEBUG_LEVEL_TRACE);
    UASYNC *b = uasync_create();
    EXPECT_EQ(g_debug_config.level, DEBUG_LEVEL_TRACE);
    uasync_destroy(a);
    uasync_destroy(b);
    debug_config_init();
}

TEST_F(Loop, NewLoopHasEmptyTableHeapAndPipe) {
    // Both maps use -1 for "none", because 0 is a valid descriptor as well as a valid slot.
    const socket_array *sa = ua->sockets;
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->capacity, 16);
    EXPECT_EQ(sa->count, 0);
    EXPECT_EQ(sa->max_fd, -1);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(sa->fd_to_index[i], -1);
        EXPECT_EQ(sa->index_to_fd[i], -1);
    }
    ASSERT_NE(ua->timeout_heap, nullptr);
    EXPECT_EQ(ua->timeout_heap->capacity, 16u);
    EXPECT_EQ(ua->timeout_heap->user_data, ua);
    EXPECT_NE(ua->timeout_heap->free_callback, nullptr);
    EXPECT_EQ(stats(), (Stats{0, 0, 0, 0}));

    ASSERT_EQ(ua->wakeup_initialized, 1);
    EXPECT_NE(fcntl(ua->wakeup_pipe[0], F_GETFL) & O_NONBLOCK, 0)
        << "read end drains without blocking";
    EXPECT_EQ(fcntl(ua->wakeup_pipe[1], F_GETFL) & O_NONBLOCK, 0) << "write end stays blocking";
    for (int end : ua->wakeup_pipe)
        EXPECT_NE(fcntl(end, F_GETFD) & FD_CLOEXEC, 0) << "not inherited by started programs";
    EXPECT_EQ(uasync_get_wakeup_fd(ua), ua->wakeup_pipe[1]);
    EXPECT_NE(uasync_get_wakeup_fd(ua), ua->wakeup_pipe[0]);
    EXPECT_EQ(uasync_get_wakeup_fd(nullptr), -1);
    EXPECT_EQ(uasync_wakeup(nullptr), -1);
}

// Runs in a child process: with no descriptor left to open, the loop comes up
// without a pipe.
static void create_without_descriptors() {
    // Set after the fixture has created the first loop of this process; that creation resets the
    // level to ERROR and would have hidden the warning. Time stamps and colours are off so that
    // the line fits the expected pattern.
    debug_set_level(DEBUG_LEVEL_WARN);
    debug_enable_timestamp(0);
    debug_enable_color(0);
    rlimit lim{0, 0};
    getrlimit(RLIMIT_NOFILE, &lim);
    // A soft limit of 0 makes opening any new descriptor fail with EMFILE, the "Too many open
    // files" of the expected text. Descriptors already open, stderr among them, keep working, so
    // the warning can still be read by the parent.
    lim.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &lim);
    UASYNC *l = uasync_create();
    bool ok = l && l->wakeup_initialized == 0 && l->wakeup_pipe[0] == -1 &&
              l->wakeup_pipe[1] == -1 && uasync_wakeup(l) == -1 && uasync_get_wakeup_fd(l) == -1;
    uasync_destroy(l);
    // Hands the verdict to the parent as the exit status without running exit handlers or static
    // destructors in the child.
    _exit(ok ? 0 : 1);
}

TEST_F(Loop, WithoutPipeCreateWarnsAndCarriesOn) {
    // This style starts the test program anew for the child and runs this test up to the
    // statement, so the limit lowered there does not touch the parent, and the child has a fixture
    // loop of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(create_without_descriptors(), ::testing::ExitedWithCode(0),
                R"(\[WARN\] \[1\] uasync_create\(\) \(u_async\.cpp:[0-9]+\) Failed to create )"
                R"(wakeup pipe: Too many open files)");
}

TEST_F(Loop, CreateWithAPipeLogsNothing) {
    // The fixture's loop came first, so this creation leaves the log alone.
    krel_test::LogCapture log;
    UASYNC *other = uasync_create();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->wakeup_initialized, 1);
    EXPECT_EQ(log.text(), "");
    uasync_destroy(other);
}

TEST_F(Loop, SetTimeoutRejectsBadArgumentsWithoutAllocating) {
    struct Case {
        bool null_ua;
        int tb;
        timeout_callback_t cb;
    };
    // The callback, the sign of the delay and the loop pointer are each broken with the other
    // arguments valid. The zero counters afterwards show that a refused call is not counted as an
    // allocation.
    for (const Case &c : {Case{false, 5, nullptr}, Case{false, -1, Trace::timer},
                          Case{true, 5, Trace::timer}, Case{false, INT_MIN, Trace::timer}})
        EXPECT_EQ(uasync_set_timeout(c.null_ua ? nullptr : ua, c.tb, &trace, c.cb), nullptr);
    EXPECT_EQ(stats(), (Stats{0, 0, 0, 0}));
}

// The due time is the time of day plus the delay with microsecond precision,
// truncated to the millisecond; it must lie between the values computed from
// a clock reading just before and just after arming.
TEST_F(Loop, DueTimeIsTruncatedToTheMillisecond) {
    // One unit is 0.1 ms, so 5 is half a millisecond and 10000 is one second. The largest value
    // gives 200000000000 microseconds, more than 32 bits hold.
    for (int tb : {0, 1, 5, 9, 10, 11, 15, 10000, 12345, 2000000000}) {
        uint64_t before = now_us();
        auto *node = static_cast<timeout_node *>(uasync_set_timeout(ua, tb, &trace, Trace::timer));
        uint64_t after = now_us();
        ASSERT_NE(node, nullptr);
        // The delay is added in microseconds before dividing, so fractions carry over. At clock
        // 1000600 us, 12345 units add 1234500 us and give 2235100, due at 2235 ms; truncating the
        // two parts separately would give 2234.
        const uint64_t delay_us = uint64_t(tb) * 100;
        EXPECT_GE(node->expiration_ms, (before + delay_us) / 1000) << tb;
        EXPECT_LE(node->expiration_ms, (after + delay_us) / 1000) << tb;
        EXPECT_EQ(node->ua, ua);
        EXPECT_EQ(node->arg, &trace);
        EXPECT_EQ(node->cancelled, 0);
        uasync_cancel_timeout(ua, node);
    }
    // A 0.5 ms delay armed early in a millisecond is already due in it.
    for (int attempt = 0; attempt < 1000; attempt++) {
        uint64_t before = now_us();
        auto *node = static_cast<timeout_node *>(uasync_set_timeout(ua, 5, &trace, Trace::timer));
        uint64_t after = now_us();
        // If the clock still reads below 500 us after arming, adding 500 us cannot reach the next
        // millisecond, so the due time has to be the current one. Attempts that straddle a
        // boundary or start late prove nothing and are repeated.
        bool same_ms_early = before / 1000 == after / 1000 && after % 1000 < 500;
        uint64_t due = node->expiration_ms;
        uasync_cancel_timeout(ua, node);
        if (!same_ms_early) continue;
        EXPECT_EQ(due, before / 1000);
        break;
    }
    uasync_poll(ua, 0); // the cancelled timers surface and are released
}

// A clock put in place by the caller moves every due time and the DEZE
// time base with it: a timer runs once that clock has passed its due time,
// whatever the time of day says.
static uint64_t g_fake_us = 0;
static uint64_t fake_clock() {
    return g_fake_us;
}

TEST_F(Loop, ACallersClockDecidesWhenTimersAreDue) {
    g_fake_us = 1700000000ULL * 1000000 + 999999;
    uasync_set_clock(fake_clock);
    EXPECT_EQ(uasync_clock_us(), g_fake_us);
    ASSERT_NE(uasync_set_timeout(ua, 100, &trace, Trace::timer), nullptr); // 10 ms
    g_fake_us += 9000;
    uasync_poll(ua, 0);
    EXPECT_TRUE(trace.events.empty());
    g_fake_us += 1000;
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, std::vector<std::string>{"timer"});
    uasync_set_clock(nullptr);
    EXPECT_GT(uasync_clock_us(), 1700000000ULL * 1000000 + 10 * 1000000ULL);
}

TEST_F(Loop, ZeroDelayTimerRunsInTheNextPass) {
    ASSERT_NE(uasync_set_timeout(ua, 0, &trace, Trace::timer), nullptr);
    EXPECT_EQ(stats(), (Stats{1, 0, 0, 0}));
    EXPECT_TRUE(trace.events.empty()) << "nothing runs outside a pass";
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, std::vector<std::string>{"timer"});
    EXPECT_EQ(stats(), (Stats{1, 1, 0, 0}));
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events.size(), 1u) << "timers are one-shot";
}

// Rearms itself from its own callback until left reaches 0. Starting with 3, the first two runs
// arm a successor and the third does not, so three timers are allocated in all.
struct Chain {
    UASYNC *ua;
    int left;
    int runs = 0;
    static void cb(void *arg) {
        auto *c = static_cast<Chain *>(arg);
        c->runs++;
        if (--c->left > 0) uasync_set_timeout(c->ua, 0, c, cb);
    }
};

TEST_F(Loop, TimerArmedByACallbackRunsByTheNextPass) {
    Chain c{ua, 3};
    uasync_set_timeout(ua, 0, &c, Chain::cb);
    // Three passes are enough whether a timer armed in a callback runs in the same pass or in the
    // following one; the test accepts both.
    for (int pass = 0; pass < 3 && c.runs < 3; pass++)
        uasync_poll(ua, 0);
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(stats(), (Stats{3, 3, 0, 0}));
}

// Records its own due time when it runs, so the order of the callbacks can be read off as a list
// of due times.
struct Ordered {
    std::vector<uint64_t> *fired;
    uint64_t due;
    static void cb(void *arg) {
        auto *o = static_cast<Ordered *>(arg);
        o->fired->push_back(o->due);
    }
};

TEST_F(Loop, TimersRunInDueOrder) {
    std::vector<uint64_t> fired;
    std::vector<Ordered> timers(8);
    // Delays are out of order and include 0 twice. Timers with equal due times may run in either
    // order, which is_sorted accepts.
    const int delays[] = {40, 0, 30, 10, 20, 0, 50, 5};
    for (int i = 0; i < 8; i++) {
        timers[i].fired = &fired;
        auto *node =
            static_cast<timeout_node *>(uasync_set_timeout(ua, delays[i], &timers[i], Ordered::cb));
        // The due time is known only once the timer is armed. Filling it in afterwards is in time,
        // because callbacks run inside a pass and none has started yet.
        timers[i].due = node->expiration_ms;
    }
    // Bounded passes: once the last timer has run, an unbounded pass would
    // rightly wait for ever on the wake-up pipe.
    while (fired.size() < 8)
        uasync_poll(ua, 100);
    EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
    EXPECT_EQ(stats(), (Stats{8, 8, 0, 0}));
}

TEST_F(Loop, WaitIsBoundedByTimersAndTheCallersLimit) {
    if (!interposed()) GTEST_SKIP() << "poll is not interposable in this build";
    // Set after interposed(), and needed here because several of these passes would otherwise
    // block for a very long time.
    hook.no_wait = true;
    struct Case {
        int tb;
        int expected_ms;
    };
    // No timer: the caller's bound, rounded up to whole milliseconds.
    for (const Case &c : {Case{0, 0}, Case{1, 1}, Case{10, 1}, Case{11, 2}, Case{25, 3},
                          Case{-1, -1}, Case{INT_MAX, 214748365}}) {
        // With 10 units to the millisecond, 25 units are 2.5 ms and become 3, and INT_MAX is
        // 214748364.7 ms and becomes 214748365. Rounding down would turn a limit of 1 unit into no
        // wait at all. A negative limit stays -1, an unbounded wait.
        uasync_poll(ua, c.tb);
        EXPECT_EQ(hook.last_timeout, c.expected_ms) << "timeout_tb " << c.tb;
    }
    // A timer two days away: a day at most, or the caller's tighter bound.
    void *cancelled = uasync_set_timeout(ua, 0, &trace, Trace::timer);
    // This timer is already due and ahead of the far one. If it still counted, the unbounded pass
    // below would compute a wait of 0 instead of a whole day, so cancelled timers have to be
    // dropped before the wait is worked out.
    uasync_cancel_timeout(ua, cancelled);
    // 1728000000 units, which still fits an int, or 172800000 ms; the wait is cut to 86400000 ms.
    uasync_set_timeout(ua, 2 * 86400 * 10000, &trace, Trace::timer);
    for (const Case &c : {Case{-1, 86400000}, Case{100, 10}, Case{0, 0}}) {
        uasync_poll(ua, c.tb);
        EXPECT_EQ(hook.last_timeout, c.expected_ms) << "timeout_tb " << c.tb;
    }
    EXPECT_TRUE(trace.events.empty()) << "the cancelled timer never ran";
    // A nearer timer bounds an unbounded pass.
    uasync_set_timeout(ua, 500, &trace, Trace::timer);
    // 500 units are 50 ms, less the time that has passed since arming, hence a range instead of an
    // exact value. As no_wait returns at once, the timer is normally still pending for the next
    // pass, where the caller's 200 units limit the wait to 20 ms.
    uasync_poll(ua, -1);
    EXPECT_GE(hook.last_timeout, 0);
    EXPECT_LE(hook.last_timeout, 50);
    uasync_poll(ua, 200);
    EXPECT_LE(hook.last_timeout, 20);
}

TEST_F(Loop, EmptyPollSet) {
    if (!interposed()) GTEST_SKIP() << "poll is not interposable in this build";
    // Without the pipe and without registrations the poll set has no entries, and nothing but a
    // timer or the caller's limit could end a wait.
    drop_pipe();
    EXPECT_EQ(uasync_wakeup(ua), -1);
    EXPECT_EQ(uasync_get_wakeup_fd(ua), -1);
    int before = hook.calls;
    uasync_poll(ua, -1);
    EXPECT_EQ(hook.calls, before) << "nothing to wait for: returns at once";

    uasync_poll(ua, 0);
    EXPECT_EQ(hook.calls, before + 1);
    EXPECT_EQ(hook.last_set.size(), 0u);
    EXPECT_EQ(hook.last_timeout, 0);

    // With a pending timer an unbounded pass sleeps until it and runs it.
    uasync_set_timeout(ua, 20, &trace, Trace::timer);
    uasync_poll(ua, -1);
    EXPECT_EQ(hook.last_set.size(), 0u);
    EXPECT_LE(hook.last_timeout, 2);
    EXPECT_EQ(trace.events, std::vector<std::string>{"timer"});

    // An interrupted sleep still runs the timers that are due by then.
    hook.during = [&] { uasync_set_timeout(ua, 0, &trace, Trace::timer); };
    // The timer is armed after the wait has been computed, and the wait then fails. With an empty
    // set the call serves purely as a sleep, so an interruption does not end the pass; with
    // descriptors in the set it does, as FailedWaitEndsThePass checks.
    hook.fail_errno = EINTR;
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"timer", "timer"}));
}

TEST_F(Loop, PollSetLayout) {
    if (!interposed()) GTEST_SKIP() << "poll is not interposable in this build";
    hook.no_wait = true;
    // The numbers 7, 5 and 9 need not be open, since no_wait keeps the set from the kernel.
    // Registering them out of numeric order shows that entries follow the slots and not the
    // descriptor values.
    Reg r{&trace, "r"};
    void *a = uasync_add_socket(ua, 7, Reg::on_read, nullptr, nullptr, &r);
    uasync_add_socket(ua, 5, nullptr, Reg::on_write, Reg::on_except, &r);
    uasync_add_socket(ua, 9, nullptr, nullptr, nullptr, &r);
    uasync_poll(ua, 0);
    ASSERT_EQ(hook.last_set.size(), 4u);
    EXPECT_EQ(hook.last_set[0].fd, ua->wakeup_pipe[0]);
    EXPECT_EQ(hook.last_set[0].events, POLLIN);
    EXPECT_EQ(hook.last_set[1].fd, 7);
    EXPECT_EQ(hook.last_set[1].events, POLLIN);
    EXPECT_EQ(hook.last_set[2].fd, 5);
    EXPECT_EQ(hook.last_set[2].events, POLLOUT | POLLPRI);
    EXPECT_EQ(hook.last_set[3].fd, 9);
    EXPECT_EQ(hook.last_set[3].events, 0) << "no callback: still polled for hang-up and errors";

    // A freed slot is the lowest free one, and the set follows slot order.
    uasync_remove_socket(ua, a);
    uasync_add_socket(ua, 3, Reg::on_read, nullptr, nullptr, &r);
    EXPECT_EQ(ua->sockets->index_to_fd[0], 3);
    uasync_poll(ua, 0);
    ASSERT_EQ(hook.last_set.size(), 4u);
    EXPECT_EQ(hook.last_set[1].fd, 3);
    EXPECT_EQ(hook.last_set[2].fd, 5);
    EXPECT_TRUE(trace.events.empty());
}

// Each reported entry reaches the registration it was built from, with and
// without the wake-up pipe in front, and with a free slot among the active
// ones (a removal) as well as without.
TEST_F(Loop, ReportsReachTheRegistrationOfTheirEntry) {
    if (!interposed()) GTEST_SKIP() << "poll is not interposable in this build";
    struct Case {
        bool with_pipe;
        bool hole;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.with_pipe ? "pipe" : "no pipe") + (c.hole ? ", hole" : ""));
        // Replaces the fixture's loop by hand so that each case starts with empty slots. SetUp
        // resets the hook, so no_wait and the injected reports have to be set after it.
        TearDown();
        SetUp();
        if (!c.with_pipe) drop_pipe();
        hook.no_wait = true;
        Pipe p[3];
        Reg regs[3] = {{&trace, "a"}, {&trace, "b"}, {&trace, "c"}};
        void *handles[3];
        for (int i = 0; i < 3; i++)
            handles[i] = add(p[i].r(), regs[i]);
        // The registrations take slots 0, 1 and 2. Without b, the entry after a's belongs to slot
        // 2: with the pipe in front, entry 2 is slot 2, and without it, entry 1 is slot 2. Entry
        // numbers therefore cannot be turned into slots by a fixed offset.
        if (c.hole) uasync_remove_socket(ua, handles[1]);
        hook.inject = {{p[2].r(), POLLIN}, {p[0].r(), POLLHUP}};
        if (!c.hole) hook.inject[p[1].r()] = POLLIN;
        uasync_poll(ua, 0);
        const std::vector<std::string> want =
            c.hole ? std::vector<std::string>{"a.except", "c.read"}
                   : std::vector<std::string>{"a.except", "b.read", "c.read"};
        EXPECT_EQ(trace.events, want);
        trace.events.clear();
        hook.reset();
    }
}

TEST_F(Loop, DispatchOrderFollowsTheReports) {
    if (!interposed()) GTEST_SKIP() << "poll is not interposable in this build";
    hook.no_wait = true;
    struct Case {
        short revents;
        bool r, w, e;
        std::vector<std::string> calls;
    };
    // Errors come first, then read, then write. POLLERR, POLLHUP and POLLNVAL share one except
    // call and POLLPRI causes another, so POLLERR with POLLHUP and POLLPRI gives two calls, not
    // three. Reports for a callback that was not given are passed over, as in the last case.
    const Case cases[] = {
        {POLLIN, true, true, true, {"s.read"}},
        {POLLOUT, true, true, true, {"s.write"}},
        {POLLIN | POLLOUT, true, true, true, {"s.read", "s.write"}},
        {POLLHUP | POLLIN, true, true, true, {"s.except", "s.read"}},
        {POLLERR | POLLPRI, true, true, true, {"s.except", "s.except"}},
        {POLLNVAL, true, true, true, {"s.except"}},
        {POLLERR | POLLHUP | POLLPRI | POLLIN | POLLOUT,
         true,
         true,
         true,
         {"s.except", "s.except", "s.read", "s.write"}},
        {POLLHUP | POLLIN | POLLOUT, false, true, false, {"s.write"}},
    };
    Pipe p;
    for (const Case &c : cases) {
        trace.events.clear();
        Reg reg{&trace, "s"};
        void *h = add(p.r(), reg, c.r, c.w, c.e);
        hook.inject = {{p.r(), c.revents}};
        uasync_poll(ua, 0);
        EXPECT_EQ(trace.events, c.calls) << "revents " << c.revents;
        // The same descriptor is registered again for the next case, and a second registration is
        // refused while the first one exists.
        uasync_remove_socket(ua, h);
    }
}

TEST_F(Loop, HangUpIsReportedBeforeRead) {
    Pipe p;
    // Unread data together with a closed write end makes the kernel report POLLIN and POLLHUP at
    // once, so this order is checked without injection.
    p.put();
    p.close_write();
    Reg reg{&trace, "p"};
    add(p.r(), reg);
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"p.except", "p.read"}));
}

TEST_F(Loop, RemovedRegistrationsGetNoFurtherCallbacks) {
    Pipe a, b;
    a.put();
    b.put();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1); // sv[0] is readable and writable
    Reg ra{&trace, "a"}, rb{&trace, "b"}, rs{&trace, "self"};
    add(a.r(), ra);
    void *hb = add(b.r(), rb);
    void *hs = uasync_add_socket(ua, sv[0], Reg::on_read, Reg::on_write, nullptr, &rs);
    // a holds the lowest slot and is served first, so b is removed while its report is already
    // waiting in the same pass. The other action removes its own registration during read, which
    // has to suppress the write that was reported along with it.
    ra.action = [&](const std::string &) { EXPECT_EQ(uasync_remove_socket(ua, hb), 0); };
    rs.action = [&](const std::string &) { EXPECT_EQ(uasync_remove_socket(ua, hs), 0); };
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"a.read", "self.read"}));
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Loop, RegistrationsMadeDuringAPassWaitForTheNext) {
    Pipe a, b, c;
    a.put();
    b.put();
    c.put();
    Reg ra{&trace, "a"}, rb{&trace, "b"}, rb2{&trace, "b2"}, rc{&trace, "c"};
    add(a.r(), ra);
    void *hb = add(b.r(), rb);
    // a replaces b's registration (same descriptor, same slot) and adds c.
    ra.action = [&](const std::string &) {
        uasync_remove_socket(ua, hb);
        // The new registration has the same descriptor, slot and handle as the one just removed,
        // so none of these tells the two apart. The pass must still not deliver b's old report to
        // b2.
        EXPECT_EQ(add(b.r(), rb2), hb) << "the freed slot's record is reused";
        add(c.r(), rc);
        ra.action = nullptr;
    };
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, std::vector<std::string>{"a.read"});
    trace.events.clear();
    uasync_poll(ua, 0);
    // a is reported again because nobody reads the byte from its pipe, and poll reports a
    // descriptor for as long as data is waiting.
    EXPECT_EQ(trace.events, (std::vector<std::string>{"a.read", "b2.read", "c.read"}));
}

TEST_F(Loop, APassRunFromACallbackLeavesTheOuterPassIntact) {
    // The inner pass polls more descriptors than the outer one, so it needs
    // a larger set than the one the outer pass is still walking.
    Pipe a, b;
    std::vector<Pipe> more(20);
    a.put();
    b.put();
    Reg ra{&trace, "a"}, rb{&trace, "b"};
    std::vector<Reg> rm;
    // Filled completely before any element's address is handed to the loop, since a growing vector
    // would move its elements.
    for (size_t i = 0; i < more.size(); i++)
        rm.push_back(Reg{&trace, "m" + std::to_string(i)});
    add(a.r(), ra);
    add(b.r(), rb);
    bool nested = false;
    ra.action = [&](const std::string &) {
        // Without this check the inner pass, in which a is still readable, would start another
        // pass, and so on without end.
        if (nested) return;
        nested = true;
        for (size_t i = 0; i < more.size(); i++) {
            more[i].put();
            add(more[i].r(), rm[i]);
        }
        // With the wake-up pipe, the outer set has 3 entries and this one 23. The 22 registrations
        // also exceed the initial 16 slots, so the table grows while the outer pass is under way.
        uasync_poll(ua, 0);
    };
    uasync_poll(ua, 0);
    // The outer a.read comes first, then the whole inner pass with a, b and the twenty others, and
    // last the outer pass resumes with the b.read it still owed.
    std::vector<std::string> expected{"a.read", "a.read", "b.read"};
    for (const Reg &r : rm)
        expected.push_back(r.name + ".read");
    expected.push_back("b.read");
    EXPECT_EQ(trace.events, expected);
}

TEST_F(Loop, TimersOfAPassRunBeforeItsDescriptorCallbacks) {
    if (!interposed()) GTEST_SKIP() << "poll is not interposable in this build";
    Pipe p;
    p.put();
    Reg reg{&trace, "p"};
    add(p.r(), reg);
    // Arming during the wait makes a timer and a descriptor report available together when poll
    // returns, so their order can be compared.
    hook.during = [&] { uasync_set_timeout(ua, 0, &trace, Trace::timer); };
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"timer", "p.read"}));
}

TEST_F(Loop, FailedWaitEndsThePass) {
    if (!interposed()) GTEST_SKIP() << "poll is not interposable in this build";
    Pipe p;
    p.put();
    Reg reg{&trace, "p"};
    add(p.r(), reg);
    struct Case {
        int err;
        const char *stderr_text;
    };
    for (const Case &c : {Case{EINTR, ""}, Case{EINVAL, "poll: Invalid argument\n"}}) {
        trace.events.clear();
        krel_test::StderrCapture cap;
        // A timer becomes due during the wait that fails. The pass must leave both it and the
        // readable pipe alone, and the next pass has to serve both, so a failure delays events but
        // loses none. An interruption is silent, while other errors are printed.
        hook.during = [&] { uasync_set_timeout(ua, 0, &trace, Trace::timer); };
        hook.fail_errno = c.err;
        uasync_poll(ua, 0);
        EXPECT_TRUE(trace.events.empty()) << "no timers or callbacks after a failed wait";
        EXPECT_EQ(cap.finish(), c.stderr_text);
        uasync_poll(ua, 0);
        EXPECT_EQ(trace.events, (std::vector<std::string>{"timer", "p.read"}));
    }
}

TEST_F(Loop, AddSocketRejects) {
    Reg reg{&trace, "r"};
    EXPECT_EQ(add(-1, reg), nullptr);
    // One past the largest accepted descriptor; 1023 is registered successfully in the growth test
    // below.
    EXPECT_EQ(add(1024, reg), nullptr);
    EXPECT_EQ(uasync_add_socket(nullptr, 3, Reg::on_read, nullptr, nullptr, &reg), nullptr);
    ASSERT_NE(add(3, reg), nullptr);
    EXPECT_EQ(add(3, reg), nullptr) << "already registered";
    EXPECT_EQ(ua->sockets->capacity, 16);
    EXPECT_EQ(ua->sockets->count, 1);
    EXPECT_EQ(stats(), (Stats{0, 0, 1, 0}));
}

TEST_F(Loop, TableGrowsAndHandlesStayValid) {
    struct Case {
        int fd;
        int capacity;
    };
    // Descriptor 15 still fits the initial 16. Then 16 and 20 fit the doubled 32, while 40 does
    // not and gives 40 + 16 = 56, as 1023 gives 1039.
    for (const Case &c :
         {Case{15, 16}, Case{16, 32}, Case{20, 32}, Case{40, 56}, Case{1023, 1039}}) {
        UASYNC *l = uasync_create();
        Reg reg{&trace, "r"};
        void *first = uasync_add_socket(l, 2, Reg::on_read, nullptr, nullptr, &reg);
        auto *node = static_cast<socket_node *>(first);
        void *grown = uasync_add_socket(l, c.fd, nullptr, Reg::on_write, nullptr, &reg);
        ASSERT_NE(grown, nullptr) << c.fd;
        const socket_array *sa = l->sockets;
        EXPECT_EQ(sa->capacity, c.capacity) << "descriptor " << c.fd;
        EXPECT_EQ(sa->fd_to_index[2], 0);
        EXPECT_EQ(sa->fd_to_index[c.fd], 1);
        EXPECT_EQ(sa->index_to_fd[1], c.fd);
        // Slots 0 and 1 are taken, so everything from 2 on, the newly added part included, has to
        // be marked free. A zero left there would read as descriptor 0.
        for (int i = 2; i < sa->capacity; i++)
            EXPECT_EQ(sa->index_to_fd[i], -1);
        EXPECT_EQ(sa->max_fd, c.fd);
        // The earlier handle survived the move of the arrays.
        EXPECT_EQ(node->fd, 2);
        EXPECT_EQ(node->read_cbk, Reg::on_read);
        EXPECT_EQ(node->user_data, &reg);
        EXPECT_EQ(uasync_remove_socket(l, first), 0);
        // Removal leaves the record in place and marks it with -1, so an old handle can still be
        // looked at while the loop exists.
        EXPECT_EQ(node->fd, -1);
        EXPECT_EQ(uasync_remove_socket(l, grown), 0);
        EXPECT_EQ(sa->max_fd, c.fd) << "never lowered";
        uasync_destroy(l);
    }
}

TEST_F(Loop, RemoveSocket) {
    Reg reg{&trace, "r"};
    void *h = add(4, reg);
    EXPECT_EQ(uasync_remove_socket(nullptr, h), -1);
    EXPECT_EQ(uasync_remove_socket(ua, nullptr), -1);
    EXPECT_EQ(uasync_remove_socket(ua, h), 0);
    EXPECT_EQ(static_cast<socket_node *>(h)->fd, -1);
    EXPECT_EQ(static_cast<socket_node *>(h)->active, 0);
    EXPECT_EQ(ua->sockets->fd_to_index[4], -1);
    EXPECT_EQ(ua->sockets->index_to_fd[0], -1);
    EXPECT_EQ(ua->sockets->count, 0);
    // The handle still points to the record marked as removed, so a repeated removal is refused
    // and the freed counter stays at 1.
    EXPECT_EQ(uasync_remove_socket(ua, h), -1) << "second removal";
    EXPECT_EQ(stats(), (Stats{0, 0, 1, 1}));
    EXPECT_EQ(ua->sockets->max_fd, 4);
}

TEST_F(Loop, WakeupEndsABlockedPass) {
    Pipe idle; // a registration that never becomes ready
    Reg reg{&trace, "idle"};
    add(idle.r(), reg);
    std::atomic<bool> returned{false};
    std::thread waker([&] {
        // Wake once the main thread is in its unbounded wait (or at once when
        // poll cannot be observed); a byte written earlier also ends the wait.
        for (int i = 0; i < 500 && !hook.in_unbounded_wait && !returned; i++)
            usleep(2000);
        EXPECT_EQ(uasync_wakeup(ua), 0);
    });
    uasync_poll(ua, -1);
    returned = true;
    waker.join();
    EXPECT_TRUE(trace.events.empty()) << "a wake-up dispatches nothing";
    char c;
    // The read end does not block, so an empty pipe shows as -1 with EAGAIN instead of stalling
    // the test.
    EXPECT_EQ(read(ua->wakeup_pipe[0], &c, 1), -1) << "the pipe was drained";
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Loop, WakeupsAreDrainedInOnePass) {
    // The write end blocks when the pipe is full, but 200 wake-ups are far below a pipe's
    // capacity.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(uasync_wakeup(ua), 0);
    uasync_poll(ua, -1);
    char c;
    EXPECT_EQ(read(ua->wakeup_pipe[0], &c, 1), -1);
}

TEST_F(Loop, LargePollSetsWork) {
    std::vector<Pipe> pipes(40); // 80 registrations
    std::vector<Reg> regs(80, Reg{&trace, ""});
    for (int i = 0; i < 40; i++) {
        regs[2 * i].name = "r" + std::to_string(i);
        regs[2 * i + 1].name = "w" + std::to_string(i);
        ASSERT_NE(add(pipes[i].r(), regs[2 * i]), nullptr);
        // Without callbacks these entries merely enlarge the set; write ends would otherwise be
        // ready right away.
        ASSERT_NE(uasync_add_socket(ua, pipes[i].w(), nullptr, nullptr, nullptr, &regs[2 * i + 1]),
                  nullptr);
    }
    // The read end of pipe 39 is in slot 78 and so at entry 79 of 81, which shows that reports
    // near the end of a large set find their registration.
    pipes[39].put();
    uasync_poll(ua, 0);
    EXPECT_EQ(trace.events, std::vector<std::string>{"r39.read"});
}

// Cancels its own timer while that timer's callback is running. The call has to succeed, yet the
// timer must be released and counted just once.
struct SelfCancel {
    UASYNC *ua;
    void *handle = nullptr;
    int runs = 0;
    static void cb(void *arg) {
        auto *s = static_cast<SelfCancel *>(arg);
        s->runs++;
        EXPECT_EQ(uasync_cancel_timeout(s->ua, s->handle), 0);
    }
};

TEST_F(Loop, CancelledTimersNeverRunAndAreCountedOnce) {
    EXPECT_EQ(uasync_cancel_timeout(nullptr, &trace), -1);
    EXPECT_EQ(uasync_cancel_timeout(ua, nullptr), -1);
    void *t = uasync_set_timeout(ua, 0, &trace, Trace::timer);
    ASSERT_EQ(uasync_cancel_timeout(ua, t), 0);
    EXPECT_EQ(static_cast<timeout_node *>(t)->cancelled, 1);
    EXPECT_EQ(static_cast<timeout_node *>(t)->callback, nullptr);
    // Cancelling marks the timer and clears its callback but leaves it in the heap, so the handle
    // may still be inspected here. The next pass takes it out and raises the freed count.
    EXPECT_EQ(stats(), (Stats{1, 0, 0, 0})) << "released only when it surfaces";
    uasync_poll(ua, 0);
    EXPECT_TRUE(trace.events.empty());
    EXPECT_EQ(stats(), (Stats{1, 1, 0, 0}));
    // Counts timers the heap released through its callback, which is how the cancelled one went.
    EXPECT_EQ(ua->timeout_heap->freed_count, 1u);

    SelfCancel s{ua};
    s.handle = uasync_set_timeout(ua, 0, &s, SelfCancel::cb);
    uasync_poll(ua, 0);
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(stats(), (Stats{2, 2, 0, 0}));
}

// A handle kept after its timer ran (the caller's fault) names a record that
// none of the next 64 timers is given: cancelling through it stops nothing
// live. AddressSanitizer builds report such a use instead, so there only the
// records are compared.
TEST_F(Loop, ReleasedRecordRestsBeforeItIsHandedOutAgain) {
    void *stale = uasync_set_timeout(ua, 0, &trace, Trace::timer);
    uasync_poll(ua, 0);
    for (size_t i = 0; i < TIMER_RECORDS_RESTING; i++) {
        void *live = uasync_set_timeout(ua, 0, &trace, Trace::timer);
        ASSERT_NE(live, stale) << i;
#ifndef KREL_TEST_ASAN
        uasync_cancel_timeout(ua, stale);
#endif
        uasync_poll(ua, 0);
    }
    EXPECT_EQ(trace.events.size(), TIMER_RECORDS_RESTING + 1);
}

// One timer of the model below: when it is due (ms of the test's clock),
// whether it was cancelled, how often it ran and in which pass.
struct ModelTimer {
    uint64_t due_ms = 0;
    bool cancelled = false;
    int runs = 0;
    void *handle = nullptr;
    static inline std::vector<const ModelTimer *> fired; // in the order they ran
    static void cb(void *arg) {
        auto *t = static_cast<ModelTimer *>(arg);
        t->runs++;
        fired.push_back(t);
    }
};

// Timer records come from blocks of about a hundred; every other test keeps
// fewer than 64 pending. Here more than 10,000 timers with due times over a
// minute are pending at once on the test's clock, cancelled at random and
// run as the clock moves on in random steps: after every pass exactly the
// timers the model says have run, each once and in due order, and no two
// pending timers share a record or reach past the page of their block.
TEST_F(Loop, TenThousandPendingTimersKeepTheirOwnRecords) {
    g_fake_us = 1700000000ULL * 1000000; // on a millisecond: due times are exact
    uasync_set_clock(fake_clock);
    std::mt19937 rng(64100);
    std::vector<std::unique_ptr<ModelTimer>> timers;
    std::vector<ModelTimer *> pending; // armed, neither cancelled nor run
    size_t most_pending = 0;
    auto now_ms = [] { return g_fake_us / 1000; };
    auto arm = [&](uint32_t delay_ms) {
        timers.push_back(std::make_unique<ModelTimer>());
        ModelTimer *t = timers.back().get();
        t->due_ms = now_ms() + delay_ms;
        t->handle = uasync_set_timeout(ua, int(delay_ms) * UASYNC_TB_PER_MS, t, ModelTimer::cb);
        pending.push_back(t);
        return t->handle != nullptr;
    };
    auto cancel_one = [&] {
        const size_t k = rng() % pending.size();
        pending[k]->cancelled = true;
        const int rc = uasync_cancel_timeout(ua, pending[k]->handle);
        pending[k] = pending.back();
        pending.pop_back();
        return rc == 0;
    };
    auto check_records = [&] {
        std::set<uintptr_t> records;
        size_t shared = 0, crossing = 0, overwritten = 0;
        for (const ModelTimer *t : pending) {
            const auto at = reinterpret_cast<uintptr_t>(t->handle);
            shared += !records.insert(at).second;
            crossing += at % 4096 + sizeof(timeout_node) > 4096;
            overwritten += static_cast<const timeout_node *>(t->handle)->arg != t;
        }
        EXPECT_EQ(shared, 0u) << "pending timers sharing a record, of " << pending.size();
        EXPECT_EQ(crossing, 0u) << "records crossing their block's page";
        EXPECT_EQ(overwritten, 0u) << "records holding another timer";
    };
    // One pass; then every timer due by now has run once, in due order, and
    // no other has.
    auto run_pass = [&] {
        ModelTimer::fired.clear();
        uasync_poll(ua, 0);
        for (size_t i = 1; i < ModelTimer::fired.size(); i++)
            if (ModelTimer::fired[i]->due_ms < ModelTimer::fired[i - 1]->due_ms) return false;
        size_t wrong = 0;
        for (const auto &t : timers)
            wrong += t->runs != (!t->cancelled && t->due_ms <= now_ms() ? 1 : 0);
        EXPECT_EQ(wrong, 0u) << "timers run wrongly at +" << now_ms() % 1000000 << " ms";
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [](const ModelTimer *t) { return t->runs > 0; }),
                      pending.end());
        return wrong == 0;
    };
    // Arming while the clock hardly moves: the pending timers pile up.
    for (int step = 0; step < 16000; step++) {
        const unsigned op = rng() % 20;
        if (op < 16) {
            ASSERT_TRUE(arm(1 + rng() % 60000));
        } else if (op < 18 && !pending.empty()) {
            ASSERT_TRUE(cancel_one());
        } else {
            g_fake_us += 1000 * (rng() % 3);
            ASSERT_TRUE(run_pass()) << "pass out of due order";
        }
        most_pending = std::max(most_pending, pending.size());
    }
    check_records();
    // The clock runs on past every due time, a few more timers armed and
    // cancelled on the way.
    const uint64_t end_ms = now_ms() + 61000;
    while (now_ms() < end_ms) {
        g_fake_us += 1000 * (rng() % 400);
        if (rng() % 4 == 0) {
            ASSERT_TRUE(arm(1 + rng() % 2000));
        }
        if (rng() % 4 == 0 && !pending.empty()) {
            ASSERT_TRUE(cancel_one());
        }
        ASSERT_TRUE(run_pass()) << "pass out of due order";
        if (pending.size() % 97 == 0) check_records();
    }
    g_fake_us += 2000000;
    ASSERT_TRUE(run_pass());
    EXPECT_TRUE(pending.empty());
    EXPECT_GT(most_pending, 10000u);
    uasync_set_clock(nullptr);
}

// An owner that cancelled its timers releases them before the loop's
// destroy, so that the destroy's leak check finds nothing: of thousands of
// pending timers, every cancelled one leaves the heap at once and counts as
// released, and the live ones keep their handles and still run in due
// order, each once.
TEST_F(Loop, DiscardCancelledReleasesCancelledTimersAtOnce) {
    g_fake_us = 1700000000ULL * 1000000;
    uasync_set_clock(fake_clock);
    std::mt19937 rng(2027);
    std::vector<std::unique_ptr<ModelTimer>> timers;
    size_t cancelled = 0;
    for (int i = 0; i < 5000; i++) {
        timers.push_back(std::make_unique<ModelTimer>());
        ModelTimer *t = timers.back().get();
        const uint32_t delay_ms = 1 + rng() % 600000;
        t->due_ms = g_fake_us / 1000 + delay_ms;
        t->handle = uasync_set_timeout(ua, int(delay_ms) * UASYNC_TB_PER_MS, t, ModelTimer::cb);
        ASSERT_NE(t->handle, nullptr);
        if (rng() % 10 < 7) {
            t->cancelled = true;
            cancelled++;
            ASSERT_EQ(uasync_cancel_timeout(ua, t->handle), 0);
        }
    }
    uasync_poll(ua, 0); // as a loop runs: the earliest live timer seen, none due
    EXPECT_EQ(uasync_discard_cancelled(ua), cancelled);
    EXPECT_EQ(stats(), (Stats{5000, cancelled, 0, 0}));
    EXPECT_EQ(ua->timeout_heap->size, 5000 - cancelled);
    EXPECT_EQ(ua->timeout_heap->freed_count, cancelled);
    const TimeoutHeap *h = ua->timeout_heap;
    for (size_t k = 1; k < h->size; k++)
        ASSERT_LE(h->heap[(k - 1) / 2].expiration, h->heap[k].expiration) << "heap order at " << k;
    size_t kept_handles = 0;
    for (const auto &t : timers)
        kept_handles += !t->cancelled && static_cast<const timeout_node *>(t->handle)->arg == t.get();
    EXPECT_EQ(kept_handles, 5000 - cancelled);
    EXPECT_EQ(uasync_discard_cancelled(ua), 0u);

    ModelTimer::fired.clear();
    g_fake_us += 601000ULL * 1000;
    uasync_poll(ua, 0);
    ASSERT_EQ(ModelTimer::fired.size(), 5000 - cancelled);
    for (size_t i = 1; i < ModelTimer::fired.size(); i++)
        ASSERT_LE(ModelTimer::fired[i - 1]->due_ms, ModelTimer::fired[i]->due_ms) << i;
    for (const auto &t : timers)
        ASSERT_EQ(t->runs, t->cancelled ? 0 : 1);
    EXPECT_EQ(stats(), (Stats{5000, 5000, 0, 0}));
    EXPECT_EQ(uasync_discard_cancelled(nullptr), 0u);
    uasync_set_clock(nullptr);
}

TEST_F(Loop, DestroyFreesPendingTimersWithoutRunningThem) {
    krel_test::TempDir dir;
    const std::string log = dir.file("log");
    debug_set_output_file(log.c_str());
    debug_set_level(DEBUG_LEVEL_DEBUG);
    debug_set_categories(DEBUG_CATEGORY_MEMORY);
    // Time stamp, colour and source position would vary from run to run or with edits, and the log
    // is compared as a whole.
    debug_enable_timestamp(0);
    debug_enable_color(0);
    debug_enable_file_line(0);

    Pipe p;
    Reg reg{&trace, "p"};
    add(p.r(), reg);
    uasync_set_timeout(ua, 10000, &trace, Trace::timer);
    // Due at 2 s, between the other two at 1 s and 3 s, so destroy meets a cancelled timer among
    // live ones.
    uasync_cancel_timeout(ua, uasync_set_timeout(ua, 20000, &trace, Trace::timer));
    uasync_set_timeout(ua, 30000, &trace, Trace::timer);
    uasync_destroy(ua);
    ua = nullptr;
    EXPECT_TRUE(trace.events.empty());
    EXPECT_TRUE(fd_open(p.r())) << "registered descriptors stay open";

    debug_config_init();
    // The counts read allocated/freed: three timers were armed and none was released by then.
    // Cleanup accounts for the three as two live ones freed directly plus one cancelled one
    // released by the heap.
    EXPECT_EQ(krel_test::read_file(log),
              "[ERROR] [32] uasync_destroy() Memory leaks detected before cleanup: timers 3/0, "
              "sockets 1/0\n"
              "[DEBUG] [32] uasync_destroy() Freed 2 timer nodes in destroy, heap freed_count = 1\n"
              "[DEBUG] [32] uasync_destroy() Freed 1 socket nodes in destroy\n");
}

TEST_F(Loop, LeakSurvivingCleanupAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Pretends that one more timer was allocated than exists, so the counters cannot balance even
    // after cleanup.
    ua->timer_alloc_count++;
    EXPECT_DEATH(uasync_destroy(ua),
                 "Memory leaks detected after cleanup: timers 1/0, sockets 0/0");
    // The destroy ran in the child process, so this loop is still intact; its counter has to
    // balance again before TearDown destroys it for real.
    ua->timer_alloc_count--;
}

TEST_F(Loop, StatsFillOnlyTheGivenPointers) {
    uasync_set_timeout(ua, 0, &trace, Trace::timer);
    // Starting from 9 proves that both values are written, even the one that comes out as 0.
    size_t a = 9, f = 9;
    uasync_get_stats(ua, &a, nullptr, nullptr, &f);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(f, 0u);
    // Without a loop the outputs stay as they were, so a keeps the 1 from the call before.
    uasync_get_stats(nullptr, &a, &a, &a, &a);
    EXPECT_EQ(a, 1u);
    uasync_poll(nullptr, 0);
    uasync_destroy(nullptr);
    uasync_init_instance(nullptr);
}

TEST_F(Loop, InitInstanceCreatesWhatIsMissing) {
    timeout_heap_destroy(ua->timeout_heap);
    ua->timeout_heap = nullptr;
    EXPECT_EQ(uasync_set_timeout(ua, 0, &trace, Trace::timer), nullptr);
    EXPECT_EQ(uasync_cancel_timeout(ua, &trace), -1);
    uasync_poll(ua, 0); // a loop without heap still passes

    // Kept because uasync_init_instance puts a new table in its place, after which the loop has no
    // pointer to the old one and would not free it.
    socket_array *old = ua->sockets;
    ua->sockets = nullptr;
    Reg reg{&trace, "r"};
    EXPECT_EQ(add(3, reg), nullptr);
    uasync_init_instance(ua);
    ASSERT_NE(ua->sockets, nullptr);
    EXPECT_EQ(ua->sockets->capacity, 16);
    EXPECT_EQ(ua->sockets->max_fd, -1);
    ASSERT_NE(ua->timeout_heap, nullptr);
    EXPECT_EQ(ua->timeout_heap->capacity, 16u);
    // The release callback is installed: a cancelled timer is counted.
    uasync_cancel_timeout(ua, uasync_set_timeout(ua, 0, &trace, Trace::timer));
    uasync_poll(ua, 0);
    EXPECT_EQ(stats(), (Stats{1, 1, 0, 0}));
    // The replaced empty table was never registered into: release it here.
    free(old->sockets);
    free(old->fd_to_index);
    free(old->index_to_fd);
    free(old->poll_slots);
    free(old);
}

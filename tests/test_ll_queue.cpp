/*
 * Drives a reference-counted entry queue that sits on an event loop, checking order, limits,
 * callbacks, waiters, record pooling and log text. The fixture gives each test its own loop, queue
 * and log file, and the tests compare both return values and the queue's fields. Entries pass from
 * a put to a get, and on the way they may be handed to a consumer callback, which a put at the
 * tail then suspends. Resuming that consumer only arms a timer, so the effect shows after the loop
 * is polled. Waiters are callbacks with a packet and byte threshold, called at most once, either
 * on registration or during a get.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "debug_config.h"
#include "ll_queue.h"
#include "test_support.h"

namespace {

// The format attribute lets the compiler check the arguments against the format string. Text
// beyond 511 characters would be cut off by vsnprintf, so expected messages have to stay shorter
// than that.
__attribute__((format(printf, 1, 2))) std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// A loop, a queue on it and a log file of its own; the consumer callback
// records what it was handed.
class Queue : public ::testing::Test {
  protected:
    UASYNC *ua = nullptr;
    ll_queue *q = nullptr;
    krel_test::TempDir dir;
    // Built from dir, so dir has to be declared first: members are initialised in declaration
    // order.
    std::string log_path = dir.file("log.txt");
    std::vector<ll_entry *> delivered;

    // Static because the queue takes a plain function pointer; the fixture itself travels in arg.
    // It only notes the pointer and leaves the entry in the queue, so a test still has to get and
    // free it.
    static void consumer(ll_queue *, ll_entry *e, void *arg) {
        static_cast<Queue *>(arg)->delivered.push_back(e);
    }

    void SetUp() override {
        ua = uasync_create(); // the first loop resets the log, so set it up afterwards
        ASSERT_NE(ua, nullptr);
        q = queue_new(ua, nullptr);
        ASSERT_NE(q, nullptr);
        ASSERT_FALSE(dir.path().empty());
        debug_config_init();
        debug_set_output_file(log_path.c_str());
        // With these four switches off, a line holds just level, category and message, as in
        // "[ERROR] [2] queue_entry_free: ...", and can be compared as a whole. Tests that use
        // expected_line turn the function name on again.
        debug_enable_timestamp(0);
        debug_enable_color(0);
        debug_enable_function_name(0);
        debug_enable_file_line(0);
    }

    void TearDown() override {
        // Draining has to come before queue_free. An entry from put() has a count of 2 while
        // queued, and queue_free drops only one reference, so it would be left at 1 and leak. Here
        // get takes it to 1 and the free that follows releases it.
        drain();
        queue_free(q);
        uasync_poll(ua, 0); // lets a cancelled resumption surface and be released
        uasync_destroy(ua);
        debug_config_init();
    }

    void drain() {
        while (ll_entry *e = queue_entry_get(q))
            queue_entry_free(e);
    }

    // Puts a fresh entry; its creator's reference goes with it into the
    // queue and comes back to whoever gets it.
    ll_entry *put(size_t size = 10) {
        // The count goes from 1 to 2 in the put and back to 1 in the get, so the pointer returned
        // here stays valid until the getter frees the entry. The check is an EXPECT because ASSERT
        // macros need a function that returns void.
        ll_entry *e = queue_entry_new(size);
        EXPECT_EQ(queue_entry_put(q, e), 0);
        return e;
    }

    // Every line of this module is written by the function its message
    // starts with; the expected line is built from the message alone.
    static std::string expected_line(const char *level, const std::string &message) {
        // Matches lines written with the function name switched on: "queue_free: freeing queue" at
        // level DEBUG becomes "[DEBUG] [2] queue_free() queue_free: freeing queue". The name is
        // whatever stands before the first colon.
        return std::string("[") + level + "] [2] " + message.substr(0, message.find(':')) + "() " +
               message;
    }

    std::vector<std::string> log_lines() const {
        std::istringstream in(krel_test::read_file(log_path));
        std::vector<std::string> lines;
        for (std::string s; std::getline(in, s);)
            lines.push_back(s);
        return lines;
    }
};

// One record is shared by several waiters, so names shows the order in which their callbacks ran.
// The -1 in count_seen means no callback has stored a count yet.
struct Fired {
    std::vector<std::string> names;
    int count_seen = -1;
};

// Registered by address, so a waiter and the Fired it points to must live until the callback has
// run or the registration is cancelled. The queue's count is read inside the callback to show the
// state at the moment of the call.
struct Waiter {
    Fired *fired;
    const char *name;
    static void cb(ll_queue *q, void *arg) {
        auto *w = static_cast<Waiter *>(arg);
        w->fired->names.push_back(w->name);
        w->fired->count_seen = q->count;
    }
};

} // namespace

// A callback_suspended of 0 means armed, and a size_limit of -1 means no limit. The null calls
// that follow must return a neutral value or an error, or simply do nothing.
TEST_F(Queue, NewQueueIsEmptyArmedAndUnlimited) {
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->tail, nullptr);
    EXPECT_EQ(q->count, 0);
    EXPECT_EQ(q->size_limit, -1);
    EXPECT_EQ(q->callback_suspended, 0);
    EXPECT_EQ(q->ua, ua);
    EXPECT_EQ(queue_entry_count(q), 0);
    EXPECT_EQ(queue_entry_count(nullptr), 0);
    EXPECT_EQ(queue_entry_get(nullptr), nullptr);
    EXPECT_EQ(queue_entry_put(nullptr, nullptr), -1);
    EXPECT_EQ(queue_entry_put(q, nullptr), -1);
    EXPECT_EQ(queue_entry_put_first(q, nullptr), -1);
    queue_free(nullptr);
    queue_entry_free(nullptr);
}

TEST_F(Queue, FifoOrderAndPutFirst) {
    ll_entry *a = put(1), *b = put(2);
    ll_entry *c = queue_entry_new(4);
    ASSERT_EQ(queue_entry_put_first(q, c), 0);
    EXPECT_EQ(q->count, 3);
    // The byte total is the sum of the requested payload sizes, 1 + 2 + 4, without the headers.
    EXPECT_EQ(q->total_bytes, 7u);
    EXPECT_EQ(q->head, c);
    EXPECT_EQ(q->tail, b);
    for (ll_entry *want : {c, a, b}) {
        ll_entry *got = queue_entry_get(q);
        EXPECT_EQ(got, want);
        // A get must unlink the entry; a leftover next pointer would lead the new owner into
        // entries still in the queue.
        EXPECT_EQ(got->next, nullptr);
        EXPECT_EQ(got->ref_count, 1);
        queue_entry_free(got);
    }
    EXPECT_EQ(q->tail, nullptr);
    EXPECT_EQ(q->total_bytes, 0u);

    ll_entry *only = queue_entry_new(3); // put-first on an empty queue sets both ends
    ASSERT_EQ(queue_entry_put_first(q, only), 0);
    EXPECT_EQ(q->head, only);
    EXPECT_EQ(q->tail, only);
}

TEST_F(Queue, PayloadFollowsTheHeader) {
    ll_entry *e = queue_entry_new(100);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 100u);
    EXPECT_EQ(e->ref_count, 1);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(static_cast<char *>(queue_entry_data(e)),
              reinterpret_cast<char *>(e) + sizeof(ll_entry));
    // Writes all 100 bytes, so the allocation has to cover the header and the full payload.
    memset(queue_entry_data(e), 0x5A, 100);
    queue_entry_free(e);
}

TEST_F(Queue, SizeLimitRefusesAndConsumesTheEntry) {
    struct Case {
        int limit;
        int accepted;
    };
    // Six puts are tried per limit: 0 refuses all of them, 2 lets the first two in, and a negative
    // limit such as -5 accepts all six.
    for (const Case &c : {Case{0, 0}, Case{2, 2}, Case{-5, 6}}) {
        queue_set_size_limit(q, c.limit);
        int accepted = 0;
        for (int i = 0; i < 6; i++) {
            ll_entry *e = queue_entry_new(8);
            // Starting from 2, an accepted put gives 3; the free below makes it 2, and drain's get
            // and free bring it to 0. A refused put gives 1, so the free below releases the entry.
            e->ref_count = 2; // an extra reference shows what the refusal drops
            // Alternates between tail and head, so that both kinds of put meet the limit.
            const int put_first = i % 2;
            int r = put_first ? queue_entry_put_first(q, e) : queue_entry_put(q, e);
            if (r == 0) {
                accepted++;
                EXPECT_EQ(e->ref_count, 3);
            } else {
                EXPECT_EQ(e->ref_count, 1) << "refusal drops one reference";
            }
            queue_entry_free(e); // the extra reference
        }
        EXPECT_EQ(accepted, c.accepted) << "limit " << c.limit;
        EXPECT_EQ(q->count, c.accepted);
        drain();
    }
    // With the usual single reference the refused entry is simply freed.
    queue_set_size_limit(q, 0);
    EXPECT_EQ(queue_entry_put(q, queue_entry_new(8)), -1);
}

TEST_F(Queue, RefusedPutTouchesNeitherConsumerNorWaiters) {
    queue_set_callback(q, consumer, this);
    // This put calls the consumer and suspends it. Clearing the record and arming the consumer by
    // hand means that a wrong call from the refused put below would be seen.
    put();
    delivered.clear();
    q->callback_suspended = 0;
    Fired fired;
    Waiter w{&fired, "w"};
    // One entry is queued and the threshold is 0, so the waiter is registered rather than called
    // at once.
    queue_waiter *reg = queue_wait_threshold(q, 0, 0, Waiter::cb, &w);
    ASSERT_NE(reg, nullptr);
    queue_set_size_limit(q, 1);
    EXPECT_EQ(queue_entry_put(q, queue_entry_new(1)), -1);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(fired.names.empty());
    EXPECT_EQ(q->callback_suspended, 0);
    // A waiter left on q would be called when TearDown drains the queue, by which time w and fired
    // no longer exist.
    queue_cancel_wait(q, reg);
}

TEST_F(Queue, ConsumerSuspendsAndResumesThroughTheLoop) {
    queue_set_callback(q, consumer, this);
    EXPECT_EQ(q->callback_suspended, 0) << "installing a callback keeps the state";
    ll_entry *first = put();
    EXPECT_EQ(delivered, std::vector<ll_entry *>{first});
    EXPECT_EQ(q->callback_suspended, 1);
    put();
    EXPECT_EQ(delivered.size(), 1u) << "suspended: a second put does not call";

    queue_resume_callback(q);
    queue_resume_callback(q);
    EXPECT_EQ(delivered.size(), 1u) << "never called from inside resume";
    size_t allocs = 0;
    // The loop is new for this test, so the count covers just the timers armed here.
    uasync_get_stats(ua, &allocs, nullptr, nullptr, nullptr);
    EXPECT_EQ(allocs, 1u) << "two resumes arm one timer";
    uasync_poll(ua, 0);
    EXPECT_EQ(delivered, (std::vector<ll_entry *>{first, first})) << "called with the head";
    EXPECT_EQ(q->resume_timeout_id, nullptr);
    // A delivery from a put leaves the flag at 1, but one from the timer leaves the consumer
    // armed.
    EXPECT_EQ(q->callback_suspended, 0);
    EXPECT_EQ(q->count, 2) << "the head stays queued";

    ll_entry *got = queue_entry_get(q);
    EXPECT_EQ(q->callback_suspended, 1) << "taking an entry suspends";
    queue_entry_free(got);
    // The earlier timer has already run and taking an entry arms no new one, so this poll must
    // deliver nothing.
    uasync_poll(ua, 0);
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(Queue, ResumeOnAnEmptyQueueRearmsWithoutCalling) {
    queue_set_callback(q, consumer, this);
    // Set by hand, since nothing has been delivered that would have suspended the consumer.
    q->callback_suspended = 1;
    queue_resume_callback(q);
    uasync_poll(ua, 0);
    EXPECT_TRUE(delivered.empty());
    // With no head to hand over, the timer only clears the flag, and the next put then calls the
    // consumer directly.
    EXPECT_EQ(q->callback_suspended, 0);
    ll_entry *e = put();
    EXPECT_EQ(delivered, std::vector<ll_entry *>{e});
}

TEST_F(Queue, ResumeWithoutCallbackDoesNothing) {
    queue_resume_callback(q);
    EXPECT_EQ(q->resume_timeout_id, nullptr);
    queue_resume_callback(nullptr);
    // A callback removed while the timer is pending: the timer leaves the state alone.
    queue_set_callback(q, consumer, this);
    q->callback_suspended = 1;
    queue_resume_callback(q);
    queue_set_callback(q, nullptr, nullptr);
    uasync_poll(ua, 0);
    EXPECT_EQ(q->resume_timeout_id, nullptr);
    // Had the timer cleared the flag regardless, this would be 0; it changes the state only while
    // a callback is installed.
    EXPECT_EQ(q->callback_suspended, 1);
}

TEST_F(Queue, PutFirstLeavesTheConsumerArmed) {
    queue_set_callback(q, consumer, this);
    ll_entry *a = queue_entry_new(1);
    ASSERT_EQ(queue_entry_put_first(q, a), 0);
    EXPECT_EQ(delivered, std::vector<ll_entry *>{a});
    EXPECT_EQ(q->callback_suspended, 0);
    ll_entry *b = put();
    // A put at the tail hands over the entry just added, here b, although a is still the head. The
    // timer of a resumption hands over the head instead.
    EXPECT_EQ(delivered, (std::vector<ll_entry *>{a, b}));
    EXPECT_EQ(q->callback_suspended, 1);
}

TEST_F(Queue, GetOnEmptyLeavesTheSuspensionFlag) {
    // Both starting values are tried because a get that does return an entry sets the flag to 1;
    // an empty get must do neither that nor the reverse.
    for (int flag : {0, 1}) {
        q->callback_suspended = flag;
        EXPECT_EQ(queue_entry_get(q), nullptr);
        EXPECT_EQ(q->callback_suspended, flag);
    }
}

TEST_F(Queue, ReferenceCountsAndTheInvalidFree) {
    // Keeps the debug messages of new, put and get out of the log, so the single error line can be
    // compared with the whole file.
    debug_set_level(DEBUG_LEVEL_ERROR);
    ll_entry *e = queue_entry_new(16);
    ASSERT_EQ(queue_entry_put(q, e), 0);
    EXPECT_EQ(e->ref_count, 2);
    queue_entry_free(e); // the creator lets go while it is queued
    EXPECT_EQ(e->ref_count, 1);
    ll_entry *got = queue_entry_get(q);
    ASSERT_EQ(got, e);
    EXPECT_EQ(e->ref_count, 0) << "get drops the queue's reference without freeing";
    // With the count already at 0 this call logs an error and releases nothing, which is why the
    // entry can still be read afterwards and has to be returned with a plain free at the end.
    queue_entry_free(e);
    EXPECT_EQ(e->ref_count, 0) << "an invalid count is left alone";
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               fmt("[ERROR] [2] queue_entry_free: entry %p has invalid ref_count=0",
                                   static_cast<void *>(e))});
    free(e);
}

TEST_F(Queue, MessagesOfOnePutGetCycle) {
    debug_set_level(DEBUG_LEVEL_DEBUG);
    debug_set_categories(DEBUG_CATEGORY_LL_QUEUE);
    debug_enable_function_name(1);
    queue_set_callback(q, consumer, this);
    ll_entry *e = queue_entry_new(10);
    // Kept as void pointers, the type that %p expects, for the messages composed after the entry
    // has been freed.
    void *p = e;
    queue_entry_put(q, e);
    ll_entry *f = queue_entry_new(3);
    void *pf = f;
    queue_entry_put_first(q, f); // consumer is suspended now: no call
    queue_entry_free(f);
    queue_entry_free(queue_entry_get(q));
    queue_entry_free(queue_entry_get(q));
    // The first line of each put and get shows the state before the change, the next one the state
    // after it. The byte total runs 10, 13, 10, 0. The creator's reference to f is dropped while f
    // is queued, so its get reaches 0 and the following free reports an invalid count; the other
    // entry comes out of its get with 1 and is really freed.
    const std::vector<std::string> want = {
        fmt("queue_entry_new: created entry %p, size=10, ref_count=1", p),
        fmt("queue_entry_put: entry=%p, size=10, count=0", p),
        fmt("queue_entry_put: added entry %p, new count=1, total_bytes=10, ref_count=2", p),
        fmt("queue_entry_put: calling callback for entry %p", p),
        fmt("queue_entry_new: created entry %p, size=3, ref_count=1", pf),
        fmt("queue_entry_put_first: entry=%p, size=3, count=1", pf),
        fmt("queue_entry_put_first: added entry %p, new count=2, total_bytes=13, ref_count=2", pf),
        fmt("queue_entry_free: entry=%p, ref_count=2", pf),
        fmt("queue_entry_free: decremented ref_count to 1 for entry %p", pf),
        fmt("queue_entry_get: retrieving entry %p, size=3, ref_count=1", pf),
        fmt("queue_entry_get: removed entry %p, new count=1, total_bytes=10", pf),
        "queue_entry_get: about to call check_waiters, count=1",
        fmt("queue_entry_free: entry=%p, ref_count=0", pf),
        fmt("queue_entry_free: entry %p has invalid ref_count=0", pf),
        fmt("queue_entry_get: retrieving entry %p, size=10, ref_count=2", p),
        fmt("queue_entry_get: removed entry %p, new count=0, total_bytes=0", p),
        "queue_entry_get: about to call check_waiters, count=0",
        fmt("queue_entry_free: entry=%p, ref_count=1", p),
        fmt("queue_entry_free: actually freeing entry %p", p),
    };
    std::vector<std::string> lines = log_lines();
    // Stops the test on a different number of lines, since the loop below indexes lines by the
    // positions in want.
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const char *level = want[i].find("invalid") != std::string::npos ? "ERROR" : "DEBUG";
        EXPECT_EQ(lines[i], expected_line(level, want[i])) << i;
    }
    free(f); // its count reached 0 through get, so no free released it
}

TEST_F(Queue, MessagesOfWaitersAndFree) {
    ll_queue *other = queue_new(ua, nullptr);
    ll_entry *first = queue_entry_new(10), *kept = queue_entry_new(10);
    queue_entry_put(other, first);
    queue_entry_put(other, kept); // both hold the creator's reference too: count 2
    Fired fired;
    Waiter now{&fired, "now"}, bytes{&fired, "bytes"}, packets{&fired, "packets"};
    debug_set_level(DEBUG_LEVEL_DEBUG);
    debug_enable_function_name(1);
    // Two entries of 10 bytes are queued, so a threshold of 2 packets is met at once and nothing
    // is registered. The next two calls find 2 packets above their thresholds of 0 and 1, and are
    // registered.
    EXPECT_EQ(queue_wait_threshold(other, 2, 0, Waiter::cb, &now), nullptr);
    queue_waiter *left = queue_wait_threshold(other, 0, 15, Waiter::cb, &bytes);
    queue_wait_threshold(other, 1, 0, Waiter::cb, &packets);
    // Leaves 1 packet and 10 bytes. The waiter for 1 packet is called, but the other is not: its
    // 15 bytes are satisfied while its 0 packets are not, and both tests have to pass.
    queue_entry_free(queue_entry_get(other));
    queue_set_callback(other, consumer, this);
    queue_resume_callback(other);
    // Has to be read before queue_free, which releases the structure that holds it.
    void *timer = other->resume_timeout_id;
    queue_free(other);
    EXPECT_EQ(fired.names, (std::vector<std::string>{"now", "packets"}));

    const std::vector<std::string> want = {
        "queue_wait_threshold: condition already met, count=2<=2, bytes=20<=0, calling callback",
        "queue_wait_threshold: registering waiter, count=2, bytes=20, max_packets=0, max_bytes=15",
        "queue_wait_threshold: waiter registered successfully",
        "queue_wait_threshold: registering waiter, count=2, bytes=20, max_packets=1, max_bytes=0",
        "queue_wait_threshold: waiter registered successfully",
        "check_waiters: checking waiters, count=1, bytes=10",
        "check_waiters: condition met, calling callback, count=1<=1, bytes=10<=0 "
        "(max_bytes_check=disabled)",
        "check_waiters: condition NOT met, count=1>0 or bytes=10>15 (max_bytes_check=enabled)",
        fmt("queue_free: freeing queue %p, head=%p, tail=%p, count=1", static_cast<void *>(other),
            static_cast<void *>(kept), static_cast<void *>(kept)),
        fmt("queue_free: releasing entry %p (entry 0), ref_count=2", static_cast<void *>(kept)),
        fmt("queue_free: freeing waiter %p (waiter 0)", static_cast<void *>(left)),
        fmt("queue_free: cancelling resume timeout %p", timer),
        fmt("queue_free: freeing queue structure %p", static_cast<void *>(other)),
    };
    std::vector<std::string> got;
    // Drops the lines about single entries, which come from the frees and gets around the calls of
    // interest, so only the waiter and queue messages are compared.
    for (const std::string &line : log_lines())
        if (line.find("queue_entry_") == std::string::npos) got.push_back(line);
    std::vector<std::string> expected;
    for (const std::string &w : want)
        expected.push_back(expected_line("DEBUG", w));
    EXPECT_EQ(got, expected);
    // The count was 2, the creator's reference plus the queue's, and queue_free dropped one.
    EXPECT_EQ(kept->ref_count, 1);
    queue_entry_free(kept);
}

TEST_F(Queue, ThresholdAlreadyMetCallsAtOnce) {
    for (int i = 0; i < 3; i++)
        put();
    Fired fired;
    Waiter w{&fired, "w"};
    EXPECT_EQ(queue_wait_threshold(q, 5, 0, Waiter::cb, &w), nullptr);
    EXPECT_EQ(fired.names, std::vector<std::string>{"w"});
    EXPECT_EQ(q->waiters, nullptr);
    // A null queue or a null callback also gives nullptr, but without any call. A nullptr result
    // therefore does not by itself show that the callback has run.
    EXPECT_EQ(queue_wait_threshold(nullptr, 5, 0, Waiter::cb, &w), nullptr);
    EXPECT_EQ(queue_wait_threshold(q, 5, 0, nullptr, &w), nullptr);
    EXPECT_EQ(fired.names.size(), 1u);
}

TEST_F(Queue, ThresholdFiresDuringTheGetThatReachesIt) {
    for (int i = 0; i < 8; i++)
        put();
    Fired fired;
    Waiter w{&fired, "w"};
    queue_waiter *reg = queue_wait_threshold(q, 5, 0, Waiter::cb, &w);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(q->waiters, reg);
    // Eight entries are queued, so these two gets leave 7 and 6, still above 5; the third one
    // below reaches the threshold.
    queue_entry_free(queue_entry_get(q));
    queue_entry_free(queue_entry_get(q));
    EXPECT_TRUE(fired.names.empty());
    queue_entry_free(queue_entry_get(q));
    EXPECT_EQ(fired.names, std::vector<std::string>{"w"});
    // The entry is already taken off when the callback runs, so it sees 5 and not 6.
    EXPECT_EQ(fired.count_seen, 5);
    EXPECT_EQ(q->waiters, nullptr) << "waiters are one-shot";
    queue_entry_free(queue_entry_get(q));
    EXPECT_EQ(fired.names.size(), 1u);
}

TEST_F(Queue, ByteTestOnAndOff) {
    put(101);
    Fired fired;
    Waiter off{&fired, "off"}, on{&fired, "on"};
    // Byte test off: count 1 <= 1 is enough. Registered first, so it is checked last.
    ASSERT_EQ(queue_wait_threshold(q, 1, 0, Waiter::cb, &off), nullptr);
    // One packet is within 10, but 101 bytes exceed the limit of 100, so this one has to wait.
    ASSERT_NE(queue_wait_threshold(q, 10, 100, Waiter::cb, &on), nullptr);
    // An empty payload raises the count to 2 and leaves the total at 101 bytes.
    put(0);
    EXPECT_EQ(fired.names, std::vector<std::string>{"off"}) << "101 bytes > 100 whatever the count";
    // Takes the 101-byte head, leaving 1 packet and 0 bytes, so both thresholds now hold.
    queue_entry_free(queue_entry_get(q));
    EXPECT_EQ(fired.names, (std::vector<std::string>{"off", "on"}));
}

TEST_F(Queue, WaitersAreCheckedNewestFirst) {
    for (int i = 0; i < 4; i++)
        put();
    Fired fired;
    Waiter a{&fired, "a"}, b{&fired, "b"}, c{&fired, "c"};
    queue_wait_threshold(q, 3, 0, Waiter::cb, &a);
    queue_waiter *wb = queue_wait_threshold(q, 3, 0, Waiter::cb, &b);
    queue_waiter *wc = queue_wait_threshold(q, 3, 0, Waiter::cb, &c);
    queue_cancel_wait(q, wc);
    queue_cancel_wait(q, wc);       // no longer registered: nothing happens
    queue_cancel_wait(nullptr, wb); // no queue: b stays registered
    queue_cancel_wait(q, nullptr);
    // The count falls from 4 to 3, which satisfies both remaining waiters in the same walk; b was
    // registered after a and is called first.
    queue_entry_free(queue_entry_get(q));
    EXPECT_EQ(fired.names, (std::vector<std::string>{"b", "a"}));
}

// A waiter callback that cancels the next waiter in the walk, and registers a
// new one, which waits for the next check.
struct Meddler {
    Fired *fired;
    queue_waiter *victim;
    Waiter *late;
    static void cb(ll_queue *q, void *arg) {
        auto *m = static_cast<Meddler *>(arg);
        m->fired->names.push_back("meddler");
        // The cancel comes before the registration so that the victim's record is free to be used
        // again for the late waiter. One entry is still queued at this point, so a threshold of 0
        // is not met and registration gives a record.
        queue_cancel_wait(q, m->victim);
        EXPECT_NE(queue_wait_threshold(q, 0, 0, Waiter::cb, m->late), nullptr);
    }
};

TEST_F(Queue, CallbacksMayCancelAndRegisterDuringTheWalk) {
    memory_pool *pool = memory_pool_init(sizeof(queue_waiter));
    ll_queue *pq = queue_new(ua, pool);
    for (int i = 0; i < 2; i++)
        queue_entry_put(pq, queue_entry_new(1)); // whoever gets it releases it
    Fired fired;
    Waiter victim{&fired, "victim"}, late{&fired, "late"};
    queue_waiter *wv = queue_wait_threshold(pq, 1, 0, Waiter::cb, &victim);
    Meddler m{&fired, wv, &late};
    // Registered after the victim and so reached before it, which lets the callback cancel a
    // waiter that the walk has yet to visit.
    ASSERT_NE(queue_wait_threshold(pq, 1, 0, Meddler::cb, &m), nullptr);
    queue_entry_free(queue_entry_get(pq));
    EXPECT_EQ(fired.names, std::vector<std::string>{"meddler"});
    // The count reaches 0, which is what the late waiter is waiting for.
    queue_entry_free(queue_entry_get(pq));
    EXPECT_EQ(fired.names, (std::vector<std::string>{"meddler", "late"}));
    size_t allocs = 0, reuse = 0;
    queue_get_pool_stats(pq, &allocs, &reuse);
    // Three registrations needed a record: the victim and the meddler took new ones, and the late
    // waiter took over the victim's.
    EXPECT_EQ(allocs, 2u);
    EXPECT_EQ(reuse, 1u) << "the cancelled record was reused for the late waiter";
    // The queue goes before the pool, because its waiter records are taken from there.
    queue_free(pq);
    memory_pool_destroy(pool);
}

// A waiter that one callback cancels is not called later in the same walk,
// although it was satisfied too and its record is back in the pool.
struct Canceller {
    Fired *fired;
    queue_waiter *victim;
    static void cb(ll_queue *q, void *arg) {
        auto *c = static_cast<Canceller *>(arg);
        c->fired->names.push_back("canceller");
        queue_cancel_wait(q, c->victim);
    }
};

TEST_F(Queue, WaiterCancelledByAnotherWaitersCallbackNeverFires) {
    memory_pool *pool = memory_pool_init(sizeof(queue_waiter));
    ll_queue *pq = queue_new(ua, pool);
    queue_entry_put(pq, queue_entry_new(1));
    Fired fired;
    Waiter victim{&fired, "victim"};
    // One entry is queued, so the victim with its threshold of 0 is registered and its record can
    // be stored for the canceller. The get below satisfies both waiters at once.
    Canceller c{&fired, queue_wait_threshold(pq, 0, 0, Waiter::cb, &victim)};
    ASSERT_NE(c.victim, nullptr);
    ASSERT_NE(queue_wait_threshold(pq, 0, 0, Canceller::cb, &c), nullptr); // walked first
    queue_entry_free(queue_entry_get(pq));
    EXPECT_EQ(fired.names, std::vector<std::string>{"canceller"});
    EXPECT_EQ(pq->waiters, nullptr);
    // Both records are back in the pool: the canceller's after its call and the victim's through
    // the cancel.
    EXPECT_EQ(pool->free_count, 2);
    queue_free(pq);
    memory_pool_destroy(pool);
}

TEST_F(Queue, APoolOfSmallerObjectsIsPassedOverForWaiters) {
    // One byte too small for a waiter record; using such a pool would write past the end of the
    // object.
    memory_pool *tiny = memory_pool_init(sizeof(queue_waiter) - 1);
    ll_queue *pq = queue_new(ua, tiny);
    queue_entry_put(pq, queue_entry_new(1));
    Fired fired;
    Waiter w{&fired, "w"};
    queue_waiter *reg = queue_wait_threshold(pq, 0, 0, Waiter::cb, &w);
    ASSERT_NE(reg, nullptr);
    queue_entry_free(queue_entry_get(pq));
    EXPECT_EQ(fired.names, std::vector<std::string>{"w"});
    // Starting from 9 shows that the zeros are really written by the call and are not left over
    // from the initial value.
    size_t allocs = 9, reuse = 9;
    queue_get_pool_stats(pq, &allocs, &reuse);
    EXPECT_EQ(allocs, 0u) << "the record came from the system allocator";
    EXPECT_EQ(tiny->free_count, 0);
    queue_free(pq);
    memory_pool_destroy(tiny);
}

TEST_F(Queue, PoolStatsWithoutPoolAreZero) {
    size_t a = 9, r = 9;
    queue_get_pool_stats(q, &a, &r);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(r, 0u);
    // Either output may be null when the caller does not want the number.
    queue_get_pool_stats(q, nullptr, nullptr);
}

TEST_F(Queue, FreeDropsOneReferencePerEntryAndReleasesWaiters) {
    ll_queue *other = queue_new(ua, nullptr);
    ll_entry *kept = queue_entry_new(4);
    queue_entry_put(other, kept); // count 2: the caller keeps its reference
    ll_entry *dropped = queue_entry_new(4);
    queue_entry_put(other, dropped);
    // Leaves the queue holding the last reference to this entry, so queue_free releases it,
    // whereas kept falls from 2 to 1 and survives.
    queue_entry_free(dropped);
    Fired fired;
    Waiter w{&fired, "w"};
    ASSERT_NE(queue_wait_threshold(other, 0, 0, Waiter::cb, &w), nullptr);
    queue_free(other);
    EXPECT_EQ(kept->ref_count, 1);
    // kept was followed by dropped, which is now gone, so its link must not be left pointing
    // there.
    EXPECT_EQ(kept->next, nullptr);
    EXPECT_TRUE(fired.names.empty()) << "waiter callbacks are not called";
    queue_entry_free(kept);
}

TEST_F(Queue, FreeCancelsAPendingResumption) {
    ll_queue *other = queue_new(ua, nullptr);
    queue_set_callback(other, consumer, this);
    ll_entry *e = queue_entry_new(1);
    queue_entry_put(other, e); // delivered once, now suspended
    queue_entry_free(queue_entry_get(other));
    delivered.clear();
    // The get above has emptied the queue, yet a timer is armed all the same, which gives
    // queue_free something to cancel.
    queue_resume_callback(other);
    ASSERT_NE(other->resume_timeout_id, nullptr);
    queue_free(other);
    // A timer that was still active would run here on a queue that no longer exists. The poll also
    // lets the loop release the cancelled timer, so the two totals below agree.
    uasync_poll(ua, 0);
    EXPECT_TRUE(delivered.empty());
    size_t ta = 0, tf = 0;
    uasync_get_stats(ua, &ta, &tf, nullptr, nullptr);
    EXPECT_EQ(ta, tf) << "the cancelled timer was released";
}

// The state socket of `krel up` on a loop of the test's own, with the loop's
// clock moved by hand: what a client gets for each request, and that no
// client or shortage of descriptors can keep the socket from others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "krel_state_socket.h"
#include "test_support.h"

namespace {

using krel_test::TempDir;

uint64_t g_now_us = 0;
uint64_t test_clock() {
    return g_now_us;
}

std::string render(bool json, void *) {
    return json ? "{\"state\":1}\n" : "state 1\n";
}

struct StateSocket {
    TempDir dir;
    UASYNC *ua = nullptr;
    state_server *server = nullptr;

    StateSocket() {
        g_now_us = 1700000000ULL * 1000000;
        uasync_set_clock(test_clock);
        ua = uasync_create();
        std::string why;
        server = state_server_open(dir.path(), "t", render, nullptr, &why);
        EXPECT_NE(server, nullptr) << why;
        if (server) {
            EXPECT_EQ(state_server_attach(server, ua), 0);
        }
    }
    ~StateSocket() {
        state_server_close(server);
        uasync_discard_cancelled(ua); // as krel up does: the clients' deadlines
        uasync_destroy(ua);
        uasync_set_clock(nullptr);
    }
    StateSocket(const StateSocket &) = delete;
    StateSocket &operator=(const StateSocket &) = delete;

    // A client connected (queued at the listener; nothing accepted yet),
    // which sends `request` when it is not empty.
    int connect_client(const std::string &request = "") const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = state_server_path(server);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
        if (!request.empty()) {
            EXPECT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
        }
        return fd;
    }
    void pass() const { uasync_poll(ua, 0); }
    void advance_ms(uint64_t ms) {
        g_now_us += ms * 1000;
        pass();
    }
};

// What the server has written to a client so far, and whether it has
// closed (the answer is complete, or the client was dropped).
struct Reply {
    std::string bytes;
    bool closed = false;
};

Reply read_reply(int fd) {
    Reply r;
    char buf[256];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            r.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        r.closed = n == 0;
        return r;
    }
}

} // namespace

TEST(StateSocket, AnswersTheFormAskedForAndNothingElse) {
    StateSocket s;
    struct {
        std::string request, answer;
    } cases[] = {
        {"text\n", "state 1\n"},
        {"json\n", "{\"state\":1}\n"},
        {"show me\n", "krel: unknown request (ask for text or json)\n"},
    };
    for (const auto &c : cases) {
        const int fd = s.connect_client(c.request);
        s.pass(); // accepted
        s.pass(); // request read, answer written
        const Reply r = read_reply(fd);
        EXPECT_EQ(r.bytes, c.answer) << c.request;
        EXPECT_TRUE(r.closed) << c.request;
        close(fd);
    }
}

// Sixteen clients that never ask hold every slot: the next is closed
// unanswered, and at their deadline (5 s) they lose their slots, so a new
// client is answered again.
TEST(StateSocket, SilentClientsLoseTheirSlotsAtTheirDeadline) {
    StateSocket s;
    std::vector<int> silent;
    for (int i = 0; i < 16; i++)
        silent.push_back(s.connect_client());
    s.pass();
    const int turned_away = s.connect_client("text\n");
    s.pass();
    EXPECT_EQ(read_reply(turned_away).bytes, "");
    EXPECT_TRUE(read_reply(turned_away).closed);

    s.advance_ms(4999);
    EXPECT_FALSE(read_reply(silent[0]).closed);
    s.advance_ms(2);
    for (int fd : silent) {
        EXPECT_TRUE(read_reply(fd).closed);
        close(fd);
    }
    const int later = s.connect_client("text\n");
    s.pass();
    s.pass();
    EXPECT_EQ(read_reply(later).bytes, "state 1\n");
    close(later);
    close(turned_away);
}

// With no descriptor left for a new client, the listener is not watched
// for 100 ms (watched, its waiting client would wake the loop at once on
// every pass); the client waits in the queue and is answered after.
TEST(StateSocket, ListenerPausesWhileDescriptorsRunOut) {
    StateSocket s;
    const int client = s.connect_client("text\n");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free); // the next descriptor is refused
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    s.pass(); // accept fails with EMFILE
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    size_t added = 0, removed = 0;
    uasync_get_stats(s.ua, nullptr, nullptr, &added, &removed);
    EXPECT_EQ(added - removed, 0u); // nothing watched: the listener is paused
    s.pass();
    EXPECT_EQ(read_reply(client).bytes, "");

    s.advance_ms(101); // listening again
    s.pass();          // accepted
    s.pass();          // answered
    EXPECT_EQ(read_reply(client).bytes, "state 1\n");
    close(client);
}

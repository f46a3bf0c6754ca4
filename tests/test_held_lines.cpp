// The thread's held lines: what a held scope prints goes out at its end with
// one write, and whatever another module prints while the scope is open
// keeps its place among the held lines without the scope's code doing
// anything for it.
#include "held_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "debug_config.h"
#include "secure_channel.h"
#include "test_support.h"

namespace {

void held(const char *text) {
    held_lines_write(text, strlen(text));
}

// A callee of a held scope that prints by itself, as the secure channel
// does when it checks a key: its INFO line on standard output, its ERROR
// line on standard error. A zero key is refused.
void check_zero_key() {
    sc_context_t ctx{};
    ctx.initialized = 1;
    const char key[SC_PUBLIC_KEY_SIZE] = {};
    EXPECT_EQ(sc_set_peer_public_key(&ctx, key, 0), SC_ERR_INVALID_ARG);
}

} // namespace

TEST(HeldLines, ScopeWritesItsLinesAtItsEndAndNests) {
    krel_test::StdoutCapture out;
    {
        const held_lines_scope outer;
        held("one\n");
        {
            const held_lines_scope inner;
            held("two\n");
        }
        fflush(stdout);
        EXPECT_EQ(out.finish(), ""); // still held: the inner scope ended first
        held_lines_flush();          // the capture has ended; nothing is left held
    }
    krel_test::StdoutCapture again;
    held_lines_release(); // a release with no hold does nothing
    held("three\n");
    fflush(stdout);
    EXPECT_EQ(again.finish(), "three\n");
}

// The callee's line on standard output lands between the held lines, as it
// would without the hold.
TEST(HeldLines, CalleeThatPrintsKeepsItsPlaceOnStandardOutput) {
    krel_test::StdoutCapture out;
    krel_test::StderrCapture err;
    {
        const held_lines_scope scope;
        held("before\n");
        check_zero_key();
        held("after\n");
    }
    fflush(stdout);
    const std::string want_out = "before\n"
                                 "INFO: sc_validate_key: uECC_valid_public_key returned -1\n"
                                 "after\n";
    EXPECT_EQ(out.finish(), want_out);
    EXPECT_EQ(err.finish(), "ERROR: sc_set_peer_public_key: invalid key\n");
}

// A line of the debug log, which goes to its own stream, is written only
// after the lines the thread held before it: by the time the log line is
// out, they have left the hold.
TEST(HeldLines, DebugLogLineComesAfterTheHeldLines) {
    krel_test::LogCapture log;
    krel_test::StdoutCapture out;
    {
        const held_lines_scope scope;
        held("held\n");
        DEBUG_ERROR(DEBUG_CATEGORY_DEZE, "logged");
        fflush(stdout);
        EXPECT_EQ(out.finish(), "held\n");
        EXPECT_EQ(log.text(), "[ERROR] [8] logged\n");
    }
}

namespace {

// The write past stdio, answered from a script: each entry is what one call
// returns (at most that many bytes written, or -1 with its errno); once the
// script is used up every call writes what it is given, so that a loop that
// would not end by itself ends here and the test sees its count.
struct ScriptedWrite {
    struct answer {
        ssize_t result;
        int error;
    };
    static inline std::vector<answer> script;
    static inline size_t calls = 0;

    static ssize_t write(int fd, const void *buf, size_t len) {
        const size_t i = calls++;
        if (i < script.size()) {
            const answer a = script[i];
            if (a.result < 0) {
                errno = a.error;
                return -1;
            }
            const size_t n = a.result < static_cast<ssize_t>(len) ? size_t(a.result) : len;
            return n == 0 ? 0 : ::write(fd, buf, n);
        }
        return ::write(fd, buf, len);
    }
};

struct WriteSeam {
    explicit WriteSeam(std::vector<ScriptedWrite::answer> script) {
        ScriptedWrite::script = std::move(script);
        ScriptedWrite::calls = 0;
        held_lines_set_write(ScriptedWrite::write);
    }
    ~WriteSeam() { held_lines_set_write(nullptr); }
    WriteSeam(const WriteSeam &) = delete;
    WriteSeam &operator=(const WriteSeam &) = delete;
};

} // namespace

// With several threads printing, a line goes out with write(2) straight to
// the descriptor: an interrupted write is tried again and a short one goes
// on with the rest, so the line arrives whole; a write that fails, or
// writes nothing, loses the line (as a failed stdio flush would) after one
// call, and the next line goes out as usual.
TEST(HeldLines, WritePastStdioRetriesInterruptionsAndGivesUpOnFailure) {
    {
        krel_test::StdoutCapture other;
        std::thread([] { held("other thread\n"); }).join();
    }
    const std::string line = "[DEZE]  code=7\n";
    struct Case {
        const char *what;
        std::vector<ScriptedWrite::answer> script;
        size_t calls;   // for the line
        bool delivered; // the line arrives whole, else not at all
    };
    const Case cases[] = {
        {"interrupted twice", {{-1, EINTR}, {-1, EINTR}}, 3, true},
        {"short writes", {{3, 0}, {1, 0}, {-1, EINTR}}, 4, true},
        {"failing", {{-1, EIO}, {-1, EIO}}, 1, false},
        {"no room", {{-1, ENOSPC}}, 1, false},
        {"nothing written", {{0, 0}, {0, 0}}, 1, false},
    };
    for (const Case &c : cases) {
        krel_test::StdoutCapture out;
        size_t calls = 0;
        {
            WriteSeam seam(c.script);
            held(line.c_str());
            calls = ScriptedWrite::calls;
            ScriptedWrite::script.clear();
            held("next\n");
        }
        const std::string got = out.finish();
        EXPECT_EQ(calls, c.calls) << c.what;
        EXPECT_EQ(got, (c.delivered ? line : "") + "next\n") << c.what;
    }
}

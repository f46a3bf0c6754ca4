// The thread's held lines: what a held scope prints goes out at its end with
// one write, and whatever another module prints while the scope is open
// keeps its place among the held lines without the scope's code doing
// anything for it.
#include "held_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

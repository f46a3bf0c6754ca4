/*
 * Tests the debug log: which lines are admitted, how a line is laid out, the limit per second and
 * where the output goes. Settings and stream are globals of the process, so the DebugLog fixture
 * resets them before and after its tests and sends the log to a temporary file that the tests read
 * back. Admission and output are separate steps: debug_should_output decides and uses up the
 * allowance, debug_output writes whatever it is given, and the logging macros join the two.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "debug_config.h"
#include "test_support.h"

using krel_test::read_file;

namespace {

// The settings as they stand before anything in the process has touched
// them: dynamic initialisation of this copy runs after the constant
// initialisation of g_debug_config.
const debug_config_t settings_at_start = g_debug_config;
// Null only until debug_config_init first runs; after that the variable holds stderr, as
// InitResetsEverySetting checks.
FILE *const stream_at_start = debug_output_file;

// Every test starts from the defaults with the log going to a file of its own
// in a fresh directory, which is removed afterwards.
class DebugLog : public ::testing::Test {
  protected:
    // Must stay declared before path, whose initialiser uses it: members are initialised in the
    // order of their declaration.
    krel_test::TempDir dir;
    std::string path = dir.file("log.txt");

    // The reset comes first because debug_config_init also sends the output back to stderr and
    // would undo the choice of file.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        debug_config_init();
        debug_set_output_file(path.c_str());
        // This compares addresses and not text. The config keeps the pointer it was given, so the
        // string must outlive its use as the log's name.
        ASSERT_EQ(g_debug_config.output_file, path.c_str());
    }

    // Runs before the members are destroyed, so the log has left the file and the config has
    // dropped the pointer by the time path and dir go away.
    void TearDown() override { debug_config_init(); }

    // Reads the file while the log still has it open, so the tests depend on a line having reached
    // the file when debug_output returns.
    std::string log() const { return read_file(path); }

    // The line layout without the variable timestamp.
    static void plain() {
        debug_enable_timestamp(0);
        debug_enable_color(0);
    }
};

// Asking for the descriptor's flags changes nothing and fails with -1 when the descriptor is
// closed.
bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(DebugDefaults, TheStaticValueIsTheDefaults) {
    const debug_config_t &s = settings_at_start;
    EXPECT_EQ(s.level, DEBUG_LEVEL_ERROR);
    EXPECT_EQ(s.categories, 0xFFFFFFFFu);
    EXPECT_EQ(s.timestamp_enabled, 1);
    EXPECT_EQ(s.function_name_enabled, 1);
    EXPECT_EQ(s.file_line_enabled, 1);
    EXPECT_EQ(s.color_enabled, 1);
    // Zero means no limit, not that no line may pass.
    EXPECT_EQ(s.max_output_per_second, 0u);
    EXPECT_EQ(s.output_file, nullptr);
    EXPECT_EQ(stream_at_start, nullptr) << "null stands for standard error";
}

TEST_F(DebugLog, LineLayoutWithAndWithoutColour) {
    struct Case {
        int colour;
        debug_level_t level;
        uint32_t category;
        const char *expected;
    };
    // The category is printed as a signed number, so DEBUG_CATEGORY_ALL, with all 32 bits set,
    // shows as -1. A level without a name prints UNKNOWN and gets no starting colour, yet the
    // colour reset still follows it; DEBUG_LEVEL_NONE is treated the same way.
    const Case cases[] = {
        {0, DEBUG_LEVEL_WARN, DEBUG_CATEGORY_UASYNC, "[WARN] [1] f() (x.cpp:591) m 5\n"},
        {1, DEBUG_LEVEL_WARN, DEBUG_CATEGORY_UASYNC,
         "\x1b[33m[WARN]\x1b[0m [1] f() (x.cpp:591) m 5\n"},
        {1, DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_CONFIG,
         "\x1b[31m[ERROR]\x1b[0m [128] f() (x.cpp:591) m 5\n"},
        {1, DEBUG_LEVEL_INFO, DEBUG_CATEGORY_TUN,
         "\x1b[32m[INFO]\x1b[0m [256] f() (x.cpp:591) m 5\n"},
        {1, DEBUG_LEVEL_DEBUG, DEBUG_CATEGORY_LL_QUEUE,
         "\x1b[34m[DEBUG]\x1b[0m [2] f() (x.cpp:591) m 5\n"},
        {1, DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_ALL,
         "\x1b[35m[TRACE]\x1b[0m [-1] f() (x.cpp:591) m 5\n"},
        {0, DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_ROUTING, "[TRACE] [512] f() (x.cpp:591) m 5\n"},
        {0, debug_level_t(7), DEBUG_CATEGORY_DEZE, "[UNKNOWN] [8] f() (x.cpp:591) m 5\n"},
        {1, debug_level_t(7), DEBUG_CATEGORY_DEZE, "[UNKNOWN]\x1b[0m [8] f() (x.cpp:591) m 5\n"},
        {1, DEBUG_LEVEL_NONE, DEBUG_CATEGORY_NONE, "[UNKNOWN]\x1b[0m [0] f() (x.cpp:591) m 5\n"},
    };
    debug_enable_timestamp(0);
    std::string expected;
    for (const Case &c : cases) {
        debug_enable_color(c.colour);
        // The configured level is still ERROR, but the WARN to TRACE lines are written too,
        // because debug_output does not check admission.
        debug_output(c.level, c.category, "f", "x.cpp", 591, "m %d", 5);
        expected += c.expected;
    }
    // One comparison of the whole file also proves that the lines keep their order and that
    // nothing else was written.
    EXPECT_EQ(log(), expected);
}

TEST_F(DebugLog, TimestampIsBracketedLocalTime) {
    debug_enable_color(0);
    debug_output(DEBUG_LEVEL_INFO, DEBUG_CATEGORY_CONFIG, "fn", "a.cpp", 3, "hello");
    // Checks only the shape of the timestamp, since its value depends on the clock.
    std::regex layout(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] \[128\] fn\(\) \(a\.cpp:3\) hello\n$)");
    EXPECT_TRUE(std::regex_match(log(), layout)) << log();
}

TEST_F(DebugLog, OptionalFieldsDropOutWhenDisabledOrNull) {
    plain();
    debug_output(DEBUG_LEVEL_ERROR, 4, nullptr, "b.cpp", 9, "a");
    // A null file name drops the whole bracket, so the line number 9 goes with it.
    debug_output(DEBUG_LEVEL_ERROR, 4, "g", nullptr, 9, "b");
    debug_enable_function_name(0);
    debug_output(DEBUG_LEVEL_ERROR, 4, "g", "b.cpp", 9, "c");
    debug_enable_file_line(0);
    debug_output(DEBUG_LEVEL_ERROR, 4, "g", "b.cpp", 9, "d");
    debug_enable_function_name(1);
    // The log adds its own newline even if the message ends in one, which leaves an empty line
    // behind this entry.
    debug_output(DEBUG_LEVEL_ERROR, 4, "g", "b.cpp", 9, "e\n");
    EXPECT_EQ(log(), "[ERROR] [4] (b.cpp:9) a\n"
                     "[ERROR] [4] g() b\n"
                     "[ERROR] [4] (b.cpp:9) c\n"
                     "[ERROR] [4] d\n"
                     "[ERROR] [4] g() e\n\n");
}

TEST_F(DebugLog, MacroFormatsOnlyAdmittedLinesWithBaseNameAndFunction) {
    plain();
    // Counts how often the argument is evaluated. A dropped line must not evaluate its arguments,
    // so callers cannot rely on side effects in them.
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    DEBUG_DEBUG(DEBUG_CATEGORY_DEZE, "dropped %d", arg());
    EXPECT_EQ(evaluated, 0);
    // Holds the number of the DEBUG_ERROR line right below, and DEBUG_LOG_AS is expected two lines
    // further on. Inserting a line, even a comment, among these statements breaks the expected
    // text.
    const int line = __LINE__ + 1;
    DEBUG_ERROR(DEBUG_CATEGORY_DEZE, "kept %d", arg());
    EXPECT_EQ(evaluated, 1);
    DEBUG_LOG_AS(DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_DEZE, "operation", "named %d", 2);
    // The macros cut the path down to the base name. TestBody is the method that GoogleTest
    // generates around a test's code.
    const std::string pos = "(test_debug_config.cpp:";
    EXPECT_EQ(log(), "[ERROR] [8] TestBody() " + pos + std::to_string(line) + ") kept 1\n" +
                         "[ERROR] [8] operation() " + pos + std::to_string(line + 2) +
                         ") named 2\n");
}

TEST_F(DebugLog, AdmissionByCategoryAndLevel) {
    struct Case {
        debug_level_t configured;
        uint32_t mask;
        debug_level_t level;
        uint32_t category;
        int admitted;
    };
    // A line passes if its level is not above the configured one and its category shares at least
    // one bit with the mask. So TUN (256) fails against ROUTING (512), DEBUG_CATEGORY_ALL passes
    // any mask that is not zero, and DEBUG_CATEGORY_NONE has no bit to share. In the last row NONE
    // is not above NONE, so it is admitted.
    const Case cases[] = {
        {DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_ALL, DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_TUN, 1},
        {DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_ALL, DEBUG_LEVEL_WARN, DEBUG_CATEGORY_TUN, 0},
        {DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_ALL, DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_TUN, 1},
        {DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_ALL, debug_level_t(6), DEBUG_CATEGORY_TUN, 0},
        {DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_ALL, DEBUG_LEVEL_INFO, DEBUG_CATEGORY_NONE, 0},
        {DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_TUN, DEBUG_LEVEL_INFO, DEBUG_CATEGORY_ROUTING, 0},
        {DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_TUN, DEBUG_LEVEL_INFO, DEBUG_CATEGORY_TUN, 1},
        {DEBUG_LEVEL_TRACE, DEBUG_CATEGORY_TUN, DEBUG_LEVEL_INFO, DEBUG_CATEGORY_ALL, 1},
        {DEBUG_LEVEL_NONE, DEBUG_CATEGORY_ALL, DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_TUN, 0},
        {DEBUG_LEVEL_NONE, DEBUG_CATEGORY_ALL, DEBUG_LEVEL_NONE, DEBUG_CATEGORY_TUN, 1},
    };
    for (const Case &c : cases) {
        debug_set_level(c.configured);
        debug_set_categories(c.mask);
        EXPECT_EQ(debug_should_output(c.level, c.category), c.admitted)
            << "configured " << c.configured << " mask " << c.mask << " level " << c.level
            << " category " << c.category;
    }
    // Builds on the last row, which leaves the level at NONE with every category enabled: none of
    // the levels 1 to 5 may pass.
    for (int l = 1; l <= 5; l++)
        EXPECT_EQ(debug_should_output(debug_level_t(l), 1), 0);
}

TEST_F(DebugLog, CategoryMaskOperations) {
    debug_set_categories(0);
    // Several categories can be enabled in one call: 256 | 8 = 264. Disabling 8 then leaves 256.
    debug_enable_category(DEBUG_CATEGORY_TUN | DEBUG_CATEGORY_DEZE);
    EXPECT_EQ(g_debug_config.categories, 264u);
    debug_disable_category(DEBUG_CATEGORY_DEZE);
    EXPECT_EQ(g_debug_config.categories, 256u);
    debug_set_level(DEBUG_LEVEL_INFO);
    // The effective level does not depend on the mask: 1, 2 and 128 are disabled here and still
    // report INFO.
    for (uint32_t c : {1u, 2u, 128u, 0xFFFFFFFFu})
        EXPECT_EQ(debug_get_effective_level(c), DEBUG_LEVEL_INFO);
}

// Runs body until one run starts and ends within the same calendar second, so
// that the assertions about one second's allowance hold on a loaded machine.
template <class F>
void within_one_second(F body) {
    // A run that crosses into the next second is thrown away and repeated, so body has to be
    // repeatable and must leave its assertions to the caller.
    for (int attempt = 0; attempt < 20; attempt++) {
        time_t start = time(nullptr);
        debug_set_rate_limit(0);
        // The bodies expect a full allowance, so this has to clear what the current second has
        // already counted; changing the limit alone does not. It also resets the mask and level,
        // which is why each body sets what it needs after this point.
        debug_config_init();
        body();
        if (time(nullptr) == start) return;
    }
    FAIL() << "never stayed within one second";
}

TEST_F(DebugLog, RateLimitAllowsSoManyPerSecond) {
    std::vector<int> answers;
    within_one_second([&] {
        debug_set_rate_limit(3);
        // Drops the answers of an attempt that was thrown away.
        answers.clear();
        for (int i = 0; i < 5; i++)
            answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
    });
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 0, 0}));

    // The first admission of a later second is allowed again.
    debug_set_rate_limit(1);
    time_t second = time(nullptr);
    // Uses up what may be left of this second's allowance; its answer does not matter.
    debug_should_output(DEBUG_LEVEL_ERROR, 1);
    // Waits for the clock's second to change, since the allowance belongs to a calendar second and
    // not to a span of 1000 ms.
    while (time(nullptr) == second)
        usleep(10000);
    EXPECT_EQ(debug_should_output(DEBUG_LEVEL_ERROR, 1), 1);
}

TEST_F(DebugLog, DroppedLinesDoNotUseTheAllowance) {
    std::vector<int> answers;
    within_one_second([&] {
        debug_set_rate_limit(2);
        debug_set_categories(DEBUG_CATEGORY_TUN);
        answers.clear();
        // Refused for their level: DEBUG is above the configured ERROR, although the category
        // matches.
        for (int i = 0; i < 4; i++)
            answers.push_back(debug_should_output(DEBUG_LEVEL_DEBUG, 256));
        // Refused for their category: 1 shares no bit with the mask of 256.
        for (int i = 0; i < 4; i++)
            answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
        // Had the eight refused calls been counted, the limit of 2 would be spent by now. Instead
        // two pass and the third is refused.
        for (int i = 0; i < 3; i++)
            answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 256));
    });
    EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0}));
}

TEST_F(DebugLog, ChangingTheLimitKeepsTheCount) {
    std::vector<int> answers;
    within_one_second([&] {
        debug_set_rate_limit(2);
        answers.clear();
        answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
        answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
        // Two lines are counted by now, so a limit of 3 leaves room for one more: the next call
        // passes and the one after it is refused.
        debug_set_rate_limit(3);
        answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
        answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
        // With no limit set, a call passes although the one just before it was refused.
        debug_set_rate_limit(0);
        answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
        // Below what this second already admitted: nothing more gets through.
        debug_set_rate_limit(1);
        answers.push_back(debug_should_output(DEBUG_LEVEL_ERROR, 1));
    });
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 0, 1, 0}));
}

TEST_F(DebugLog, FailedOpenKeepsTheCurrentFile) {
    plain();
    FILE *before = debug_output_file;
    // The parent directory does not exist, so the open fails. The name is a temporary that dies
    // with this statement, so the config must not keep its pointer.
    debug_set_output_file(dir.file("missing/dir/log").c_str());
    EXPECT_EQ(debug_output_file, before);
    EXPECT_EQ(g_debug_config.output_file, path.c_str());
    // Null names leave out both optional fields, so the line number 0 is not printed either.
    debug_output(DEBUG_LEVEL_ERROR, 1, nullptr, nullptr, 0, "still here");
    EXPECT_EQ(log(), "[ERROR] [1] still here\n");
}

TEST_F(DebugLog, SwitchingFilesAppendsAndReturnsToStderr) {
    plain();
    { std::ofstream(path) << "old\n"; }
    debug_set_output_file(path.c_str()); // reopened: appends after what is there
    EXPECT_NE(fcntl(fileno(debug_output_file), F_GETFD) & FD_CLOEXEC, 0)
        << "programs the process starts do not inherit the log";
    debug_output(DEBUG_LEVEL_ERROR, 1, nullptr, nullptr, 0, "one");
    // Held in a variable because the config keeps the pointer; the log is switched back to stderr
    // before the string is destroyed.
    const std::string other = dir.file("other.txt");
    debug_set_output_file(other.c_str());
    EXPECT_EQ(g_debug_config.output_file, other.c_str());
    debug_output(DEBUG_LEVEL_ERROR, 1, nullptr, nullptr, 0, "two");
    debug_set_output_file(nullptr);
    EXPECT_EQ(debug_output_file, stderr);
    EXPECT_EQ(g_debug_config.output_file, nullptr);
    // Each file holds only the line written while it was selected, and the old text shows that
    // reopening did not empty the file.
    EXPECT_EQ(log(), "old\n[ERROR] [1] one\n");
    EXPECT_EQ(read_file(other), "[ERROR] [1] two\n");
}

TEST_F(DebugLog, StandardStreamsAreNeverClosed) {
    // Setting the global directly puts a standard stream in the log's place. Switching away from
    // it must then skip the close that an opened log file would get.
    debug_output_file = stdout;
    debug_set_output_file(nullptr);
    EXPECT_TRUE(fd_open(fileno(stdout)));
    debug_output_file = stdout;
    debug_set_output_file(path.c_str());
    EXPECT_TRUE(fd_open(fileno(stdout)));
    debug_set_output_file(nullptr);
    // debug_config_init replaces the stream as well, so the same rule is tried there with stderr
    // and then stdout.
    debug_output_file = stderr;
    debug_config_init();
    debug_output_file = stdout;
    debug_config_init();
    debug_set_output_file(nullptr);
    EXPECT_TRUE(fd_open(1));
    EXPECT_TRUE(fd_open(2));
    EXPECT_GE(fputs("", stderr), 0) << "stderr still usable";
}

TEST_F(DebugLog, InitResetsEverySetting) {
    // Each setting is first moved away from its default, so the checks below can pass only if
    // debug_config_init restores it.
    debug_set_level(DEBUG_LEVEL_TRACE);
    debug_set_categories(3);
    debug_enable_timestamp(0);
    debug_enable_function_name(0);
    debug_enable_file_line(0);
    debug_enable_color(0);
    debug_set_rate_limit(9);
    debug_config_init();
    EXPECT_EQ(g_debug_config.level, DEBUG_LEVEL_ERROR);
    EXPECT_EQ(g_debug_config.categories, 0xFFFFFFFFu);
    // The flags are 0 or 1 here, so a sum of 4 means that all four are on.
    EXPECT_EQ(g_debug_config.timestamp_enabled + g_debug_config.function_name_enabled +
                  g_debug_config.file_line_enabled + g_debug_config.color_enabled,
              4);
    EXPECT_EQ(g_debug_config.max_output_per_second, 0u);
    EXPECT_EQ(g_debug_config.output_file, nullptr);
    EXPECT_EQ(debug_output_file, stderr);
}

TEST_F(DebugLog, ReservedEntryPointsChangeNothing) {
    // Values other than the defaults, so that an entry point which reset the settings would be
    // noticed as well as one that applied its input.
    debug_set_level(DEBUG_LEVEL_INFO);
    debug_set_rate_limit(4);
    debug_config_t before = g_debug_config;
    FILE *stream = debug_output_file;
    EXPECT_EQ(debug_parse_config("level=trace"), 0);
    EXPECT_EQ(debug_parse_config_file("/nonexistent"), 0);
    EXPECT_EQ(debug_enable_config_reload(path.c_str(), 5), 0);
    EXPECT_EQ(memcmp(&before, &g_debug_config, sizeof before), 0);
    EXPECT_EQ(debug_output_file, stream);
}

TEST_F(DebugLog, ConcurrentLinesStayWhole) {
    plain();
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    // Each thread passes its number twice, as the line number and in the message, so a line put
    // together from two threads shows a mismatch.
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                debug_output(DEBUG_LEVEL_ERROR, 1, "worker", "w.cpp", t, "thread %d line %d", t, i);
        });
    // The file is read only after the joins, when the last line has been written.
    for (auto &th : threads)
        th.join();
    std::istringstream in(log());
    // Each captured thread number is a single digit, so kThreads must not exceed 10.
    std::regex line(R"(\[ERROR\] \[1\] worker\(\) \(w\.cpp:(\d)\) thread (\d) line \d+)");
    std::string s;
    int n = 0;
    std::smatch m;
    while (std::getline(in, s)) {
        ASSERT_TRUE(std::regex_match(s, m, line)) << s;
        EXPECT_EQ(m[1], m[2]);
        n++;
    }
    // 4 * 300 = 1200 whole lines: none was lost, and a broken one would have failed the pattern.
    EXPECT_EQ(n, kThreads * kLines);
}

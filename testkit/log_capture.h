// The debug log of tests, fuzz harnesses and benchmarks: captured as text
// for a test to read, or admitted in full and thrown away. The first event
// loop of a process resets the log settings, so either is set up after the
// loops it concerns.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "debug_config.h"

namespace testkit {

// Admits every log line at every level, unthrottled, and sends them to
// /dev/null, so that every log format runs with the values an input gives.
inline void quiet_log() {
    debug_set_level(DEBUG_LEVEL_TRACE);
    debug_set_categories(DEBUG_CATEGORY_ALL);
    debug_set_rate_limit(0);
    debug_set_output_file("/dev/null");
}

// Log lines of the given categories at every level, reduced to tag,
// category and message (no timestamp, colour, function or position), in a
// temporary file while the capture lives. The log returns to its defaults
// when the capture ends.
class LogCapture {
  public:
    explicit LogCapture(uint32_t categories = DEBUG_CATEGORY_ALL) {
        // Under TMPDIR when set: a test program's cases keep their scratch
        // files in a directory that is removed after them however they end.
        const char *tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/krel-log-XXXXXX";
        int fd = mkstemp(path.data());
        if (fd >= 0) close(fd);
        path_ = path;
        debug_config_init();
        debug_set_level(DEBUG_LEVEL_TRACE);
        debug_set_categories(categories);
        debug_enable_timestamp(0);
        debug_enable_color(0);
        debug_enable_function_name(0);
        debug_enable_file_line(0);
        debug_set_output_file(path_.c_str());
    }
    ~LogCapture() {
        debug_config_init();
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged so far.
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::string path_;
};

} // namespace testkit

// Process-wide diagnostic log: admission by level, category and a per-second
// rate limit, then one formatted line per call on standard error or an
// appended file. Writing a line, the setters and the rate limit take one
// non-recursive mutex; the admission test of a line reads the level and the
// categories without it, so threads that log nothing never meet on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// A line passes when its level is at most the configured level.
enum debug_level_t : uint32_t {
    DEBUG_LEVEL_NONE = 0,
    DEBUG_LEVEL_ERROR = 1,
    DEBUG_LEVEL_WARN = 2,
    DEBUG_LEVEL_INFO = 3,
    DEBUG_LEVEL_DEBUG = 4,
    DEBUG_LEVEL_TRACE = 5,
};
static_assert(sizeof(debug_level_t) == 4, "levels are a 32-bit enumeration");

// Bit flags: a line carries one category, the settings hold a mask of them.
enum debug_category_t : uint32_t {
    DEBUG_CATEGORY_NONE = 0,
    DEBUG_CATEGORY_UASYNC = 1,
    DEBUG_CATEGORY_LL_QUEUE = 2,
    DEBUG_CATEGORY_CONNECTION = 4,
    DEBUG_CATEGORY_DEZE = 8,
    DEBUG_CATEGORY_CRYPTO = 16,
    DEBUG_CATEGORY_MEMORY = 32,
    DEBUG_CATEGORY_TIMING = 64,
    DEBUG_CATEGORY_CONFIG = 128,
    DEBUG_CATEGORY_TUN = 256,
    DEBUG_CATEGORY_ROUTING = 512,
    DEBUG_CATEGORY_ALL = 0xFFFFFFFFu,
};
static_assert(sizeof(debug_category_t) == 4, "categories are 32-bit flags");

struct debug_config_t {
    debug_level_t level;          // highest admitted level; default ERROR
    uint32_t categories;          // enabled categories; default all
    int timestamp_enabled;        // default 1
    int function_name_enabled;    // default 1
    int file_line_enabled;        // default 1
    int color_enabled;            // default 1
    size_t max_output_per_second; // admitted lines per calendar second; 0 = no limit
    const char *output_file;      // the caller's own pointer (not copied), or null for stderr
};

// The settings; their static value equals the defaults, so lines logged
// before debug_config_init already follow them.
extern debug_config_t g_debug_config;
// The current stream; null means standard error.
extern FILE *debug_output_file;

// Restores every default, closes an opened output file (never stderr or
// stdout) and returns to standard error; resets the rate-limit window.
void debug_config_init(void);

// The setters store their value as given (a level is not checked); none can
// fail. They must not be called while a line is being formatted.
void debug_set_level(debug_level_t level);
// ORs the bits into the mask.
void debug_enable_category(uint32_t category);
// Clears the bits from the mask.
void debug_disable_category(uint32_t category);
// Replaces the mask.
void debug_set_categories(uint32_t categories);
// Each flag turns its field of the line on (nonzero) or off.
void debug_enable_timestamp(int enable);
void debug_enable_function_name(int enable);
void debug_enable_file_line(int enable);
void debug_enable_color(int enable);
// 0 removes the limit; the count of the current second is kept.
void debug_set_rate_limit(size_t max_per_second);
// Opens file_path for appending and installs it, closing an earlier opened
// file; a failed open changes nothing and is not reported. Null returns to
// standard error. The path pointer is kept, not copied, so it must outlive
// the installation. Standard error and output are never closed.
void debug_set_output_file(const char *file_path);

// 1 when a line of this level and category is to be written, 0 when it is
// dropped. An admitted line counts against the rate limit.
int debug_should_output(debug_level_t level, uint32_t category);
// One level serves every category.
debug_level_t debug_get_effective_level(uint32_t category);
// Writes one line without applying the admission test.
void debug_output(debug_level_t level, uint32_t category, const char *function, const char *file,
                  int line, const char *format, ...) __attribute__((format(printf, 6, 7)));

// Reserved configuration entry points: they change nothing and answer 0.
int debug_parse_config(const char *config_string);
int debug_parse_config_file(const char *file_path);
int debug_enable_config_reload(const char *file_path, int interval_seconds);

// The base name of a source path, computed at compile time for __FILE__.
constexpr const char *debug_base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// The log statement, naming `function` as the caller: a private helper that
// does the work of a public operation writes its lines in that operation's
// name. The admission test runs first, so a line that is not admitted
// evaluates and formats none of its arguments.
#define DEBUG_LOG_AS(level, category, function, ...)                                               \
    do {                                                                                           \
        if (debug_should_output((level), (category))) {                                            \
            static constexpr const char *debug_file_ = debug_base_name(__FILE__);                  \
            debug_output((level), (category), (function), debug_file_, __LINE__, __VA_ARGS__);     \
        }                                                                                          \
    } while (0)

// The one log statement of the system, in the name of the calling function.
#define DEBUG_LOG(level, category, ...) DEBUG_LOG_AS((level), (category), __func__, __VA_ARGS__)

#define DEBUG_ERROR(category, ...) DEBUG_LOG(DEBUG_LEVEL_ERROR, (category), __VA_ARGS__)
#define DEBUG_WARN(category, ...) DEBUG_LOG(DEBUG_LEVEL_WARN, (category), __VA_ARGS__)
#define DEBUG_INFO(category, ...) DEBUG_LOG(DEBUG_LEVEL_INFO, (category), __VA_ARGS__)
#define DEBUG_DEBUG(category, ...) DEBUG_LOG(DEBUG_LEVEL_DEBUG, (category), __VA_ARGS__)
#define DEBUG_TRACE(category, ...) DEBUG_LOG(DEBUG_LEVEL_TRACE, (category), __VA_ARGS__)

#include "debug_config.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "held_lines.h"

namespace {

constexpr debug_config_t DEFAULT_CONFIG = {
    DEBUG_LEVEL_ERROR, DEBUG_CATEGORY_ALL, 1, 1, 1, 1, 0, nullptr,
};

struct level_style {
    const char *tag;
    const char *colour;
};

// Indexed by level; anything outside 1..5 is shown as UNKNOWN without colour.
constexpr level_style LEVEL_STYLES[] = {
    {"UNKNOWN", ""},      {"ERROR", "\x1b[31m"}, {"WARN", "\x1b[33m"},
    {"INFO", "\x1b[32m"}, {"DEBUG", "\x1b[34m"}, {"TRACE", "\x1b[35m"},
};
static_assert(sizeof LEVEL_STYLES / sizeof LEVEL_STYLES[0] == DEBUG_LEVEL_TRACE + 1);
constexpr const char *COLOUR_RESET = "\x1b[0m";

// Guards g_debug_config, debug_output_file and the rate-limit window, and
// keeps the pieces of one line together. Not recursive: nothing called while
// it is held may log.
std::mutex debug_mutex;
size_t output_count = 0; // lines admitted in the second last_output_time
time_t last_output_time = 0;

using lock = std::lock_guard<std::mutex>;

// The admission fields are also read without the lock, so that a line that
// is not admitted (nearly every log statement of a running tunnel) costs
// each thread two relaxed loads and never meets another thread on the mutex.
// They are written only under the lock and only through these helpers;
// readers that hold the lock may read them plainly.
template <class T>
T load_field(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

template <class T>
void store_field(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The whole record, with the admission fields stored atomically.
void store_settings(const debug_config_t &c) {
    store_field(g_debug_config.level, c.level);
    store_field(g_debug_config.categories, c.categories);
    store_field(g_debug_config.max_output_per_second, c.max_output_per_second);
    g_debug_config.timestamp_enabled = c.timestamp_enabled;
    g_debug_config.function_name_enabled = c.function_name_enabled;
    g_debug_config.file_line_enabled = c.file_line_enabled;
    g_debug_config.color_enabled = c.color_enabled;
    g_debug_config.output_file = c.output_file;
}

const level_style &style_of(debug_level_t level) {
    if (level >= DEBUG_LEVEL_ERROR && level <= DEBUG_LEVEL_TRACE) return LEVEL_STYLES[level];
    return LEVEL_STYLES[0];
}

// The standard streams belong to the process, never to the log.
void close_owned_stream() {
    FILE *f = debug_output_file;
    if (f && f != stderr && f != stdout) fclose(f);
}

// Counts an admitted line against the per-second allowance; false when the
// allowance of the current calendar second is used up.
bool take_rate_allowance() {
    if (g_debug_config.max_output_per_second == 0) return true;
    time_t now = time(nullptr);
    if (now != last_output_time) {
        output_count = 0;
        last_output_time = now;
    }
    if (output_count >= g_debug_config.max_output_per_second) return false;
    output_count++;
    return true;
}

void write_timestamp(FILE *out) {
    time_t now = time(nullptr);
    struct tm local;
    char buf[32] = "";
    if (localtime_r(&now, &local)) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    fprintf(out, "[%s] ", buf);
}

} // namespace

debug_config_t g_debug_config = DEFAULT_CONFIG;
FILE *debug_output_file = nullptr;

void debug_config_init(void) {
    lock l(debug_mutex);
    store_settings(DEFAULT_CONFIG);
    close_owned_stream();
    debug_output_file = stderr;
    output_count = 0;
    last_output_time = 0;
}

namespace {

// Every setter stores one field under the lock.
template <class T>
void set_setting(T debug_config_t::*field, T value) {
    lock l(debug_mutex);
    store_field(g_debug_config.*field, value);
}

} // namespace

void debug_set_level(debug_level_t level) {
    set_setting(&debug_config_t::level, level);
}

void debug_enable_category(uint32_t category) {
    lock l(debug_mutex);
    store_field(g_debug_config.categories, g_debug_config.categories | category);
}

void debug_disable_category(uint32_t category) {
    lock l(debug_mutex);
    store_field(g_debug_config.categories, g_debug_config.categories & ~category);
}

void debug_set_categories(uint32_t categories) {
    set_setting(&debug_config_t::categories, categories);
}

void debug_enable_timestamp(int enable) {
    set_setting(&debug_config_t::timestamp_enabled, enable);
}

void debug_enable_function_name(int enable) {
    set_setting(&debug_config_t::function_name_enabled, enable);
}

void debug_enable_file_line(int enable) {
    set_setting(&debug_config_t::file_line_enabled, enable);
}

void debug_enable_color(int enable) {
    set_setting(&debug_config_t::color_enabled, enable);
}

void debug_set_rate_limit(size_t max_per_second) {
    set_setting(&debug_config_t::max_output_per_second, max_per_second);
}

void debug_set_output_file(const char *file_path) {
    lock l(debug_mutex);
    if (!file_path) {
        close_owned_stream();
        debug_output_file = stderr;
        g_debug_config.output_file = nullptr;
        return;
    }
    // Close-on-exec ("e"): programs the process starts do not inherit the log.
    FILE *f = fopen(file_path, "ae");
    if (!f) return;
    close_owned_stream();
    debug_output_file = f;
    g_debug_config.output_file = file_path;
}

int debug_should_output(debug_level_t level, uint32_t category) {
    if ((category & load_field(g_debug_config.categories)) == 0) return 0;
    if (static_cast<uint32_t>(level) > static_cast<uint32_t>(load_field(g_debug_config.level)))
        return 0;
    if (load_field(g_debug_config.max_output_per_second) == 0) return 1;
    // Only a rate limit needs the lock: its count is shared by every thread.
    lock l(debug_mutex);
    return take_rate_allowance() ? 1 : 0;
}

debug_level_t debug_get_effective_level(uint32_t category) {
    (void)category;
    return load_field(g_debug_config.level);
}

void debug_output(debug_level_t level, uint32_t category, const char *function, const char *file,
                  int line, const char *format, ...) {
    // A log line of a thread that holds lines comes after them, as it would
    // without the hold; the held lines are the thread's own, so no lock.
    held_lines_flush();
    lock l(debug_mutex);
    FILE *out = debug_output_file ? debug_output_file : stderr;
    if (g_debug_config.timestamp_enabled) write_timestamp(out);
    const level_style &style = style_of(level);
    if (g_debug_config.color_enabled)
        fprintf(out, "%s[%s]%s ", style.colour, style.tag, COLOUR_RESET);
    else
        fprintf(out, "[%s] ", style.tag);
    fprintf(out, "[%d] ", static_cast<int>(category));
    if (g_debug_config.function_name_enabled && function) fprintf(out, "%s() ", function);
    if (g_debug_config.file_line_enabled && file) fprintf(out, "(%s:%d) ", file, line);
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fputc('\n', out);
    fflush(out);
}

int debug_parse_config(const char *config_string) {
    (void)config_string;
    lock l(debug_mutex);
    return 0;
}

int debug_parse_config_file(const char *file_path) {
    (void)file_path;
    lock l(debug_mutex);
    return 0;
}

int debug_enable_config_reload(const char *file_path, int interval_seconds) {
    (void)file_path;
    (void)interval_seconds;
    lock l(debug_mutex);
    return 0;
}

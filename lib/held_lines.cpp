// The thread's held lines and the writer behind them.
#include "held_lines.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdio_ext.h>
#include <unistd.h>

namespace {

// A datagram's lines while the thread holds them: room for the four lines
// of the receive path at their longest and the two of a send they cause. A
// text that does not fit writes what is pending first, so order holds.
constexpr size_t PENDING_BYTES = 4096;

struct pending_lines {
    unsigned depth; // holds not yet released
    size_t len;
    char text[PENDING_BYTES];
};

thread_local pending_lines pending;

// Where the lines go. While one thread prints them they go through stdio,
// like every printf of the process, which gathers them into few writes.
// Once a second thread has printed them, every thread writes its lines
// straight to the descriptor, one write each: stdio's stream has one lock
// and one buffer for the whole process, and threads queueing for that lock
// and moving that buffer between processors cost several times the write.
// The bytes are the same either way. Before a write past stdio, what stdio
// still holds goes out first, so nothing the thread printed earlier through
// stdio comes after its later lines. The count only grows: a process that
// has printed from two threads keeps writing past stdio.
std::atomic<unsigned> printing_threads{0};
thread_local bool thread_counted = false;

bool several_threads_print() {
    if (!thread_counted) {
        thread_counted = true;
        printing_threads.fetch_add(1, std::memory_order_relaxed);
    }
    return printing_threads.load(std::memory_order_relaxed) > 1;
}

std::atomic<held_lines_write_fn> write_fn{nullptr};

// A failed write loses the lines, as a failed stdio flush would; an
// interrupted one is tried again and a short one goes on with the rest.
void write_past_stdio(const char *text, size_t len) {
    // __fpending reads the stream's fill without its lock. A value another
    // thread is changing can only be stale in the harmless direction for this
    // thread's own earlier prints: they are in the count until written out.
    if (__fpending(stdout) != 0) fflush(stdout);
    const int fd = fileno(stdout);
    while (len > 0) {
        const held_lines_write_fn seam = write_fn.load(std::memory_order_relaxed);
        const ssize_t n = seam ? seam(fd, text, len) : write(fd, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

void write_lines(const char *text, size_t len) {
    if (several_threads_print())
        write_past_stdio(text, len);
    else
        fwrite(text, 1, len, stdout);
}

} // namespace

void held_lines_set_write(held_lines_write_fn fn) {
    write_fn.store(fn, std::memory_order_relaxed);
}

void held_lines_write(const char *text, size_t len) {
    if (len == 0) return;
    if (pending.depth == 0) {
        write_lines(text, len);
        return;
    }
    if (len > PENDING_BYTES - pending.len) held_lines_flush();
    if (len > PENDING_BYTES) {
        write_lines(text, len);
        return;
    }
    memcpy(pending.text + pending.len, text, len);
    pending.len += len;
}

void held_lines_hold(void) {
    pending.depth++;
}

void held_lines_release(void) {
    if (pending.depth > 0 && --pending.depth == 0) held_lines_flush();
}

void held_lines_flush(void) {
    if (pending.len == 0) return;
    write_lines(pending.text, pending.len);
    pending.len = 0;
}

int held_lines_vprintf(FILE *stream, const char *format, va_list args) {
    held_lines_flush();
    return vfprintf(stream, format, args);
}

int held_lines_printf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = held_lines_vprintf(stream, format, args);
    va_end(args);
    return n;
}

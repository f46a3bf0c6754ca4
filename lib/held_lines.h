// The lines a thread holds to write at once, and the print path that keeps
// every other print of the library in its place among them.
//
// A thread that handles datagrams prints several lines per datagram, and each
// write to standard output takes the stream's lock, which threads would
// otherwise queue for. Between hold and release the lines of
// held_lines_write collect on the calling thread and the outermost release
// writes them with one write; holds nest. Every other print that can run
// while a thread holds lines goes through held_lines_printf (or the debug
// log, whose lines are written through the same step): it writes the held
// lines first, so the bytes on standard output, and their order among the
// lines on standard error, stay as they would be without the hold, whichever
// module a held scope calls into.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// Writes len bytes of text to standard output with one write: through stdio,
// the stream of every printf of the process, while one thread prints lines;
// once a second thread has printed lines, straight to the descriptor after
// what stdio still holds, so that threads do not queue for the stream's lock.
// Either way the bytes, and their order among the thread's other prints,
// are the same. While the calling thread holds its lines the text is kept in
// the thread's pending text instead and goes out with the rest.
void held_lines_write(const char *text, size_t len);

void held_lines_hold(void);
void held_lines_release(void);

// Writes the calling thread's held lines now (nothing when none): the first
// step of every print that does not go through held_lines_write.
void held_lines_flush(void);

// vfprintf, and fprintf, to `stream` after the calling thread's held lines.
int held_lines_vprintf(FILE *stream, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
int held_lines_printf(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Test seam for the write past stdio (several threads printing): a
// function with write(2)'s contract that takes its place, so that tests can
// answer with interruptions, short writes and failures. Null restores
// write(2). Process-wide; set it only while no other thread prints.
using held_lines_write_fn = ssize_t (*)(int fd, const void *buf, size_t len);
void held_lines_set_write(held_lines_write_fn write_fn);

// Holds the calling thread's lines for a scope (the lines of one datagram)
// and writes them when it ends, on every way out.
struct held_lines_scope {
    held_lines_scope() { held_lines_hold(); }
    ~held_lines_scope() { held_lines_release(); }
    held_lines_scope(const held_lines_scope &) = delete;
    held_lines_scope &operator=(const held_lines_scope &) = delete;
};

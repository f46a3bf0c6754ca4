// Shared frame of the fuzz harnesses.
//
// Every harness body is a plain function krel_fuzz_<name>(data, size). In the
// fuzz build the libFuzzer entry point calls it; the regression test compiles
// the same files with KREL_FUZZ_NO_ENTRY and replays the stored reproducers
// through those functions, so a fault found once stays covered by the normal
// test suite (and by the sanitizer build of it).
//
// Harnesses keep their fixtures (event loops, key pairs, sockets) in static
// storage made on first use and restore every piece of state an input can
// change before the next input, so that one input always does the same thing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "debug_config.h"
#include "testkit/log_capture.h"

#ifdef KREL_FUZZ_NO_ENTRY
#define KREL_FUZZ_ENTRY(name)
#else
// In the fuzz binaries the library's own chatter on standard output is
// thrown away (libFuzzer reports on standard error), and the debug log is
// admitted at every level but written to /dev/null, so that every log format
// is exercised with the values the inputs produce.
#define KREL_FUZZ_ENTRY(name)                                                                      \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {                                         \
        krel_fuzz::quiet_stdout();                                                                 \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {                      \
        return krel_fuzz_##name(data, size);                                                       \
    }
#endif

#define KREL_FUZZ_TARGET(name)                                                                     \
    int krel_fuzz_##name(const uint8_t *data, size_t size);                                        \
    KREL_FUZZ_ENTRY(name)                                                                          \
    int krel_fuzz_##name(const uint8_t *data, size_t size)

namespace krel_fuzz {

inline void quiet_stdout() {
    fflush(stdout);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

using testkit::quiet_log;

// quiet_log() in the fuzz binaries; the regression test keeps the log
// settings of the test program.
inline void quiet_log_when_fuzzing() {
#ifndef KREL_FUZZ_NO_ENTRY
    quiet_log();
#endif
}

// For harnesses that make no event loop: quiet_log_when_fuzzing() before the
// first input only.
inline void quiet_log_once() {
    static const bool done = (quiet_log_when_fuzzing(), true);
    (void)done;
}

// A private directory for the files a harness writes, removed with its
// contents when the process ends.
class TempDir {
  public:
    // In TMPDIR when set, else in memory (/dev/shm) when that is writable,
    // which makes the file harnesses several times faster, else in /tmp.
    TempDir() {
        const char *base = getenv("TMPDIR");
        if (!base || !*base) base = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::string(base) + "/krel-fuzz-XXXXXX";
        if (!mkdtemp(path_.data())) {
            perror("mkdtemp");
            abort();
        }
    }
    ~TempDir() { remove_all(); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

    // Names of the entries left in the directory (without "." and "..").
    size_t entry_count() const;

  private:
    void remove_all();
    std::string path_;
};

// Writes `size` bytes to `path`, replacing it. Aborts when that fails, since
// a harness that cannot write its input would fuzz nothing.
inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp || (size && fwrite(data, 1, size, fp) != size) || fclose(fp) != 0) {
        perror(path.c_str());
        abort();
    }
}

// Whole contents of a file; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(fp);
    return out;
}

} // namespace krel_fuzz

#include <dirent.h>

inline size_t krel_fuzz::TempDir::entry_count() const {
    size_t n = 0;
    DIR *dir = opendir(path_.c_str());
    if (!dir) return 0;
    while (dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(dir);
    return n;
}

inline void krel_fuzz::TempDir::remove_all() {
    DIR *dir = opendir(path_.c_str());
    if (dir) {
        while (dirent *e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            unlink((path_ + "/" + e->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

// Fixtures shared by the test programs: scratch directories, capture of
// standard output and standard error, hex helpers, and the debug log's
// capture of the fixture shared with the fuzz harnesses and benchmarks.
// Header-only; each test program includes what it needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "debug_config.h"
#include "testkit/log_capture.h"

namespace krel_test {

// Whole contents of a file, or "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture goes out of scope.
class TempDir {
  public:
    TempDir() {
        std::string base = std::filesystem::temp_directory_path().string() + "/krel-test-XXXXXX";
        std::vector<char> buf(base.begin(), base.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes content to name inside the directory with the given mode and
    // returns the full path.
    std::string write(const std::string &name, const std::string &content,
                      mode_t mode = 0644) const {
        std::string full = file(name);
        std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
        chmod(full.c_str(), mode);
        return full;
    }

  private:
    std::string path_;
};

// Collects what is written to one of the standard descriptors (stdout or
// stderr) while it lives, through a temporary file, so that output of any
// size cannot block the test. finish() ends the capture early.
class FdCapture {
  public:
    explicit FdCapture(int fd) : fd_(fd) {
        flush();
        saved_ = dup(fd_);
        tmp_ = tmpfile();
        if (tmp_) dup2(fileno(tmp_), fd_);
    }
    ~FdCapture() { finish(); }
    FdCapture(const FdCapture &) = delete;
    FdCapture &operator=(const FdCapture &) = delete;

    std::string finish() {
        if (!tmp_) return text_;
        flush();
        dup2(saved_, fd_);
        close(saved_);
        rewind(tmp_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, tmp_)) > 0)
            text_.append(buf, n);
        fclose(tmp_);
        tmp_ = nullptr;
        return text_;
    }

  private:
    void flush() const { fflush(fd_ == STDERR_FILENO ? stderr : stdout); }
    int fd_;
    int saved_ = -1;
    FILE *tmp_ = nullptr;
    std::string text_;
};

struct StdoutCapture : FdCapture {
    StdoutCapture() : FdCapture(STDOUT_FILENO) {}
};
struct StderrCapture : FdCapture {
    StderrCapture() : FdCapture(STDERR_FILENO) {}
};

// Runs body in a child process and tells whether it returned true there. A
// body that does not return within `seconds` is ended by an alarm and counts
// as false: a guard that turns a hang into a failure, never a measurement
// (a body that returns takes microseconds).
template <typename F>
bool returns_in_child(F &&body, unsigned seconds = 20) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test process that was killed
        alarm(seconds);
        const bool ok = body();
        fflush(stdout);
        fflush(stderr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The debug log as text, from the shared fixture.
using testkit::LogCapture;

using bytes = std::vector<uint8_t>;

inline bytes from_hex(const std::string &hex) {
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const uint8_t *data, size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; i++) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// Lines of a data file that are neither empty nor comments ("#" first).
inline std::vector<std::string> read_data_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// The public-key validity file: one 64-byte key per line (128 hex digits)
// followed by the validation code it must get.
struct validity_case {
    std::string line; // the whole line, for failure messages
    bytes key;
    int code;
};
inline std::vector<validity_case> read_validity_cases(const std::string &path) {
    std::vector<validity_case> cases;
    for (const std::string &line : read_data_lines(path)) {
        std::istringstream ls(line);
        std::string hex;
        int code = 1;
        ls >> hex >> code;
        cases.push_back({line, hex.size() == 128 ? from_hex(hex) : bytes{}, code});
    }
    return cases;
}

// Known-answer records of a data file: "name = value" lines (trailing blanks
// dropped), one record per run of them; any other line ends a record, and
// comment lines are skipped.
using kat_record = std::map<std::string, std::string>;
inline std::vector<kat_record> read_kat_records(const std::string &path) {
    std::ifstream in(path);
    std::vector<kat_record> records(1);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '#') continue;
        const size_t eq = line.find(" = ");
        if (eq == std::string::npos) {
            if (!records.back().empty()) records.emplace_back();
            continue;
        }
        std::string value = line.substr(eq + 3);
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        records.back()[line.substr(0, eq)] = value;
    }
    if (records.back().empty()) records.pop_back();
    return records;
}

} // namespace krel_test

// Linked into every test program (see krel_test in tests/CMakeLists.txt): a cap on the size of every file a case
// writes (its captured output, its scratch files), so that a case whose
// output runs away, such as a loop whose timers all fire at once printing
// without end, is stopped by SIGXFSZ at the cap instead of filling the disk.
// A passing case writes a few megabytes at most.
#include <sys/resource.h>

namespace {

constexpr rlim_t FILE_SIZE_CAP = rlim_t{256} << 20;

struct FileSizeCap {
    FileSizeCap() {
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= FILE_SIZE_CAP) return;
        limit.rlim_cur = FILE_SIZE_CAP;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
};

const FileSizeCap cap;

} // namespace

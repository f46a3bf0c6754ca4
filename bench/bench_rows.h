// The rows of the benchmark summary: what each family compares, against
// what, and the target. bench/README.md says where every target comes from.
//
// A family is one benchmark program (bench_<family>) and one function in
// bench_rows.cpp that adds its rows; the summary labels each row with the
// family's name, so "seal 64 B" is the 64-byte row of bench_seal. Adding a
// family: a krel_bench() line in bench/CMakeLists.txt (the runner then runs
// it) and one entry in the family table of bench_rows.cpp.
#pragma once

#include <string>
#include <vector>

enum row_kind {
    SPEED_MIN,   // ref/ours >= target
    SPEED_ABOVE, // ref/ours > target
    TIME_MAX,    // ours/ref <= target
    SPEED_INFO,  // ref/ours, no target
    TIME_INFO,   // ours/ref, no target
    SHARE_MAX,   // (ours - ref) / base <= target, the three timed in turn
    COUNT_ZERO,  // counter of ours == 0
    COUNT_INFO,  // counter of ours, no target
    COUNT_MAX,   // counter of ours <= target
    LATE_INFO,   // timer lateness p50 / p99 of ours and of the reference, no target
};

struct row {
    std::string family;   // the program's family name, the label's first word
    std::string label;    // the case within the family
    std::string ours;     // case name of our code
    std::string ref;      // case name of the reference; empty for counts
    std::string ref_name; // how the table names the reference
    row_kind kind;
    double target = 0;    // none for the INFO kinds
    std::string counter;  // for the count kinds
    std::string base;     // SHARE_MAX: the case whose time the difference is a share of
};

// Every row of every family, in the order the summary prints them.
std::vector<row> bench_rows();

// Replays every seed input and every stored fuzz reproducer through the
// harness bodies. A harness aborts when one of its checks fails, and the
// sanitizer build catches the memory faults, so a fault found by fuzzing
// stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_common.h"

using harness_fn = int (*)(const uint8_t *, size_t);

int krel_fuzz_config_parser(const uint8_t *, size_t);
int krel_fuzz_provision(const uint8_t *, size_t);
int krel_fuzz_parse_subnet(const uint8_t *, size_t);
int krel_fuzz_get_dest_ip(const uint8_t *, size_t);
int krel_fuzz_sc_decrypt(const uint8_t *, size_t);
int krel_fuzz_deze_conn_input(const uint8_t *, size_t);
int krel_fuzz_deze_receive(const uint8_t *, size_t);
int krel_fuzz_deze_reliable(const uint8_t *, size_t);
int krel_fuzz_tun_read(const uint8_t *, size_t);
int krel_fuzz_net_initiation(const uint8_t *, size_t);
int krel_fuzz_net_response(const uint8_t *, size_t);
int krel_fuzz_net_cookie(const uint8_t *, size_t);
int krel_fuzz_net_data(const uint8_t *, size_t);
int krel_fuzz_net_offload(const uint8_t *, size_t);

namespace {

struct Harness {
    const char *name;
    harness_fn fn;
};

constexpr Harness kHarnesses[] = {
    {"fuzz_config_parser", krel_fuzz_config_parser},
    {"fuzz_provision", krel_fuzz_provision},
    {"fuzz_parse_subnet", krel_fuzz_parse_subnet},
    {"fuzz_get_dest_ip", krel_fuzz_get_dest_ip},
    {"fuzz_sc_decrypt", krel_fuzz_sc_decrypt},
    {"fuzz_deze_conn_input", krel_fuzz_deze_conn_input},
    {"fuzz_deze_receive", krel_fuzz_deze_receive},
    {"fuzz_deze_reliable", krel_fuzz_deze_reliable},
    {"fuzz_tun_read", krel_fuzz_tun_read},
    {"fuzz_net_initiation", krel_fuzz_net_initiation},
    {"fuzz_net_response", krel_fuzz_net_response},
    {"fuzz_net_cookie", krel_fuzz_net_cookie},
    {"fuzz_net_data", krel_fuzz_net_data},
    {"fuzz_net_offload", krel_fuzz_net_offload},
};

// Regular files of a directory, sorted; none when it does not exist.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Names the harness in test listings instead of dumping the record's bytes.
void PrintTo(const Harness &h, std::ostream *os) {
    *os << h.name;
}

class FuzzReplay : public ::testing::TestWithParam<Harness> {};

// Each input is named on standard error first: a failed check aborts the
// program, and the last name shown is the input that did it.
size_t replay(const Harness &h, const std::string &dir) {
    size_t n = 0;
    for (const std::string &path : files_in(dir)) {
        std::vector<uint8_t> input = krel_fuzz::read_file(path);
        fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), input.size());
        EXPECT_EQ(h.fn(input.data(), input.size()), 0) << path;
        ++n;
    }
    return n;
}

TEST_P(FuzzReplay, SeedCorpusPassesEveryCheck) {
    const Harness &h = GetParam();
    EXPECT_GT(replay(h, std::string(KREL_FUZZ_CORPUS_DIR) + "/" + h.name), 0u)
        << "no seed inputs for " << h.name;
}

TEST_P(FuzzReplay, StoredReproducersStayFixed) {
    const Harness &h = GetParam();
    replay(h, std::string(KREL_TEST_DATA_DIR) + "/fuzz-regressions/" + h.name);
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplay, ::testing::ValuesIn(kHarnesses),
                         [](const ::testing::TestParamInfo<Harness> &p) {
                             return std::string(p.param.name + 5); // without "fuzz_"
                         });

} // namespace

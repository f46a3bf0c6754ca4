#include "crc32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using krel_test::from_hex;

// An input field is hex, "-" for no bytes, or "rule:len=N,byte[i]=(A*i+B)%256".
bool decode_input(const std::string &field, std::vector<uint8_t> &out) {
    out.clear();
    if (field == "-") return true;
    if (field.rfind("rule:", 0) != 0) {
        out = from_hex(field);
        return out.size() * 2 == field.size();
    }
    unsigned len = 0, a = 0, b = 0;
    if (std::sscanf(field.c_str(), "rule:len=%u,byte[i]=(%u*i+%u)%%256", &len, &a, &b) != 3)
        return false;
    for (unsigned i = 0; i < len; i++)
        out.push_back(static_cast<uint8_t>(a * i + b));
    return true;
}

struct kat_line {
    std::string field;
    std::vector<uint8_t> input;
    uint32_t crc;
};

std::vector<kat_line> read_kat() {
    std::vector<kat_line> lines;
    for (const std::string &line :
         krel_test::read_data_lines(std::string(KREL_TEST_DATA_DIR) + "/crc32_kat.txt")) {
        std::istringstream ls(line);
        kat_line k;
        std::string crc;
        ls >> k.field >> crc;
        EXPECT_TRUE(decode_input(k.field, k.input)) << line;
        k.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
        lines.push_back(std::move(k));
    }
    return lines;
}

} // namespace

// The first call builds the table; it must give the same results as a call
// made after an explicit crc32_init, so this test runs first in the program.
TEST(Crc32, FirstCallBuildsTable) {
    const uint32_t before = crc32_calc("123456789", 9);
    crc32_init();
    EXPECT_EQ(before, 0xCBF43926u);
    EXPECT_EQ(crc32_calc("123456789", 9), before);
}

TEST(Crc32, KnownAnswers) {
    const std::vector<kat_line> lines = read_kat();
    ASSERT_EQ(lines.size(), 74u);
    for (const kat_line &k : lines) {
        SCOPED_TRACE(k.field.substr(0, 40));
        if (k.input.empty()) {
            // Here the system's own rule differs from zlib's 0 for no data.
            EXPECT_EQ(crc32_calc(k.input.data(), 0), CRC32_EMPTY);
            continue;
        }
        EXPECT_EQ(crc32_calc(k.input.data(), k.input.size()), k.crc);
        EXPECT_EQ(crc32_update(0xFFFFFFFFu, k.input.data(), k.input.size()) ^ 0xFFFFFFFFu, k.crc);
        EXPECT_EQ(crc32_update_bytewise(0xFFFFFFFFu, k.input.data(), k.input.size()) ^ 0xFFFFFFFFu,
                  k.crc);
    }
}

// One byte b from a zero register leaves exactly table entry b.
TEST(Crc32, TableSpotValues) {
    const struct {
        uint8_t index;
        uint32_t entry;
    } spots[] = {{0, 0}, {1, 0x77073096u}, {128, 0xEDB88320u}, {255, 0x2D02EF8Du}};
    for (const auto &s : spots)
        EXPECT_EQ(crc32_update_bytewise(0, &s.index, 1), s.entry);
}

TEST(Crc32, RegisterWithoutFinalXor) {
    const char *check = "123456789";
    EXPECT_EQ(crc32_update(0xFFFFFFFFu, check, 9), 0x340BC6D9u);
    EXPECT_EQ(crc32_update(0, check, 9), 0x2DFD2D88u);
    EXPECT_EQ(crc32_calc_ex(check, 9, 0xFFFFFFFFu), 0x340BC6D9u);
    EXPECT_EQ(crc32_calc_ex(check, 9, 0), 0x2DFD2D88u);
}

TEST(Crc32, EmptyInputs) {
    const uint8_t byte = 0x5A;
    EXPECT_EQ(crc32_calc(nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_calc(nullptr, 10), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_calc(&byte, 0), 0xFFFFFFFFu);
    for (uint32_t start : {0u, 0x12345678u, 0xFFFFFFFFu}) {
        EXPECT_EQ(crc32_calc_ex(nullptr, 5, start), start);
        EXPECT_EQ(crc32_calc_ex(&byte, 0, start), start);
        EXPECT_EQ(crc32_update(start, nullptr, 5), start);
        EXPECT_EQ(crc32_update(start, &byte, 0), start);
        EXPECT_EQ(crc32_update_bytewise(start, nullptr, 5), start);
    }
}

// A checksum over pieces, passing the running value along, equals the
// checksum of the whole, wherever the cuts fall (across the fast path's block
// boundaries too).
TEST(Crc32, PiecesEqualWhole) {
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    const uint32_t whole = crc32_calc(data.data(), data.size());
    for (size_t cut : {1u, 15u, 16u, 63u, 64u, 65u, 1000u, 2999u}) {
        uint32_t crc = crc32_update(0xFFFFFFFFu, data.data(), cut);
        crc = crc32_update(crc, data.data() + cut, data.size() - cut);
        EXPECT_EQ(crc ^ 0xFFFFFFFFu, whole) << "cut at " << cut;
    }
}

// The fast path (when this processor has it) against the byte-by-byte table
// loop: random lengths up to 4,096 bytes at every alignment, from random
// running values.
TEST(Crc32, FastPathMatchesTableLoop) {
    std::mt19937 rng(20240611);
    std::vector<uint8_t> buf(4096 + 64);
    for (uint8_t &b : buf)
        b = static_cast<uint8_t>(rng());
    std::uniform_int_distribution<size_t> len_dist(0, 4096);
    for (size_t align = 0; align < 64; align++) {
        for (int round = 0; round < 40; round++) {
            const size_t len =
                round < 4 ? static_cast<size_t>(round) * 64 + align % 3 : len_dist(rng);
            const uint32_t start = static_cast<uint32_t>(rng());
            const uint8_t *p = buf.data() + align;
            ASSERT_EQ(crc32_update(start, p, len), crc32_update_bytewise(start, p, len))
                << "len " << len << " align " << align;
        }
    }
    std::printf("fast path in use: %s\n", crc32_has_fast_path() ? "yes" : "no");
}

namespace {

// In a process where no CRC was computed yet: whether the fast path is in
// use, asked first, then after a CRC.
bool fast_path_answer_is_settled_by_the_first_call() {
    const int before = crc32_has_fast_path();
    const uint32_t crc = crc32_calc("123456789", 9);
    const int after = crc32_has_fast_path();
    if (before == after && crc == 0xCBF43926u) return true;
    fprintf(stderr, "before %d, after %d\n", before, after);
    return false;
}

} // namespace

// Which path is taken is decided at the module's first call, whichever it
// is: a caller that asks before any CRC (a start-up line, a benchmark's
// header) gets the answer every later call gets. Checked in a process of its
// own, where nothing has computed a CRC before.
TEST(Crc32DeathTest, FastPathAnswerIsTheSameBeforeAndAfterTheFirstCrc) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(fast_path_answer_is_settled_by_the_first_call() ? 0 : 1),
                testing::ExitedWithCode(0), "");
}

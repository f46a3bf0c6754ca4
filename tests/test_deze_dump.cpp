// The dump and per-datagram lines printed for a fixed sequence of datagrams
// stay byte for byte what tests/data/dump_lines.txt holds (written by the
// formatted-output version of these lines): any change to how the line
// builder formats or writes must leave every printed byte as it was, also
// when a thread holds its lines to write them at once.
#include "deze_dump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The prefixes the transport dumps under, and two edge forms.
constexpr const char *kPrefixes[] = {"RECV in:", "RECV decrypted:", "DEZE_ENCRYPT_SEND", "",
                                     nullptr};

// 80 datagrams of 0 to 300 bytes (so both sides of the 160-byte cut) with
// bytes from a fixed generator, each dumped and followed by a line in the
// form of the transport's per-datagram lines.
void print_sequence() {
    uint32_t x = 12345;
    std::vector<uint8_t> d(301);
    for (size_t k = 0; k < 80; k++) {
        const size_t len = (k * 37) % 301;
        for (size_t i = 0; i < len; i++) {
            x = x * 1103515245u + 12345u;
            d[i] = static_cast<uint8_t>(x >> 16);
        }
        dump_packet_bytes(kPrefixes[k % 5], len == 0 ? nullptr : d.data(), len);
        char buf[160];
        deze_line line = deze_line_over(buf);
        in_addr a{};
        a.s_addr = htonl(0x7F000001u + static_cast<uint32_t>(k * 977));
        deze_line_text(&line, "[DEZE] Sending packet to ");
        deze_line_ipv4(&line, &a);
        deze_line_char(&line, ':');
        deze_line_uint(&line, 40000 + k * 311);
        deze_line_text(&line, ", size=");
        deze_line_int(&line, static_cast<long long>(len) - 40);
        deze_line_text(&line, ", first bytes: ");
        deze_line_hex_pairs(&line, d.data(), len < 5 ? len : 5);
        deze_line_hex_byte(&line, static_cast<uint8_t>(k));
        deze_line_char(&line, '\n');
        deze_line_print(&line);
    }
    fflush(stdout);
}

void expect_golden(const std::string &got) {
    const std::string want =
        krel_test::read_file(std::string(KREL_TEST_DATA_DIR) + "/dump_lines.txt");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin(), want.end())
                                        .first -
                                    got.begin();
}

// The line as deze_line_print takes it.
void print_text(const char *s) {
    char buf[64];
    deze_line line = deze_line_over(buf);
    deze_line_text(&line, s);
    deze_line_print(&line);
}

} // namespace

TEST(DumpLines, FixedSequenceIsByteForByteAsBefore) {
    krel_test::StdoutCapture out;
    print_sequence();
    expect_golden(out.finish());
}

// Held, the whole sequence (far more than the pending room, so lines that
// do not fit write what is pending first) and nested holds give the same bytes.
TEST(DumpLines, HeldSequenceIsByteForByteAsBefore) {
    krel_test::StdoutCapture out;
    held_lines_hold();
    held_lines_hold();
    print_sequence();
    held_lines_release();
    print_sequence(); // still held: the first release was an inner one
    held_lines_release();
    const std::string got = out.finish();
    ASSERT_EQ(got.size() % 2, 0u);
    EXPECT_EQ(got.substr(0, got.size() / 2), got.substr(got.size() / 2));
    expect_golden(got.substr(0, got.size() / 2));
}

// A print of the thread's own between held lines stays between them; a
// release with no hold does nothing.
TEST(DumpLines, OtherPrintsKeepTheirPlaceAmongHeldLines) {
    krel_test::StdoutCapture out;
    held_lines_release();
    {
        const held_lines_scope held;
        print_text("one\n");
        deze_printf("two %d\n", 2);
        print_text("three\n");
        held_lines_flush();
        printf("four\n"); // after an explicit flush, a plain printf is in place too
        print_text("five\n");
    }
    print_text("six\n");
    fflush(stdout);
    EXPECT_EQ(out.finish(), "one\ntwo 2\nthree\nfour\nfive\nsix\n");
}

// Once a second thread has printed lines, lines go past stdio: the bytes stay
// the same, and what the thread printed through stdio before a line (still in
// stdio's buffer, since the capture is a file) comes out before it.
TEST(DumpLines, LinesFromSeveralThreadsKeepEachThreadsOrder) {
    krel_test::StdoutCapture out;
    std::thread([] { print_text("other thread\n"); }).join();
    printf("plain\n");
    print_text("one\n");
    {
        const held_lines_scope held;
        print_text("two\n");
        deze_printf("three\n");
        print_text("four\n");
    }
    printf("five\n");
    print_sequence();
    const std::string got = out.finish();
    const std::string head = "other thread\nplain\none\ntwo\nthree\nfour\nfive\n";
    ASSERT_EQ(got.substr(0, head.size()), head);
    expect_golden(got.substr(head.size()));
}

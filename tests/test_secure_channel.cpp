#include "secure_channel.h"

#include "crc32.h"
#include "crypto_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using krel_test::bytes;
using krel_test::from_hex;
using krel_test::StderrCapture;
using krel_test::StdoutCapture;

std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The clock second seen by the channel, set by the tests.
int64_t g_second = 1700000000;
int64_t test_clock() {
    return g_second;
}

struct ecdh_pair {
    std::string priv_a, pub_a, priv_b, pub_b, session_key;
};

std::string data_path(const char *name) {
    return std::string(KREL_TEST_DATA_DIR) + "/" + name;
}

std::vector<ecdh_pair> read_ecdh() {
    std::vector<ecdh_pair> out;
    for (const auto &r : krel_test::read_kat_records(data_path("p256_ecdh_kat.txt")))
        out.push_back(
            {r.at("priv_a"), r.at("pub_a"), r.at("priv_b"), r.at("pub_b"), r.at("session_key")});
    return out;
}

const char HELLO[] = "Hello, DEZE encrypted world!";
constexpr size_t HELLO_LEN = sizeof HELLO - 1;

// Two contexts that share one session key, as the self-check program sets
// them up, on a fixed clock.
class SealTest : public ::testing::Test {
  protected:
    SC_MYKEYS keys{};
    sc_context_t tx{};
    sc_context_t rx{};
    static constexpr uint8_t KEY[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                        0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

    void SetUp() override {
        g_second = 1700000000;
        sc_set_clock(test_clock);
        for (sc_context_t *c : {&tx, &rx}) {
            ASSERT_EQ(sc_init_ctx(c, &keys), SC_OK);
            std::memcpy(c->session_key, KEY, sizeof KEY);
            c->peer_key_set = 1;
            c->session_ready = 1;
        }
    }
    void TearDown() override { sc_set_clock(nullptr); }

    bytes seal(const bytes &pt) {
        bytes ct(pt.size() + SC_OVERHEAD);
        size_t len = 0;
        EXPECT_EQ(sc_encrypt(&tx, pt.data(), pt.size(), ct.data(), &len), SC_OK);
        EXPECT_EQ(len, ct.size());
        return ct;
    }
    sc_status_t open(const bytes &ct, bytes &pt) {
        pt.assign(ct.size() >= SC_OVERHEAD ? ct.size() - SC_OVERHEAD + 1 : 1, 0xEE);
        size_t len = 12345;
        sc_status_t st = sc_decrypt(&rx, ct.data(), ct.size(), pt.data(), &len);
        if (st == SC_OK) pt.resize(len);
        return st;
    }
    // What a peer would send with this payload (plaintext and CRC field as
    // given) as message number counter in the current second.
    bytes forge(const bytes &payload, uint64_t counter) {
        uint8_t nonce[SC_NONCE_SIZE];
        EXPECT_EQ(sc_nonce_for_second(counter, g_second, nonce), SC_OK);
        bytes ct(payload.size() + SC_TAG_SIZE);
        EXPECT_EQ(crypto_ccm_seal(KEY, nonce, payload.data(), payload.size(), ct.data()), 1);
        return ct;
    }
};

bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

} // namespace

// The sealed form is the CCM output over the plaintext followed by its CRC-32,
// least significant byte first, under the nonce of counter and second.
TEST_F(SealTest, LayoutByteForByte) {
    const bytes pt(HELLO, HELLO + HELLO_LEN);
    for (uint64_t counter = 0; counter < 3; counter++) {
        const bytes ct = seal(pt);
        ASSERT_EQ(ct.size(), 40u);
        bytes payload = pt;
        const uint32_t crc = crc32_calc(pt.data(), pt.size());
        for (int i = 0; i < 4; i++)
            payload.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        EXPECT_EQ(ct, forge(payload, counter));
    }
    EXPECT_EQ(tx.tx_counter, 3u);
}

// ---- the random device, answered from memory on request ---------------------
//
// While g_urandom_answer is set, opening /dev/urandom yields a descriptor that
// reads those bytes; every other open goes to the system unchanged.
namespace {
const bytes *g_urandom_answer = nullptr;
bool g_urandom_fails = false; // opening /dev/urandom fails with EMFILE

int open_file(const char *path, int flags, va_list modes) {
    if (g_urandom_fails && path && std::strcmp(path, "/dev/urandom") == 0) {
        errno = EMFILE;
        return -1;
    }
    if (g_urandom_answer && path && std::strcmp(path, "/dev/urandom") == 0) {
        const int fd = memfd_create("urandom", MFD_CLOEXEC);
        if (fd < 0 ||
            write(fd, g_urandom_answer->data(), g_urandom_answer->size()) !=
                static_cast<ssize_t>(g_urandom_answer->size()) ||
            lseek(fd, 0, SEEK_SET) != 0)
            return -1;
        return fd;
    }
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(modes, mode_t) : 0;
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

} // namespace

extern "C" int open(const char *path, int flags, ...) {
    va_list modes;
    va_start(modes, flags);
    const int fd = open_file(path, flags, modes);
    va_end(modes);
    return fd;
}
extern "C" int open64(const char *path, int flags, ...) {
    va_list modes;
    va_start(modes, flags);
    const int fd = open_file(path, flags, modes);
    va_end(modes);
    return fd;
}

namespace {

// In a fresh process whose random device gives A0 A1 ... A7: the nonce is
// SHA-256 over those 8 seed bytes, the counter little-endian and the low 32
// bits of the second little-endian, cut to its first 13 bytes.
bool nonce_matches_known_answer() {
    const bytes seed{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    g_urandom_answer = &seed;
    uint8_t nonce[SC_NONCE_SIZE];
    const bool built = sc_nonce_for_second(0x0102030405060708ull, 0x11223344, nonce) == SC_OK;
    g_urandom_answer = nullptr;
    const bytes want = from_hex("3d8024f146766ed23329c9864e");
    if (built && bytes(nonce, nonce + sizeof nonce) == want) return true;
    fprintf(stderr, "nonce %s\n", krel_test::to_hex(nonce, sizeof nonce).c_str());
    return false;
}

// In a fresh process whose random device cannot be opened (descriptors used
// up): no message seals or opens, and no nonce is built, until the seed has
// been read; the next call reads it.
bool fails_closed_until_seed_is_read() {
    sc_set_clock(test_clock);
    SC_MYKEYS keys{};
    sc_context_t tx{}, rx{};
    for (sc_context_t *c : {&tx, &rx}) {
        sc_init_ctx(c, &keys);
        std::memset(c->session_key, 0x5A, sizeof c->session_key);
        c->session_ready = 1;
    }
    const bytes pt(HELLO, HELLO + HELLO_LEN);
    bytes ct(pt.size() + SC_OVERHEAD, 0xEE), out(pt.size(), 0xEE);
    size_t len = 777;
    uint8_t nonce[SC_NONCE_SIZE];
    bool ok = true;
    auto expect = [&ok](bool holds, const char *what) {
        if (!holds) fprintf(stderr, "failed: %s\n", what);
        ok = ok && holds;
    };
    g_urandom_fails = true;
    expect(sc_encrypt(&tx, pt.data(), pt.size(), ct.data(), &len) == SC_ERR_CRYPTO, "seal refused");
    expect(len == 777 && tx.tx_counter == 0 && ct == bytes(ct.size(), 0xEE), "nothing written");
    expect(sc_decrypt(&rx, ct.data(), ct.size(), out.data(), &len) == SC_ERR_CRYPTO, "open refused");
    expect(sc_nonce_for_second(0, g_second, nonce) == SC_ERR_CRYPTO, "no nonce");
    g_urandom_fails = false;
    expect(sc_encrypt(&tx, pt.data(), pt.size(), ct.data(), &len) == SC_OK, "seals once read");
    expect(sc_decrypt(&rx, ct.data(), ct.size(), out.data(), &len) == SC_OK && out == pt,
           "opens once read");
    sc_set_clock(nullptr);
    return ok;
}

} // namespace

TEST(SecureChannelNonceDeathTest, NoSealOrOpenUntilTheSeedIsRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(fails_closed_until_seed_is_read() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// The seed is read once per process, at the first nonce: the known answer is
// checked in a process of its own, where no nonce was built before.
TEST(SecureChannelNonceDeathTest, KnownAnswerFromTheSeedOfTheRandomDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(nonce_matches_known_answer() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// The nonce is the first 13 bytes of SHA-256 over seed | counter | second; a
// different counter, second or second modulo 2^32 changes it accordingly.
TEST(SecureChannelNonce, DependsOnCounterAndLowSecondBits) {
    uint8_t a[SC_NONCE_SIZE], b[SC_NONCE_SIZE], c[SC_NONCE_SIZE], d[SC_NONCE_SIZE];
    ASSERT_EQ(sc_nonce_for_second(5, 1000, a), SC_OK);
    ASSERT_EQ(sc_nonce_for_second(5, 1000 + (int64_t{1} << 32), b), SC_OK);
    ASSERT_EQ(sc_nonce_for_second(6, 1000, c), SC_OK);
    ASSERT_EQ(sc_nonce_for_second(5, 1001, d), SC_OK);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, c, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, d, sizeof a), 0);
    EXPECT_EQ(sc_nonce_for_second(5, 1000, nullptr), SC_ERR_INVALID_ARG);
}

// Nonces are kept per thread once digested: 2,000 counter and second pairs,
// many sharing a kept slot, give the same nonce again in any order, on this
// thread and on a fresh one (which digests every one anew), and no two pairs
// share a nonce.
TEST(SecureChannelNonce, KeptNoncesMatchFreshDigests) {
    using nonce = std::array<uint8_t, SC_NONCE_SIZE>;
    auto nonces = [](bool reverse) {
        std::vector<nonce> out(2000);
        for (size_t k = 0; k < out.size(); k++) {
            const size_t i = reverse ? out.size() - 1 - k : k;
            const int64_t second = 1000 + static_cast<int64_t>(i % 7);
            EXPECT_EQ(sc_nonce_for_second(i / 7, second, out[i].data()), SC_OK);
        }
        return out;
    };
    const std::vector<nonce> first = nonces(false);
    EXPECT_EQ(nonces(true), first);
    std::vector<nonce> fresh;
    std::thread([&] { fresh = nonces(true); }).join();
    EXPECT_EQ(fresh, first);
    std::set<nonce> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), first.size());
}

TEST_F(SealTest, RoundTripsAtTheLimits) {
    // 65,523 bytes make the largest ciphertext that opens (65,535 bytes).
    for (size_t n : {size_t{1}, HELLO_LEN, size_t{1400}, size_t{65523}}) {
        SCOPED_TRACE(n);
        const bytes pt = pattern(n);
        const bytes ct = seal(pt);
        EXPECT_EQ(ct.size(), n + 12);
        bytes out;
        ASSERT_EQ(open(ct, out), SC_OK);
        EXPECT_EQ(out, pt);
    }
    EXPECT_EQ(tx.tx_counter, 4u);
    EXPECT_EQ(rx.rx_counter, 4u);
}

TEST_F(SealTest, SizeLimits) {
    bytes big = pattern(SC_MAX_PLAINTEXT + 1);
    bytes ct(big.size() + SC_OVERHEAD, 0xAB);
    size_t len = 777;
    // 65,531 bytes seal; their 65,543-byte ciphertext is beyond what opens.
    ASSERT_EQ(sc_encrypt(&tx, big.data(), SC_MAX_PLAINTEXT, ct.data(), &len), SC_OK);
    EXPECT_EQ(len, 65543u);
    bytes opened;
    EXPECT_EQ(open(bytes(ct.begin(), ct.begin() + 65543), opened), SC_ERR_AUTH);
    EXPECT_EQ(open(bytes(65536, 0), opened), SC_ERR_AUTH);

    len = 777;
    std::fill(ct.begin(), ct.end(), 0xAB);
    EXPECT_EQ(sc_encrypt(&tx, big.data(), SC_MAX_PLAINTEXT + 1, ct.data(), &len), SC_ERR_CRYPTO);
    EXPECT_EQ(sc_encrypt(&tx, big.data(), 0, ct.data(), &len), SC_ERR_INVALID_ARG);
    EXPECT_EQ(len, 777u);
    EXPECT_EQ(ct[0], 0xAB);
    EXPECT_EQ(tx.tx_counter, 1u);

    EXPECT_EQ(open(bytes(11, 0), opened), SC_ERR_INVALID_ARG);
    EXPECT_EQ(open(bytes(0), opened), SC_ERR_INVALID_ARG);
    EXPECT_EQ(rx.rx_counter, 0u);
}

// A 12-byte message carries no plaintext; it opens only with a verifying tag
// and the CRC field 0xFFFFFFFF, the checksum of no data.
TEST_F(SealTest, EmptyPlaintextMessage) {
    bytes out;
    EXPECT_EQ(open(forge({0, 0, 0, 0}, 0), out), SC_ERR_CRC);
    EXPECT_EQ(rx.rx_counter, 0u);
    ASSERT_EQ(open(forge({0xff, 0xff, 0xff, 0xff}, 0), out), SC_OK);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rx.rx_counter, 1u);
}

TEST_F(SealTest, CrcMismatchAfterGoodTag) {
    bytes payload = pattern(20);
    const uint32_t crc = crc32_calc(payload.data(), payload.size()) ^ 0x00010000u;
    for (int i = 0; i < 4; i++)
        payload.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    bytes out;
    EXPECT_EQ(open(forge(payload, 0), out), SC_ERR_CRC);
    EXPECT_EQ(out[0], 0xEE); // output untouched
    EXPECT_EQ(rx.rx_counter, 0u);
}

// Any single flipped bit is caught by the tag, leaves the output and the
// counter alone, and the genuine message still opens afterwards on the same
// thread (the reused cipher state is not spoiled by the forgery).
TEST_F(SealTest, EveryBitFlipIsRejected) {
    const bytes pt = pattern(5);
    const bytes ct = seal(pt);
    for (size_t bit = 0; bit < ct.size() * 8; bit++) {
        bytes bad = ct;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        bytes out;
        ASSERT_EQ(open(bad, out), SC_ERR_AUTH) << "bit " << bit;
        ASSERT_EQ(out[0], 0xEE);
        ASSERT_EQ(rx.rx_counter, 0u);
    }
    bytes out;
    ASSERT_EQ(open(ct, out), SC_OK);
    EXPECT_EQ(out, pt);
}

// The receiver tries the expected counter and the 15 after it: lost
// messages cost only themselves, a reordered earlier one is then refused as
// old, and nothing opened opens again.
TEST_F(SealTest, WindowSurvivesLossAndRefusesReplay) {
    const bytes first = seal(pattern(10));
    bytes out;
    ASSERT_EQ(open(first, out), SC_OK);
    EXPECT_EQ(open(first, out), SC_ERR_AUTH); // replay
    EXPECT_EQ(rx.rx_counter, 1u);

    const bytes late = seal(pattern(11)); // overtaken on the way
    const bytes third = seal(pattern(12));
    ASSERT_EQ(open(third, out), SC_OK);
    EXPECT_EQ(out, pattern(12));
    EXPECT_EQ(rx.rx_counter, 3u);
    EXPECT_EQ(rx.rx_second, g_second);
    EXPECT_EQ(open(late, out), SC_ERR_AUTH); // older than what opened

    for (int i = 0; i < 15; i++)
        seal(pattern(20)); // a burst of 15 lost
    ASSERT_EQ(open(seal(pattern(21)), out), SC_OK);
    EXPECT_EQ(rx.rx_counter, 19u);
    for (int i = 0; i < 16; i++)
        seal(pattern(22)); // one more than the window
    EXPECT_EQ(open(seal(pattern(23)), out), SC_ERR_AUTH);
    EXPECT_EQ(rx.rx_counter, 19u);
}

// The handshake's own trial: a chosen range, the counters left alone, and
// where the message opened reported.
TEST_F(SealTest, OpenRangeReportsCounterAndSecond) {
    seal(pattern(1));
    seal(pattern(2));
    const bytes ct = seal(pattern(3)); // counter 2
    bytes out(ct.size());
    size_t len = 0;
    sc_opened_t at{};
    EXPECT_EQ(sc_open_range(&rx, ct.data(), ct.size(), out.data(), &len, 3, 16, &at), SC_ERR_AUTH);
    g_second++;
    ASSERT_EQ(sc_open_range(&rx, ct.data(), ct.size(), out.data(), &len, 0, 16, &at), SC_OK);
    EXPECT_EQ(at.counter, 2u);
    EXPECT_EQ(at.second, g_second - 1);
    EXPECT_EQ(rx.rx_counter, 0u);
    sc_accept_opened(&rx, &at);
    EXPECT_EQ(rx.rx_counter, 3u);
    EXPECT_EQ(rx.rx_second, g_second - 1);
    EXPECT_EQ(sc_open_range(&rx, ct.data(), ct.size(), out.data(), &len, 0, 16, nullptr),
              SC_ERR_INVALID_ARG);
}

// A range whose end lies past the last counter is cut there, so that the
// counters below the limit are still tried.
TEST_F(SealTest, OpenRangeReachingPastTheLastCounterTriesTheCountersBelowIt) {
    const bytes pt = pattern(9);
    bytes payload = pt;
    const uint32_t crc = crc32_calc(pt.data(), pt.size());
    for (int i = 0; i < 4; i++)
        payload.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    for (uint64_t counter : {UINT64_MAX - 15, UINT64_MAX - 2, UINT64_MAX - 1}) {
        const bytes ct = forge(payload, counter);
        bytes out(ct.size());
        size_t len = 0;
        sc_opened_t at{};
        ASSERT_EQ(sc_open_range(&rx, ct.data(), ct.size(), out.data(), &len, UINT64_MAX - 15, 16,
                                &at),
                  SC_OK)
            << "counter 2^64 - " << (UINT64_MAX - counter + 1);
        EXPECT_EQ(at.counter, counter);
        EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(len)), pt);
    }
}

// The calls of the handshake's trial and of the counters with a null
// context or record: the trial refuses, the others do nothing.
TEST_F(SealTest, NullArgumentsOfTheTrialAndCounterCalls) {
    const bytes ct = seal(pattern(4));
    bytes out(ct.size());
    size_t len = 0;
    sc_opened_t at{};
    EXPECT_EQ(sc_open_range(nullptr, ct.data(), ct.size(), out.data(), &len, 0, 16, &at),
              SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_open_range(&rx, nullptr, ct.size(), out.data(), &len, 0, 16, &at),
              SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_open_range(&rx, ct.data(), ct.size(), nullptr, &len, 0, 16, &at),
              SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_open_range(&rx, ct.data(), ct.size(), out.data(), nullptr, 0, 16, &at),
              SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_opened_is_newer(nullptr, &at), 0);
    EXPECT_EQ(sc_opened_is_newer(&rx, nullptr), 0);
    sc_accept_opened(nullptr, &at);
    sc_accept_opened(&rx, nullptr);
    sc_restart_counters(nullptr);
    EXPECT_EQ(rx.rx_counter, 0u);
    EXPECT_EQ(len, 0u);
}

// A counter that starts over may not seal again under a nonce it used: not
// in the second it last sealed in, not after the clock stepped back, not on
// a second context of the same key and side, and not after the context was
// made again. A later second is fine, and so is the other side of the key.
TEST_F(SealTest, RestartedCounterNeverRepeatsANonce) {
    bytes ct(40);
    size_t len = 0;
    const uint8_t msg[4] = {1, 2, 3, 4};
    ASSERT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_OK); // counter 0 in g_second
    sc_restart_counters(&tx);
    EXPECT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_ERR_NOT_READY);
    EXPECT_EQ(tx.tx_counter, 0u);

    sc_context_t copy = tx; // a second context of the same key and side
    EXPECT_EQ(sc_encrypt(&copy, msg, 4, ct.data(), &len), SC_ERR_NOT_READY);
    sc_context_t again{};
    ASSERT_EQ(sc_init_ctx(&again, &keys), SC_OK);
    std::memcpy(again.session_key, KEY, sizeof KEY);
    again.session_ready = 1;
    EXPECT_EQ(sc_encrypt(&again, msg, 4, ct.data(), &len), SC_ERR_NOT_READY);

    SC_MYKEYS other_side{};
    other_side.public_key[0] = 1;
    sc_context_t peer{};
    ASSERT_EQ(sc_init_ctx(&peer, &other_side), SC_OK);
    std::memcpy(peer.session_key, KEY, sizeof KEY);
    peer.session_ready = 1;
    EXPECT_EQ(sc_encrypt(&peer, msg, 4, ct.data(), &len), SC_OK);

    g_second++;
    ASSERT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_OK); // counter 0, next second
    ASSERT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_OK); // counter 1
    g_second -= 5; // the clock steps back: counters never used still seal
    EXPECT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_OK); // counter 2
    sc_restart_counters(&tx); // but counters that were used do not
    EXPECT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_ERR_NOT_READY);
    tx.tx_counter = 1; // not in the latest second either
    g_second += 5;
    EXPECT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_ERR_NOT_READY);
    tx.tx_counter = 2; // used before, but not in this second
    EXPECT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_OK);
    EXPECT_EQ(tx.tx_counter, 3u);
    g_second++;
    sc_restart_counters(&tx); // a later second takes any counter
    EXPECT_EQ(sc_encrypt(&tx, msg, 4, ct.data(), &len), SC_OK);
}

// Two threads sealing under one key and side at once (copies of one context,
// both counting from 0 in one second) are never granted the same counter.
// Only the low 32 bits of the second enter the nonce: a clock that steps
// 2^32 seconds on gives a restarted context no nonce it has used. The step
// then counts as the second it maps to, and a later one seals.
TEST_F(SealTest, ClockStepOfTwoToThe32SecondsRepeatsNoNonce) {
    const bytes msg{1, 2, 3, 4};
    const bytes first = seal(msg); // counter 0
    sc_restart_counters(&tx);
    g_second += int64_t{1} << 32;
    bytes ct(msg.size() + SC_OVERHEAD);
    size_t len = 0;
    EXPECT_EQ(sc_encrypt(&tx, msg.data(), msg.size(), ct.data(), &len), SC_ERR_NOT_READY);
    EXPECT_NE(ct, first);
    g_second++;
    EXPECT_EQ(sc_encrypt(&tx, msg.data(), msg.size(), ct.data(), &len), SC_OK);
    EXPECT_NE(ct, first);
}

// A key's guard record is freed once its last context that sealed has been
// wiped and the clock has passed its latest second; a context of that key
// made again then seals nothing in that second or before, even when the
// clock steps back to it, and seals again in a later one.
TEST_F(SealTest, GuardRecordsOfWipedContextsAreFreedWithoutRepeatingANonce) {
    const bytes msg{1, 2, 3, 4};
    bytes ct(msg.size() + SC_OVERHEAD);
    size_t len = 0;
    auto context_of = [&](uint32_t i) {
        sc_context_t c{};
        sc_init_ctx(&c, &keys);
        std::memcpy(c.session_key, KEY, sizeof KEY);
        std::memcpy(c.session_key, &i, sizeof i);
        c.session_ready = 1;
        return c;
    };
    const size_t before = sc_guard_record_count();
    for (uint32_t i = 0; i < 1000; i++) {
        sc_context_t c = context_of(i);
        ASSERT_EQ(sc_encrypt(&c, msg.data(), msg.size(), ct.data(), &len), SC_OK);
        sc_wipe_ctx(&c);
    }
    EXPECT_EQ(sc_guard_record_count(), before + 1000); // their second has not passed
    const bytes first_of_0 = [&] {
        sc_context_t c = context_of(0);
        c.tx_counter = 1; // a counter never used: allowed in the same second
        EXPECT_EQ(sc_encrypt(&c, msg.data(), msg.size(), ct.data(), &len), SC_OK);
        sc_wipe_ctx(&c);
        return ct;
    }();
    g_second++;
    sc_context_t other = context_of(5000); // its first seal sweeps
    ASSERT_EQ(sc_encrypt(&other, msg.data(), msg.size(), ct.data(), &len), SC_OK);
    EXPECT_EQ(sc_guard_record_count(), before + 1);

    g_second--; // the clock steps back to the second of the freed records
    sc_context_t again = context_of(0);
    EXPECT_EQ(sc_encrypt(&again, msg.data(), msg.size(), ct.data(), &len), SC_ERR_NOT_READY);
    again.tx_counter = 1;
    EXPECT_EQ(sc_encrypt(&again, msg.data(), msg.size(), ct.data(), &len), SC_ERR_NOT_READY);
    g_second++;
    again.tx_counter = 0;
    ASSERT_EQ(sc_encrypt(&again, msg.data(), msg.size(), ct.data(), &len), SC_OK);
    EXPECT_NE(ct, first_of_0);
    sc_wipe_ctx(&again);
    sc_wipe_ctx(&other);
}

// A context whose key was handed over leaves that key keyed in the cipher
// contexts only when its holder has the same key (an accepted INIT request
// and its connection); with no holder or one of another key it forgets it.
TEST_F(SealTest, WipingAHandedOverContextForgetsTheKeyUnlessItsHolderHasIt) {
    sc_context_t stranger = rx;
    stranger.session_key[0] ^= 1;
    const struct {
        const sc_context_t *holder;
        bool kept;
    } cases[] = {{&rx, true}, {&stranger, false}, {nullptr, false}};
    for (const auto &c : cases) {
        bytes pt;
        ASSERT_EQ(open(seal({1, 2, 3}), pt), SC_OK); // keys both directions
        ASSERT_GT(crypto_ccm_key_copies(KEY), 0);
        sc_context_t handed{}; // never sealed, as an examined request
        ASSERT_EQ(sc_init_ctx(&handed, &keys), SC_OK);
        std::memcpy(handed.session_key, KEY, sizeof KEY);
        sc_wipe_handed_over(&handed, c.holder);
        EXPECT_EQ(crypto_ccm_key_copies(KEY) > 0, c.kept) << (c.holder == &rx);
        EXPECT_EQ(handed.session_key[0], 0); // wiped in every case
    }
}

TEST_F(SealTest, ConcurrentSealsNeverShareANonce) {
    constexpr int kSeals = 2000;
    const uint8_t msg[4] = {1, 2, 3, 4};
    auto sealer = [&](sc_context_t ctx, std::vector<uint64_t> *granted) {
        uint8_t ct[40];
        size_t len = 0;
        for (int i = 0; i < kSeals; i++) {
            const uint64_t counter = ctx.tx_counter;
            if (sc_encrypt(&ctx, msg, 4, ct, &len) == SC_OK)
                granted->push_back(counter);
            else
                ctx.tx_counter = counter + 1; // refused: try the next one
        }
    };
    std::vector<uint64_t> a, b;
    std::thread ta(sealer, tx, &a), tb(sealer, tx, &b);
    ta.join();
    tb.join();
    std::vector<uint64_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_FALSE(all.empty());
}

// A message sealed in the last moments of a second still opens in the next
// one; two seconds later it does not.
TEST_F(SealTest, PreviousSecondStillOpens) {
    const bytes a = seal(pattern(30));
    const bytes b = seal(pattern(31));
    const bytes c = seal(pattern(32));
    bytes out;
    g_second++;
    ASSERT_EQ(open(a, out), SC_OK);
    EXPECT_EQ(out, pattern(30));
    g_second++;
    EXPECT_EQ(open(b, out), SC_ERR_AUTH);
    EXPECT_EQ(rx.rx_counter, 1u);
    g_second -= 2; // a clock that steps back is the same as sealing late
    ASSERT_EQ(open(b, out), SC_OK);
    ASSERT_EQ(open(c, out), SC_OK);
    EXPECT_EQ(out, pattern(32));
}

TEST_F(SealTest, RefusesWithoutSession) {
    sc_context_t fresh{};
    ASSERT_EQ(sc_init_ctx(&fresh, &keys), SC_OK);
    uint8_t buf[64] = {};
    size_t len = 0;
    EXPECT_EQ(sc_encrypt(&fresh, buf, 4, buf, &len), SC_ERR_NOT_READY);
    EXPECT_EQ(sc_decrypt(&fresh, buf, 20, buf, &len), SC_ERR_NOT_READY);
    // Readiness is checked before the length.
    EXPECT_EQ(sc_encrypt(&fresh, buf, 0, buf, &len), SC_ERR_NOT_READY);
    EXPECT_EQ(sc_decrypt(&fresh, buf, 5, buf, &len), SC_ERR_NOT_READY);
    EXPECT_EQ(sc_encrypt(nullptr, buf, 4, buf, &len), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_encrypt(&tx, nullptr, 4, buf, &len), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_encrypt(&tx, buf, 4, nullptr, &len), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_encrypt(&tx, buf, 4, buf, nullptr), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_decrypt(nullptr, buf, 20, buf, &len), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_decrypt(&rx, nullptr, 20, buf, &len), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_decrypt(&rx, buf, 20, nullptr, &len), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_decrypt(&rx, buf, 20, buf, nullptr), SC_ERR_INVALID_ARG);
    EXPECT_EQ(tx.tx_counter, 0u);
}

// sc_init_ctx restarts the counters and makes the context not ready, but keeps
// the key bytes it held.
TEST_F(SealTest, InitAgainRestarts) {
    seal(pattern(3));
    SC_MYKEYS other{};
    ASSERT_EQ(sc_init_ctx(&tx, &other), SC_OK);
    EXPECT_EQ(tx.pk, &other);
    EXPECT_EQ(tx.tx_counter, 0u);
    EXPECT_EQ(tx.session_ready, 0);
    EXPECT_EQ(tx.peer_key_set, 0);
    EXPECT_EQ(tx.initialized, 1);
    EXPECT_EQ(std::memcmp(tx.session_key, KEY, sizeof KEY), 0);
    EXPECT_EQ(sc_init_ctx(nullptr, &keys), SC_ERR_INVALID_ARG);
}

// Two ends, each with its own private key and the other's public key, agree on
// the known session key and talk to each other.
TEST(SecureChannelKeys, AgreementKnownAnswers) {
    for (const ecdh_pair &p : read_ecdh()) {
        SCOPED_TRACE(p.pub_a);
        SC_MYKEYS ka{}, kb{};
        StdoutCapture out;
        ASSERT_EQ(sc_init_local_keys(&ka, p.pub_a.c_str(), p.priv_a.c_str()), SC_OK);
        // Readers take either case.
        ASSERT_EQ(sc_init_local_keys(&kb, upper(p.pub_b).c_str(), upper(p.priv_b).c_str()), SC_OK);
        sc_context_t a{}, b{};
        sc_init_ctx(&a, &ka);
        sc_init_ctx(&b, &kb);
        ASSERT_EQ(sc_set_peer_public_key(&a, p.pub_b.c_str(), 1), SC_OK);
        ASSERT_EQ(sc_set_peer_public_key(&b, reinterpret_cast<const char *>(ka.public_key), 0),
                  SC_OK);
        out.finish();
        EXPECT_EQ(bytes(a.session_key, a.session_key + 16), from_hex(p.session_key));
        EXPECT_EQ(std::memcmp(a.session_key, b.session_key, 16), 0);
        EXPECT_EQ(bytes(a.peer_public_key, a.peer_public_key + 64), from_hex(p.pub_b));
        EXPECT_EQ(a.peer_key_set, 1);
        EXPECT_EQ(a.session_ready, 1);

        uint8_t ct[64], pt[64];
        size_t clen = 0, plen = 0;
        ASSERT_EQ(sc_encrypt(&a, reinterpret_cast<const uint8_t *>(HELLO), HELLO_LEN, ct, &clen),
                  SC_OK);
        ASSERT_EQ(sc_decrypt(&b, ct, clen, pt, &plen), SC_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(pt), plen), HELLO);
    }
}

// The benchmarks' agreement seam: a key it answers for takes the stored
// secret, prints the check's line as a checked key does and computes no
// ECDH; a key it declines goes through the real check and agreement.
uint8_t g_stored_secret[32];
int answer_first_key(const uint8_t *peer_public_key, uint8_t *secret) {
    if (peer_public_key[63] != 0x5a) return 0;
    std::memcpy(secret, g_stored_secret, sizeof g_stored_secret);
    return 1;
}

TEST(SecureChannelKeys, AgreementSeamAnswersOrDeclines) {
    const ecdh_pair p = read_ecdh().at(0);
    SC_MYKEYS keys{};
    {
        StdoutCapture init_lines;
        ASSERT_EQ(sc_init_local_keys(&keys, p.pub_a.c_str(), p.priv_a.c_str()), SC_OK);
    }
    for (size_t i = 0; i < sizeof g_stored_secret; i++)
        g_stored_secret[i] = static_cast<uint8_t>(0xc0 + i);
    sc_set_agreement(answer_first_key);
    sc_context_t answered{}, declined{};
    sc_init_ctx(&answered, &keys);
    sc_init_ctx(&declined, &keys);
    uint8_t odd_key[64] = {};
    odd_key[63] = 0x5a; // not a point: only the seam can take it
    StdoutCapture out;
    const sc_status_t stored =
        sc_set_peer_public_key(&answered, reinterpret_cast<const char *>(odd_key), 0);
    const sc_status_t real = sc_set_peer_public_key(&declined, p.pub_b.c_str(), 1);
    sc_set_agreement(nullptr);
    EXPECT_EQ(out.finish(), "INFO: sc_validate_key: uECC_valid_public_key returned 0\n"
                            "INFO: sc_validate_key: uECC_valid_public_key returned 0\n");
    ASSERT_EQ(stored, SC_OK);
    EXPECT_EQ(bytes(answered.session_key, answered.session_key + 16),
              bytes(g_stored_secret, g_stored_secret + 16));
    ASSERT_EQ(real, SC_OK);
    EXPECT_EQ(bytes(declined.session_key, declined.session_key + 16), from_hex(p.session_key));
}

TEST(SecureChannelKeys, InitLocalKeysMessages) {
    const ecdh_pair p = read_ecdh().at(0);
    SC_MYKEYS k{};
    struct {
        const char *pub;
        const char *priv;
        sc_status_t result;
        const char *out;
        const char *err;
    } cases[] = {
        {p.pub_a.c_str(), p.priv_a.c_str(), SC_OK,
         "INFO: sc_init_local_keys: public_key len=128, private_key len=64\n"
         "INFO: sc_validate_key: uECC_valid_public_key returned 0\n"
         "INFO: sc_init_local_keys: keys initialized successfully\n",
         ""},
        // A valid public key that is not the private key's own is accepted.
        {p.pub_b.c_str(), p.priv_a.c_str(), SC_OK,
         "INFO: sc_init_local_keys: public_key len=128, private_key len=64\n"
         "INFO: sc_validate_key: uECC_valid_public_key returned 0\n"
         "INFO: sc_init_local_keys: keys initialized successfully\n",
         ""},
        {"abc", p.priv_a.c_str(), SC_ERR_INVALID_ARG,
         "INFO: sc_init_local_keys: public_key len=3, private_key len=64\n",
         "ERROR: sc_init_local_keys: failed to convert public key from hex\n"},
        {p.pub_a.c_str(), "", SC_ERR_INVALID_ARG,
         "INFO: sc_init_local_keys: public_key len=128, private_key len=0\n",
         "ERROR: sc_init_local_keys: failed to convert private key from hex\n"},
        {"00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000"
         "000000000000000000000000000000000000",
         p.priv_a.c_str(), SC_ERR_INVALID_ARG,
         "INFO: sc_init_local_keys: public_key len=128, private_key len=64\n"
         "INFO: sc_validate_key: uECC_valid_public_key returned -1\n",
         "ERROR: sc_init_local_keys: public key validation failed\n"},
        {nullptr, p.priv_a.c_str(), SC_ERR_INVALID_ARG, "",
         "ERROR: sc_init_local_keys: invalid arguments\n"},
    };
    for (const auto &c : cases) {
        StdoutCapture out;
        StderrCapture err;
        const sc_status_t st = sc_init_local_keys(&k, c.pub, c.priv);
        const std::string o = out.finish(), e = err.finish();
        EXPECT_EQ(st, c.result);
        EXPECT_EQ(o, c.out);
        EXPECT_EQ(e, c.err);
    }
    StdoutCapture out;
    StderrCapture err;
    EXPECT_EQ(sc_init_local_keys(&k, p.pub_a.c_str(), nullptr), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_init_local_keys(nullptr, p.pub_a.c_str(), p.priv_a.c_str()), SC_ERR_INVALID_ARG);
}

// Key texts: exactly 128 (or 64) hex digits, either case, nothing else.
TEST(SecureChannelKeys, KeyTextForms) {
    const ecdh_pair p = read_ecdh().at(0);
    SC_MYKEYS kb{};
    {
        StdoutCapture out;
        ASSERT_EQ(sc_init_local_keys(&kb, p.pub_b.c_str(), p.priv_b.c_str()), SC_OK);
    }
    std::string nonhex = p.pub_a;
    nonhex[77] = 'g';
    std::string spaced = p.pub_a;
    spaced[0] = ' ';
    const std::string bad[] = {
        p.pub_a.substr(0, 127), p.pub_a + "0", nonhex, spaced, "0x" + p.pub_a.substr(2), ""};
    for (const std::string &text : bad) {
        sc_context_t ctx{};
        sc_init_ctx(&ctx, &kb);
        StdoutCapture out;
        StderrCapture err;
        EXPECT_EQ(sc_set_peer_public_key(&ctx, text.c_str(), 1), SC_ERR_INVALID_ARG);
        EXPECT_EQ(err.finish(), "ERROR: sc_set_peer_public_key: invalid hex key format\n");
        EXPECT_EQ(out.finish(), "");
        EXPECT_EQ(ctx.session_ready, 0);
    }
    StderrCapture err;
    sc_context_t ctx{};
    sc_init_ctx(&ctx, &kb);
    EXPECT_EQ(sc_set_peer_public_key(&ctx, nullptr, 1), SC_ERR_INVALID_ARG);
    EXPECT_EQ(err.finish(), "ERROR: sc_set_peer_public_key: invalid hex key format\n");
    StdoutCapture out;
    EXPECT_EQ(sc_set_peer_public_key(&ctx, upper(p.pub_a).c_str(), 1), SC_OK);
    EXPECT_EQ(out.finish(), "INFO: sc_validate_key: uECC_valid_public_key returned 0\n");
}

// Every validation code reaches stdout; only 0 lets the key in.
TEST(SecureChannelKeys, ValidationCodes) {
    const ecdh_pair p = read_ecdh().at(0);
    SC_MYKEYS kb{};
    {
        StdoutCapture out;
        ASSERT_EQ(sc_init_local_keys(&kb, p.pub_b.c_str(), p.priv_b.c_str()), SC_OK);
    }
    const auto cases = krel_test::read_validity_cases(data_path("p256_pubkey_validity.txt"));
    for (const auto &c : cases) {
        ASSERT_EQ(c.key.size(), 64u) << c.line;
        sc_context_t ctx{};
        sc_init_ctx(&ctx, &kb);
        StdoutCapture out;
        StderrCapture err;
        const sc_status_t st =
            sc_set_peer_public_key(&ctx, reinterpret_cast<const char *>(c.key.data()), 0);
        EXPECT_EQ(out.finish(), "INFO: sc_validate_key: uECC_valid_public_key returned " +
                                    std::to_string(c.code) + "\n")
            << c.line;
        EXPECT_EQ(st, c.code == 0 ? SC_OK : SC_ERR_INVALID_ARG) << c.line;
        EXPECT_EQ(err.finish(), c.code == 0 ? "" : "ERROR: sc_set_peer_public_key: invalid key\n")
            << c.line;
        EXPECT_EQ(ctx.session_ready, c.code == 0 ? 1 : 0);
    }
    EXPECT_EQ(cases.size(), 23u);
}

TEST(SecureChannelKeys, SetPeerKeyFailures) {
    const ecdh_pair p = read_ecdh().at(0);
    const bytes pub_a = from_hex(p.pub_a);
    const char *raw = reinterpret_cast<const char *>(pub_a.data());
    const uint8_t zero_key[SC_PUBLIC_KEY_SIZE] = {}; // rejected by validation with -1
    const char *invalid = reinterpret_cast<const char *>(zero_key);
    SC_MYKEYS zero_priv{}; // a private key of 0 makes the agreement fail
    sc_context_t never{}, nokeys{}, badpriv{};
    sc_init_ctx(&nokeys, nullptr);
    sc_init_ctx(&badpriv, &zero_priv);
    // The later rows each meet two faults at once: the first check wins.
    struct {
        sc_context_t *ctx;
        const char *key;
        int mode;
        sc_status_t result;
        const char *out;
        const char *err;
    } cases[] = {
        {nullptr, raw, 0, SC_ERR_INVALID_ARG, "", "ERROR: sc_set_peer_public_key: invalid ctx\n"},
        {&never, raw, 0, SC_ERR_NOT_READY, "",
         "ERROR: sc_set_peer_public_key: ctx not initialized\n"},
        {&nokeys, raw, 0, SC_ERR_NOT_READY,
         "INFO: sc_validate_key: uECC_valid_public_key returned 0\n",
         "ERROR: sc_set_peer_public_key: no private key\n"},
        {&badpriv, raw, 0, SC_ERR_CRYPTO,
         "INFO: sc_validate_key: uECC_valid_public_key returned 0\n",
         "ERROR: sc_set_peer_public_key: shared secret error\n"},
        {nullptr, "abc", 1, SC_ERR_INVALID_ARG, "",
         "ERROR: sc_set_peer_public_key: invalid hex key format\n"},
        {&never, invalid, 0, SC_ERR_NOT_READY, "",
         "ERROR: sc_set_peer_public_key: ctx not initialized\n"},
        {&nokeys, invalid, 0, SC_ERR_INVALID_ARG,
         "INFO: sc_validate_key: uECC_valid_public_key returned -1\n",
         "ERROR: sc_set_peer_public_key: invalid key\n"},
    };
    for (const auto &c : cases) {
        sc_context_t before{};
        if (c.ctx != nullptr) std::memcpy(&before, c.ctx, sizeof before);
        StdoutCapture out;
        StderrCapture err;
        EXPECT_EQ(sc_set_peer_public_key(c.ctx, c.key, c.mode), c.result);
        EXPECT_EQ(out.finish(), c.out);
        EXPECT_EQ(err.finish(), c.err);
        if (c.ctx != nullptr) {
            EXPECT_EQ(std::memcmp(&before, c.ctx, sizeof before), 0);
        }
    }
}

// A second key on a ready context replaces the session and peer keys and
// keeps counting.
TEST(SecureChannelKeys, NewPeerKeyKeepsCounters) {
    // A clock of its own: the same key pair sealed counter 0 in an earlier
    // test, and in the same second the guard refuses it again.
    sc_set_clock(test_clock);
    const std::vector<ecdh_pair> kat = read_ecdh();
    SC_MYKEYS ka{};
    StdoutCapture out;
    ASSERT_EQ(sc_init_local_keys(&ka, kat[0].pub_a.c_str(), kat[0].priv_a.c_str()), SC_OK);
    sc_context_t ctx{};
    sc_init_ctx(&ctx, &ka);
    ASSERT_EQ(sc_set_peer_public_key(&ctx, kat[0].pub_b.c_str(), 1), SC_OK);
    uint8_t ct[32];
    size_t len = 0;
    ASSERT_EQ(sc_encrypt(&ctx, ct, 3, ct, &len), SC_OK);
    const bytes first(ctx.session_key, ctx.session_key + 16);
    // A public key of another pair yields another session key.
    ASSERT_EQ(sc_set_peer_public_key(&ctx, kat[1].pub_b.c_str(), 1), SC_OK);
    EXPECT_NE(bytes(ctx.session_key, ctx.session_key + 16), first);
    EXPECT_EQ(bytes(ctx.peer_public_key, ctx.peer_public_key + 64), from_hex(kat[1].pub_b));
    EXPECT_EQ(ctx.tx_counter, 1u);
    sc_set_clock(nullptr);
}

TEST(SecureChannelKeys, GeneratedPairsAreConsistent) {
    SC_MYKEYS a{}, b{};
    ASSERT_EQ(sc_generate_keypair(&a), SC_OK);
    ASSERT_EQ(sc_generate_keypair(&b), SC_OK);
    EXPECT_NE(std::memcmp(a.private_key, b.private_key, 32), 0);
    uint8_t pub[64];
    ASSERT_EQ(sc_compute_public_key_from_private(a.private_key, pub), SC_OK);
    EXPECT_EQ(std::memcmp(pub, a.public_key, 64), 0);
    EXPECT_EQ(crypto_p256_valid_public_key(a.public_key), CRYPTO_PUBKEY_VALID);

    const uint8_t zero[32] = {};
    EXPECT_EQ(sc_generate_keypair(nullptr), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_compute_public_key_from_private(nullptr, pub), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_compute_public_key_from_private(zero, nullptr), SC_ERR_INVALID_ARG);
    EXPECT_EQ(sc_compute_public_key_from_private(zero, pub), SC_ERR_CRYPTO);
}

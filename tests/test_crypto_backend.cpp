#include "crypto_backend.h"
#include "ccm_aesni.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using krel_test::bytes;
using krel_test::from_hex;
using krel_test::to_hex;

std::string data_path(const char *name) {
    return std::string(KREL_TEST_DATA_DIR) + "/" + name;
}

std::vector<krel_test::kat_record> read_records(const char *name) {
    return krel_test::read_kat_records(data_path(name));
}

// Uses EXPECT because ASSERT returns from the function without a value, which does not compile in
// one that returns a string.
std::string sha256_hex(const uint8_t *p, size_t n) {
    uint8_t d[CRYPTO_SHA256_SIZE];
    EXPECT_EQ(crypto_sha256(p, n, d), 1);
    return to_hex(d, sizeof d);
}

// Either ct_tag is filled, or ct_tag_sha256 and tag are. An empty ct_tag_sha256 marks the first
// kind, and code that compares with ct_tag must pick vectors of that kind.
struct ccm_vector {
    size_t len;
    bytes key, nonce, plaintext;
    bytes ct_tag;              // whole sealed output, for the short vectors
    std::string ct_tag_sha256; // only a digest, for the long ones
    std::string tag;
};

// Keeps the order of the file, because later tests pick vectors by index: reordering the records
// changes which ones they use.
std::vector<ccm_vector> read_ccm() {
    std::vector<ccm_vector> out;
    for (auto &b : read_records("ccm_kat.txt")) {
        ccm_vector v;
        v.len = std::stoul(b.at("len"));
        v.key = from_hex(b.at("key"));
        v.nonce = from_hex(b.at("nonce"));
        // The n of the rule is the vector's own length. For a length of 100, byte 0 is 0 + 100 + 2
        // = 102, byte 1 is 115, and byte 12 is 258, which the cast cuts to 2.
        if (b.count("plaintext_rule")) {
            // plaintext[i] = (13*i + n + 2) mod 256
            for (size_t i = 0; i < v.len; i++)
                v.plaintext.push_back(static_cast<uint8_t>(13 * i + v.len + 2));
            // Checks the generated plaintext first, so a slip in the rule shows up here and not as
            // a puzzling wrong ciphertext.
            EXPECT_EQ(sha256_hex(v.plaintext.data(), v.len), b.at("plaintext_sha256"));
            v.ct_tag_sha256 = b.at("ct_tag_sha256");
            v.tag = b.at("tag");
        } else {
            v.plaintext = from_hex(b.at("plaintext"));
            v.ct_tag = from_hex(b.at("ct_tag"));
        }
        out.push_back(std::move(v));
    }
    return out;
}

TEST(CryptoBackend, Sha256KnownAnswer) {
    EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t *>("abc"), 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A null pointer is accepted when the length is 0 and gives the digest of the empty message.
    EXPECT_EQ(sha256_hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One road of AES-128-CCM: seal and open as crypto_ccm_seal and
// crypto_ccm_open take them.
struct ccm_road {
    int (*seal)(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
                uint8_t *out);
    int (*open)(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
                uint8_t *out);
};

// Every vector seals to its known output, opens back to its plaintext, and is
// refused with one tag bit flipped.
void expect_known_answers(const ccm_road &road) {
    const std::vector<ccm_vector> vectors = read_ccm();
    ASSERT_EQ(vectors.size(), 14u);
    for (const ccm_vector &v : vectors) {
        SCOPED_TRACE("len " + std::to_string(v.len));
        ASSERT_EQ(v.plaintext.size(), v.len);
        bytes sealed(v.len + CRYPTO_CCM_TAG_SIZE);
        ASSERT_EQ(road.seal(v.key.data(), v.nonce.data(), v.plaintext.data(), v.len, sealed.data()),
                  1);
        if (v.ct_tag_sha256.empty()) {
            EXPECT_EQ(sealed, v.ct_tag);
        } else {
            EXPECT_EQ(sha256_hex(sealed.data(), sealed.size()), v.ct_tag_sha256);
            EXPECT_EQ(to_hex(sealed.data() + v.len, CRYPTO_CCM_TAG_SIZE), v.tag);
        }
        bytes opened(v.len + 1);
        ASSERT_EQ(road.open(v.key.data(), v.nonce.data(), sealed.data(), sealed.size(),
                            opened.data()),
                  1);
        EXPECT_TRUE(std::equal(v.plaintext.begin(), v.plaintext.end(), opened.begin()));
        sealed.back() ^= 0x01;
        EXPECT_EQ(road.open(v.key.data(), v.nonce.data(), sealed.data(), sealed.size(),
                            opened.data()),
                  0);
    }
}

// The processor's AES instructions called directly, with a schedule made for
// each message (the backend takes this road where they exist).
int aesni_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
               uint8_t *out) {
    ccm_aesni_schedule s;
    ccm_aesni_expand(&s, key);
    ccm_aesni_seal(&s, nonce, in, len, out);
    return 1;
}

int aesni_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
               uint8_t *out) {
    ccm_aesni_schedule s;
    ccm_aesni_expand(&s, key);
    uint8_t tag[CCM_AESNI_TAG_SIZE];
    std::memcpy(tag, in + len - sizeof tag, sizeof tag);
    return ccm_aesni_open(&s, nonce, in, len - sizeof tag, tag, out) ? 1 : 0;
}

} // namespace

TEST(CryptoBackend, CcmKnownAnswers) {
    expect_known_answers({crypto_ccm_seal, crypto_ccm_open});
}

TEST(CryptoBackend, CcmOnTheAesInstructionsKnownAnswers) {
    if (!ccm_aesni_available()) GTEST_SKIP() << "the processor has no AES instructions";
    expect_known_answers({aesni_seal, aesni_open});
    // A refused message leaves nothing of its would-be plaintext behind.
    const ccm_vector v = read_ccm()[5];
    bytes forged = v.ct_tag;
    forged[0] ^= 0x80;
    bytes out(v.len, 0xAA);
    ASSERT_EQ(aesni_open(v.key.data(), v.nonce.data(), forged.data(), forged.size(), out.data()), 0);
    EXPECT_EQ(out, bytes(v.len, 0));
}

// The AES instructions carry CCM where the processor has them, unless the
// library's road is asked for (the suite runs this program both ways).
TEST(CryptoBackend, CcmRoadIsTheProcessorsUnlessTheLibraryIsAskedFor) {
    const bool library = getenv("KREL_CCM_LIBRARY") != nullptr;
    EXPECT_EQ(crypto_ccm_on_aes_instructions(), ccm_aesni_available() && !library);
}

// A key's identifier is stable for the key wherever it lies, differs for
// another key, and is not the key.
TEST(CryptoBackend, KeyIdentifierNamesTheKeyWithoutShowingIt) {
    const uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                             0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    uint8_t other[16];
    std::memcpy(other, key, sizeof other);
    uint8_t a[CRYPTO_CCM_KEY_ID_SIZE], b[CRYPTO_CCM_KEY_ID_SIZE], c[CRYPTO_CCM_KEY_ID_SIZE];
    ASSERT_EQ(crypto_ccm_key_id(key, a), 1);
    ASSERT_EQ(crypto_ccm_key_id(other, b), 1); // the same bytes elsewhere
    EXPECT_EQ(to_hex(a, sizeof a), to_hex(b, sizeof b));
    EXPECT_NE(std::memcmp(a, key, sizeof a), 0);
    other[15] ^= 0x01;
    ASSERT_EQ(crypto_ccm_key_id(other, c), 1);
    EXPECT_NE(to_hex(a, sizeof a), to_hex(c, sizeof c));
    EXPECT_EQ(crypto_ccm_key_id(nullptr, a), 0);
    EXPECT_EQ(crypto_ccm_key_id(key, nullptr), 0);
}

TEST(CryptoBackend, CcmLimitsAndInPlace) {
    const uint8_t key[16] = {1, 2, 3};
    const uint8_t nonce[13] = {4, 5, 6};
    // Has room for a payload one byte over the limit plus its tag, so the first two calls are
    // refused for their length and not for a buffer that is too small.
    bytes big(CRYPTO_CCM_MAX_PAYLOAD + 1 + CRYPTO_CCM_TAG_SIZE, 0x33);
    EXPECT_EQ(crypto_ccm_seal(key, nonce, big.data(), CRYPTO_CCM_MAX_PAYLOAD + 1, big.data()), 0);
    EXPECT_EQ(crypto_ccm_open(key, nonce, big.data(), big.size(), big.data()), 0);
    // An input shorter than a tag leaves less than nothing for the payload, so it must be refused
    // and not treated as an empty message.
    EXPECT_EQ(crypto_ccm_open(key, nonce, big.data(), CRYPTO_CCM_TAG_SIZE - 1, big.data()), 0);

    // Sealing and opening in place give what separate buffers give.
    bytes msg(100);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = static_cast<uint8_t>(i);
    bytes apart(msg.size() + CRYPTO_CCM_TAG_SIZE);
    ASSERT_EQ(crypto_ccm_seal(key, nonce, msg.data(), msg.size(), apart.data()), 1);
    bytes inplace = msg;
    // Adds room for the tag behind the message. The length passed to the seal stays msg.size(), so
    // the added bytes are output space and not part of the plaintext.
    inplace.resize(apart.size());
    ASSERT_EQ(crypto_ccm_seal(key, nonce, inplace.data(), msg.size(), inplace.data()), 1);
    EXPECT_EQ(inplace, apart);
    ASSERT_EQ(crypto_ccm_open(key, nonce, inplace.data(), inplace.size(), inplace.data()), 1);
    // Opening restores only the message, so the tag's room at the end is left out of the
    // comparison.
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), inplace.begin()));
}

// A forged message must not leave the thread's reused contexts unfit: after a
// failed open (and after refused seals), genuine messages still seal to the
// right bytes and open.
TEST(CryptoBackend, ForgeryDoesNotPoisonReusedContexts) {
    const std::vector<ccm_vector> vectors = read_ccm();
    const ccm_vector &v = vectors[5]; // 16 bytes
    bytes forged = v.ct_tag;
    // Changes the ciphertext and keeps the genuine tag, the opposite of the change made in
    // CcmKnownAnswers.
    forged[0] ^= 0x80;
    bytes out(v.len + CRYPTO_CCM_TAG_SIZE);
    // From the second round on, the forged open follows a successful seal, so failure after
    // success is covered as well as success after failure.
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(
            crypto_ccm_open(v.key.data(), v.nonce.data(), forged.data(), forged.size(), out.data()),
            0);
        // The plaintext buffer holds just 16 bytes while the length claims more than the maximum,
        // so the length must be refused before the data is read.
        EXPECT_EQ(crypto_ccm_seal(v.key.data(), v.nonce.data(), v.plaintext.data(),
                                  CRYPTO_CCM_MAX_PAYLOAD + 1, out.data()),
                  0);
        ASSERT_EQ(crypto_ccm_open(v.key.data(), v.nonce.data(), v.ct_tag.data(), v.ct_tag.size(),
                                  out.data()),
                  1);
        EXPECT_TRUE(std::equal(v.plaintext.begin(), v.plaintext.end(), out.begin()));
        ASSERT_EQ(
            crypto_ccm_seal(v.key.data(), v.nonce.data(), v.plaintext.data(), v.len, out.data()),
            1);
        EXPECT_EQ(out, v.ct_tag);
    }
    // A different key and nonce on the same context right after a failure.
    const ccm_vector &w = vectors[1];
    // out was sized for the 16-byte vector, so the plaintext of w has to fit in it, and it must
    // not be empty because its first byte is compared.
    ASSERT_EQ(
        crypto_ccm_open(w.key.data(), w.nonce.data(), w.ct_tag.data(), w.ct_tag.size(), out.data()),
        1);
    EXPECT_EQ(out[0], w.plaintext[0]);
}

// The thread keeps keyed contexts between messages: a key rewritten in place,
// one key at many addresses and more keys than the thread keeps all seal and
// open with the bytes the key holds at the time of the call.
TEST(CryptoBackend, KeptKeysFollowTheKeyBytes) {
    const std::vector<ccm_vector> vectors = read_ccm();
    // The order matters: out is compared with ct_tag before it is opened in place, since opening
    // overwrites the ciphertext with the plaintext.
    auto seals_right = [](const uint8_t *key, const ccm_vector &v) {
        bytes out(v.len + CRYPTO_CCM_TAG_SIZE);
        return crypto_ccm_seal(key, v.nonce.data(), v.plaintext.data(), v.len, out.data()) == 1 &&
               out == v.ct_tag &&
               crypto_ccm_open(key, v.nonce.data(), out.data(), out.size(), out.data()) == 1 &&
               std::equal(v.plaintext.begin(), v.plaintext.end(), out.begin());
    };
    uint8_t in_place[CRYPTO_AES128_KEY_SIZE];
    // Vectors 1 to 11 must be ones with their whole sealed output on record, because seals_right
    // compares with ct_tag.
    for (int round = 0; round < 3; round++)
        for (size_t i = 1; i < 12; i++) {
            SCOPED_TRACE("vector " + std::to_string(i));
            // The address stays the same while the key changes, so a context looked up by address
            // alone would still seal with the previous key.
            std::memcpy(in_place, vectors[i].key.data(), sizeof in_place);
            EXPECT_TRUE(seals_right(in_place, vectors[i]));
        }
    // 300 key records, each holding the key of one of the vectors, in turns.
    std::vector<std::array<uint8_t, CRYPTO_AES128_KEY_SIZE>> records(300);
    // Record r holds the key of vector 1 + r % 11, so records 0, 11 and 22 hold equal keys at
    // different addresses.
    for (size_t r = 0; r < records.size(); r++)
        std::memcpy(records[r].data(), vectors[1 + r % 11].key.data(), CRYPTO_AES128_KEY_SIZE);
    int wrong = 0;
    // The second round returns to record 0 after 299 others have been used, when its context may
    // have been replaced in the meantime.
    for (int round = 0; round < 2; round++)
        for (size_t r = 0; r < records.size(); r++)
            wrong += !seals_right(records[r].data(), vectors[1 + r % 11]);
    EXPECT_EQ(wrong, 0);
}

// Threads keep their own contexts: sealing and opening on several threads at
// once gives the known answers on every one.
TEST(CryptoBackend, ContextsArePerThread) {
    const std::vector<ccm_vector> vectors = read_ccm();
    // Each thread writes only its own element, which needs no lock; the vectors are shared but
    // only read.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; round++) {
                // In the same round the four threads use four different vectors: in round 0 they
                // take 1, 2, 3 and 4. A context shared between them would mix up their keys.
                const ccm_vector &v = vectors[1 + (t + static_cast<size_t>(round)) % 11];
                bytes out(v.len + CRYPTO_CCM_TAG_SIZE);
                if (crypto_ccm_seal(v.key.data(), v.nonce.data(), v.plaintext.data(), v.len,
                                    out.data()) != 1 ||
                    out != v.ct_tag ||
                    crypto_ccm_open(v.key.data(), v.nonce.data(), out.data(), out.size(),
                                    out.data()) != 1)
                    failures[t]++;
            }
        });
    }
    // The counters may be read only after the joins, which also make the threads' writes visible
    // here.
    for (std::thread &th : threads)
        th.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(CryptoBackend, EcdhKnownAnswers) {
    const auto blocks = read_records("p256_ecdh_kat.txt");
    ASSERT_EQ(blocks.size(), 13u);
    for (const auto &b : blocks) {
        SCOPED_TRACE("count " + b.at("count"));
        const bytes priv_a = from_hex(b.at("priv_a")), priv_b = from_hex(b.at("priv_b"));
        uint8_t pub[64], secret[32];
        // Each public key is derived from its private key, and then the secret is computed from
        // both sides; the two must give the same shared_x.
        ASSERT_EQ(crypto_p256_compute_public_key(priv_a.data(), pub), 1);
        EXPECT_EQ(to_hex(pub, 64), b.at("pub_a"));
        ASSERT_EQ(crypto_p256_compute_public_key(priv_b.data(), pub), 1);
        EXPECT_EQ(to_hex(pub, 64), b.at("pub_b"));
        const bytes pub_a = from_hex(b.at("pub_a")), pub_b = from_hex(b.at("pub_b"));
        EXPECT_EQ(crypto_p256_valid_public_key(pub_a.data()), CRYPTO_PUBKEY_VALID);
        ASSERT_EQ(crypto_p256_shared_secret(pub_b.data(), priv_a.data(), secret), 1);
        EXPECT_EQ(to_hex(secret, 32), b.at("shared_x"));
        ASSERT_EQ(crypto_p256_shared_secret(pub_a.data(), priv_b.data(), secret), 1);
        EXPECT_EQ(to_hex(secret, 32), b.at("shared_x"));
    }
}

TEST(CryptoBackend, PublicKeyValidityCodes) {
    const auto cases = krel_test::read_validity_cases(data_path("p256_pubkey_validity.txt"));
    for (const auto &c : cases) {
        // The check takes only a pointer, so a key of the wrong size must stop the test before 64
        // bytes are read from it.
        ASSERT_EQ(c.key.size(), 64u) << c.line;
        EXPECT_EQ(crypto_p256_valid_public_key(c.key.data()), c.code) << c.line;
    }
    EXPECT_EQ(cases.size(), 23u);
}

// Private keys must lie in 1..n-1.
TEST(CryptoBackend, PrivateKeyRange) {
    // This is the order of the P-256 group. Its last byte is 0x51, so the two changes below give
    // 0x50 and 0x52 without a borrow or carry into other bytes.
    const bytes n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    bytes n_minus_1 = n, n_plus_1 = n, zero(32, 0), ones(32, 0xff);
    n_minus_1.back()--;
    n_plus_1.back()++;
    bytes one(32, 0);
    one.back() = 1;
    uint8_t pub[64], secret[32];
    // A valid public key, the one KeyGenerationBySampling expects for priv_a, so a refused shared
    // secret must be due to the private key.
    const bytes peer = from_hex("1197d91860076915e14861f73a59ca7c931544de6b7c741965885c63f5c503eb"
                                "eb05929697763646536c3219ae04bb45b45f30b10c1c4c0d884edac2f6abd18c");
    for (const bytes *bad : std::initializer_list<const bytes *>{&zero, &n, &n_plus_1, &ones}) {
        // The pattern makes an untouched output recognisable after the refusal.
        std::memset(pub, 0xAA, sizeof pub);
        EXPECT_EQ(crypto_p256_compute_public_key(bad->data(), pub), 0);
        EXPECT_EQ(pub[0], 0xAA); // not written
        EXPECT_EQ(crypto_p256_shared_secret(peer.data(), bad->data(), secret), 0);
    }
    // 1 gives G (which the check rejects as a peer key), n - 1 gives -G.
    ASSERT_EQ(crypto_p256_compute_public_key(one.data(), pub), 1);
    EXPECT_EQ(crypto_p256_valid_public_key(pub), CRYPTO_PUBKEY_IS_GENERATOR);
    ASSERT_EQ(crypto_p256_compute_public_key(n_minus_1.data(), pub), 1);
    // -G has the same X as G, the first 32 bytes here, and p - Y as its second half.
    EXPECT_EQ(to_hex(pub, 64), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                               "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
}

TEST(CryptoBackend, SharedSecretRefusesPointOffCurve) {
    // The valid peer key of PrivateKeyRange with its last byte changed from 8c to 8d. An X has at
    // most two matching Y values, Y and p - Y, and this is neither.
    bytes bad = from_hex("1197d91860076915e14861f73a59ca7c931544de6b7c741965885c63f5c503eb"
                         "eb05929697763646536c3219ae04bb45b45f30b10c1c4c0d884edac2f6abd18d");
    // This value lies within 1..n-1, so the refusal must come from the point.
    bytes priv(32, 0x11);
    uint8_t secret[32] = {};
    EXPECT_EQ(crypto_p256_shared_secret(bad.data(), priv.data(), secret), 0);
}

namespace {

// Random source for key generation that hands out scripted 32-byte draws.
std::vector<bytes> g_draws;
// Counts the draws handed out, which lets the test see how many the generation used. Reset it
// whenever g_draws is replaced.
size_t g_draw_index = 0;
int scripted_rng(uint8_t *dest, unsigned int size) {
    // Running out of scripted draws is how the tests make the source fail.
    if (size != 32 || g_draw_index >= g_draws.size()) return 0;
    std::memcpy(dest, g_draws[g_draw_index++].data(), size);
    return 1;
}

} // namespace

// Draws of 0 and of values not below n are rejected; the first draw in range
// becomes the private key. A failing source fails the generation.
TEST(CryptoBackend, KeyGenerationBySampling) {
    const bytes priv_a =
        from_hex("6d65c2d50723b4e171766d0e30336e43805e4240ec1a30b9ebe7d8968794edbf");
    const bytes n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // The largest 32-byte value, 0 and n itself must be passed over; the fourth draw is in range.
    g_draws = {bytes(32, 0xff), bytes(32, 0), n, priv_a};
    g_draw_index = 0;
    crypto_set_rng(scripted_rng);
    uint8_t pub[64], priv[32];
    ASSERT_EQ(crypto_p256_make_key(pub, priv), 1);
    // Four means that each rejected draw was replaced by one new draw and that nothing was drawn
    // after the accepted one.
    EXPECT_EQ(g_draw_index, 4u);
    EXPECT_EQ(bytes(priv, priv + 32), priv_a);
    EXPECT_EQ(to_hex(pub, 64), "1197d91860076915e14861f73a59ca7c931544de6b7c741965885c63f5c503eb"
                               "eb05929697763646536c3219ae04bb45b45f30b10c1c4c0d884edac2f6abd18c");

    g_draws = {bytes(32, 0)}; // one rejected draw, then the source fails
    g_draw_index = 0;
    EXPECT_EQ(crypto_p256_make_key(pub, priv), 0);

    // Without a source, generation must fail. This also takes the scripted source out of use for
    // the tests that follow.
    crypto_set_rng(nullptr);
    EXPECT_EQ(crypto_p256_make_key(pub, priv), 0);
}

TEST(CryptoBackend, Wipe) {
    uint8_t secret[32];
    // Starts from a non-zero pattern, so zeros afterwards can only come from the wipe.
    std::memset(secret, 0x5C, sizeof secret);
    crypto_wipe(secret, sizeof secret);
    for (uint8_t b : secret)
        EXPECT_EQ(b, 0);
    crypto_wipe(nullptr, 10); // does nothing
}

// Every entry point given a null buffer fails with its failure result (0,
// or the zero-key code of the key check), writes nothing and never reads as
// success to a caller that tests the result for 1 or for non-zero.
TEST(CryptoBackend, NullArgumentsFail) {
    uint8_t key[16] = {1}, nonce[13] = {2}, buf[64] = {3}, pub[64] = {}, priv[32] = {};
    priv[31] = 1; // the scalar 1: a valid private key
    ASSERT_EQ(crypto_p256_compute_public_key(priv, pub), 1);
    const struct {
        const char *call;
        int result;
        int expected;
    } cases[] = {
        {"compute_public_key(null, out)", crypto_p256_compute_public_key(nullptr, buf), 0},
        {"compute_public_key(key, null)", crypto_p256_compute_public_key(priv, nullptr), 0},
        {"make_key(null, out)", crypto_p256_make_key(nullptr, priv), 0},
        {"make_key(out, null)", crypto_p256_make_key(buf, nullptr), 0},
        {"valid_public_key(null)", crypto_p256_valid_public_key(nullptr), CRYPTO_PUBKEY_ZERO},
        {"shared_secret(null, ..)", crypto_p256_shared_secret(nullptr, priv, buf), 0},
        {"shared_secret(.., null, ..)", crypto_p256_shared_secret(pub, nullptr, buf), 0},
        {"shared_secret(.., null)", crypto_p256_shared_secret(pub, priv, nullptr), 0},
        {"ccm_seal(null key)", crypto_ccm_seal(nullptr, nonce, buf, 8, buf), 0},
        {"ccm_seal(null nonce)", crypto_ccm_seal(key, nullptr, buf, 8, buf), 0},
        {"ccm_seal(null in, 8 bytes)", crypto_ccm_seal(key, nonce, nullptr, 8, buf), 0},
        {"ccm_seal(null out)", crypto_ccm_seal(key, nonce, buf, 8, nullptr), 0},
        {"ccm_open(null key)", crypto_ccm_open(nullptr, nonce, buf, 16, buf), 0},
        {"ccm_open(null nonce)", crypto_ccm_open(key, nullptr, buf, 16, buf), 0},
        {"ccm_open(null in)", crypto_ccm_open(key, nonce, nullptr, 16, buf), 0},
        {"ccm_open(null out)", crypto_ccm_open(key, nonce, buf, 16, nullptr), 0},
        {"sha256(null, 5 bytes)", crypto_sha256(nullptr, 5, buf), 0},
        {"sha256(.., null digest)", crypto_sha256(buf, 5, nullptr), 0},
        {"hmac(null key, 4 bytes)", crypto_hmac_sha256(nullptr, 4, buf, 5, buf), 0},
        {"hmac(null data, 5 bytes)", crypto_hmac_sha256(key, 4, nullptr, 5, buf), 0},
        {"hmac(.., null mac)", crypto_hmac_sha256(key, 4, buf, 5, nullptr), 0},
        {"hkdf2(null ck)", crypto_hkdf2(nullptr, buf, 5, priv, priv), 0},
        {"hkdf2(null ikm, 5 bytes)", crypto_hkdf2(priv, nullptr, 5, priv, priv), 0},
        {"gcm_new(null)", crypto_gcm_new(nullptr) != nullptr, 0},
        {"gcm_seal(null context)", crypto_gcm_seal(nullptr, nonce, buf, 4, buf, 8, buf), 0},
        {"gcm_open(null context)", crypto_gcm_open(nullptr, nonce, buf, 4, buf, 24, buf), 0},
        {"gcm_seal_once(null key)", crypto_gcm_seal_once(nullptr, nonce, buf, 4, buf, 8, buf), 0},
        {"gcm_open_once(.., null in)", crypto_gcm_open_once(priv, nonce, buf, 4, nullptr, 24, buf),
         0},
        {"random(null, 4)", crypto_random(nullptr, 4), 0},
        {"generate_key(null, ..)", crypto_p256_generate_key(nullptr, priv), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.call;
    EXPECT_EQ(buf[0], 3) << "nothing was written";
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than a block is hashed first).
TEST(CryptoBackend, HmacSha256KnownAnswers) {
    struct {
        bytes key;
        std::string data, mac;
    } const cases[] = {
        {bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto &c : cases) {
        uint8_t mac[CRYPTO_SHA256_SIZE];
        ASSERT_EQ(crypto_hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac),
                  1);
        EXPECT_EQ(to_hex(mac, sizeof mac), c.mac);
    }
}

// The handshake's two-output derivation, by its definition over HMAC, also
// when an output is the chaining key itself (MixKey writes ck in place).
TEST(CryptoBackend, Hkdf2IsTheHandshakesDerivation) {
    uint8_t ck[32], ikm[32], temp[32], first[33], second[32];
    for (int i = 0; i < 32; i++) {
        ck[i] = static_cast<uint8_t>(i);
        ikm[i] = static_cast<uint8_t>(0xA0 + i);
    }
    ASSERT_EQ(crypto_hmac_sha256(ck, 32, ikm, 32, temp), 1);
    const uint8_t one = 1;
    ASSERT_EQ(crypto_hmac_sha256(temp, 32, &one, 1, first), 1);
    first[32] = 2;
    ASSERT_EQ(crypto_hmac_sha256(temp, 32, first, 33, second), 1);

    uint8_t out2[32];
    ASSERT_EQ(crypto_hkdf2(ck, ikm, 32, ck, out2), 1);
    EXPECT_EQ(to_hex(ck, 32), to_hex(first, 32));
    EXPECT_EQ(to_hex(out2, 32), to_hex(second, 32));
}

// Test cases 13 and 14 of the published GCM test vectors (AES-256, zero key and
// nonce), then a keyed context over messages with additional data: sealed
// in place, opened, refused after any flipped bit of ciphertext, tag or
// additional data, and still good for the next message after a refusal.
TEST(CryptoBackend, GcmKnownAnswersAndKeptContext) {
    const uint8_t key[32] = {};
    const uint8_t nonce[12] = {};
    uint8_t out[32];
    ASSERT_EQ(crypto_gcm_seal_once(key, nonce, nullptr, 0, nullptr, 0, out), 1);
    EXPECT_EQ(to_hex(out, 16), "530f8afbc74536b9a963b4f1c4cb738b");
    const uint8_t zeros[16] = {};
    ASSERT_EQ(crypto_gcm_seal_once(key, nonce, nullptr, 0, zeros, 16, out), 1);
    EXPECT_EQ(to_hex(out, 32),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    uint8_t plain[16];
    ASSERT_EQ(crypto_gcm_open_once(key, nonce, nullptr, 0, out, 32, plain), 1);
    EXPECT_EQ(to_hex(plain, 16), to_hex(zeros, 16));

    uint8_t k2[32];
    for (int i = 0; i < 32; i++)
        k2[i] = static_cast<uint8_t>(7 * i + 1);
    crypto_gcm *g = crypto_gcm_new(k2);
    ASSERT_NE(g, nullptr);
    const uint8_t ad[16] = {4, 0, 0, 0, 9};
    bytes msg(100 + 16);
    for (size_t i = 0; i < 100; i++)
        msg[i] = static_cast<uint8_t>(i);
    const bytes original(msg.begin(), msg.begin() + 100);
    ASSERT_EQ(crypto_gcm_seal(g, nonce, ad, sizeof ad, msg.data(), 100, msg.data()), 1);
    for (size_t bit = 0; bit < 8 * (msg.size() + sizeof ad); bit += 37) {
        bytes m = msg;
        uint8_t a[16];
        std::memcpy(a, ad, sizeof a);
        if (bit < 8 * m.size())
            m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        else
            a[bit / 8 - m.size()] ^= static_cast<uint8_t>(1u << (bit % 8));
        uint8_t scratch[100];
        EXPECT_EQ(crypto_gcm_open(g, nonce, a, sizeof a, m.data(), m.size(), scratch), 0) << bit;
    }
    ASSERT_EQ(crypto_gcm_open(g, nonce, ad, sizeof ad, msg.data(), msg.size(), msg.data()), 1);
    EXPECT_EQ(bytes(msg.begin(), msg.begin() + 100), original);
    EXPECT_EQ(crypto_gcm_open(g, nonce, ad, sizeof ad, msg.data(), 15, plain), 0); // no tag
    crypto_gcm_free(g);
    crypto_gcm_free(nullptr);
}

TEST(CryptoBackend, SystemRandomKeys) {
    uint8_t pub[64], priv[32], pub2[64], priv2[32];
    crypto_set_rng(nullptr); // the system's source does not depend on the installed one
    ASSERT_EQ(crypto_p256_generate_key(pub, priv), 1);
    ASSERT_EQ(crypto_p256_generate_key(pub2, priv2), 1);
    EXPECT_NE(to_hex(priv, 32), to_hex(priv2, 32));
    EXPECT_EQ(crypto_p256_valid_public_key(pub), CRYPTO_PUBKEY_VALID);
    uint8_t again[64];
    ASSERT_EQ(crypto_p256_compute_public_key(priv, again), 1);
    EXPECT_EQ(to_hex(again, 64), to_hex(pub, 64));
}

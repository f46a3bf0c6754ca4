// sealprobe: seals a message on a client context and opens it on a server
// context that holds the same session key, and reports the outcome on
// standard output. Exit status 0 when the message comes back intact, 1
// otherwise. No arguments, no files.
#include "secure_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A self-test value written into both contexts, not a credential: the check
// is about sealing and opening, not about key agreement.
constexpr uint8_t SELF_TEST_SESSION_KEY[SC_SESSION_KEY_SIZE] = {
    0x3c, 0x91, 0x5e, 0x07, 0xa2, 0x68, 0xd4, 0x1b, 0xf0, 0x4d, 0x86, 0x29, 0xbe, 0x73, 0x15, 0xea};

constexpr char PLAINTEXT[] = "Hello, DEZE encrypted world!";
constexpr size_t PLAINTEXT_LEN = sizeof PLAINTEXT - 1; // 28, without the terminating zero

// Fills all 96 bytes of a key record, private key first, from each byte's
// index. The patterns need not be valid curve keys.
void fill_pattern(SC_MYKEYS *keys, unsigned mul, unsigned add) {
    for (size_t i = 0; i < SC_PRIVATE_KEY_SIZE; i++)
        keys->private_key[i] = static_cast<uint8_t>(i * mul + add);
    for (size_t i = 0; i < SC_PUBLIC_KEY_SIZE; i++)
        keys->public_key[i] = static_cast<uint8_t>((SC_PRIVATE_KEY_SIZE + i) * mul + add);
}

[[noreturn]] void fail(const char *line) {
    std::puts(line);
    std::exit(1);
}

// Overrides whatever the key agreement did: the peer's public key, the fixed
// session key and the ready flags. The counters stay as sc_init_ctx left them.
void set_up_by_hand(sc_context_t *ctx, const SC_MYKEYS *peer) {
    std::memcpy(ctx->peer_public_key, peer->public_key, SC_PUBLIC_KEY_SIZE);
    std::memcpy(ctx->session_key, SELF_TEST_SESSION_KEY, SC_SESSION_KEY_SIZE);
    ctx->peer_key_set = 1;
    ctx->session_ready = 1;
}

} // namespace

int main() {
    SC_MYKEYS keys_a; // server side
    SC_MYKEYS keys_b; // client side
    sc_context_t server{};
    sc_context_t client{};
    uint8_t ciphertext[256];
    size_t ciphertext_len = 0;
    uint8_t decrypted[256];
    size_t decrypted_len = 0;

    std::puts("=== DEZE Crypto Test ===");
    fill_pattern(&keys_a, 7, 0x11);
    fill_pattern(&keys_b, 13, 0x5a);

    if (sc_init_ctx(&server, &keys_a) != SC_OK) fail("\u274c Failed to initialize crypto contexts");
    if (sc_init_ctx(&client, &keys_b) != SC_OK) fail("\u274c Failed to initialize crypto contexts");

    // Results ignored: the patterns may well be refused as keys.
    sc_set_peer_public_key(&client, reinterpret_cast<const char *>(keys_a.public_key), 0);
    sc_set_peer_public_key(&server, reinterpret_cast<const char *>(keys_b.public_key), 0);

    set_up_by_hand(&client, &keys_a);
    set_up_by_hand(&server, &keys_b);
    std::puts("\u2705 Crypto contexts initialized");

    if (sc_encrypt(&client, reinterpret_cast<const uint8_t *>(PLAINTEXT), PLAINTEXT_LEN, ciphertext,
                   &ciphertext_len) != SC_OK)
        fail("\u274c Encryption failed");
    if (sc_decrypt(&server, ciphertext, ciphertext_len, decrypted, &decrypted_len) != SC_OK)
        fail("\u274c Decryption failed");
    if (decrypted_len != PLAINTEXT_LEN || std::memcmp(decrypted, PLAINTEXT, PLAINTEXT_LEN) != 0)
        fail("\u274c Data mismatch");

    std::puts("\u2705 Client->Server encryption/decryption: PASSED");
    std::puts("\u2705 DEZE crypto test PASSED");
    return 0;
}

#include "secure_channel.h"

#include "crc32.h"
#include "crypto_backend.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

static_assert(SC_PRIVATE_KEY_SIZE == CRYPTO_P256_PRIVATE_SIZE);
static_assert(SC_PUBLIC_KEY_SIZE == CRYPTO_P256_PUBLIC_SIZE);
static_assert(SC_SESSION_KEY_SIZE == CRYPTO_AES128_KEY_SIZE);
static_assert(SC_SESSION_KEY_SIZE <= CRYPTO_P256_SECRET_SIZE);
static_assert(SC_NONCE_SIZE == CRYPTO_CCM_NONCE_SIZE);
static_assert(SC_TAG_SIZE == CRYPTO_CCM_TAG_SIZE);
static_assert(SC_NONCE_SIZE <= CRYPTO_SHA256_SIZE);
static_assert(SC_MAX_PLAINTEXT + SC_CRC_SIZE == CRYPTO_CCM_MAX_PAYLOAD);
static_assert(sizeof(SC_MYKEYS) == SC_PRIVATE_KEY_SIZE + SC_PUBLIC_KEY_SIZE);

namespace {

constexpr const char *URANDOM_PATH = "/dev/urandom";
constexpr size_t SEED_SIZE = 8;
// Nonce input block: seed (8) | counter, little-endian (8) | low 32 bits of
// the clock second, little-endian (4).
constexpr size_t NONCE_BLOCK_SIZE = SEED_SIZE + 8 + 4;
// Largest sealed message that opens: the tag-checked payload is bounded by the
// CCM length field.
constexpr size_t SC_MAX_CIPHERTEXT = CRYPTO_CCM_MAX_PAYLOAD;
// One working area on the stack holds the payload with its CRC and, after
// sealing in place, the tag: the largest message plus its overhead.
constexpr size_t WORK_SIZE = SC_MAX_PLAINTEXT + SC_OVERHEAD;

// Entering every nonce of the process; read once from the random device
// (again only while that read fails) and never changed afterwards.
uint8_t sc_urandom_seed[SEED_SIZE];
std::atomic<int> sc_urandom_initialized{0};
std::mutex sc_seed_mutex; // serialises only the first reads of the seed

std::atomic<sc_clock_fn> sc_clock{nullptr};

int64_t current_second() {
    sc_clock_fn fn = sc_clock.load(std::memory_order_relaxed);
    if (fn != nullptr) return fn();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec);
}

// Random bytes for key generation. The process id and the time of day are
// mixed in on top of the device's bytes; XOR with them cannot make the
// device's output less uniform.
int sc_rng(uint8_t *dest, unsigned int size) {
    int fd = open(URANDOM_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t got = read(fd, dest, size);
    close(fd);
    if (got < 0 || static_cast<size_t>(got) < size) return 0;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const uint64_t sec = static_cast<uint64_t>(tv.tv_sec);
    const uint64_t usec = static_cast<uint64_t>(tv.tv_usec);
    for (unsigned int i = 0; i < size; i++)
        dest[i] ^= static_cast<uint8_t>((pid >> (i % 32)) ^ (sec >> (i % 64)) ^ (usec >> (i % 64)));
    return 1;
}

// Silent on every failure: the seed keeps its bytes (zeros at start) and the
// next nonce tries again.
void sc_init_random_seed() {
    std::lock_guard<std::mutex> lock(sc_seed_mutex);
    if (sc_urandom_initialized.load(std::memory_order_relaxed)) return;
    int fd = open(URANDOM_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t seed[SEED_SIZE];
    ssize_t got = read(fd, seed, sizeof seed);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof seed)) return;
    std::memcpy(sc_urandom_seed, seed, sizeof seed);
    sc_urandom_initialized.store(1, std::memory_order_release);
}

void put_le(uint8_t *out, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; i++)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Nonces digested lately on this thread. A nonce depends only on the
// process-wide seed, the counter and the second, not on the connection, and
// both ends of a connection live in this process: the opening end and every
// connection at the same counter find the digest the sealing end made. Only
// nonces of the final seed are kept, so an entry never outlives its seed.
constexpr size_t NONCE_CACHE_SLOTS = 256;
static_assert((NONCE_CACHE_SLOTS & (NONCE_CACHE_SLOTS - 1)) == 0, "slot index is a mask");

struct nonce_entry {
    uint64_t counter;
    uint32_t second; // low 32 bits, the only ones that enter the nonce
    bool set;
    uint8_t nonce[SC_NONCE_SIZE];
};

thread_local nonce_entry sc_nonce_cache[NONCE_CACHE_SLOTS];

nonce_entry &nonce_slot(uint64_t counter, uint32_t second) {
    return sc_nonce_cache[(counter ^ second * 0x9E3779B1u) & (NONCE_CACHE_SLOTS - 1)];
}

// The digest itself: SHA-256 of seed | counter | second, first 13 bytes.
bool digest_nonce(uint64_t counter, uint32_t second, uint8_t *nonce_out) {
    uint8_t block[NONCE_BLOCK_SIZE];
    std::memcpy(block, sc_urandom_seed, SEED_SIZE);
    put_le(block + SEED_SIZE, counter, 8);
    put_le(block + SEED_SIZE + 8, second, 4);
    uint8_t digest[CRYPTO_SHA256_SIZE];
    if (!crypto_sha256(block, sizeof block, digest)) return false;
    std::memcpy(nonce_out, digest, SC_NONCE_SIZE);
    return true;
}

// Nonce of a message with this counter sealed in this clock second. Only the
// low 32 bits of the second enter it.
bool nonce_for(uint64_t counter, int64_t second, uint8_t *nonce_out) {
    const uint32_t low = static_cast<uint32_t>(second);
    if (!sc_urandom_initialized.load(std::memory_order_acquire))
        return digest_nonce(counter, low, nonce_out);
    nonce_entry &e = nonce_slot(counter, low);
    if (!e.set || e.counter != counter || e.second != low) {
        e.set = false;
        if (!digest_nonce(counter, low, e.nonce)) return false;
        e.counter = counter;
        e.second = low;
        e.set = true;
    }
    std::memcpy(nonce_out, e.nonce, SC_NONCE_SIZE);
    return true;
}

void ensure_seed() {
    if (!sc_urandom_initialized.load(std::memory_order_acquire)) sc_init_random_seed();
}

// Nonce for the current second.
bool sc_build_nonce(uint64_t counter, uint8_t *nonce_out) {
    ensure_seed();
    return nonce_for(counter, current_second(), nonce_out);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 2 * binary_len hex digits, either case. Bytes are stored as they
// are converted, so a bad pair leaves the bytes before it written.
bool hex_to_binary(const char *hex_str, uint8_t *binary, size_t binary_len) {
    if (hex_str == nullptr || strnlen(hex_str, 2 * binary_len + 1) != 2 * binary_len) return false;
    for (size_t i = 0; i < binary_len; i++) {
        int hi = hex_digit(hex_str[2 * i]);
        int lo = hex_digit(hex_str[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        binary[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Library code for the key: 0 valid, negative otherwise. Every check is
// reported on stdout.
int sc_validate_key(const uint8_t *public_key) {
    int code = crypto_p256_valid_public_key(public_key);
    std::printf("INFO: sc_validate_key: uECC_valid_public_key returned %d\n", code);
    return code;
}

void report(const char *line) {
    std::fprintf(stderr, "%s\n", line);
}

bool can_seal(const sc_context_t *ctx) {
    return ctx->session_ready != 0;
}

// The per-message primitives: seal len bytes of work in place (the tag goes
// after them), or open a sealed message of len bytes into work, under the
// connection's session key and the given nonce. The backend keeps the key
// schedule between messages; nothing here allocates.
bool seal_with_nonce(const sc_context_t *ctx, const uint8_t *nonce, uint8_t *work, size_t len) {
    return crypto_ccm_seal(ctx->session_key, nonce, work, len, work) == 1;
}

bool open_with_nonce(const sc_context_t *ctx, const uint8_t *nonce, const uint8_t *sealed,
                     size_t len, uint8_t *work) {
    return crypto_ccm_open(ctx->session_key, nonce, sealed, len, work) == 1;
}

} // namespace

sc_status_t sc_generate_keypair(SC_MYKEYS *pk) {
    if (pk == nullptr) return SC_ERR_INVALID_ARG;
    crypto_set_rng(sc_rng);
    return crypto_p256_make_key(pk->public_key, pk->private_key) == 1 ? SC_OK : SC_ERR_CRYPTO;
}

sc_status_t sc_compute_public_key_from_private(const uint8_t *private_key, uint8_t *public_key) {
    if (private_key == nullptr || public_key == nullptr) return SC_ERR_INVALID_ARG;
    return crypto_p256_compute_public_key(private_key, public_key) == 1 ? SC_OK : SC_ERR_CRYPTO;
}

sc_status_t sc_init_local_keys(SC_MYKEYS *mykeys, const char *public_key, const char *private_key) {
    if (mykeys == nullptr || public_key == nullptr || private_key == nullptr) {
        report("ERROR: sc_init_local_keys: invalid arguments");
        return SC_ERR_INVALID_ARG;
    }
    std::printf("INFO: sc_init_local_keys: public_key len=%zu, private_key len=%zu\n",
                std::strlen(public_key), std::strlen(private_key));
    if (!hex_to_binary(public_key, mykeys->public_key, SC_PUBLIC_KEY_SIZE)) {
        report("ERROR: sc_init_local_keys: failed to convert public key from hex");
        return SC_ERR_INVALID_ARG;
    }
    if (!hex_to_binary(private_key, mykeys->private_key, SC_PRIVATE_KEY_SIZE)) {
        report("ERROR: sc_init_local_keys: failed to convert private key from hex");
        return SC_ERR_INVALID_ARG;
    }
    if (sc_validate_key(mykeys->public_key) != 0) {
        report("ERROR: sc_init_local_keys: public key validation failed");
        return SC_ERR_INVALID_ARG;
    }
    std::printf("INFO: sc_init_local_keys: keys initialized successfully\n");
    return SC_OK;
}

sc_status_t sc_init_ctx(sc_context_t *ctx, SC_MYKEYS *mykeys) {
    if (ctx == nullptr) return SC_ERR_INVALID_ARG;
    ctx->pk = mykeys;
    ctx->initialized = 1;
    ctx->peer_key_set = 0;
    ctx->session_ready = 0;
    ctx->tx_counter = 0;
    ctx->rx_counter = 0;
    return SC_OK;
}

sc_status_t sc_set_peer_public_key(sc_context_t *ctx, const char *peer_public_key_h, int mode) {
    uint8_t key[SC_PUBLIC_KEY_SIZE];
    if (mode != 0) {
        if (!hex_to_binary(peer_public_key_h, key, sizeof key)) {
            report("ERROR: sc_set_peer_public_key: invalid hex key format");
            return SC_ERR_INVALID_ARG;
        }
    } else {
        if (peer_public_key_h == nullptr) return SC_ERR_INVALID_ARG;
        std::memcpy(key, peer_public_key_h, sizeof key);
    }
    if (ctx == nullptr) {
        report("ERROR: sc_set_peer_public_key: invalid ctx");
        return SC_ERR_INVALID_ARG;
    }
    if (!ctx->initialized) {
        report("ERROR: sc_set_peer_public_key: ctx not initialized");
        return SC_ERR_NOT_READY;
    }
    if (sc_validate_key(key) != 0) {
        report("ERROR: sc_set_peer_public_key: invalid key");
        return SC_ERR_INVALID_ARG;
    }
    if (ctx->pk == nullptr) {
        report("ERROR: sc_set_peer_public_key: no private key");
        return SC_ERR_NOT_READY;
    }
    uint8_t secret[CRYPTO_P256_SECRET_SIZE];
    if (!crypto_p256_shared_secret(key, ctx->pk->private_key, secret)) {
        crypto_wipe(secret, sizeof secret);
        report("ERROR: sc_set_peer_public_key: shared secret error");
        return SC_ERR_CRYPTO;
    }
    // The session key is the most significant half of the shared X
    // coordinate as it stands; both ends derive the same 16 bytes.
    std::memcpy(ctx->session_key, secret, SC_SESSION_KEY_SIZE);
    crypto_wipe(secret, sizeof secret);
    std::memcpy(ctx->peer_public_key, key, sizeof key);
    ctx->peer_key_set = 1;
    ctx->session_ready = 1;
    return SC_OK;
}

sc_status_t sc_encrypt(sc_context_t *ctx, const uint8_t *plaintext, size_t plaintext_len,
                       uint8_t *ciphertext, size_t *ciphertext_len) {
    if (ctx == nullptr || plaintext == nullptr || ciphertext == nullptr ||
        ciphertext_len == nullptr)
        return SC_ERR_INVALID_ARG;
    if (!can_seal(ctx)) return SC_ERR_NOT_READY;
    if (plaintext_len == 0) return SC_ERR_INVALID_ARG;
    if (plaintext_len > SC_MAX_PLAINTEXT) return SC_ERR_CRYPTO;
    uint8_t work[WORK_SIZE];
    std::memcpy(work, plaintext, plaintext_len);
    put_le(work + plaintext_len, crc32_calc(plaintext, plaintext_len), SC_CRC_SIZE);
    uint8_t nonce[SC_NONCE_SIZE];
    if (!sc_build_nonce(ctx->tx_counter, nonce) ||
        !seal_with_nonce(ctx, nonce, work, plaintext_len + SC_CRC_SIZE))
        return SC_ERR_CRYPTO;
    const size_t total = plaintext_len + SC_OVERHEAD;
    std::memcpy(ciphertext, work, total);
    *ciphertext_len = total;
    ctx->tx_counter++;
    return SC_OK;
}

sc_status_t sc_decrypt(sc_context_t *ctx, const uint8_t *ciphertext, size_t ciphertext_len,
                       uint8_t *plaintext, size_t *plaintext_len) {
    if (ctx == nullptr || ciphertext == nullptr || plaintext == nullptr || plaintext_len == nullptr)
        return SC_ERR_INVALID_ARG;
    if (!can_seal(ctx)) return SC_ERR_NOT_READY;
    if (ciphertext_len < SC_OVERHEAD) return SC_ERR_INVALID_ARG;
    if (ciphertext_len > SC_MAX_CIPHERTEXT) return SC_ERR_AUTH;
    ensure_seed();
    // A message sealed in the last moments of a second may arrive in the
    // next; its nonce is that of the previous second with the same counter.
    const int64_t now = current_second();
    uint8_t nonce[SC_NONCE_SIZE];
    uint8_t work[SC_MAX_CIPHERTEXT];
    bool opened = false;
    for (int64_t second : {now, now - 1}) {
        if (!nonce_for(ctx->rx_counter, second, nonce)) return SC_ERR_CRYPTO;
        if (open_with_nonce(ctx, nonce, ciphertext, ciphertext_len, work)) {
            opened = true;
            break;
        }
    }
    if (!opened) return SC_ERR_AUTH;
    const size_t n = ciphertext_len - SC_OVERHEAD;
    if (crc32_calc(work, n) != get_le32(work + n)) return SC_ERR_CRC;
    std::memcpy(plaintext, work, n);
    *plaintext_len = n;
    ctx->rx_counter++;
    return SC_OK;
}

void sc_set_clock(sc_clock_fn now_seconds) {
    sc_clock.store(now_seconds);
}

sc_status_t sc_nonce_for_second(uint64_t counter, int64_t second, uint8_t *nonce_out) {
    if (nonce_out == nullptr) return SC_ERR_INVALID_ARG;
    ensure_seed();
    return nonce_for(counter, second, nonce_out) ? SC_OK : SC_ERR_CRYPTO;
}

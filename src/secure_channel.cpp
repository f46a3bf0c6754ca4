#include "secure_channel.h"

#include "crc32.h"
#include "crypto_backend.h"
#include "held_lines.h"
#include "text_forms.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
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
std::atomic<sc_agreement_fn> sc_agreement{nullptr};

// ---- nonce guard -------------------------------------------------------
//
// One record per session key and sealing side, found by the key's identifier
// (crypto_ccm_key_id: the key itself is not kept) and the sealing side's
// public key. What a record remembers must outlive every
// context of its key, so that a context made again in the same process
// cannot seal under a nonce an earlier one used. A record is freed once no
// context that sealed under it is alive (refs) and the clock has passed its
// latest second; the process then keeps that second as the floor of every
// record made later: such a record grants nothing at or before its floor
// but what it saw itself, so that a key made again cannot seal in a second
// its freed record may have sealed in, even when the clock steps back. The
// table is open-addressed over the identifier (linear probing), at most
// half full.
//
// Two locks: sc_guard_mutex guards the table (finding and adding records),
// and each record's own lock guards what it remembers. A context keeps its
// record, so a seal takes only its record's lock, which no other thread
// wants unless it seals under the same key and side: threads that seal for
// different connections never meet. The table lock is taken before a
// record's, never the other way round.
// A record's identity: the session key's identifier, then the public key of
// the side that seals (the two ends of a connection in one process share the
// key, not the nonces' owner).
constexpr size_t GUARD_ID_SIZE = CRYPTO_CCM_KEY_ID_SIZE + SC_PUBLIC_KEY_SIZE;

struct seal_record {
    std::mutex lock;
    uint8_t id[GUARD_ID_SIZE] = {};        // key identifier | own public key (zeros: none)
    int64_t second = INT64_MIN;            // low 32 bits of the latest second; INT64_MIN: none
    uint64_t next_counter = 0;             // lowest counter still allowed in that second
    uint64_t counters_above = 0;           // lowest counter never sealed in any second
    int64_t floor = INT64_MIN;             // the process's floor when the record was made
    // Under sc_guard_mutex, not the record's lock:
    uint32_t refs = 0;                     // contexts that sealed under it and are alive
    bool retired = false;                  // on the retired list
    seal_record *next_retired = nullptr;
};

std::mutex sc_guard_mutex;
seal_record **sc_guard_slots = nullptr;
size_t sc_guard_cap = 0; // a power of two, or 0
size_t sc_guard_used = 0;
int64_t sc_guard_floor = INT64_MIN;          // latest second of any record freed
seal_record *sc_guard_retired = nullptr;     // records that lost their last context
int64_t sc_guard_swept_second = INT64_MIN;   // the second of the latest sweep

size_t guard_slot(const uint8_t *id, size_t cap) {
    size_t h;
    std::memcpy(&h, id, sizeof h);
    return h & (cap - 1);
}

bool guard_grow() {
    const size_t cap = sc_guard_cap ? 2 * sc_guard_cap : 64;
    auto **slots = static_cast<seal_record **>(calloc(cap, sizeof(seal_record *)));
    if (!slots) return false;
    for (size_t i = 0; i < sc_guard_cap; i++) {
        seal_record *r = sc_guard_slots[i];
        if (!r) continue;
        size_t j = guard_slot(r->id, cap);
        while (slots[j])
            j = (j + 1) & (cap - 1);
        slots[j] = r;
    }
    free(sc_guard_slots);
    sc_guard_slots = slots;
    sc_guard_cap = cap;
    return true;
}

// The record of this id, made when missing; null when memory ran out.
// Called with sc_guard_mutex held.
seal_record *guard_find(const uint8_t *id) {
    if (2 * (sc_guard_used + 1) > sc_guard_cap && !guard_grow()) return nullptr;
    size_t j = guard_slot(id, sc_guard_cap);
    while (sc_guard_slots[j]) {
        if (std::memcmp(sc_guard_slots[j]->id, id, sizeof sc_guard_slots[j]->id) == 0)
            return sc_guard_slots[j];
        j = (j + 1) & (sc_guard_cap - 1);
    }
    auto *r = new (std::nothrow) seal_record;
    if (!r) return nullptr;
    std::memcpy(r->id, id, sizeof r->id);
    r->floor = sc_guard_floor;
    if (sc_guard_floor != INT64_MIN) {
        r->second = sc_guard_floor; // nothing in it, nothing before it
        r->next_counter = UINT64_MAX;
    }
    sc_guard_slots[j] = r;
    sc_guard_used++;
    return r;
}

// Takes the record at slot i out of the table, moving the records of its
// probe run back so that every one stays reachable from its home slot.
// Called with sc_guard_mutex held.
void guard_remove_at(size_t i) {
    const size_t mask = sc_guard_cap - 1;
    sc_guard_slots[i] = nullptr;
    sc_guard_used--;
    for (size_t j = (i + 1) & mask; sc_guard_slots[j]; j = (j + 1) & mask) {
        const size_t home = guard_slot(sc_guard_slots[j]->id, sc_guard_cap);
        // The record stays when its home lies cyclically in (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        sc_guard_slots[i] = sc_guard_slots[j];
        sc_guard_slots[j] = nullptr;
        i = j;
    }
}

// Frees the record: out of the table, its latest second into the floor.
// Called with sc_guard_mutex held, the record retired and without refs.
void guard_free(seal_record *r) {
    size_t j = guard_slot(r->id, sc_guard_cap);
    while (sc_guard_slots[j] != r)
        j = (j + 1) & (sc_guard_cap - 1);
    guard_remove_at(j);
    if (r->second > sc_guard_floor) sc_guard_floor = r->second;
    delete r;
}

// Frees the retired records whose latest second the clock has passed (now:
// the low 32 bits of the current second), and takes records that found a
// context again off the list. At most once per second: the list is walked
// whole. Called with sc_guard_mutex held.
void guard_sweep(int64_t now) {
    if (now == sc_guard_swept_second) return;
    sc_guard_swept_second = now;
    for (seal_record **p = &sc_guard_retired; *p;) {
        seal_record *r = *p;
        int64_t latest;
        {
            std::lock_guard<std::mutex> record_lock(r->lock);
            latest = r->second;
        }
        if (r->refs == 0 && latest >= now) {
            p = &r->next_retired;
            continue;
        }
        *p = r->next_retired;
        r->retired = false;
        r->next_retired = nullptr;
        if (r->refs == 0) guard_free(r);
    }
}

// Forgets every second (records stay, so contexts may keep pointing at them).
void guard_forget() {
    std::lock_guard<std::mutex> lock(sc_guard_mutex);
    sc_guard_floor = INT64_MIN;
    sc_guard_swept_second = INT64_MIN;
    for (size_t i = 0; i < sc_guard_cap; i++)
        if (seal_record *r = sc_guard_slots[i]) {
            std::lock_guard<std::mutex> record_lock(r->lock);
            r->second = INT64_MIN;
            r->next_counter = 0;
            r->counters_above = 0;
            r->floor = INT64_MIN;
        }
}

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

// Silent on every failure: the seed stays unread and the next seal or open
// tries again (until then none is made: see ensure_seed).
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
// connection at the same counter find the digest the sealing end made. No
// nonce is built before the seed was read, so an entry never outlives its seed.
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
// low 32 bits of the second enter it. Called only once the seed was read.
bool nonce_for(uint64_t counter, int64_t second, uint8_t *nonce_out) {
    const uint32_t low = static_cast<uint32_t>(second);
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

// False while the seed has not been read. Nothing seals or opens then: a
// seed left at its zeros would give every such process the same nonces, so
// that two of them with one key pair would seal different messages under one
// nonce.
bool ensure_seed() {
    if (!sc_urandom_initialized.load(std::memory_order_acquire)) sc_init_random_seed();
    return sc_urandom_initialized.load(std::memory_order_acquire) != 0;
}

// Exactly 2 * binary_len hex digits, either case. Bytes are stored as they
// are converted, so a bad pair leaves the bytes before it written: the
// contract of the text forms' one decoder, which this keeps under its own
// name and result.
bool hex_to_binary(const char *hex_str, uint8_t *binary, size_t binary_len) {
    return tf_hex_decode(hex_str, binary, binary_len, nullptr) == 0;
}

// "INFO: sc_validate_key: uECC_valid_public_key returned %d", built by
// hand: a server prints it for every INIT request from a new address, and
// formatted output would cost more than the rest of the line's work. It goes
// out with the thread's held lines, in its place among them.
void print_validation(int code) {
    static constexpr char kText[] = "INFO: sc_validate_key: uECC_valid_public_key returned ";
    char line[sizeof kText + 12]; // the text, a sign, up to 10 digits, the newline
    size_t len = sizeof kText - 1;
    std::memcpy(line, kText, len);
    if (code < 0) line[len++] = '-';
    unsigned magnitude = code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0)
        line[len++] = digits[--n];
    line[len++] = '\n';
    held_lines_write(line, len);
}

// Library code for the key: 0 valid, negative otherwise. Every check is
// reported on stdout.
int sc_validate_key(const uint8_t *public_key) {
    int code = crypto_p256_valid_public_key(public_key);
    print_validation(code);
    return code;
}

void report(const char *line) {
    held_lines_printf(stderr, "%s\n", line);
}

bool can_seal(const sc_context_t *ctx) {
    return ctx->session_ready != 0;
}

// The context's record, found or made at its first seal and then kept in
// the context; null when it could not be made. second: the low 32 bits of
// the clock second the seal read, for the sweep.
seal_record *guard_record(sc_context_t *ctx, int64_t second) {
    if (ctx->seal_guard) return static_cast<seal_record *>(ctx->seal_guard);
    uint8_t id[GUARD_ID_SIZE] = {};
    if (!crypto_ccm_key_id(ctx->session_key, id)) return nullptr;
    if (ctx->pk) std::memcpy(id + CRYPTO_CCM_KEY_ID_SIZE, ctx->pk->public_key, SC_PUBLIC_KEY_SIZE);
    std::lock_guard<std::mutex> lock(sc_guard_mutex);
    guard_sweep(second);
    seal_record *r = guard_find(id);
    if (r) r->refs++;
    ctx->seal_guard = r;
    return r;
}

// The context lets go of its record; the last context to do so retires it,
// to be freed by a sweep once the clock has passed its latest second.
void guard_release(sc_context_t *ctx) {
    auto *r = static_cast<seal_record *>(ctx->seal_guard);
    ctx->seal_guard = nullptr;
    if (!r) return;
    std::lock_guard<std::mutex> lock(sc_guard_mutex);
    if (r->refs > 0 && --r->refs == 0 && !r->retired) {
        r->retired = true;
        r->next_retired = sc_guard_retired;
        sc_guard_retired = r;
    }
    guard_sweep(static_cast<uint32_t>(current_second()));
}

// Claims the nonce of (counter, second) for one seal on ctx's key and side.
// False when it may have sealed before (or no record could be made). A claim
// is granted for a second later than any claimed, for a higher counter in
// the latest second claimed, or for a counter above every one ever claimed
// (whatever the second: so a context that keeps counting goes on sealing
// when the clock steps back, while one that started over waits). Each kind
// of grant is fresh against every earlier one, so none is granted twice.
// Seconds are compared as the nonce sees them, by their low 32 bits: a clock
// that steps 2^32 seconds on repeats the nonces of the second it maps to.
bool guard_claim(sc_context_t *ctx, uint64_t counter, int64_t clock_second) {
    const int64_t second = static_cast<uint32_t>(clock_second);
    seal_record *r = guard_record(ctx, second);
    if (!r) return false;
    std::lock_guard<std::mutex> lock(r->lock);
    if (counter == UINT64_MAX) return false;
    const bool later_second = second > r->second;
    const bool higher_in_latest = second == r->second && counter >= r->next_counter;
    // Counters never used are fresh only in seconds after the floor: a freed
    // record of this key may have used any counter at or before it.
    const bool unused_counter = counter >= r->counters_above && second > r->floor;
    if (!later_second && !higher_in_latest && !unused_counter) return false;
    if (later_second) {
        r->second = second;
        r->next_counter = counter + 1;
    } else if (second == r->second) {
        r->next_counter = counter + 1 > r->next_counter ? counter + 1 : r->next_counter;
    }
    if (counter + 1 > r->counters_above) r->counters_above = counter + 1;
    return true;
}

// One trial: the message opens under (counter, second).
int try_open(const sc_context_t *ctx, uint64_t counter, int64_t second, const uint8_t *ciphertext,
             size_t len, uint8_t *work) {
    uint8_t nonce[SC_NONCE_SIZE];
    if (!nonce_for(counter, second, nonce)) return -1;
    return crypto_ccm_open(ctx->session_key, nonce, ciphertext, len, work) ? 1 : 0;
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
    held_lines_printf(stdout, "INFO: sc_init_local_keys: public_key len=%zu, private_key len=%zu\n",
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
    held_lines_printf(stdout, "INFO: sc_init_local_keys: keys initialized successfully\n");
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
    ctx->rx_second = 0;
    ctx->tx_second = 0;
    ctx->seal_guard = nullptr;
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
    uint8_t secret[CRYPTO_P256_SECRET_SIZE];
    const sc_agreement_fn stored_fn = sc_agreement.load(std::memory_order_relaxed);
    const bool stored = stored_fn != nullptr && stored_fn(key, secret) == 1;
    if (stored)
        print_validation(CRYPTO_PUBKEY_VALID);
    else if (sc_validate_key(key) != 0) {
        report("ERROR: sc_set_peer_public_key: invalid key");
        return SC_ERR_INVALID_ARG;
    }
    if (ctx->pk == nullptr) {
        crypto_wipe(secret, sizeof secret);
        report("ERROR: sc_set_peer_public_key: no private key");
        return SC_ERR_NOT_READY;
    }
    if (!stored && !crypto_p256_shared_secret(key, ctx->pk->private_key, secret)) {
        crypto_wipe(secret, sizeof secret);
        report("ERROR: sc_set_peer_public_key: shared secret error");
        return SC_ERR_CRYPTO;
    }
    // The session key is the most significant half of the shared X
    // coordinate as it stands; both ends derive the same 16 bytes.
    std::memcpy(ctx->session_key, secret, SC_SESSION_KEY_SIZE);
    crypto_wipe(secret, sizeof secret);
    std::memcpy(ctx->peer_public_key, key, sizeof key);
    guard_release(ctx); // a new key has its own record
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
    if (!ensure_seed()) return SC_ERR_CRYPTO;
    // The second is read once: the guard claims the nonce that seals.
    const int64_t second = current_second();
    if (!guard_claim(ctx, ctx->tx_counter, second)) return SC_ERR_NOT_READY;
    uint8_t nonce[SC_NONCE_SIZE];
    if (!nonce_for(ctx->tx_counter, second, nonce) ||
        !crypto_ccm_seal(ctx->session_key, nonce, work, plaintext_len + SC_CRC_SIZE, work))
        return SC_ERR_CRYPTO;
    const size_t total = plaintext_len + SC_OVERHEAD;
    std::memcpy(ciphertext, work, total);
    *ciphertext_len = total;
    ctx->tx_counter++;
    ctx->tx_second = second;
    return SC_OK;
}

sc_status_t sc_open_range(const sc_context_t *ctx, const uint8_t *ciphertext, size_t ciphertext_len,
                          uint8_t *plaintext, size_t *plaintext_len, uint64_t first, uint64_t count,
                          sc_opened_t *opened) {
    if (ctx == nullptr || ciphertext == nullptr || plaintext == nullptr ||
        plaintext_len == nullptr || opened == nullptr)
        return SC_ERR_INVALID_ARG;
    if (!can_seal(ctx)) return SC_ERR_NOT_READY;
    if (ciphertext_len < SC_OVERHEAD) return SC_ERR_INVALID_ARG;
    if (ciphertext_len > SC_MAX_CIPHERTEXT) return SC_ERR_AUTH;
    if (count > SC_RX_WINDOW) count = SC_RX_WINDOW;
    if (first > UINT64_MAX - count) count = UINT64_MAX - first;
    if (!ensure_seed()) return SC_ERR_CRYPTO;
    const int64_t now = current_second();
    uint8_t work[SC_MAX_CIPHERTEXT];
    for (uint64_t counter = first; counter < first + count; counter++) {
        for (int64_t second : {now, now - 1}) {
            const sc_opened_t at{counter, second};
            if (!sc_opened_is_newer(ctx, &at)) continue;
            const int r = try_open(ctx, counter, second, ciphertext, ciphertext_len, work);
            if (r < 0) return SC_ERR_CRYPTO;
            if (r == 0) continue;
            // The tag verified: this is the message's nonce, whatever the
            // CRC says; no other counter is tried.
            const size_t n = ciphertext_len - SC_OVERHEAD;
            if (crc32_calc(work, n) != get_le32(work + n)) return SC_ERR_CRC;
            std::memcpy(plaintext, work, n);
            *plaintext_len = n;
            opened->counter = counter;
            opened->second = second;
            return SC_OK;
        }
    }
    return SC_ERR_AUTH;
}

int sc_opened_is_newer(const sc_context_t *ctx, const sc_opened_t *opened) {
    if (ctx == nullptr || opened == nullptr) return 0;
    if (ctx->rx_counter == 0) return 1;
    if (opened->second != ctx->rx_second) return opened->second > ctx->rx_second ? 1 : 0;
    return opened->counter >= ctx->rx_counter ? 1 : 0;
}

void sc_accept_opened(sc_context_t *ctx, const sc_opened_t *opened) {
    if (ctx == nullptr || opened == nullptr) return;
    ctx->rx_counter = opened->counter + 1;
    ctx->rx_second = opened->second;
}

sc_status_t sc_decrypt(sc_context_t *ctx, const uint8_t *ciphertext, size_t ciphertext_len,
                       uint8_t *plaintext, size_t *plaintext_len) {
    if (ctx == nullptr) return SC_ERR_INVALID_ARG;
    sc_opened_t at{};
    const sc_status_t st = sc_open_range(ctx, ciphertext, ciphertext_len, plaintext, plaintext_len,
                                         ctx->rx_counter, SC_RX_WINDOW, &at);
    if (st == SC_OK) sc_accept_opened(ctx, &at);
    return st;
}

void sc_restart_counters(sc_context_t *ctx) {
    if (ctx == nullptr) return;
    ctx->tx_counter = 0;
    ctx->rx_counter = 0;
    ctx->rx_second = 0;
}

void sc_wipe_ctx(sc_context_t *ctx) {
    sc_wipe_handed_over(ctx, nullptr);
}

void sc_wipe_handed_over(sc_context_t *ctx, const sc_context_t *holder) {
    if (ctx == nullptr) return;
    if (holder == nullptr ||
        !crypto_equal(ctx->session_key, holder->session_key, sizeof ctx->session_key))
        crypto_ccm_forget(ctx->session_key);
    guard_release(ctx);
    crypto_wipe(ctx, sizeof *ctx);
}

void sc_set_agreement(sc_agreement_fn stored) {
    sc_agreement.store(stored, std::memory_order_relaxed);
}

void sc_set_clock(sc_clock_fn now_seconds) {
    sc_clock.store(now_seconds);
    guard_forget();
}

size_t sc_guard_record_count(void) {
    std::lock_guard<std::mutex> lock(sc_guard_mutex);
    return sc_guard_used;
}

sc_status_t sc_nonce_for_second(uint64_t counter, int64_t second, uint8_t *nonce_out) {
    if (nonce_out == nullptr) return SC_ERR_INVALID_ARG;
    if (!ensure_seed()) return SC_ERR_CRYPTO;
    return nonce_for(counter, second, nonce_out) ? SC_OK : SC_ERR_CRYPTO;
}

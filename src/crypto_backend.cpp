#include "crypto_backend.h"

#include "ccm_aesni.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/random.h>

namespace {

constexpr size_t FIELD_SIZE = 32; // bytes of one P-256 coordinate or scalar
static_assert(CRYPTO_P256_PUBLIC_SIZE == 2 * FIELD_SIZE);
static_assert(CRYPTO_P256_PRIVATE_SIZE == FIELD_SIZE);

// A generator of uniform private keys draws 32 bytes and keeps them when they
// lie in 1..n-1. The chance of a rejection is about 2^-32, so a source that
// keeps producing rejected values is broken; give up after this many draws.
constexpr int KEYGEN_MAX_DRAWS = 64;

// The digest functions of the provider that implements SHA-256. Re-starting a
// digest through the generic interface frees and allocates its state every
// time; called directly, one state per thread serves every message.
struct digest_functions {
    void *provctx = nullptr;
    OSSL_FUNC_digest_newctx_fn *newctx = nullptr;
    OSSL_FUNC_digest_init_fn *init = nullptr;
    OSSL_FUNC_digest_update_fn *update = nullptr;
    OSSL_FUNC_digest_final_fn *final = nullptr;
    OSSL_FUNC_digest_freectx_fn *freectx = nullptr;
};

// The cipher functions of the provider that implements AES-128-CCM. Through
// the generic interface every message re-derives the nonce and tag lengths
// from parameter queries; called directly, a keyed context takes only the
// nonce, the length and the data.
struct cipher_functions {
    void *provctx = nullptr;
    OSSL_FUNC_cipher_newctx_fn *newctx = nullptr;
    OSSL_FUNC_cipher_freectx_fn *freectx = nullptr;
    OSSL_FUNC_cipher_encrypt_init_fn *einit = nullptr;
    OSSL_FUNC_cipher_decrypt_init_fn *dinit = nullptr;
    OSSL_FUNC_cipher_update_fn *update = nullptr;
    OSSL_FUNC_cipher_get_ctx_params_fn *get_params = nullptr;
    OSSL_FUNC_cipher_set_ctx_params_fn *set_params = nullptr;
    OSSL_FUNC_cipher_final_fn *final = nullptr; // GCM computes or checks its tag here
};

// Keyed CCM contexts kept per thread, so that a connection's key schedule
// outlives its message. A slot is chosen by the address of the caller's key
// (a hint: connections keep their key at a fixed place) and holds a copy of
// the 16 key bytes it was keyed with; it serves a message only when those
// bytes equal the message's key, so a stale, moved or copied caller record
// can never get a wrong key. A miss re-keys the slot's context in place,
// without allocating. Each direction has its own slots: the key set-up
// chooses the block routine of the direction it is made for. On the AES
// instructions a slot holds the key's schedule instead of a provider context,
// and the slots of direction 0 serve both directions. All slots of a
// direction are made on its first message on the thread, so that no later
// message allocates. Sixteen serve the connections a thread is busy with;
// beyond them a miss costs one key schedule.
constexpr size_t CCM_CACHE_SLOTS = 16;
static_assert((CCM_CACHE_SLOTS & (CCM_CACHE_SLOTS - 1)) == 0, "slot index is a mask");

struct ccm_slot {
    void *ctx = nullptr; // provider context: nonce 13 bytes, tag 8 bytes
    ccm_aesni_schedule schedule{}; // instead of ctx where the processor has AES instructions
    uint8_t key[CRYPTO_AES128_KEY_SIZE] = {};
    bool keyed = false;
};
static_assert(CRYPTO_AES128_KEY_SIZE == CCM_AESNI_KEY_SIZE);
static_assert(CRYPTO_CCM_NONCE_SIZE == CCM_AESNI_NONCE_SIZE);
static_assert(CRYPTO_CCM_TAG_SIZE == CCM_AESNI_TAG_SIZE);
static_assert(CRYPTO_CCM_MAX_PAYLOAD == CCM_AESNI_MAX_PAYLOAD);
static_assert(CRYPTO_CCM_KEY_ID_SIZE == CCM_AESNI_BLOCK_SIZE);

// The block a key's identifier enciphers. Its first byte is neither the
// flags of a counter block (0x01) nor those of a message's first block
// (0x19), so no message under the key ever enciphers it as either.
constexpr uint8_t KEY_ID_BLOCK[CCM_AESNI_BLOCK_SIZE] = {'k', 'r', 'e', 'l', ' ', 'k', 'e', 'y',
                                                        ' ', 'i', 'd', 'e', 'n', 't', 'i', 't'};
static_assert(KEY_ID_BLOCK[0] != 0x01 && KEY_ID_BLOCK[0] != 0x19);

// Process-wide, built once on first need and never changed afterwards, so it
// is shared by every thread without a lock.
struct process_state {
    EC_GROUP *group = nullptr;
    EVP_CIPHER *ccm = nullptr;
    EVP_CIPHER *gcm = nullptr; // null when the library has no AES-256-GCM: only the net wire fails
    EVP_MD *sha256 = nullptr;
    digest_functions direct;                         // all null when only the generic road works
    cipher_functions ccm_direct;                     // likewise
    cipher_functions gcm_direct;                     // likewise
    uint8_t p[FIELD_SIZE] = {};                      // field prime
    uint8_t n[FIELD_SIZE] = {};                      // group order
    uint8_t generator[CRYPTO_P256_PUBLIC_SIZE] = {}; // G as X || Y
    // AES-128-CCM on the processor's AES instructions (ccm_aesni), not the
    // library's: a message then costs its rounds and little else.
    bool aesni = false;
    bool ok = false;
};

// Working contexts of one thread. Two loops on one thread share them; loops
// on different threads never see each other's. Released at thread exit.
struct thread_state {
    EVP_CIPHER_CTX *seal = nullptr;
    EVP_CIPHER_CTX *open = nullptr;
    EVP_MD_CTX *md = nullptr; // generic road, when the direct one is unavailable
    ccm_slot ccm[2][CCM_CACHE_SLOTS]; // [1] sealing, [0] opening
    void *md_direct = nullptr;
    BN_CTX *bn = nullptr;
    EC_POINT *point = nullptr;  // peer point or result
    // The 64 bytes last loaded into point by a successful validation, so
    // that the key agreement that follows does not decode and check them a
    // second time. Cleared whenever point is loaded for another purpose.
    uint8_t checked[CRYPTO_P256_PUBLIC_SIZE] = {};
    bool checked_valid = false;
    EC_POINT *result = nullptr; // product of a scalar multiplication
    BIGNUM *scalar = nullptr;   // private key; cleared after every use
    BIGNUM *x = nullptr;
    BIGNUM *y = nullptr;
};

std::atomic<crypto_rng_fn> g_rng{nullptr};

// Writes a BIGNUM known to lie below 2^256 as 32 big-endian bytes.
bool bn_to_bytes(const BIGNUM *v, uint8_t *out) {
    return BN_bn2binpad(v, out, static_cast<int>(FIELD_SIZE)) == static_cast<int>(FIELD_SIZE);
}

// True when the ':'-separated name list holds name.
bool names_include(const char *names, const char *name) {
    const size_t len = std::strlen(name);
    for (const char *p = names; p != nullptr && *p != '\0';) {
        const char *end = std::strchr(p, ':');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == len && std::strncmp(p, name, len) == 0) return true;
        p = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

void take_digest_functions(const OSSL_DISPATCH *d, digest_functions &f) {
    for (; d->function_id != 0; d++) {
        switch (d->function_id) {
        case OSSL_FUNC_DIGEST_NEWCTX:
            f.newctx = OSSL_FUNC_digest_newctx(d);
            break;
        case OSSL_FUNC_DIGEST_INIT:
            f.init = OSSL_FUNC_digest_init(d);
            break;
        case OSSL_FUNC_DIGEST_UPDATE:
            f.update = OSSL_FUNC_digest_update(d);
            break;
        case OSSL_FUNC_DIGEST_FINAL:
            f.final = OSSL_FUNC_digest_final(d);
            break;
        case OSSL_FUNC_DIGEST_FREECTX:
            f.freectx = OSSL_FUNC_digest_freectx(d);
            break;
        default:
            break;
        }
    }
}

void take_cipher_functions(const OSSL_DISPATCH *d, cipher_functions &f) {
    for (; d->function_id != 0; d++) {
        switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
            f.newctx = OSSL_FUNC_cipher_newctx(d);
            break;
        case OSSL_FUNC_CIPHER_FREECTX:
            f.freectx = OSSL_FUNC_cipher_freectx(d);
            break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
            f.einit = OSSL_FUNC_cipher_encrypt_init(d);
            break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
            f.dinit = OSSL_FUNC_cipher_decrypt_init(d);
            break;
        case OSSL_FUNC_CIPHER_UPDATE:
            f.update = OSSL_FUNC_cipher_update(d);
            break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
            f.get_params = OSSL_FUNC_cipher_get_ctx_params(d);
            break;
        case OSSL_FUNC_CIPHER_SET_CTX_PARAMS:
            f.set_params = OSSL_FUNC_cipher_set_ctx_params(d);
            break;
        case OSSL_FUNC_CIPHER_FINAL:
            f.final = OSSL_FUNC_cipher_final(d);
            break;
        default:
            break;
        }
    }
}

// The implementation of the named algorithm among the provider's algorithms
// of one operation, handed to take; false when the provider has none.
template <class F>
bool find_functions(const OSSL_PROVIDER *prov, int operation, const char *name, F take) {
    if (prov == nullptr) return false;
    int no_cache = 0;
    const OSSL_ALGORITHM *algs = OSSL_PROVIDER_query_operation(prov, operation, &no_cache);
    bool found = false;
    for (const OSSL_ALGORITHM *a = algs; a != nullptr && a->algorithm_names != nullptr; a++)
        if (names_include(a->algorithm_names, name)) {
            take(a->implementation);
            found = true;
            break;
        }
    OSSL_PROVIDER_unquery_operation(prov, operation, algs);
    return found;
}

cipher_functions find_cipher_functions(const EVP_CIPHER *cipher) {
    cipher_functions f;
    const OSSL_PROVIDER *prov = EVP_CIPHER_get0_provider(cipher);
    find_functions(prov, OSSL_OP_CIPHER, EVP_CIPHER_get0_name(cipher),
                   [&f](const OSSL_DISPATCH *d) { take_cipher_functions(d, f); });
    f.provctx = prov != nullptr ? OSSL_PROVIDER_get0_provider_ctx(prov) : nullptr;
    if (f.newctx == nullptr || f.freectx == nullptr || f.einit == nullptr || f.dinit == nullptr ||
        f.update == nullptr || f.get_params == nullptr || f.set_params == nullptr)
        f = cipher_functions{};
    return f;
}

// Looks up the provider's own functions for the fetched digest; leaves f
// empty when any is missing.
digest_functions find_digest_functions(const EVP_MD *md) {
    digest_functions f;
    const OSSL_PROVIDER *prov = EVP_MD_get0_provider(md);
    if (prov == nullptr) return f;
    find_functions(prov, OSSL_OP_DIGEST, EVP_MD_get0_name(md),
                   [&f](const OSSL_DISPATCH *d) { take_digest_functions(d, f); });
    f.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    if (f.newctx == nullptr || f.init == nullptr || f.update == nullptr || f.final == nullptr ||
        f.freectx == nullptr)
        f = digest_functions{};
    return f;
}

void load_process_state(process_state &ps) {
    ps.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ps.ccm = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
    ps.sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    ps.gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (ps.group == nullptr || ps.ccm == nullptr || ps.sha256 == nullptr) return;
    ps.direct = find_digest_functions(ps.sha256);
    ps.ccm_direct = find_cipher_functions(ps.ccm);
    if (ps.gcm != nullptr) ps.gcm_direct = find_cipher_functions(ps.gcm);
    if (ps.gcm_direct.final == nullptr) ps.gcm_direct = cipher_functions{};
    // KREL_CCM_LIBRARY (any value) keeps the library's road on a processor
    // with AES instructions too, so that the tests cover both roads.
    ps.aesni = ccm_aesni_available() && getenv("KREL_CCM_LIBRARY") == nullptr;
    BIGNUM *bp = BN_new();
    BIGNUM *gx = BN_new();
    BIGNUM *gy = BN_new();
    const EC_POINT *g = EC_GROUP_get0_generator(ps.group);
    ps.ok = bp != nullptr && gx != nullptr && gy != nullptr && g != nullptr &&
            EC_GROUP_get_curve(ps.group, bp, nullptr, nullptr, nullptr) == 1 &&
            bn_to_bytes(bp, ps.p) && bn_to_bytes(EC_GROUP_get0_order(ps.group), ps.n) &&
            EC_POINT_get_affine_coordinates(ps.group, g, gx, gy, nullptr) == 1 &&
            bn_to_bytes(gx, ps.generator) && bn_to_bytes(gy, ps.generator + FIELD_SIZE);
    BN_free(bp);
    BN_free(gx);
    BN_free(gy);
}

void release_process_state(process_state &ps) {
    EC_GROUP_free(ps.group);
    EVP_CIPHER_free(ps.ccm);
    EVP_CIPHER_free(ps.gcm);
    EVP_MD_free(ps.sha256);
}

void release_thread_state(const process_state &ps, thread_state &ts) {
    if (ts.md_direct != nullptr) ps.direct.freectx(ts.md_direct);
    for (auto &direction : ts.ccm)
        for (ccm_slot &slot : direction) {
            if (slot.ctx != nullptr) ps.ccm_direct.freectx(slot.ctx); // wipes the key schedule
            crypto_wipe(&slot.schedule, sizeof slot.schedule);
            crypto_wipe(slot.key, sizeof slot.key);
        }
    EVP_CIPHER_CTX_free(ts.seal);
    EVP_CIPHER_CTX_free(ts.open);
    EVP_MD_CTX_free(ts.md);
    EC_POINT_free(ts.point);
    EC_POINT_free(ts.result);
    BN_clear_free(ts.scalar);
    BN_free(ts.x);
    BN_free(ts.y);
    BN_CTX_free(ts.bn);
}

// Lifetime of the process state: built on first use (thread-safe), released
// at exit. Its release is registered after the library's own exit handler, so
// it runs before the library shuts down.
struct process_holder {
    process_state state;
    process_holder() { load_process_state(state); }
    ~process_holder() { release_process_state(state); }
    process_holder(const process_holder &) = delete;
    process_holder &operator=(const process_holder &) = delete;
};

process_holder &process_holder_instance() {
    static process_holder holder;
    return holder;
}

// Lifetime of a thread's contexts: released when the thread ends (for the
// main thread at exit, before the process state and the library).
struct thread_holder {
    thread_state state;
    thread_holder() = default;
    ~thread_holder() { release_thread_state(process_holder_instance().state, state); }
    thread_holder(const thread_holder &) = delete;
    thread_holder &operator=(const thread_holder &) = delete;
};

// The library's own error queue is left as it was by the curve operations:
// their failures are reported through the results (a rejected peer key must
// leave nothing behind for a later unrelated check). The message path goes
// without the mark, which costs about as much as a tenth of a short message;
// an open whose tag does not verify does raise an entry, so that path clears
// the queue itself.
struct error_mark {
    error_mark() { ERR_set_mark(); }
    ~error_mark() { ERR_pop_to_mark(); }
    error_mark(const error_mark &) = delete;
    error_mark &operator=(const error_mark &) = delete;
};

const process_state *proc() {
    const process_state &ps = process_holder_instance().state;
    return ps.ok ? &ps : nullptr;
}

thread_state &thr() {
    thread_local thread_holder holder;
    return holder.state;
}

// a < b for two 32-byte big-endian numbers, in time independent of their
// values (it is applied to private keys).
bool ct_less(const uint8_t *a, const uint8_t *b) {
    unsigned borrow = 0;
    for (size_t i = FIELD_SIZE; i-- > 0;) {
        unsigned d = static_cast<unsigned>(a[i]) - b[i] - borrow;
        borrow = (d >> 8) & 1u;
    }
    return borrow != 0;
}

bool ct_is_zero(const uint8_t *a) {
    uint8_t acc = 0;
    for (size_t i = 0; i < FIELD_SIZE; i++)
        acc |= a[i];
    return acc == 0;
}

bool scalar_in_range(const process_state *ps, const uint8_t *k) {
    return !ct_is_zero(k) && ct_less(k, ps->n);
}

bool less_than_p(const process_state *ps, const uint8_t *v) {
    return std::memcmp(v, ps->p, FIELD_SIZE) < 0;
}

// Makes the curve objects of this thread; false on allocation failure.
bool ec_ready(const process_state *ps, thread_state &ts) {
    if (ts.bn == nullptr) ts.bn = BN_CTX_new();
    if (ts.point == nullptr) ts.point = EC_POINT_new(ps->group);
    if (ts.result == nullptr) ts.result = EC_POINT_new(ps->group);
    if (ts.scalar == nullptr) {
        ts.scalar = BN_new();
        if (ts.scalar != nullptr) BN_set_flags(ts.scalar, BN_FLG_CONSTTIME);
    }
    if (ts.x == nullptr) ts.x = BN_new();
    if (ts.y == nullptr) ts.y = BN_new();
    return ts.bn != nullptr && ts.point != nullptr && ts.result != nullptr &&
           ts.scalar != nullptr && ts.x != nullptr && ts.y != nullptr;
}

// Loads 64 bytes into ts.point; fails for coordinates that do not form a
// point on the curve. Bytes that ts.point already holds from the previous
// load are not decoded and checked again.
bool load_point(const process_state *ps, thread_state &ts, const uint8_t *xy) {
    if (ts.checked_valid && std::memcmp(ts.checked, xy, sizeof ts.checked) == 0) return true;
    ts.checked_valid = BN_bin2bn(xy, FIELD_SIZE, ts.x) != nullptr &&
                       BN_bin2bn(xy + FIELD_SIZE, FIELD_SIZE, ts.y) != nullptr &&
                       EC_POINT_set_affine_coordinates(ps->group, ts.point, ts.x, ts.y, ts.bn) == 1;
    if (ts.checked_valid) std::memcpy(ts.checked, xy, sizeof ts.checked);
    return ts.checked_valid;
}

// Scalar multiplication: k * G when base is null, else k * base, into
// ts.result. The scalar is cleared before returning.
bool multiply(const process_state *ps, thread_state &ts, const uint8_t *k, const EC_POINT *base) {
    bool ok = BN_bin2bn(k, FIELD_SIZE, ts.scalar) != nullptr;
    if (ok && base == nullptr)
        ok = EC_POINT_mul(ps->group, ts.result, ts.scalar, nullptr, nullptr, ts.bn) == 1;
    else if (ok)
        ok = EC_POINT_mul(ps->group, ts.result, nullptr, base, ts.scalar, ts.bn) == 1;
    BN_clear(ts.scalar);
    return ok && EC_POINT_is_at_infinity(ps->group, ts.result) == 0;
}

bool result_x(const process_state *ps, thread_state &ts, uint8_t *x_out) {
    return EC_POINT_get_affine_coordinates(ps->group, ts.result, ts.x, nullptr, ts.bn) == 1 &&
           bn_to_bytes(ts.x, x_out);
}

// A shared point and its X are secrets: the point is freed with its words
// wiped (made again for the next multiplication) and X is cleared, so that
// neither outlives the key agreement in the thread's state.
void forget_result(thread_state &ts) {
    EC_POINT_clear_free(ts.result);
    ts.result = nullptr;
    BN_clear(ts.x);
}

bool result_xy(const process_state *ps, thread_state &ts, uint8_t *xy_out) {
    return EC_POINT_get_affine_coordinates(ps->group, ts.result, ts.x, ts.y, ts.bn) == 1 &&
           bn_to_bytes(ts.x, xy_out) && bn_to_bytes(ts.y, xy_out + FIELD_SIZE);
}

// A CCM context of this thread for one direction, made once: cipher, 13-byte
// nonce, 8-byte tag. The generic road, when the provider's own functions are
// not available; it re-keys for every message.
EVP_CIPHER_CTX *ccm_context(const process_state *ps, EVP_CIPHER_CTX *&slot, int enc) {
    if (slot != nullptr) return slot;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return nullptr;
    if (EVP_CipherInit_ex2(c, ps->ccm, nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, CRYPTO_CCM_NONCE_SIZE, nullptr) != 1 ||
        (enc == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CRYPTO_CCM_TAG_SIZE, nullptr) != 1)) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
    }
    slot = c;
    return c;
}

bool evp_seal(const process_state *ps, thread_state &ts, const uint8_t *key, const uint8_t *nonce,
              const uint8_t *in, size_t len, uint8_t *out) {
    EVP_CIPHER_CTX *c = ccm_context(ps, ts.seal, 1);
    if (c == nullptr) return false;
    const int ilen = static_cast<int>(len);
    int outl = 0;
    int fin = 0;
    // The total length goes first on every message: a seal abandoned half
    // way must not leave its state to the next one on this context.
    return EVP_EncryptInit_ex2(c, nullptr, key, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(c, nullptr, &outl, nullptr, ilen) == 1 &&
           EVP_EncryptUpdate(c, out, &outl, in, ilen) == 1 && outl == ilen &&
           EVP_EncryptFinal_ex(c, out + len, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, CRYPTO_CCM_TAG_SIZE, out + len) == 1;
}

// tag: the expected tag, already copied out of the input.
bool evp_open(const process_state *ps, thread_state &ts, const uint8_t *key, const uint8_t *nonce,
              const uint8_t *in, size_t mlen, uint8_t *tag, uint8_t *out) {
    EVP_CIPHER_CTX *c = ccm_context(ps, ts.open, 0);
    if (c == nullptr) return false;
    const int ilen = static_cast<int>(mlen);
    int outl = 0;
    // The tag (and with it its length) must be in place before the key: the
    // key set-up fixes the tag length of the message. Passing the total
    // length on every message also resets the state that a failed open
    // leaves behind.
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CRYPTO_CCM_TAG_SIZE, tag) == 1 &&
           EVP_DecryptInit_ex2(c, nullptr, key, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(c, nullptr, &outl, nullptr, ilen) == 1 &&
           EVP_DecryptUpdate(c, out, &outl, in, ilen) == 1;
}

// a == b for two keys, without an early exit on the first differing byte.
// Two 64-bit words, not a byte loop: forgetting a key compares it with all
// 32 cached slots, which as bytes cost more than the rest of the forget.
bool same_key(const uint8_t *a, const uint8_t *b) {
    static_assert(CRYPTO_AES128_KEY_SIZE == 2 * sizeof(uint64_t), "a key is two words");
    uint64_t wa[2], wb[2];
    std::memcpy(wa, a, sizeof wa);
    std::memcpy(wb, b, sizeof wb);
    return ((wa[0] ^ wb[0]) | (wa[1] ^ wb[1])) == 0;
}

// Slot for a key at this address: the address without its low bits (which
// neighbouring records share), spread by a multiplicative hash.
ccm_slot &slot_for(thread_state &ts, const uint8_t *key, int enc) {
    const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) >> 4;
    return ts.ccm[enc][(a * 0x9E3779B97F4A7C15ull) >> 60];
}
static_assert(CCM_CACHE_SLOTS == 16, "the hash keeps the top four bits");

// A provider context with the nonce and tag lengths set, not yet keyed.
void *new_ccm_context(const cipher_functions &f) {
    void *c = f.newctx(f.provctx);
    if (c == nullptr) return nullptr;
    size_t ivlen = CRYPTO_CCM_NONCE_SIZE;
    OSSL_PARAM lengths[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr,
                                          CRYPTO_CCM_TAG_SIZE),
        OSSL_PARAM_construct_end(),
    };
    if (f.set_params(c, lengths) != 1) {
        f.freectx(c);
        return nullptr;
    }
    return c;
}

// Makes every missing context of one direction. One that cannot be made
// stays missing; a later message on its slot tries again.
void fill_direction(const cipher_functions &f, thread_state &ts, int enc) {
    for (ccm_slot &slot : ts.ccm[enc])
        if (slot.ctx == nullptr) slot.ctx = new_ccm_context(f);
}

// The provider context of the slot, keyed with key and set to direction enc
// with this nonce; null on failure, with the slot then left unkeyed. The nonce
// and tag lengths must be fixed before the first key: the key set-up bakes
// them into the context.
void *keyed_context(const process_state *ps, thread_state &ts, const uint8_t *key,
                    const uint8_t *nonce, int enc) {
    const cipher_functions &f = ps->ccm_direct;
    ccm_slot &slot = slot_for(ts, key, enc);
    if (slot.ctx == nullptr) fill_direction(f, ts, enc);
    if (slot.ctx == nullptr) return nullptr;
    const bool hit = slot.keyed && same_key(slot.key, key);
    slot.keyed = false; // until this message's set-up has succeeded
    auto init = enc ? f.einit : f.dinit;
    if (init(slot.ctx, hit ? nullptr : key, hit ? 0 : CRYPTO_AES128_KEY_SIZE, nonce,
             CRYPTO_CCM_NONCE_SIZE, nullptr) != 1)
        return nullptr;
    if (!hit) std::memcpy(slot.key, key, sizeof slot.key);
    slot.keyed = true;
    return slot.ctx;
}

// The AES-instruction road: the schedule of the slot for this key, expanded
// on a miss. Opening and sealing use the same schedule (CCM only ever
// enciphers), so the slots of direction 0 serve both.
const ccm_aesni_schedule *keyed_schedule(thread_state &ts, const uint8_t *key) {
    ccm_slot &slot = slot_for(ts, key, 0);
    if (!slot.keyed || !same_key(slot.key, key)) {
        ccm_aesni_expand(&slot.schedule, key);
        std::memcpy(slot.key, key, sizeof slot.key);
        slot.keyed = true;
    }
    return &slot.schedule;
}

// Sets the message length. On every message, so that the length a message
// abandoned half way left behind never reaches the next one.
bool direct_length(const cipher_functions &f, void *c, size_t len) {
    size_t outl = 0;
    return f.update(c, nullptr, &outl, len, nullptr, len) == 1;
}

bool direct_seal(const process_state *ps, thread_state &ts, const uint8_t *key,
                 const uint8_t *nonce, const uint8_t *in, size_t len, uint8_t *out) {
    const cipher_functions &f = ps->ccm_direct;
    void *c = keyed_context(ps, ts, key, nonce, 1);
    if (c == nullptr) return false;
    size_t outl = 0;
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len,
                                          CRYPTO_CCM_TAG_SIZE),
        OSSL_PARAM_construct_end(),
    };
    return direct_length(f, c, len) && f.update(c, out, &outl, len, in, len) == 1 &&
           outl == len && f.get_params(c, tag) == 1;
}

bool direct_open(const process_state *ps, thread_state &ts, const uint8_t *key,
                 const uint8_t *nonce, const uint8_t *in, size_t mlen, uint8_t *tag,
                 uint8_t *out) {
    const cipher_functions &f = ps->ccm_direct;
    void *c = keyed_context(ps, ts, key, nonce, 0);
    if (c == nullptr) return false;
    size_t outl = 0;
    OSSL_PARAM expected[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, CRYPTO_CCM_TAG_SIZE),
        OSSL_PARAM_construct_end(),
    };
    return f.set_params(c, expected) == 1 && direct_length(f, c, mlen) &&
           f.update(c, out, &outl, mlen, in, mlen) == 1;
}

// One SHA-256 over the concatenation of pieces, on the thread's digest state.
struct piece {
    const void *data;
    size_t len;
};

bool sha256_pieces(const process_state *ps, thread_state &ts, std::initializer_list<piece> pieces,
                   uint8_t *digest) {
    const digest_functions &f = ps->direct;
    if (f.newctx != nullptr) {
        if (ts.md_direct == nullptr) ts.md_direct = f.newctx(f.provctx);
        if (ts.md_direct == nullptr || f.init(ts.md_direct, nullptr) != 1) return false;
        for (const piece &p : pieces)
            if (f.update(ts.md_direct, static_cast<const unsigned char *>(p.data), p.len) != 1)
                return false;
        size_t dlen = 0;
        return f.final(ts.md_direct, digest, &dlen, CRYPTO_SHA256_SIZE) == 1 &&
               dlen == CRYPTO_SHA256_SIZE;
    }
    if (ts.md == nullptr) ts.md = EVP_MD_CTX_new();
    if (ts.md == nullptr || EVP_DigestInit_ex2(ts.md, ps->sha256, nullptr) != 1) return false;
    for (const piece &p : pieces)
        if (EVP_DigestUpdate(ts.md, p.data, p.len) != 1) return false;
    unsigned int dlen = 0;
    return EVP_DigestFinal_ex(ts.md, digest, &dlen) == 1 && dlen == CRYPTO_SHA256_SIZE;
}

// Puts the thread's digest state back to its start, so that the last value
// it computed (an HMAC output may be a key) does not stay in it.
void forget_digest(const process_state *ps, thread_state &ts) {
    if (ts.md_direct != nullptr)
        ps->direct.init(ts.md_direct, nullptr);
    else if (ts.md != nullptr)
        EVP_DigestInit_ex2(ts.md, ps->sha256, nullptr);
}

// HMAC by its definition over the thread's digest state: two hashes, with
// the key padded to one block. The digest state is reused, so an HMAC costs
// no allocation; keys here are 16 or 32 bytes, a longer one is hashed first.
bool hmac_sha256(const process_state *ps, thread_state &ts, const uint8_t *key, size_t key_len,
                 const void *data, size_t len, uint8_t *mac) {
    uint8_t block[CRYPTO_SHA256_BLOCK_SIZE] = {};
    uint8_t pad[CRYPTO_SHA256_BLOCK_SIZE];
    uint8_t inner[CRYPTO_SHA256_SIZE];
    bool ok = true;
    if (key_len > sizeof block)
        ok = sha256_pieces(ps, ts, {{key, key_len}}, block);
    else if (key_len != 0)
        std::memcpy(block, key, key_len);
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
    ok = ok && sha256_pieces(ps, ts, {{pad, sizeof pad}, {data, len}}, inner);
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
    ok = ok && sha256_pieces(ps, ts, {{pad, sizeof pad}, {inner, sizeof inner}}, inner);
    if (ok) std::memcpy(mac, inner, sizeof inner);
    forget_digest(ps, ts);
    crypto_wipe(block, sizeof block);
    crypto_wipe(pad, sizeof pad);
    crypto_wipe(inner, sizeof inner);
    return ok;
}

// Draws of the system's random source, in the form key generation takes.
int system_rng(uint8_t *dest, unsigned int size) {
    return crypto_random(dest, size);
}

// A key pair drawn by rejection from rng; see crypto_p256_make_key.
int make_key_from(crypto_rng_fn rng, uint8_t *public_key, uint8_t *private_key) {
    const process_state *ps = proc();
    if (rng == nullptr || ps == nullptr || public_key == nullptr || private_key == nullptr)
        return 0;
    uint8_t k[FIELD_SIZE];
    int result = 0;
    for (int draw = 0; draw < KEYGEN_MAX_DRAWS; draw++) {
        if (rng(k, sizeof k) != 1) break;
        if (!scalar_in_range(ps, k)) continue;
        result = crypto_p256_compute_public_key(k, public_key);
        if (result == 1) std::memcpy(private_key, k, sizeof k);
        break;
    }
    crypto_wipe(k, sizeof k);
    return result;
}

} // namespace

// The library's context behind a key: the provider's own context when its
// functions could be found (a message then costs the cipher calls alone,
// without the generic interface's checks and parameter building around each
// one), else a generic one. A message re-sets only the nonce and the
// direction, never the key: the key schedule and GHASH table stay.
struct crypto_gcm {
    void *direct;
    EVP_CIPHER_CTX *evp;
};

namespace {

bool gcm_args_ok(const uint8_t *nonce, const uint8_t *ad, size_t ad_len, const uint8_t *in,
                 size_t len, const uint8_t *out) {
    return nonce != nullptr && out != nullptr && (ad != nullptr || ad_len == 0) &&
           (in != nullptr || len == 0) && ad_len <= CRYPTO_GCM_MAX_PAYLOAD;
}

// The steps sealing and opening share: the nonce, the associated data and
// the len bytes of the body (enc 1 seals, 0 opens).
bool evp_gcm_update(EVP_CIPHER_CTX *c, int enc, const uint8_t *nonce, const uint8_t *ad,
                    size_t ad_len, const uint8_t *in, size_t len, uint8_t *out) {
    int outl = 0;
    return EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, enc, nullptr) == 1 &&
           (ad_len == 0 ||
            EVP_CipherUpdate(c, nullptr, &outl, ad, static_cast<int>(ad_len)) == 1) &&
           (len == 0 || (EVP_CipherUpdate(c, out, &outl, in, static_cast<int>(len)) == 1 &&
                         outl == static_cast<int>(len)));
}

bool evp_gcm_seal(EVP_CIPHER_CTX *c, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                  const uint8_t *in, size_t len, uint8_t *out) {
    int outl = 0;
    return evp_gcm_update(c, 1, nonce, ad, ad_len, in, len, out) &&
           EVP_CipherFinal_ex(c, out + len, &outl) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, CRYPTO_GCM_TAG_SIZE, out + len) == 1;
}

// len: bytes without the tag; tag: the expected tag, copied out of the input.
bool evp_gcm_open(EVP_CIPHER_CTX *c, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                  const uint8_t *in, size_t len, uint8_t *tag, uint8_t *out) {
    int outl = 0;
    return evp_gcm_update(c, 0, nonce, ad, ad_len, in, len, out) &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, CRYPTO_GCM_TAG_SIZE, tag) == 1 &&
           EVP_CipherFinal_ex(c, out + len, &outl) == 1;
}

// Nonce, additional data and data through the provider's functions: the
// update with no output buffer takes additional data (its output size must
// still cover the input).
bool direct_gcm_update(const cipher_functions &f, void *c, const uint8_t *nonce, int enc,
                       const uint8_t *ad, size_t ad_len, const uint8_t *in, size_t len,
                       uint8_t *out) {
    size_t outl = 0;
    return (enc ? f.einit : f.dinit)(c, nullptr, 0, nonce, CRYPTO_GCM_NONCE_SIZE, nullptr) == 1 &&
           (ad_len == 0 || f.update(c, nullptr, &outl, ad_len, ad, ad_len) == 1) &&
           (len == 0 || (f.update(c, out, &outl, len, in, len) == 1 && outl == len));
}

bool direct_gcm_seal(const cipher_functions &f, void *c, const uint8_t *nonce, const uint8_t *ad,
                     size_t ad_len, const uint8_t *in, size_t len, uint8_t *out) {
    size_t outl = 0;
    OSSL_PARAM tag[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + len,
                                          CRYPTO_GCM_TAG_SIZE),
        OSSL_PARAM_construct_end(),
    };
    return direct_gcm_update(f, c, nonce, 1, ad, ad_len, in, len, out) &&
           f.final(c, out + len, &outl, 0) == 1 && f.get_params(c, tag) == 1;
}

bool direct_gcm_open(const cipher_functions &f, void *c, const uint8_t *nonce, const uint8_t *ad,
                     size_t ad_len, const uint8_t *in, size_t len, uint8_t *tag, uint8_t *out) {
    size_t outl = 0;
    OSSL_PARAM expected[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, CRYPTO_GCM_TAG_SIZE),
        OSSL_PARAM_construct_end(),
    };
    return direct_gcm_update(f, c, nonce, 0, ad, ad_len, in, len, out) &&
           f.set_params(c, expected) == 1 && f.final(c, out + len, &outl, 0) == 1;
}

} // namespace

void crypto_set_rng(crypto_rng_fn rng) {
    g_rng.store(rng);
}

int crypto_p256_compute_public_key(const uint8_t *private_key, uint8_t *public_key) {
    const process_state *ps = proc();
    if (ps == nullptr || private_key == nullptr || public_key == nullptr) return 0;
    if (!scalar_in_range(ps, private_key)) return 0;
    error_mark mark;
    thread_state &ts = thr();
    uint8_t xy[CRYPTO_P256_PUBLIC_SIZE];
    if (!ec_ready(ps, ts) || !multiply(ps, ts, private_key, nullptr) || !result_xy(ps, ts, xy))
        return 0;
    std::memcpy(public_key, xy, sizeof xy);
    return 1;
}

int crypto_p256_make_key(uint8_t *public_key, uint8_t *private_key) {
    return make_key_from(g_rng.load(), public_key, private_key);
}

int crypto_p256_generate_key(uint8_t *public_key, uint8_t *private_key) {
    return make_key_from(system_rng, public_key, private_key);
}

int crypto_p256_valid_public_key(const uint8_t *public_key) {
    const process_state *ps = proc();
    if (ps == nullptr || public_key == nullptr) return CRYPTO_PUBKEY_ZERO;
    if (std::memcmp(public_key, ps->generator, CRYPTO_P256_PUBLIC_SIZE) == 0)
        return CRYPTO_PUBKEY_IS_GENERATOR;
    if (ct_is_zero(public_key) && ct_is_zero(public_key + FIELD_SIZE)) return CRYPTO_PUBKEY_ZERO;
    if (!less_than_p(ps, public_key) || !less_than_p(ps, public_key + FIELD_SIZE))
        return CRYPTO_PUBKEY_RANGE;
    error_mark mark;
    thread_state &ts = thr();
    if (!ec_ready(ps, ts) || !load_point(ps, ts, public_key)) return CRYPTO_PUBKEY_NOT_ON_CURVE;
    return CRYPTO_PUBKEY_VALID;
}

int crypto_p256_shared_secret(const uint8_t *peer_public_key, const uint8_t *private_key,
                              uint8_t *secret) {
    const process_state *ps = proc();
    if (ps == nullptr || peer_public_key == nullptr || private_key == nullptr || secret == nullptr)
        return 0;
    if (!scalar_in_range(ps, private_key)) return 0;
    error_mark mark;
    thread_state &ts = thr();
    uint8_t x[CRYPTO_P256_SECRET_SIZE];
    int ok = ec_ready(ps, ts) && load_point(ps, ts, peer_public_key) &&
             multiply(ps, ts, private_key, ts.point) && result_x(ps, ts, x);
    if (ok) std::memcpy(secret, x, sizeof x);
    crypto_wipe(x, sizeof x);
    if (ts.result != nullptr) forget_result(ts);
    return ok;
}

int crypto_ccm_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
                    uint8_t *out) {
    const process_state *ps = proc();
    if (ps == nullptr || key == nullptr || nonce == nullptr || out == nullptr ||
        (in == nullptr && len != 0) || len > CRYPTO_CCM_MAX_PAYLOAD)
        return 0;
    const uint8_t empty = 0;
    const uint8_t *src = in != nullptr ? in : &empty;
    thread_state &ts = thr();
    if (ps->aesni) {
        ccm_aesni_seal(keyed_schedule(ts, key), nonce, src, len, out);
        return 1;
    }
    if (ps->ccm_direct.newctx != nullptr) return direct_seal(ps, ts, key, nonce, src, len, out);
    return evp_seal(ps, ts, key, nonce, src, len, out);
}

int crypto_ccm_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
                    uint8_t *out) {
    const process_state *ps = proc();
    if (ps == nullptr || key == nullptr || nonce == nullptr || in == nullptr || out == nullptr ||
        len < CRYPTO_CCM_TAG_SIZE || len > CRYPTO_CCM_MAX_PAYLOAD + CRYPTO_CCM_TAG_SIZE)
        return 0;
    const size_t mlen = len - CRYPTO_CCM_TAG_SIZE;
    // The expected tag is copied out first because out may overlap in.
    uint8_t tag[CRYPTO_CCM_TAG_SIZE];
    std::memcpy(tag, in + mlen, sizeof tag);
    thread_state &ts = thr();
    if (ps->aesni) return ccm_aesni_open(keyed_schedule(ts, key), nonce, in, mlen, tag, out);
    const bool opened = ps->ccm_direct.newctx != nullptr
                            ? direct_open(ps, ts, key, nonce, in, mlen, tag, out)
                            : evp_open(ps, ts, key, nonce, in, mlen, tag, out);
    // Every forged datagram and every message sealed in the previous second
    // fails here once; their entries must not pile up in the thread's queue.
    if (!opened) ERR_clear_error();
    return opened;
}

void crypto_ccm_forget(const uint8_t *key) {
    const process_state *ps = proc();
    if (ps == nullptr || key == nullptr) return;
    thread_state &ts = thr();
    static constexpr uint8_t zero_key[CRYPTO_AES128_KEY_SIZE] = {};
    static constexpr uint8_t zero_nonce[CRYPTO_CCM_NONCE_SIZE] = {};
    const cipher_functions &f = ps->ccm_direct;
    for (int enc = 0; enc < 2; enc++)
        for (ccm_slot &slot : ts.ccm[enc]) {
            if (!same_key(slot.key, key)) continue;
            if (slot.ctx != nullptr) {
                auto init = enc ? f.einit : f.dinit;
                init(slot.ctx, zero_key, sizeof zero_key, zero_nonce, sizeof zero_nonce, nullptr);
            }
            crypto_wipe(&slot.schedule, sizeof slot.schedule);
            crypto_wipe(slot.key, sizeof slot.key);
            slot.keyed = false;
        }
    // The generic road keys its two contexts for every message: whatever
    // key they hold last goes the same way.
    for (EVP_CIPHER_CTX *c : {ts.seal, ts.open})
        if (c != nullptr) EVP_CipherInit_ex2(c, nullptr, zero_key, zero_nonce, -1, nullptr);
}

bool crypto_ccm_on_aes_instructions(void) {
    const process_state *ps = proc();
    return ps != nullptr && ps->aesni;
}

int crypto_ccm_key_copies(const uint8_t *key) {
    const process_state *ps = proc();
    if (ps == nullptr || key == nullptr) return 0;
    int copies = 0;
    for (const auto &direction : thr().ccm)
        for (const ccm_slot &slot : direction)
            if (slot.keyed && same_key(slot.key, key)) copies++;
    return copies;
}

int crypto_ccm_key_id(const uint8_t *key, uint8_t *id) {
    const process_state *ps = proc();
    if (ps == nullptr || key == nullptr || id == nullptr) return 0;
    thread_state &ts = thr();
    if (ps->aesni) {
        ccm_aesni_block(keyed_schedule(ts, key), KEY_ID_BLOCK, id);
        return 1;
    }
    uint8_t digest[CRYPTO_SHA256_SIZE];
    const bool ok = sha256_pieces(ps, ts, {{key, CRYPTO_AES128_KEY_SIZE}}, digest);
    if (ok) std::memcpy(id, digest, CRYPTO_CCM_KEY_ID_SIZE);
    crypto_wipe(digest, sizeof digest);
    return ok;
}

int crypto_sha256(const void *data, size_t len, uint8_t *digest) {
    const process_state *ps = proc();
    if (ps == nullptr || digest == nullptr || (data == nullptr && len != 0)) return 0;
    return sha256_pieces(ps, thr(), {{data, len}}, digest);
}

int crypto_hmac_sha256(const uint8_t *key, size_t key_len, const void *data, size_t len,
                       uint8_t *mac) {
    const process_state *ps = proc();
    if (ps == nullptr || mac == nullptr || (key == nullptr && key_len != 0) ||
        (data == nullptr && len != 0))
        return 0;
    return hmac_sha256(ps, thr(), key, key_len, data, len, mac);
}

int crypto_hkdf2(const uint8_t *ck, const uint8_t *ikm, size_t ikm_len, uint8_t *out1,
                 uint8_t *out2) {
    const process_state *ps = proc();
    if (ps == nullptr || ck == nullptr || out1 == nullptr || out2 == nullptr ||
        (ikm == nullptr && ikm_len != 0))
        return 0;
    thread_state &ts = thr();
    uint8_t temp[CRYPTO_SHA256_SIZE];
    uint8_t first[CRYPTO_SHA256_SIZE + 1];
    uint8_t second[CRYPTO_SHA256_SIZE];
    const uint8_t one = 0x01;
    const bool ok = hmac_sha256(ps, ts, ck, CRYPTO_SHA256_SIZE, ikm, ikm_len, temp) &&
                    hmac_sha256(ps, ts, temp, sizeof temp, &one, 1, first) &&
                    (first[CRYPTO_SHA256_SIZE] = 0x02,
                     hmac_sha256(ps, ts, temp, sizeof temp, first, sizeof first, second));
    // The outputs are written last, so that either may be ck itself.
    if (ok) {
        std::memcpy(out1, first, CRYPTO_SHA256_SIZE);
        std::memcpy(out2, second, CRYPTO_SHA256_SIZE);
    } else {
        crypto_wipe(out1, CRYPTO_SHA256_SIZE);
        crypto_wipe(out2, CRYPTO_SHA256_SIZE);
    }
    crypto_wipe(temp, sizeof temp);
    crypto_wipe(first, sizeof first);
    crypto_wipe(second, sizeof second);
    return ok;
}

crypto_gcm *crypto_gcm_new(const uint8_t *key) {
    const process_state *ps = proc();
    if (ps == nullptr || ps->gcm == nullptr || key == nullptr) return nullptr;
    auto *g = static_cast<crypto_gcm *>(calloc(1, sizeof(crypto_gcm)));
    if (g == nullptr) return nullptr;
    const cipher_functions &f = ps->gcm_direct;
    bool ok;
    if (f.newctx != nullptr) {
        g->direct = f.newctx(f.provctx);
        ok = g->direct != nullptr &&
             f.einit(g->direct, key, CRYPTO_AES256_KEY_SIZE, nullptr, 0, nullptr) == 1;
    } else {
        g->evp = EVP_CIPHER_CTX_new();
        ok = g->evp != nullptr &&
             EVP_CipherInit_ex2(g->evp, ps->gcm, key, nullptr, 1, nullptr) == 1;
    }
    if (!ok) {
        crypto_gcm_free(g);
        return nullptr;
    }
    return g;
}

void crypto_gcm_free(crypto_gcm *g) {
    if (g == nullptr) return;
    // Both free functions wipe the key schedule.
    if (g->direct != nullptr) proc()->gcm_direct.freectx(g->direct);
    EVP_CIPHER_CTX_free(g->evp);
    free(g);
}

int crypto_gcm_seal(crypto_gcm *g, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                    const uint8_t *in, size_t len, uint8_t *out) {
    if (g == nullptr || !gcm_args_ok(nonce, ad, ad_len, in, len, out) ||
        len > CRYPTO_GCM_MAX_PAYLOAD)
        return 0;
    if (g->direct != nullptr)
        return direct_gcm_seal(proc()->gcm_direct, g->direct, nonce, ad, ad_len, in, len, out);
    return evp_gcm_seal(g->evp, nonce, ad, ad_len, in, len, out);
}

int crypto_gcm_open(crypto_gcm *g, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                    const uint8_t *in, size_t len, uint8_t *out) {
    if (g == nullptr || !gcm_args_ok(nonce, ad, ad_len, in, len, out) || in == nullptr ||
        len < CRYPTO_GCM_TAG_SIZE || len - CRYPTO_GCM_TAG_SIZE > CRYPTO_GCM_MAX_PAYLOAD)
        return 0;
    const size_t mlen = len - CRYPTO_GCM_TAG_SIZE;
    // Copied out first because out may overlap in.
    uint8_t tag[CRYPTO_GCM_TAG_SIZE];
    std::memcpy(tag, in + mlen, sizeof tag);
    const bool opened =
        g->direct != nullptr
            ? direct_gcm_open(proc()->gcm_direct, g->direct, nonce, ad, ad_len, in, mlen, tag, out)
            : evp_gcm_open(g->evp, nonce, ad, ad_len, in, mlen, tag, out);
    // A forged message may raise an entry in the thread's error queue; clear
    // it so that floods do not pile entries up.
    if (!opened) ERR_clear_error();
    return opened;
}

namespace {

// One message under a context made and released (wiped) around it.
template <class Op>
int with_one_time_key(const uint8_t *key, Op op) {
    crypto_gcm *g = crypto_gcm_new(key);
    const int ok = op(g);
    crypto_gcm_free(g);
    return ok;
}

} // namespace

int crypto_gcm_seal_once(const uint8_t *key, const uint8_t *nonce, const uint8_t *ad,
                         size_t ad_len, const uint8_t *in, size_t len, uint8_t *out) {
    return with_one_time_key(
        key, [&](crypto_gcm *g) { return crypto_gcm_seal(g, nonce, ad, ad_len, in, len, out); });
}

int crypto_gcm_open_once(const uint8_t *key, const uint8_t *nonce, const uint8_t *ad,
                         size_t ad_len, const uint8_t *in, size_t len, uint8_t *out) {
    return with_one_time_key(
        key, [&](crypto_gcm *g) { return crypto_gcm_open(g, nonce, ad, ad_len, in, len, out); });
}

int crypto_random(uint8_t *dest, size_t len) {
    if (dest == nullptr && len != 0) return 0;
    size_t got = 0;
    while (got < len) {
        const ssize_t n = getrandom(dest + got, len - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += static_cast<size_t>(n);
    }
    return 1;
}

bool crypto_equal(const void *a, const void *b, size_t len) {
    return CRYPTO_memcmp(a, b, len) == 0;
}

void crypto_wipe(void *p, size_t n) {
    if (p != nullptr) OPENSSL_cleanse(p, n);
}

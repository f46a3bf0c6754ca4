#include "ref_openssl.h"

#include "bench_common.h"

#include <cstdlib>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

struct ref_ccm {
    EVP_CIPHER *cipher;
    EVP_CIPHER_CTX *seal;
    EVP_CIPHER_CTX *open;
    // Set when the key was loaded at creation; seal and open then pass a null key, which keeps the
    // expanded key already in the context.
    bool keyed;
};

// A context for one direction: cipher, nonce length and tag length, which
// CCM needs before the key; then the key when there is one.
static EVP_CIPHER_CTX *ccm_direction(EVP_CIPHER *cipher, int enc, const uint8_t *key) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (c == nullptr) return nullptr;
    if (EVP_CipherInit_ex2(c, cipher, nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 8, nullptr) != 1 ||
        (key != nullptr && EVP_CipherInit_ex2(c, nullptr, key, nullptr, enc, nullptr) != 1)) {
        EVP_CIPHER_CTX_free(c);
        return nullptr;
    }
    return c;
}

static ref_ccm *ccm_new(const uint8_t *key) {
    auto *r = static_cast<ref_ccm *>(calloc(1, sizeof(ref_ccm)));
    if (r == nullptr) return nullptr;
    r->cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
    r->keyed = key != nullptr;
    if (r->cipher != nullptr) {
        r->seal = ccm_direction(r->cipher, 1, key);
        r->open = ccm_direction(r->cipher, 0, key);
    }
    // Also catches a failed cipher fetch, since both contexts are then still null from calloc.
    if (r->seal == nullptr || r->open == nullptr) {
        ref_ccm_free(r);
        return nullptr;
    }
    return r;
}

ref_ccm *ref_ccm_new(void) {
    return ccm_new(nullptr);
}

ref_ccm *ref_ccm_new_keyed(const uint8_t key[16]) {
    return ccm_new(key);
}

void ref_ccm_free(ref_ccm *r) {
    if (r == nullptr) return;
    EVP_CIPHER_CTX_free(r->seal);
    EVP_CIPHER_CTX_free(r->open);
    EVP_CIPHER_free(r->cipher);
    free(r);
}

int ref_ccm_seal(ref_ccm *r, const uint8_t *key, const uint8_t nonce[13], const uint8_t *in,
                 size_t len, uint8_t *out) {
    EVP_CIPHER_CTX *c = r->seal;
    int outl = 0;
    if (EVP_EncryptInit_ex2(c, nullptr, r->keyed ? nullptr : key, nonce, nullptr) != 1) return 0;
    // CCM authenticates the message length in its first block, so the total must be announced,
    // with null buffers, before any data.
    if (EVP_EncryptUpdate(c, nullptr, &outl, nullptr, static_cast<int>(len)) != 1) return 0;
    if (EVP_EncryptUpdate(c, out, &outl, in, static_cast<int>(len)) != 1) return 0;
    if (EVP_EncryptFinal_ex(c, out + outl, &outl) != 1) return 0;
    // The tag follows the ciphertext: for len 20 it lands in out[20..27], so out needs len + 8
    // bytes.
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 8, out + len);
}

int ref_ccm_open(ref_ccm *r, const uint8_t *key, const uint8_t nonce[13], const uint8_t *in,
                 size_t len, uint8_t *out) {
    // Without this check the unsigned subtraction below would wrap for inputs shorter than a tag.
    if (len < 8) return 0;
    EVP_CIPHER_CTX *c = r->open;
    size_t n = len - 8;
    uint8_t tag[8];
    std::memcpy(tag, in + n, 8);
    int outl = 0;
    // The expected tag has to be in place before the ciphertext is processed.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 8, tag) != 1) return 0;
    if (EVP_DecryptInit_ex2(c, nullptr, r->keyed ? nullptr : key, nonce, nullptr) != 1) return 0;
    if (EVP_DecryptUpdate(c, nullptr, &outl, nullptr, static_cast<int>(n)) != 1) return 0;
    // In CCM this single update decrypts and verifies the tag, so its result is the verdict and no
    // final call follows.
    return EVP_DecryptUpdate(c, out, &outl, in, static_cast<int>(n)) == 1 ? 1 : 0;
}

struct ref_ecdh {
    EC_GROUP *group;
    BN_CTX *bn;
    BIGNUM *priv;
    BIGNUM *x;
    EC_POINT *peer;
    EC_POINT *shared;
};

ref_ecdh *ref_ecdh_new(const uint8_t own_private[32]) {
    auto *r = static_cast<ref_ecdh *>(calloc(1, sizeof(ref_ecdh)));
    if (r == nullptr) return nullptr;
    r->group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    r->bn = BN_CTX_new();
    r->priv = BN_bin2bn(own_private, 32, nullptr);
    r->x = BN_new();
    if (r->group != nullptr) {
        r->peer = EC_POINT_new(r->group);
        r->shared = EC_POINT_new(r->group);
    }
    // A missing group shows up here as null points, as they are created only when it exists.
    if (r->bn == nullptr || r->priv == nullptr || r->x == nullptr || r->peer == nullptr ||
        r->shared == nullptr) {
        ref_ecdh_free(r);
        return nullptr;
    }
    // Makes the bignum routines that look at this flag take their constant-time paths for the
    // private scalar.
    BN_set_flags(r->priv, BN_FLG_CONSTTIME);
    return r;
}

void ref_ecdh_free(ref_ecdh *r) {
    if (r == nullptr) return;
    EC_POINT_free(r->shared);
    EC_POINT_free(r->peer);
    BN_free(r->x);
    // Wipes the private scalar before releasing it.
    BN_clear_free(r->priv);
    BN_CTX_free(r->bn);
    EC_GROUP_free(r->group);
    free(r);
}

int ref_ecdh_agree(ref_ecdh *r, const uint8_t peer_public[64], uint8_t secret[32]) {
    uint8_t point[65];
    point[0] = 0x04; // uncompressed
    std::memcpy(point + 1, peer_public, 64);
    // Decoding an uncompressed point refuses coordinates not below p and
    // points that are not on the curve; infinity has no such encoding.
    if (EC_POINT_oct2point(r->group, r->peer, point, sizeof(point), r->bn) != 1) return 0;
    if (EC_POINT_mul(r->group, r->shared, nullptr, r->peer, r->priv, r->bn) != 1) return 0;
    // Infinity has no X coordinate; a zero private scalar, for example, ends here.
    if (EC_POINT_is_at_infinity(r->group, r->shared)) return 0;
    if (EC_POINT_get_affine_coordinates(r->group, r->shared, r->x, nullptr, r->bn) != 1) return 0;
    // Pads on the left, so an X that fits in 31 bytes still fills all 32, with a leading zero.
    return BN_bn2binpad(r->x, secret, 32) == 32 ? 1 : 0;
}

bool ref_ecdh_case(benchmark::State &state, const uint8_t own_private[32],
                   const uint8_t peer_public[64], uint8_t secret[32]) {
    ref_ecdh *r = ref_ecdh_new(own_private);
    if (r == nullptr) {
        state.SkipWithError("OpenSSL could not load the key pair");
        return false;
    }
    bool ok = true;
    for (auto _ : state) {
        // Accumulates over the iterations, so a later success cannot hide an earlier failure.
        ok &= ref_ecdh_agree(r, peer_public, secret) == 1;
        benchmark::DoNotOptimize(secret);
    }
    ref_ecdh_free(r);
    if (!ok) state.SkipWithError("OpenSSL validation or ECDH failed");
    bench_set_per_iter(state, 1);
    return ok;
}

// ---- AES-256-GCM ------------------------------------------------------------

namespace {
constexpr int kGcmAd = 16;  // the data message's header
constexpr int kGcmTag = 16;
} // namespace

bool ref_gcm_init(ref_gcm *r, const uint8_t *key, int enc) {
    r->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    r->ctx = EVP_CIPHER_CTX_new();
    return r->cipher != nullptr && r->ctx != nullptr &&
           EVP_CipherInit_ex2(r->ctx, r->cipher, key, nullptr, enc, nullptr) == 1;
}

void ref_gcm_free(ref_gcm *r) {
    EVP_CIPHER_CTX_free(r->ctx);
    EVP_CIPHER_free(r->cipher);
}

bool ref_gcm_seal(ref_gcm *r, const uint8_t *nonce, const uint8_t *ad, const uint8_t *in,
                  size_t len, uint8_t *out) {
    int outl = 0;
    const int n = static_cast<int>(len);
    return EVP_EncryptInit_ex2(r->ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(r->ctx, nullptr, &outl, ad, kGcmAd) == 1 &&
           EVP_EncryptUpdate(r->ctx, out, &outl, in, n) == 1 &&
           EVP_EncryptFinal_ex(r->ctx, out + len, &outl) == 1 &&
           EVP_CIPHER_CTX_ctrl(r->ctx, EVP_CTRL_AEAD_GET_TAG, kGcmTag, out + len) == 1;
}

bool ref_gcm_open(ref_gcm *r, const uint8_t *nonce, const uint8_t *ad, const uint8_t *in,
                  size_t len, uint8_t *out) {
    int outl = 0;
    const int n = static_cast<int>(len);
    return EVP_DecryptInit_ex2(r->ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(r->ctx, nullptr, &outl, ad, kGcmAd) == 1 &&
           EVP_DecryptUpdate(r->ctx, out, &outl, in, n) == 1 &&
           EVP_CIPHER_CTX_ctrl(r->ctx, EVP_CTRL_AEAD_SET_TAG, kGcmTag,
                               const_cast<uint8_t *>(in + len)) == 1 &&
           EVP_DecryptFinal_ex(r->ctx, out + len, &outl) == 1;
}


// OpenSSL references for the sealing, key agreement and handshake families.
// They are written as the leanest straightforward use of libcrypto's public
// interface, so that they stand for what the library itself can do: the
// algorithms are fetched once and the working contexts made once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/types.h>

namespace benchmark {
class State;
}

// AES-128-CCM with a 13-byte nonce, an 8-byte tag and no associated data:
// one context per direction, made once with the nonce and tag lengths.
// Keyed once (ref_ccm_new_keyed), a message sets only its nonce and lengths:
// the best a connection can do, since its key changes only at a handshake.
// Without a key (ref_ccm_new), every message passes its key and re-keys.
struct ref_ccm;

ref_ccm *ref_ccm_new(void);
// key: 16 bytes, used by every message of this reference.
ref_ccm *ref_ccm_new_keyed(const uint8_t key[16]);
void ref_ccm_free(ref_ccm *r);
// Seals len bytes into out: len encrypted bytes and the tag. 1 on success.
// key is ignored by a keyed reference and may then be null.
int ref_ccm_seal(ref_ccm *r, const uint8_t *key, const uint8_t nonce[13], const uint8_t *in,
                 size_t len, uint8_t *out);
// Opens len bytes (the last 8 the tag) into out. 1 only when the tag verifies.
int ref_ccm_open(ref_ccm *r, const uint8_t *key, const uint8_t nonce[13], const uint8_t *in,
                 size_t len, uint8_t *out);

// P-256 validation of a raw 64-byte peer key (coordinates below p, point on
// the curve: the checks of our key validation) followed by ECDH with a fixed
// own private key, through libcrypto's curve-point interface with the group,
// the number context and the points made once. (The EVP_PKEY road builds key
// objects and a group for every call and costs about twice as much.)
struct ref_ecdh;

// own_private: 32-byte scalar, big-endian.
ref_ecdh *ref_ecdh_new(const uint8_t own_private[32]);
void ref_ecdh_free(ref_ecdh *r);
// Validates peer_public and derives the 32-byte shared X coordinate. 1 on
// success.
int ref_ecdh_agree(ref_ecdh *r, const uint8_t peer_public[64], uint8_t secret[32]);

// The reference case of the key agreement and handshake families: once per
// iteration of `state`, ref_ecdh_agree of peer_public under own_private; the
// secret of the last iteration is left in `secret`. false, with the case
// marked as skipped, when OpenSSL cannot load the key or any agreement fails.
bool ref_ecdh_case(benchmark::State &state, const uint8_t own_private[32],
                   const uint8_t peer_public[64], uint8_t secret[32]);

// AES-256-GCM keyed once with a 16-byte tag, 16 bytes of additional data
// and a 12-byte nonce, as a net-wire data message uses it: the leanest use
// of the library's interface (the cipher fetched and the key set once; a
// message sets only its nonce).
struct ref_gcm {
    EVP_CIPHER *cipher = nullptr;
    EVP_CIPHER_CTX *ctx = nullptr;
};

// enc 1 for sealing, 0 for opening; key is 32 bytes. false on failure.
bool ref_gcm_init(ref_gcm *r, const uint8_t *key, int enc);
void ref_gcm_free(ref_gcm *r);
// Seals len bytes into out: len encrypted bytes, then the tag.
bool ref_gcm_seal(ref_gcm *r, const uint8_t *nonce, const uint8_t *ad, const uint8_t *in,
                  size_t len, uint8_t *out);
// Opens len bytes followed by their tag into out; true only when it verifies.
bool ref_gcm_open(ref_gcm *r, const uint8_t *nonce, const uint8_t *ad, const uint8_t *in,
                  size_t len, uint8_t *out);

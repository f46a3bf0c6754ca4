// The cryptographic primitives of the two wires, and nothing more: P-256
// keys, their check and ECDH; AES-128-CCM with a 13-byte nonce, an 8-byte tag
// and no associated data (the inproc wire); SHA-256, HMAC-SHA256, the
// handshake's HKDF and AES-256-GCM with a 12-byte nonce and a 16-byte tag
// (the net wire); the system's random bytes and a wipe for secrets. This is
// the only module that sees the cryptographic library. Where the processor
// has AES instructions, AES-128-CCM runs on them (ccm_aesni) instead of the
// library, with the same results.
//
// Results follow the curve and cipher conventions the secure channel was
// written against: 1 for success and 0 for failure, except the public key
// check, which gives 0 for a valid key and a negative code otherwise.
//
// Threads: the curve and the algorithms are fetched once per process; the
// cipher and digest working contexts are kept per thread and reused, so no
// message costs a heap allocation once a thread has sealed, opened and hashed
// once. Lazy set-up is safe against concurrent first use.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CRYPTO_P256_PRIVATE_SIZE = 32; // scalar, big-endian
inline constexpr size_t CRYPTO_P256_PUBLIC_SIZE = 64;  // X then Y, big-endian
inline constexpr size_t CRYPTO_P256_SECRET_SIZE = 32;  // X of the shared point
inline constexpr size_t CRYPTO_AES128_KEY_SIZE = 16;
inline constexpr size_t CRYPTO_CCM_NONCE_SIZE = 13;
inline constexpr size_t CRYPTO_CCM_TAG_SIZE = 8;
// CCM with a 13-byte nonce has a 2-byte length field.
inline constexpr size_t CRYPTO_CCM_MAX_PAYLOAD = 65535;
inline constexpr size_t CRYPTO_CCM_KEY_ID_SIZE = 16; // see crypto_ccm_key_id
inline constexpr size_t CRYPTO_SHA256_SIZE = 32;
inline constexpr size_t CRYPTO_SHA256_BLOCK_SIZE = 64; // HMAC pads its key to one block
inline constexpr size_t CRYPTO_AES256_KEY_SIZE = 32;
inline constexpr size_t CRYPTO_GCM_NONCE_SIZE = 12;
inline constexpr size_t CRYPTO_GCM_TAG_SIZE = 16;
// GCM's own bound on one message is near 64 GiB; a datagram is far below
// this, which also keeps every length inside the library's int.
inline constexpr size_t CRYPTO_GCM_MAX_PAYLOAD = 65535;

// Codes of crypto_p256_valid_public_key, checked in this order.
inline constexpr int CRYPTO_PUBKEY_VALID = 0;
inline constexpr int CRYPTO_PUBKEY_IS_GENERATOR = -4; // the 64 bytes are G itself
inline constexpr int CRYPTO_PUBKEY_ZERO = -1;         // both coordinates zero
inline constexpr int CRYPTO_PUBKEY_RANGE = -2;        // X or Y not below p
inline constexpr int CRYPTO_PUBKEY_NOT_ON_CURVE = -3; // y^2 != x^3 - 3x + b

// Random source for key generation: fill size bytes at dest, 1 on success and
// 0 on failure.
typedef int (*crypto_rng_fn)(uint8_t *dest, unsigned int size);

// Installs the random source that key generation draws from, process-wide,
// for the life of the process. Null uninstalls it (key generation then fails).
void crypto_set_rng(crypto_rng_fn rng);

// Fresh key pair: a private key uniform in 1..n-1, drawn by rejection from the
// installed random source, and its public key. 1 on success; 0 when no source
// is installed, the source fails or the curve arithmetic fails. On failure the
// outputs may hold partial bytes.
int crypto_p256_make_key(uint8_t *public_key, uint8_t *private_key);

// Public key (64 bytes) of a private key (32 bytes). 0 for a private key of 0
// or not below the group order, or on a library failure; public_key is then
// not written. 1 on success.
int crypto_p256_compute_public_key(const uint8_t *private_key, uint8_t *public_key);

// Checks 64 bytes as a P-256 public key: one of the CRYPTO_PUBKEY_* codes.
int crypto_p256_valid_public_key(const uint8_t *public_key);

// ECDH: the X coordinate (32 bytes, big-endian) of private_key times the peer
// point. The caller validates the peer key first; a point that is not on the
// curve or a bad private key still gives 0, with secret not written. 1 on
// success.
int crypto_p256_shared_secret(const uint8_t *peer_public_key, const uint8_t *private_key,
                              uint8_t *secret);

// AES-128-CCM seal of len bytes (len <= CRYPTO_CCM_MAX_PAYLOAD) into out:
// len encrypted bytes followed by the 8-byte tag. out may equal in. 1 on
// success; 0 on failure, with the content of out unspecified.
int crypto_ccm_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
                    uint8_t *out);

// AES-128-CCM open of len bytes, the last 8 of which are the tag, into out
// (len - 8 bytes). out may equal in. 1 only when the tag verifies; 0 when it
// does not, when len < 8 or len > CRYPTO_CCM_MAX_PAYLOAD + 8, or on a library
// failure, with out then unspecified (possibly wiped). A failed open leaves
// the thread's context fit for the next message.
int crypto_ccm_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len,
                    uint8_t *out);

// Forgets a 16-byte key in the calling thread's cipher contexts: every one
// keyed with it is keyed again with zeros (its key schedule overwritten in
// place, without allocating) and its copy of the key bytes is wiped. For a
// session that ends, on the thread that sealed and opened for it; the next
// message under the key, if any, costs one key schedule. Null does nothing.
void crypto_ccm_forget(const uint8_t *key);

// 16 bytes that identify a 16-byte key without giving it away: a fixed block
// enciphered under it (AES-128, a block no CCM message under the key ever
// enciphers), or where the processor has no AES instructions the first 16
// bytes of its SHA-256. The same key always gives the same bytes in one
// process; two keys the same bytes with a chance of about 2^-128. The
// calling thread's cipher contexts may keep the key, as a seal would. 1 on
// success, 0 on failure (null arguments, a library failure).
int crypto_ccm_key_id(const uint8_t *key, uint8_t *id);

// Whether AES-128-CCM runs on the processor's AES instructions (our own
// module) rather than through the library: where the processor has them,
// unless the environment variable KREL_CCM_LIBRARY is set when the process
// first uses the backend. Both roads give the same bytes.
bool crypto_ccm_on_aes_instructions(void);

// Test seam: how many of the calling thread's cipher contexts hold a copy of
// this key (0 for null).
int crypto_ccm_key_copies(const uint8_t *key);

// SHA-256 of len bytes into digest (32 bytes). 1 on success, 0 on failure.
int crypto_sha256(const void *data, size_t len, uint8_t *digest);

// HMAC-SHA256 of len bytes under a key of key_len bytes into mac (32 bytes).
// mac may overlap the key or the data. 1 on success, 0 on failure (mac then
// unspecified).
int crypto_hmac_sha256(const uint8_t *key, size_t key_len, const void *data, size_t len,
                       uint8_t *mac);

// The handshake's key derivation with two outputs, each 32 bytes:
// temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01); out2 = HMAC(temp, out1 || 0x02).
// ck is 32 bytes; ikm may be empty (ikm_len 0, ikm null). out1 or out2 may be
// ck itself. 1 on success; 0 on failure, with both outputs wiped.
int crypto_hkdf2(const uint8_t *ck, const uint8_t *ikm, size_t ikm_len, uint8_t *out1,
                 uint8_t *out2);

// AES-256-GCM under one key, its key schedule made once: a session's
// direction seals or opens every message with a nonce and one call. A context
// serves one thread at a time (the caller keeps it so); contexts of
// different keys are independent. Made by crypto_gcm_new, released (and its
// key schedule wiped) by crypto_gcm_free.
struct crypto_gcm;

// A context for the 32-byte key; null on failure (allocation, or no
// AES-256-GCM in the library). The caller may wipe its key bytes at once.
crypto_gcm *crypto_gcm_new(const uint8_t *key);
void crypto_gcm_free(crypto_gcm *g);

// Seals len bytes (len <= CRYPTO_GCM_MAX_PAYLOAD) with ad_len bytes of
// additional data into out: len encrypted bytes followed by the 16-byte tag.
// out may equal in (no other overlap). 1 on success; 0 on failure, with out
// unspecified.
int crypto_gcm_seal(crypto_gcm *g, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                    const uint8_t *in, size_t len, uint8_t *out);

// Opens len bytes, the last 16 of which are the tag, into out (len - 16
// bytes). out may equal in. 1 only when the tag verifies; 0 when it does
// not, when len < 16 or the payload exceeds CRYPTO_GCM_MAX_PAYLOAD, or on a
// library failure, with out then unspecified. A failed open leaves the
// context fit for the next message.
int crypto_gcm_open(crypto_gcm *g, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                    const uint8_t *in, size_t len, uint8_t *out);

// The same for a key used for one message only (a handshake's payloads, a
// cookie reply): a context is made, used and released (wiped) in the call.
int crypto_gcm_seal_once(const uint8_t *key, const uint8_t *nonce, const uint8_t *ad,
                         size_t ad_len, const uint8_t *in, size_t len, uint8_t *out);
int crypto_gcm_open_once(const uint8_t *key, const uint8_t *nonce, const uint8_t *ad,
                         size_t ad_len, const uint8_t *in, size_t len, uint8_t *out);

// len bytes from the system's random source (getrandom). 1 on success, 0
// when the source fails (dest then unspecified).
int crypto_random(uint8_t *dest, size_t len);

// Fresh key pair from the system's random source, whatever source
// crypto_set_rng installed: a private key uniform in 1..n-1 and its public
// key. 1 on success, 0 on failure (outputs then unspecified).
int crypto_p256_generate_key(uint8_t *public_key, uint8_t *private_key);

// a == b over len bytes, in time that depends on len only (for tags and MACs).
bool crypto_equal(const void *a, const void *b, size_t len);

// Overwrites n bytes at p with zeros in a way the compiler cannot drop. For
// every buffer that held a private key, session key or shared secret.
void crypto_wipe(void *p, size_t n);

// AES-128-CCM on the processor's AES instructions, for the inproc wire's one
// parameter set: a 13-byte nonce (so a 2-byte length field), an 8-byte tag
// and no associated data. Used by crypto_backend where the processor has the
// instructions; its results are byte for byte the library's (the known
// answers in tests/data/ccm_kat.txt hold for both).
//
// Small on purpose: a message is one pass over its 16-byte blocks, the
// CBC-MAC and the counter stream of a block enciphered side by side, with no
// dispatch, parameter lists or allocation around it. What it costs beyond the
// rounds is the key schedule, made once per key by the caller's cache.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CCM_AESNI_KEY_SIZE = 16;
inline constexpr size_t CCM_AESNI_NONCE_SIZE = 13;
inline constexpr size_t CCM_AESNI_TAG_SIZE = 8;
inline constexpr size_t CCM_AESNI_BLOCK_SIZE = 16;
// The 2-byte length field bounds a message.
inline constexpr size_t CCM_AESNI_MAX_PAYLOAD = 65535;

// The eleven round keys of one AES-128 key. Holds key material: the owner
// wipes it when the key is no longer needed.
struct ccm_aesni_schedule {
    alignas(16) uint8_t round_keys[11 * CCM_AESNI_BLOCK_SIZE];
};

// True when the processor has the instructions (AES and SSE2); decided once.
bool ccm_aesni_available(void);

// Expands a 16-byte key into s. Only where ccm_aesni_available().
void ccm_aesni_expand(ccm_aesni_schedule *s, const uint8_t *key);

// One block enciphered under the schedule (in and out may be equal).
void ccm_aesni_block(const ccm_aesni_schedule *s, const uint8_t *in, uint8_t *out);

// Seals len bytes (len <= CCM_AESNI_MAX_PAYLOAD) into out: len enciphered
// bytes, then the 8-byte tag. out may equal in (no other overlap).
void ccm_aesni_seal(const ccm_aesni_schedule *s, const uint8_t *nonce, const uint8_t *in,
                    size_t len, uint8_t *out);

// Opens len enciphered bytes (len <= CCM_AESNI_MAX_PAYLOAD) whose tag is the
// 8 bytes at tag, into out (len bytes; out may equal in, tag must not lie in
// out). True only when the tag verifies (compared in constant time); on a
// mismatch out is wiped.
bool ccm_aesni_open(const ccm_aesni_schedule *s, const uint8_t *nonce, const uint8_t *in,
                    size_t len, const uint8_t *tag, uint8_t *out);

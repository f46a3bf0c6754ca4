// Secure channel: a node's P-256 key pair, one context per peer connection,
// key agreement by ECDH and sealing of datagram payloads with AES-128-CCM.
//
// Sealed layout for a plaintext of n bytes (1 <= n <= SC_MAX_PLAINTEXT):
//   [0, n)        the plaintext, encrypted
//   [n, n + 4)    CRC-32 of the plaintext, least significant byte first, encrypted
//   [n + 4, n+12) the 8-byte CCM tag
// No nonce travels with a message: both ends derive it from the process-wide
// seed, the per-direction counter and the clock second, so both ends of a
// connection must live in one process.
//
// Messages of these operations go straight to stdout/stderr, never to the log.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SC_PRIVATE_KEY_SIZE = 32; // P-256 scalar, big-endian
inline constexpr size_t SC_PUBLIC_KEY_SIZE = 64;  // X then Y, big-endian, no format byte
inline constexpr size_t SC_SESSION_KEY_SIZE = 16; // AES-128 key
inline constexpr size_t SC_NONCE_SIZE = 13;       // CCM nonce, hence a 2-byte length field
inline constexpr size_t SC_TAG_SIZE = 8;          // CCM authentication tag
inline constexpr size_t SC_CRC_SIZE = 4;          // CRC-32 inside the encrypted part
// Bytes a sealed message carries beyond its plaintext.
inline constexpr size_t SC_OVERHEAD = SC_CRC_SIZE + SC_TAG_SIZE;
// Largest plaintext that seals: CCM with a 2-byte length field takes at most
// 65,535 payload bytes, and the CRC takes 4 of them.
inline constexpr size_t SC_MAX_PLAINTEXT = 65535 - SC_CRC_SIZE;
// Texts of the keys: two hexadecimal digits per byte, nothing else.
inline constexpr size_t SC_PRIVATE_KEY_HEX_LEN = 2 * SC_PRIVATE_KEY_SIZE;
inline constexpr size_t SC_PUBLIC_KEY_HEX_LEN = 2 * SC_PUBLIC_KEY_SIZE;

// Status of every public operation: plain int, 0 or one of the negative codes.
typedef int sc_status_t;
inline constexpr sc_status_t SC_OK = 0;
// Missing argument, malformed key text, rejected public key, empty plaintext,
// ciphertext shorter than 12 bytes.
inline constexpr sc_status_t SC_ERR_INVALID_ARG = -1;
// A library step failed (key generation, public key, shared secret, cipher
// set-up, sealing; also a plaintext above SC_MAX_PLAINTEXT).
inline constexpr sc_status_t SC_ERR_CRYPTO = -2;
// Context not initialized, without key pair, or session not ready.
inline constexpr sc_status_t SC_ERR_NOT_READY = -3;
// The tag did not verify (also any ciphertext of 65,536 bytes or more).
inline constexpr sc_status_t SC_ERR_AUTH = -4;
// The tag verified but the CRC-32 inside the message does not match.
inline constexpr sc_status_t SC_ERR_CRC = -5;

// The node's own key pair. Held by the tunnel instance; contexts point to it
// and never own it.
typedef struct SC_MYKEYS {
    uint8_t private_key[SC_PRIVATE_KEY_SIZE];
    uint8_t public_key[SC_PUBLIC_KEY_SIZE];
} SC_MYKEYS;

// One per peer connection. Owns no resources and needs no release; the key
// pair it points to must outlive it.
typedef struct secure_channel {
    SC_MYKEYS *pk;                               // borrowed, may be null
    uint8_t peer_public_key[SC_PUBLIC_KEY_SIZE]; // same layout as public_key
    uint8_t session_key[SC_SESSION_KEY_SIZE];    // AES-128 key of this connection
    // Kept for the record's layout; no one is to use them: each nonce is
    // built from the counters and the clock second (sc_nonce_for_second),
    // and the net wire keeps its own keys and counters in its sessions.
    uint8_t send_nonce[SC_NONCE_SIZE];
    uint8_t recv_nonce[SC_NONCE_SIZE];
    uint8_t initialized;                         // 1 once sc_init_ctx ran
    uint8_t peer_key_set;                        // 1 once a peer key was accepted
    uint8_t session_ready;                       // 1 when session_key may be used
    uint64_t tx_counter; // messages sealed so far = nonce counter of the next outgoing one
    uint64_t rx_counter; // one past the counter of the newest message opened (0: none yet)
    // Fields beyond the wire's needs, kept by the operations below.
    int64_t rx_second; // clock second the newest opened message was sealed in
    int64_t tx_second; // clock second the newest sealed message was sealed in
    void *seal_guard;  // process-wide record of this key's sealed nonces; borrowed, never freed
} secure_channel;
typedef secure_channel sc_context_t;

// Fills both halves of *pk with a fresh key pair drawn from /dev/urandom.
// -1 for null pk; -2 when the random source or the key generation fails
// (pk may then hold partial bytes). Prints nothing.
sc_status_t sc_generate_keypair(SC_MYKEYS *pk);

// 64-byte public key of the 32-byte private key. -1 when either pointer is
// null; -2 when the private key is 0 or not below the group order (public_key
// untouched). Prints nothing and does not validate the result.
sc_status_t sc_compute_public_key_from_private(const uint8_t *private_key, uint8_t *public_key);

// Converts the public key text (128 hex digits, either case) and the private
// key text (64 hex digits) into *mykeys and validates the public key; the two
// keys are not checked against each other. -1 on a null argument, a bad text
// or a rejected public key, with its ERROR line on stderr; *mykeys may then
// hold the bytes converted before the fault. Prints its INFO lines on stdout.
sc_status_t sc_init_local_keys(SC_MYKEYS *mykeys, const char *public_key, const char *private_key);

// Binds ctx to mykeys (null is accepted: such a context later fails to take a
// peer key), marks it initialized but not ready and restarts both counters at
// 0. Peer key, session key and nonce fields keep their bytes. Always 0; ctx
// must not be null.
sc_status_t sc_init_ctx(sc_context_t *ctx, SC_MYKEYS *mykeys);

// Installs the peer's public key and derives the session key (the most
// significant 16 bytes of the shared X coordinate). mode != 0: a 128-digit
// key text; mode 0: 64 raw key bytes at peer_public_key_h (never null).
// -1 bad text, null ctx or rejected key; -3 ctx not initialized or without
// key pair; -2 key agreement failed. Each failure prints its ERROR line on
// stderr and leaves ctx as it was; the counters are never touched. The
// validation prints its INFO line on stdout.
sc_status_t sc_set_peer_public_key(sc_context_t *ctx, const char *peer_public_key_h, int mode);

// Counters a receiver tries for one message: the expected one and the 15
// after it, so that up to 15 lost messages in a row cost nothing but the
// lost messages themselves.
inline constexpr uint64_t SC_RX_WINDOW = 16;

// Seals plaintext_len bytes into ciphertext (room for plaintext_len + 12) and
// advances tx_counter. -1 null pointer or empty plaintext; -3 session not
// ready, or the nonce of (tx_counter, this second) may already have sealed a
// message under this session key and direction (the counter restarted in
// the second it last sealed in, or the clock stepped back): the caller
// tries again later. -2 plaintext above SC_MAX_PLAINTEXT, a cipher
// failure, or the nonce seed not read yet (/dev/urandom could not be read;
// every seal and open tries again, and none is made before). On failure neither the output buffer nor *ciphertext_len is
// written and tx_counter stays. Prints nothing; no heap allocation after the
// first call on a thread, except one record per session key and direction
// the first time that key seals (freed once no context that sealed under it
// is alive and the clock has passed the latest second it sealed in).
//
// Nonce guard: for each session key and sealing side (the context's own
// public key), the process keeps the latest clock second it sealed in (as
// the nonce takes it: its low 32 bits, so that a clock 2^32 seconds on is
// the same second, and once those bits wrap a restarted context waits), the
// next counter allowed in that second and the lowest counter never sealed.
// A seal is allowed only in a later second, in that second at a counter not
// below the allowed one, or at a counter never sealed, so no (key, side,
// counter, second) ever seals twice, whatever restarts the counters or moves
// the clock; a context that keeps counting is not held up by a clock that
// steps back. Once a key's record has been freed (see sc_wipe_ctx), its
// latest second becomes a floor for every record made later: those seal
// nothing at or before it, so a key made again never repeats a nonce of its
// freed record, and after the clock has stepped back below a freed record's
// latest second, new keys wait until it has passed again.
sc_status_t sc_encrypt(sc_context_t *ctx, const uint8_t *plaintext, size_t plaintext_len,
                       uint8_t *ciphertext, size_t *ciphertext_len);

// Opens a sealed message into plaintext (room for ciphertext_len - 12) and
// moves rx_counter one past the counter that opened it (rx_second to its
// second). The counters rx_counter to rx_counter + 15 are tried in order,
// each under the current second first and then the previous one (a message
// sealed just before a second turns): at most 32 trial opens. A message at a
// counter below rx_counter (already opened, or older than one that was)
// never opens. -1 null pointer or
// ciphertext shorter than 12 bytes; -3 session not ready; -4 tag does not
// verify (also 65,536 bytes or more); -5 CRC mismatch; -2 cipher failure or
// the nonce seed not read yet (as for sc_encrypt). On
// failure neither the output buffer nor *plaintext_len is written and
// rx_counter stays. Prints nothing; no heap allocation after warm-up.
sc_status_t sc_decrypt(sc_context_t *ctx, const uint8_t *ciphertext, size_t ciphertext_len,
                       uint8_t *plaintext, size_t *plaintext_len);

// Where a message opened: its counter and the clock second it was sealed in.
typedef struct sc_opened_t {
    uint64_t counter;
    int64_t second;
} sc_opened_t;

// Tries to open a sealed message at the counters first .. first + count - 1
// (count at most SC_RX_WINDOW), each under the current and then the previous
// second, without touching the context's counters; on success *opened tells
// where it opened. A (counter, second) that is not newer than the newest
// message the context opened (later second, or same second and higher
// counter) is never tried: what was opened, or is older than it, stays
// refused. Results and outputs as sc_decrypt. For the handshake, which
// examines a request against counters of its own choosing.
sc_status_t sc_open_range(const sc_context_t *ctx, const uint8_t *ciphertext, size_t ciphertext_len,
                          uint8_t *plaintext, size_t *plaintext_len, uint64_t first,
                          uint64_t count, sc_opened_t *opened);

// 1 when a message at `opened` is newer than the newest ctx has opened (or
// ctx has opened none), else 0. A sender's seals only ever grow in this
// order (the nonce guard sees to it), so it tells a replay from a message
// sealed after a restart.
int sc_opened_is_newer(const sc_context_t *ctx, const sc_opened_t *opened);

// Marks a message at `opened` as the newest opened: rx_counter one past its
// counter, rx_second its second. Null arguments do nothing.
void sc_accept_opened(sc_context_t *ctx, const sc_opened_t *opened);

// Starts both counters over at 0 on a ready context (a peer that started
// over, or a handshake that begins anew); key and readiness stay. The nonce
// guard keeps the restarted counters from sealing under an old nonce: the
// next seal waits for a second the key has not sealed in.
void sc_restart_counters(sc_context_t *ctx);

// Ends a context: forgets its session key in the calling thread's cipher
// contexts (crypto_ccm_forget), lets go of its nonce guard record (the last
// context of a key to do so lets the record be freed, once the clock has
// passed its latest second) and wipes the whole record, keys and counters.
// For a connection that closes, on the thread that ran it; a context copied
// from another that sealed must not be passed here as well. Null does
// nothing.
void sc_wipe_ctx(sc_context_t *ctx);

// sc_wipe_ctx for a context whose session key was handed over to `holder`
// (copied into it): when holder has the same key, the thread's cipher
// contexts keep it, for holder's next messages to find keyed, and holder's
// own end forgets it there. Null holder, or another key: as sc_wipe_ctx.
void sc_wipe_handed_over(sc_context_t *ctx, const sc_context_t *holder);

// Test seam for the clock second that enters every nonce: a function giving
// the current time of day in whole seconds. Null restores gettimeofday.
// Installing a clock also forgets the nonce guard's seconds, which belong to
// the clock that was in place. Process-wide and unlocked; set it only while
// no loop runs on another thread.
typedef int64_t (*sc_clock_fn)(void);
void sc_set_clock(sc_clock_fn now_seconds);

// Benchmark seam for the key agreement of sc_set_peer_public_key: a
// function that may answer for a peer key with the 32-byte shared secret
// (the X coordinate, as the ECDH gives it) and 1, or decline with 0. An
// answered key counts as checked and valid (its check's line is printed as
// ever) and its ECDH is not computed, so that a benchmark can time the work
// around the agreement apart from the agreement itself. Null (the default)
// restores the real agreement. Process-wide and unlocked; set it only while
// no loop runs on another thread.
typedef int (*sc_agreement_fn)(const uint8_t *peer_public_key, uint8_t *secret);
void sc_set_agreement(sc_agreement_fn stored);

// Test seam: nonce guard records alive in the process.
size_t sc_guard_record_count(void);

// Test seam: the 13-byte nonce of a message with this counter sealed in this
// clock second (only its low 32 bits count), so that tests can check the
// sealed layout byte for byte. Reads the seed first, as every nonce does.
// 0 on success; -1 for null nonce_out; -2 when the digest fails or the seed
// could not be read.
sc_status_t sc_nonce_for_second(uint64_t counter, int64_t second, uint8_t *nonce_out);

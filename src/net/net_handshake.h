// The net wire's handshake: Noise IK over P-256 with AES-256-GCM and
// SHA-256 (protocol name "Noise_IK_P256_AESGCM_SHA256", prologue
// "krel net wire 1", the responder's static key as the pre-message).
//
//   <- s
//   -> e, es, s, ss    initiation, payload P1
//   <- e, ee, se       response, payload P2
//
// Pure functions over one NET_HANDSHAKE record: no sockets, no clock, no
// random source. The caller supplies the ephemeral key pair and the index
// of each message, and checks size, reserved bytes and mac1 (net_cookie.h)
// before a message reaches these functions; it writes mac1 and mac2 after
// one is made. A record holds secrets (chaining key, ephemeral private key)
// and is wiped by net_split or net_handshake_wipe; it owns nothing else.
//
// Initiator:  net_initiation_create, then on the response (found by its
//             receiver index) net_response_consume, then net_split.
// Responder:  net_initiation_consume (gives the peer's static key), then,
//             once the key names a configured peer, net_initiation_finish
//             (gives P1), net_response_create and net_split.
//
// A static-static secret may be cached per peer (net_static_secret) and
// passed in; with null, the functions compute it from the local private key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net_messages.h"

inline constexpr size_t NET_HASH_SIZE = CRYPTO_SHA256_SIZE;
inline constexpr size_t NET_PRIVATE_SIZE = CRYPTO_P256_PRIVATE_SIZE;
inline constexpr size_t NET_SECRET_SIZE = CRYPTO_P256_SECRET_SIZE; // a DH output, fed to MixKey
inline constexpr size_t NET_TRANSPORT_KEY_SIZE = CRYPTO_AES256_KEY_SIZE;

// A P-256 key pair: an instance's static key or a handshake's ephemeral one.
// The private half is a secret: wiped by its owner when dropped.
struct NET_KEYPAIR {
    uint8_t public_key[NET_KEY_SIZE];
    uint8_t private_key[NET_PRIVATE_SIZE];
};

enum net_handshake_state : uint8_t {
    NET_HS_NONE = 0,        // zero-filled: nothing started
    NET_HS_INITIATED,       // initiator: initiation made, waiting for the response
    NET_HS_STATIC_OPENED,   // responder: static key decrypted, P1 not yet
    NET_HS_INITIATION_DONE, // responder: P1 decrypted, ready to respond
    NET_HS_COMPLETE,        // both: ready to split
};

// One handshake in progress, on either side. ck and h are Noise's chaining
// key and handshake hash (readable for tests; h is not secret, ck is).
struct NET_HANDSHAKE {
    net_handshake_state state;
    bool initiator;
    uint32_t local_index;  // chosen by this side for this handshake
    uint32_t remote_index; // the peer's sender index (known once its message arrives)
    uint8_t ck[NET_HASH_SIZE];
    uint8_t h[NET_HASH_SIZE];
    uint8_t ephemeral_private[NET_PRIVATE_SIZE]; // initiator: its e, until the response
    uint8_t remote_ephemeral[NET_KEY_SIZE];      // responder: the initiator's e
    uint8_t remote_static[NET_KEY_SIZE];         // the peer's static key
};

// Split()'s two keys, each for one direction, with the indices of the
// session: data messages to this side carry local_index, those it sends
// carry remote_index. Secrets: net_session_keys_init wipes them.
struct NET_TRANSPORT_KEYS {
    uint8_t send[NET_TRANSPORT_KEY_SIZE];
    uint8_t recv[NET_TRANSPORT_KEY_SIZE];
    uint32_t local_index;
    uint32_t remote_index;
};

// The static-static DH of a local private key and a peer's public key, to be
// cached per peer (and wiped with it). 0, or -1 when the library fails.
int net_static_secret(const NET_KEYPAIR *local_static, const uint8_t *remote_static,
                      uint8_t *secret);

// A fresh ephemeral key pair from the system's random source. 0, or -1 when
// the source or the library fails.
int net_ephemeral_generate(NET_KEYPAIR *ephemeral);

// Initiator: starts a handshake with the peer whose static public key is
// remote_static, writing the 224-byte initiation into msg with mac1 and
// mac2 zero. static_secret: the cached DH(local static, remote static), or
// null. Overwrites hs (state NET_HS_INITIATED); hs keeps its own copy of the
// ephemeral private key, so the caller wipes its copy at once. 0, or -1 when
// a DH or the library fails (hs then wiped, msg unspecified).
int net_initiation_create(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                          const uint8_t *remote_static, const uint8_t *static_secret,
                          const NET_KEYPAIR *ephemeral, uint32_t sender_index, const NET_P1 *p1,
                          uint8_t *msg);

// Responder, first half: reads a 224-byte initiation (size, reserved bytes
// and mac1 already checked), checks its ephemeral key, decrypts the static
// key and checks it. On NET_OK, remote_static holds the initiator's static
// key (also kept in hs) and hs is NET_HS_STATIC_OPENED. Otherwise
// NET_DROP_KEY, NET_DROP_DECRYPT or NET_DROP_CRYPTO, with hs wiped.
net_result net_initiation_consume(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                                  const uint8_t *msg, uint8_t *remote_static);

// Responder, second half, once remote_static names a configured peer: mixes
// the static-static secret (static_secret, or null to compute it), decrypts
// P1 into p1 and checks its nanoseconds. Whether the timestamp is later than
// the peer's latest is the caller's check. NET_OK (hs NET_HS_INITIATION_DONE),
// or NET_DROP_DECRYPT, NET_DROP_TIMESTAMP or NET_DROP_CRYPTO with hs wiped.
net_result net_initiation_finish(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                                 const uint8_t *static_secret, const uint8_t *msg, NET_P1 *p1);

// Responder: answers a finished initiation, writing the 134-byte response
// into msg with mac1 and mac2 zero. hs becomes NET_HS_COMPLETE. 0, or -1 when
// hs is not NET_HS_INITIATION_DONE or a DH or the library fails (hs then
// wiped).
int net_response_create(NET_HANDSHAKE *hs, const NET_KEYPAIR *ephemeral, uint32_t sender_index,
                        const NET_P2 *p2, uint8_t *msg);

// Initiator: reads a 134-byte response (size, reserved bytes and mac1
// already checked) to the handshake hs, whose local index its receiver index
// names. NET_OK: p2 holds P2, hs is NET_HS_COMPLETE. A response that fails
// leaves hs as it was, so that the genuine response can still complete it:
// NET_DROP_UNKNOWN_INDEX (hs is not waiting, or the receiver index is not
// its own), NET_DROP_KEY, NET_DROP_DECRYPT or NET_DROP_CRYPTO.
net_result net_response_consume(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                                const uint8_t *msg, NET_P2 *p2);

// Split(): the two transport keys of a complete handshake and the session's
// indices, into keys; hs is wiped whatever the result. 0, or -1 when hs is
// not NET_HS_COMPLETE or the library fails (keys then wiped).
int net_split(NET_HANDSHAKE *hs, NET_TRANSPORT_KEYS *keys);

// Wipes a handshake that is dropped unfinished (state NET_HS_NONE after).
void net_handshake_wipe(NET_HANDSHAKE *hs);

// mac1, mac2 and cookie replies of the net wire: what lets a side refuse a
// handshake message with one HMAC and, under load, make an initiator prove
// that it receives at its source address before any DH is spent on it.
//
//   mac1 = HMAC(HASH("mac1----" || S), bytes before mac1)[0..16], S the
//          receiver's static public key (the key is cached: net_mac1_key)
//   mac2 = HMAC(cookie, bytes before mac2)[0..16], or 16 zero bytes when the
//          sender holds no cookie from the receiver younger than 115 s
//   cookie = HMAC(secret, address || port big-endian)[0..16], the address
//          in the family the socket received it in (4 or 16 bytes)
//
// A cookie reply seals the cookie under HASH("cookie--" || S || nonce), S the
// replying side's static public key, with the mac1 of the answered message as
// additional data. Pure functions: the caller supplies times (milliseconds of
// the monotonic clock), nonces and fresh secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "net_messages.h"

inline constexpr size_t NET_MAC1_KEY_SIZE = CRYPTO_SHA256_SIZE;
inline constexpr size_t NET_COOKIE_SECRET_SIZE = 32;
// A source address as the cookie covers it: 16 address bytes and a port.
inline constexpr size_t NET_SOURCE_MAX = 18;
// A side's cookie secret is replaced every 120 s; cookies of the one before
// stay good until the next replacement.
inline constexpr uint64_t NET_COOKIE_SECRET_MS = 120000;
// A received cookie is used for mac2 while younger than 115 s, so that it
// reaches its issuer before the issuer's secret has moved on twice.
inline constexpr uint64_t NET_COOKIE_USABLE_MS = 115000;

// This side's cookie secrets. Zero-filled: none yet (net_cookie_secret_due
// is then true). Secrets: wiped by net_cookie_secrets_wipe.
struct NET_COOKIE_SECRETS {
    uint8_t current[NET_COOKIE_SECRET_SIZE];
    uint8_t previous[NET_COOKIE_SECRET_SIZE];
    uint64_t changed_ms; // monotonic time current was installed
    bool has_current;
    bool has_previous;
};

// A cookie received from a peer, for the mac2 of the messages sent to it.
// Zero-filled: none.
struct NET_COOKIE_HELD {
    uint8_t cookie[NET_COOKIE_SIZE];
    uint64_t received_ms;
    bool valid;
};

// HASH("mac1----" || public_key): the mac1 key of messages sent to the side
// whose static public key this is. 0, or -1 when the library fails.
int net_mac1_key(const uint8_t *public_key, uint8_t *key);

// Writes mac1 (under mac1_key, the receiver's) and mac2 (under cookie, or
// zeros when cookie is null) into an initiation or response of len bytes.
// 0, or -1 for another length or a library failure.
int net_macs_write(uint8_t *msg, size_t len, const uint8_t *mac1_key, const uint8_t *cookie);

// mac1 of an initiation or response of len bytes against this side's own
// mac1 key: NET_OK or NET_DROP_MAC1 (also for another length). One HMAC.
net_result net_mac1_check(const uint8_t *msg, size_t len, const uint8_t *mac1_key);

// The mac1 field of an initiation or response (16 bytes), for the cookie
// reply that answers it; null for another length.
const uint8_t *net_mac1_of(const uint8_t *msg, size_t len);

// The bytes a cookie covers for a source address: 4 address bytes and the
// port for AF_INET, 16 and the port for AF_INET6. Their count (6 or 18), or
// 0 for another family.
size_t net_source_bytes(const sockaddr_storage *addr, uint8_t *out);

// The cookie of a source (source_len bytes from net_source_bytes) under one
// secret. 0, or -1 when the library fails.
int net_cookie_make(const uint8_t *secret, const uint8_t *source, size_t source_len,
                    uint8_t *cookie);

// True when the secrets are due for replacement at now_ms: none yet, or the
// current one is 120 s old.
bool net_cookie_secret_due(const NET_COOKIE_SECRETS *s, uint64_t now_ms);

// Installs fresh (32 random bytes from the caller) as the current secret;
// the current one becomes the previous, unless it is more than two
// lifetimes old (its cookies would be past use anyway), in which case no
// previous is kept.
void net_cookie_secret_replace(NET_COOKIE_SECRETS *s, uint64_t now_ms, const uint8_t *fresh);

void net_cookie_secrets_wipe(NET_COOKIE_SECRETS *s);

// mac2 of an initiation or response against the cookie of its source under
// the current and the previous secret: NET_OK or NET_DROP_MAC2 (also for
// another length or when no secret exists yet).
net_result net_mac2_check(const uint8_t *msg, size_t len, const NET_COOKIE_SECRETS *s,
                          const uint8_t *source, size_t source_len);

// The 52-byte cookie reply to an initiation or response of len bytes from
// source: its receiver index is the message's sender index, its cookie that
// of the current secret, sealed under local_public (this side's static key)
// and nonce (12 random bytes from the caller). 0, or -1 when there is no
// current secret, len is not a handshake message's, or the library fails.
int net_cookie_reply_create(const NET_COOKIE_SECRETS *s, const uint8_t *local_public,
                            const uint8_t *source, size_t source_len, const uint8_t *msg,
                            size_t len, const uint8_t *nonce, uint8_t *reply);

// Opens a 52-byte cookie reply from the side whose static key is
// remote_public, sealed for the message whose mac1 was mac1 (the caller
// finds that message by the reply's receiver index). NET_OK with the cookie
// in cookie, or NET_DROP_DECRYPT.
net_result net_cookie_reply_consume(const uint8_t *reply, const uint8_t *remote_public,
                                    const uint8_t *mac1, uint8_t *cookie);

// Keeps a cookie received at now_ms.
void net_cookie_hold(NET_COOKIE_HELD *held, const uint8_t *cookie, uint64_t now_ms);

// The held cookie if it is younger than 115 s at now_ms, else null.
const uint8_t *net_cookie_usable(const NET_COOKIE_HELD *held, uint64_t now_ms);

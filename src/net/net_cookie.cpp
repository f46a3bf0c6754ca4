#include "net_cookie.h"

#include <cstring>
#include <netinet/in.h>

namespace {

constexpr char MAC1_LABEL[] = "mac1----";
constexpr char COOKIE_LABEL[] = "cookie--";
constexpr size_t LABEL_SIZE = 8;
static_assert(sizeof MAC1_LABEL - 1 == LABEL_SIZE && sizeof COOKIE_LABEL - 1 == LABEL_SIZE);

// Offset of mac1 in a handshake message of len bytes (mac2 follows it), or 0
// for a length that is neither an initiation's nor a response's.
size_t mac1_offset(size_t len) {
    if (len == NET_INITIATION_SIZE) return NET_INIT_OFF_MAC1;
    if (len == NET_RESPONSE_SIZE) return NET_RESP_OFF_MAC1;
    return 0;
}
static_assert(NET_INIT_OFF_MAC2 == NET_INIT_OFF_MAC1 + NET_MAC_SIZE &&
              NET_RESP_OFF_MAC2 == NET_RESP_OFF_MAC1 + NET_MAC_SIZE);

// The first 16 bytes of HMAC(key, data).
bool mac16(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len, uint8_t *mac) {
    uint8_t full[CRYPTO_SHA256_SIZE];
    const bool ok = crypto_hmac_sha256(key, key_len, data, len, full) == 1;
    if (ok) std::memcpy(mac, full, NET_MAC_SIZE);
    return ok;
}

// HASH(label || public key || extra): the mac1 key and a cookie reply's key.
bool labelled_key(const char *label, const uint8_t *public_key, const uint8_t *extra,
                  size_t extra_len, uint8_t *key) {
    uint8_t buf[LABEL_SIZE + NET_KEY_SIZE + NET_COOKIE_NONCE_SIZE];
    if (extra_len > NET_COOKIE_NONCE_SIZE) return false;
    std::memcpy(buf, label, LABEL_SIZE);
    std::memcpy(buf + LABEL_SIZE, public_key, NET_KEY_SIZE);
    if (extra_len != 0) std::memcpy(buf + LABEL_SIZE + NET_KEY_SIZE, extra, extra_len);
    return crypto_sha256(buf, LABEL_SIZE + NET_KEY_SIZE + extra_len, key) == 1;
}

// mac2 of msg under the cookie of source for one secret.
bool mac2_matches(const uint8_t *msg, size_t mac2_off, const uint8_t *secret, const uint8_t *source,
                  size_t source_len) {
    uint8_t cookie[NET_COOKIE_SIZE];
    uint8_t mac[NET_MAC_SIZE];
    const bool ok = net_cookie_make(secret, source, source_len, cookie) == 0 &&
                    mac16(cookie, sizeof cookie, msg, mac2_off, mac) &&
                    crypto_equal(mac, msg + mac2_off, NET_MAC_SIZE);
    crypto_wipe(cookie, sizeof cookie);
    return ok;
}

} // namespace

int net_mac1_key(const uint8_t *public_key, uint8_t *key) {
    if (public_key == nullptr || key == nullptr) return -1;
    return labelled_key(MAC1_LABEL, public_key, nullptr, 0, key) ? 0 : -1;
}

int net_macs_write(uint8_t *msg, size_t len, const uint8_t *mac1_key, const uint8_t *cookie) {
    const size_t off = mac1_offset(len);
    if (msg == nullptr || mac1_key == nullptr || off == 0) return -1;
    uint8_t *mac2 = msg + off + NET_MAC_SIZE;
    if (!mac16(mac1_key, NET_MAC1_KEY_SIZE, msg, off, msg + off)) return -1;
    if (cookie == nullptr) {
        std::memset(mac2, 0, NET_MAC_SIZE);
        return 0;
    }
    return mac16(cookie, NET_COOKIE_SIZE, msg, off + NET_MAC_SIZE, mac2) ? 0 : -1;
}

net_result net_mac1_check(const uint8_t *msg, size_t len, const uint8_t *mac1_key) {
    const size_t off = mac1_offset(len);
    uint8_t mac[NET_MAC_SIZE];
    if (msg == nullptr || mac1_key == nullptr || off == 0 ||
        !mac16(mac1_key, NET_MAC1_KEY_SIZE, msg, off, mac))
        return NET_DROP_MAC1;
    return crypto_equal(mac, msg + off, NET_MAC_SIZE) ? NET_OK : NET_DROP_MAC1;
}

const uint8_t *net_mac1_of(const uint8_t *msg, size_t len) {
    const size_t off = mac1_offset(len);
    return msg != nullptr && off != 0 ? msg + off : nullptr;
}

size_t net_source_bytes(const sockaddr_storage *addr, uint8_t *out) {
    if (addr == nullptr || out == nullptr) return 0;
    if (addr->ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(addr);
        std::memcpy(out, &a->sin_addr, 4);
        std::memcpy(out + 4, &a->sin_port, 2); // already big-endian
        return 6;
    }
    if (addr->ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(addr);
        std::memcpy(out, &a->sin6_addr, 16);
        std::memcpy(out + 16, &a->sin6_port, 2);
        return NET_SOURCE_MAX;
    }
    return 0;
}

int net_cookie_make(const uint8_t *secret, const uint8_t *source, size_t source_len,
                    uint8_t *cookie) {
    if (secret == nullptr || source == nullptr || cookie == nullptr || source_len == 0 ||
        source_len > NET_SOURCE_MAX)
        return -1;
    return mac16(secret, NET_COOKIE_SECRET_SIZE, source, source_len, cookie) ? 0 : -1;
}

bool net_cookie_secret_due(const NET_COOKIE_SECRETS *s, uint64_t now_ms) {
    return !s->has_current || now_ms - s->changed_ms >= NET_COOKIE_SECRET_MS;
}

void net_cookie_secret_replace(NET_COOKIE_SECRETS *s, uint64_t now_ms, const uint8_t *fresh) {
    s->has_previous = s->has_current && now_ms - s->changed_ms < 2 * NET_COOKIE_SECRET_MS;
    if (s->has_previous)
        std::memcpy(s->previous, s->current, NET_COOKIE_SECRET_SIZE);
    else
        crypto_wipe(s->previous, NET_COOKIE_SECRET_SIZE);
    std::memcpy(s->current, fresh, NET_COOKIE_SECRET_SIZE);
    s->has_current = true;
    s->changed_ms = now_ms;
}

void net_cookie_secrets_wipe(NET_COOKIE_SECRETS *s) {
    if (s != nullptr) crypto_wipe(s, sizeof *s);
}

net_result net_mac2_check(const uint8_t *msg, size_t len, const NET_COOKIE_SECRETS *s,
                          const uint8_t *source, size_t source_len) {
    const size_t off = mac1_offset(len);
    if (msg == nullptr || s == nullptr || off == 0 || !s->has_current) return NET_DROP_MAC2;
    const size_t mac2_off = off + NET_MAC_SIZE;
    if (mac2_matches(msg, mac2_off, s->current, source, source_len)) return NET_OK;
    if (s->has_previous && mac2_matches(msg, mac2_off, s->previous, source, source_len))
        return NET_OK;
    return NET_DROP_MAC2;
}

int net_cookie_reply_create(const NET_COOKIE_SECRETS *s, const uint8_t *local_public,
                            const uint8_t *source, size_t source_len, const uint8_t *msg,
                            size_t len, const uint8_t *nonce, uint8_t *reply) {
    const uint8_t *mac1 = net_mac1_of(msg, len);
    if (s == nullptr || !s->has_current || local_public == nullptr || mac1 == nullptr ||
        nonce == nullptr || reply == nullptr)
        return -1;
    uint8_t cookie[NET_COOKIE_SIZE];
    uint8_t key[CRYPTO_AES256_KEY_SIZE];
    reply[NET_OFF_TYPE] = NET_MSG_COOKIE_REPLY;
    std::memset(reply + NET_OFF_RESERVED, 0, NET_RESERVED_SIZE);
    std::memcpy(reply + NET_COOKIE_OFF_RECEIVER, msg + NET_OFF_SENDER, NET_INDEX_SIZE);
    std::memcpy(reply + NET_COOKIE_OFF_NONCE, nonce, NET_COOKIE_NONCE_SIZE);
    const bool ok = net_cookie_make(s->current, source, source_len, cookie) == 0 &&
                    labelled_key(COOKIE_LABEL, local_public, nonce, NET_COOKIE_NONCE_SIZE, key) &&
                    crypto_gcm_seal_once(key, nonce, mac1, NET_MAC_SIZE, cookie, sizeof cookie,
                                         reply + NET_COOKIE_OFF_SEALED) == 1;
    crypto_wipe(cookie, sizeof cookie);
    crypto_wipe(key, sizeof key);
    return ok ? 0 : -1;
}

net_result net_cookie_reply_consume(const uint8_t *reply, const uint8_t *remote_public,
                                    const uint8_t *mac1, uint8_t *cookie) {
    if (reply == nullptr || remote_public == nullptr || mac1 == nullptr || cookie == nullptr)
        return NET_DROP_DECRYPT;
    const uint8_t *nonce = reply + NET_COOKIE_OFF_NONCE;
    uint8_t key[CRYPTO_AES256_KEY_SIZE];
    uint8_t opened[NET_COOKIE_SIZE];
    const bool ok =
        labelled_key(COOKIE_LABEL, remote_public, nonce, NET_COOKIE_NONCE_SIZE, key) &&
        crypto_gcm_open_once(key, nonce, mac1, NET_MAC_SIZE, reply + NET_COOKIE_OFF_SEALED,
                             NET_COOKIE_SIZE + NET_TAG_SIZE, opened) == 1;
    if (ok) std::memcpy(cookie, opened, NET_COOKIE_SIZE);
    crypto_wipe(key, sizeof key);
    crypto_wipe(opened, sizeof opened);
    return ok ? NET_OK : NET_DROP_DECRYPT;
}

void net_cookie_hold(NET_COOKIE_HELD *held, const uint8_t *cookie, uint64_t now_ms) {
    std::memcpy(held->cookie, cookie, NET_COOKIE_SIZE);
    held->received_ms = now_ms;
    held->valid = true;
}

const uint8_t *net_cookie_usable(const NET_COOKIE_HELD *held, uint64_t now_ms) {
    if (held == nullptr || !held->valid || now_ms - held->received_ms >= NET_COOKIE_USABLE_MS)
        return nullptr;
    return held->cookie;
}

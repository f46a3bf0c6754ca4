#include "net_handshake.h"

#include <cstring>

namespace {

constexpr char PROTOCOL_NAME[] = "Noise_IK_P256_AESGCM_SHA256";
constexpr char PROLOGUE[] = "krel net wire 1";
static_assert(sizeof PROTOCOL_NAME - 1 == 27 && sizeof PROTOCOL_NAME - 1 <= NET_HASH_SIZE,
              "a name of at most HASHLEN bytes is padded with zeros, not hashed");
static_assert(sizeof PROLOGUE - 1 == 15);

// The largest field MixHash takes: the sealed static key.
constexpr size_t MAX_MIXED = NET_KEY_SIZE + NET_TAG_SIZE;

// Every cipher key of this pattern seals exactly one field: each
// EncryptAndHash follows a MixKey, which resets Noise's nonce n to 0. The
// nonce is n as 4 zero bytes and a 64-bit big-endian number, so always zero.
constexpr uint8_t ZERO_NONCE[CRYPTO_GCM_NONCE_SIZE] = {};

// A cipher key of the symmetric state, wiped when it goes out of scope.
struct cipher_key {
    uint8_t k[CRYPTO_AES256_KEY_SIZE];
    cipher_key() = default;
    ~cipher_key() { crypto_wipe(k, sizeof k); }
    cipher_key(const cipher_key &) = delete;
    cipher_key &operator=(const cipher_key &) = delete;
};

// A DH output, wiped when it goes out of scope.
struct dh_secret {
    uint8_t x[NET_SECRET_SIZE];
    dh_secret() = default;
    ~dh_secret() { crypto_wipe(x, sizeof x); }
    dh_secret(const dh_secret &) = delete;
    dh_secret &operator=(const dh_secret &) = delete;
};

bool mix_hash(NET_HANDSHAKE *hs, const uint8_t *data, size_t len) {
    uint8_t buf[NET_HASH_SIZE + MAX_MIXED];
    if (len > MAX_MIXED) return false;
    std::memcpy(buf, hs->h, NET_HASH_SIZE);
    std::memcpy(buf + NET_HASH_SIZE, data, len);
    return crypto_sha256(buf, NET_HASH_SIZE + len, hs->h) == 1;
}

// h = the padded name, ck = h, then the prologue and the responder's static
// key as the pre-message.
bool initialize(NET_HANDSHAKE *hs, const uint8_t *responder_static) {
    std::memset(hs->h, 0, NET_HASH_SIZE);
    std::memcpy(hs->h, PROTOCOL_NAME, sizeof PROTOCOL_NAME - 1);
    std::memcpy(hs->ck, hs->h, NET_HASH_SIZE);
    return mix_hash(hs, reinterpret_cast<const uint8_t *>(PROLOGUE), sizeof PROLOGUE - 1) &&
           mix_hash(hs, responder_static, NET_KEY_SIZE);
}

// MixKey(DH(priv, pub)): ck and a fresh cipher key k. static_secret, when
// given, stands for the DH (the cached static-static secret).
bool mix_dh(NET_HANDSHAKE *hs, const uint8_t *priv, const uint8_t *pub,
            const uint8_t *static_secret, cipher_key &key) {
    dh_secret dh;
    if (static_secret != nullptr)
        std::memcpy(dh.x, static_secret, sizeof dh.x);
    else if (crypto_p256_shared_secret(pub, priv, dh.x) != 1)
        return false;
    return crypto_hkdf2(hs->ck, dh.x, sizeof dh.x, hs->ck, key.k) == 1;
}

bool encrypt_and_hash(NET_HANDSHAKE *hs, const cipher_key &key, const uint8_t *plain, size_t len,
                      uint8_t *out) {
    return crypto_gcm_seal_once(key.k, ZERO_NONCE, hs->h, NET_HASH_SIZE, plain, len, out) == 1 &&
           mix_hash(hs, out, len + NET_TAG_SIZE);
}

// len: the sealed length, tag included; plain gets len - 16 bytes.
bool decrypt_and_hash(NET_HANDSHAKE *hs, const cipher_key &key, const uint8_t *sealed, size_t len,
                      uint8_t *plain) {
    return crypto_gcm_open_once(key.k, ZERO_NONCE, hs->h, NET_HASH_SIZE, sealed, len, plain) == 1 &&
           mix_hash(hs, sealed, len);
}

bool key_ok(const uint8_t *pub) {
    return crypto_p256_valid_public_key(pub) == CRYPTO_PUBKEY_VALID;
}

void write_header(uint8_t *msg, uint8_t type, uint32_t sender_index) {
    msg[NET_OFF_TYPE] = type;
    std::memset(msg + NET_OFF_RESERVED, 0, NET_RESERVED_SIZE);
    net_put_le32(msg + NET_OFF_SENDER, sender_index);
}

// -> e, es, s, ss, P1 into msg; false when a step fails.
bool write_initiation(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                      const uint8_t *static_secret, const NET_KEYPAIR *ephemeral, const NET_P1 *p1,
                      uint8_t *msg) {
    cipher_key key;
    uint8_t payload[NET_P1_SIZE];
    net_p1_write(p1, payload);
    std::memcpy(msg + NET_INIT_OFF_EPHEMERAL, ephemeral->public_key, NET_KEY_SIZE);
    return mix_hash(hs, ephemeral->public_key, NET_KEY_SIZE) &&
           mix_dh(hs, ephemeral->private_key, hs->remote_static, nullptr, key) &&
           encrypt_and_hash(hs, key, local_static->public_key, NET_KEY_SIZE,
                            msg + NET_INIT_OFF_STATIC) &&
           mix_dh(hs, local_static->private_key, hs->remote_static, static_secret, key) &&
           encrypt_and_hash(hs, key, payload, sizeof payload, msg + NET_INIT_OFF_P1);
}

// <- e, ee, se, P2 into msg; false when a step fails.
bool write_response(NET_HANDSHAKE *hs, const NET_KEYPAIR *ephemeral, const NET_P2 *p2,
                    uint8_t *msg) {
    cipher_key key;
    uint8_t payload[NET_P2_SIZE];
    net_p2_write(p2, payload);
    std::memcpy(msg + NET_RESP_OFF_EPHEMERAL, ephemeral->public_key, NET_KEY_SIZE);
    return mix_hash(hs, ephemeral->public_key, NET_KEY_SIZE) &&
           mix_dh(hs, ephemeral->private_key, hs->remote_ephemeral, nullptr, key) &&
           mix_dh(hs, ephemeral->private_key, hs->remote_static, nullptr, key) &&
           encrypt_and_hash(hs, key, payload, sizeof payload, msg + NET_RESP_OFF_P2);
}

// The response's e, ee, se and P2, read into a working copy of the handshake.
net_result read_response(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static, const uint8_t *msg,
                         NET_P2 *p2) {
    const uint8_t *re = msg + NET_RESP_OFF_EPHEMERAL;
    if (!key_ok(re)) return NET_DROP_KEY;
    cipher_key key;
    uint8_t payload[NET_P2_SIZE];
    if (!mix_hash(hs, re, NET_KEY_SIZE) || !mix_dh(hs, hs->ephemeral_private, re, nullptr, key) ||
        !mix_dh(hs, local_static->private_key, re, nullptr, key))
        return NET_DROP_CRYPTO;
    if (!decrypt_and_hash(hs, key, msg + NET_RESP_OFF_P2, NET_P2_SIZE + NET_TAG_SIZE, payload))
        return NET_DROP_DECRYPT;
    return net_p2_read(payload, p2);
}

net_result fail(NET_HANDSHAKE *hs, net_result r) {
    net_handshake_wipe(hs);
    return r;
}

} // namespace

int net_static_secret(const NET_KEYPAIR *local_static, const uint8_t *remote_static,
                      uint8_t *secret) {
    if (local_static == nullptr || remote_static == nullptr || secret == nullptr) return -1;
    return crypto_p256_shared_secret(remote_static, local_static->private_key, secret) == 1 ? 0
                                                                                            : -1;
}

int net_ephemeral_generate(NET_KEYPAIR *ephemeral) {
    if (ephemeral == nullptr) return -1;
    return crypto_p256_generate_key(ephemeral->public_key, ephemeral->private_key) == 1 ? 0 : -1;
}

int net_initiation_create(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                          const uint8_t *remote_static, const uint8_t *static_secret,
                          const NET_KEYPAIR *ephemeral, uint32_t sender_index, const NET_P1 *p1,
                          uint8_t *msg) {
    if (hs == nullptr || local_static == nullptr || remote_static == nullptr ||
        ephemeral == nullptr || p1 == nullptr || msg == nullptr)
        return -1;
    net_handshake_wipe(hs);
    std::memcpy(hs->remote_static, remote_static, NET_KEY_SIZE);
    write_header(msg, NET_MSG_INITIATION, sender_index);
    std::memset(msg + NET_INIT_OFF_MAC1, 0, 2 * NET_MAC_SIZE);
    if (!initialize(hs, remote_static) ||
        !write_initiation(hs, local_static, static_secret, ephemeral, p1, msg)) {
        net_handshake_wipe(hs);
        return -1;
    }
    std::memcpy(hs->ephemeral_private, ephemeral->private_key, NET_PRIVATE_SIZE);
    hs->initiator = true;
    hs->local_index = sender_index;
    hs->state = NET_HS_INITIATED;
    return 0;
}

net_result net_initiation_consume(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                                  const uint8_t *msg, uint8_t *remote_static) {
    if (hs == nullptr || local_static == nullptr || msg == nullptr || remote_static == nullptr)
        return NET_DROP_CRYPTO;
    net_handshake_wipe(hs);
    const uint8_t *re = msg + NET_INIT_OFF_EPHEMERAL;
    if (!key_ok(re)) return fail(hs, NET_DROP_KEY);
    cipher_key key;
    if (!initialize(hs, local_static->public_key) || !mix_hash(hs, re, NET_KEY_SIZE) ||
        !mix_dh(hs, local_static->private_key, re, nullptr, key))
        return fail(hs, NET_DROP_CRYPTO);
    if (!decrypt_and_hash(hs, key, msg + NET_INIT_OFF_STATIC, NET_KEY_SIZE + NET_TAG_SIZE,
                          hs->remote_static))
        return fail(hs, NET_DROP_DECRYPT);
    if (!key_ok(hs->remote_static)) return fail(hs, NET_DROP_KEY);
    std::memcpy(hs->remote_ephemeral, re, NET_KEY_SIZE);
    std::memcpy(remote_static, hs->remote_static, NET_KEY_SIZE);
    hs->remote_index = net_read_le32(msg + NET_OFF_SENDER);
    hs->state = NET_HS_STATIC_OPENED;
    return NET_OK;
}

net_result net_initiation_finish(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                                 const uint8_t *static_secret, const uint8_t *msg, NET_P1 *p1) {
    if (hs == nullptr) return NET_DROP_CRYPTO;
    if (local_static == nullptr || msg == nullptr || p1 == nullptr ||
        hs->state != NET_HS_STATIC_OPENED)
        return fail(hs, NET_DROP_CRYPTO);
    cipher_key key;
    uint8_t payload[NET_P1_SIZE];
    if (!mix_dh(hs, local_static->private_key, hs->remote_static, static_secret, key))
        return fail(hs, NET_DROP_CRYPTO);
    if (!decrypt_and_hash(hs, key, msg + NET_INIT_OFF_P1, NET_P1_SIZE + NET_TAG_SIZE, payload))
        return fail(hs, NET_DROP_DECRYPT);
    const net_result r = net_p1_read(payload, p1);
    if (r != NET_OK) return fail(hs, r);
    hs->state = NET_HS_INITIATION_DONE;
    return NET_OK;
}

int net_response_create(NET_HANDSHAKE *hs, const NET_KEYPAIR *ephemeral, uint32_t sender_index,
                        const NET_P2 *p2, uint8_t *msg) {
    if (hs == nullptr) return -1;
    if (ephemeral == nullptr || p2 == nullptr || msg == nullptr ||
        hs->state != NET_HS_INITIATION_DONE) {
        net_handshake_wipe(hs);
        return -1;
    }
    write_header(msg, NET_MSG_RESPONSE, sender_index);
    net_put_le32(msg + NET_RESP_OFF_RECEIVER, hs->remote_index);
    std::memset(msg + NET_RESP_OFF_MAC1, 0, 2 * NET_MAC_SIZE);
    if (!write_response(hs, ephemeral, p2, msg)) {
        net_handshake_wipe(hs);
        return -1;
    }
    hs->local_index = sender_index;
    hs->state = NET_HS_COMPLETE;
    return 0;
}

net_result net_response_consume(NET_HANDSHAKE *hs, const NET_KEYPAIR *local_static,
                                const uint8_t *msg, NET_P2 *p2) {
    if (hs == nullptr || local_static == nullptr || msg == nullptr || p2 == nullptr)
        return NET_DROP_CRYPTO;
    if (hs->state != NET_HS_INITIATED ||
        net_read_le32(msg + NET_RESP_OFF_RECEIVER) != hs->local_index)
        return NET_DROP_UNKNOWN_INDEX;
    NET_HANDSHAKE work = *hs;
    const net_result r = read_response(&work, local_static, msg, p2);
    if (r == NET_OK) {
        *hs = work;
        crypto_wipe(hs->ephemeral_private, NET_PRIVATE_SIZE);
        hs->remote_index = net_read_le32(msg + NET_OFF_SENDER);
        hs->state = NET_HS_COMPLETE;
    }
    net_handshake_wipe(&work);
    return r;
}

int net_split(NET_HANDSHAKE *hs, NET_TRANSPORT_KEYS *keys) {
    if (hs == nullptr || keys == nullptr) {
        if (hs != nullptr) net_handshake_wipe(hs);
        return -1;
    }
    uint8_t i2r[NET_TRANSPORT_KEY_SIZE];
    uint8_t r2i[NET_TRANSPORT_KEY_SIZE];
    const bool ok = hs->state == NET_HS_COMPLETE && crypto_hkdf2(hs->ck, nullptr, 0, i2r, r2i) == 1;
    if (ok) {
        std::memcpy(keys->send, hs->initiator ? i2r : r2i, NET_TRANSPORT_KEY_SIZE);
        std::memcpy(keys->recv, hs->initiator ? r2i : i2r, NET_TRANSPORT_KEY_SIZE);
        keys->local_index = hs->local_index;
        keys->remote_index = hs->remote_index;
    } else {
        crypto_wipe(keys, sizeof *keys);
    }
    crypto_wipe(i2r, sizeof i2r);
    crypto_wipe(r2i, sizeof r2i);
    net_handshake_wipe(hs);
    return ok ? 0 : -1;
}

void net_handshake_wipe(NET_HANDSHAKE *hs) {
    if (hs != nullptr) crypto_wipe(hs, sizeof *hs);
}

#include "net_data.h"

#include <cstring>

#include "deze_wire.h"

namespace {

void nonce_of(uint64_t counter, uint8_t *nonce) {
    std::memset(nonce, 0, CRYPTO_GCM_NONCE_SIZE - 8);
    deze_put_be64(nonce + CRYPTO_GCM_NONCE_SIZE - 8, counter);
}

} // namespace

int net_session_keys_init(NET_SESSION_KEYS *s, NET_TRANSPORT_KEYS *keys) {
    if (s == nullptr || keys == nullptr) {
        if (keys != nullptr) crypto_wipe(keys, sizeof *keys);
        return -1;
    }
    std::memset(s, 0, sizeof *s);
    s->send = crypto_gcm_new(keys->send);
    s->recv = crypto_gcm_new(keys->recv);
    s->local_index = keys->local_index;
    s->remote_index = keys->remote_index;
    crypto_wipe(keys, sizeof *keys);
    if (s->send == nullptr || s->recv == nullptr) {
        net_session_keys_release(s);
        return -1;
    }
    return 0;
}

void net_session_keys_release(NET_SESSION_KEYS *s) {
    if (s == nullptr) return;
    crypto_gcm_free(s->send);
    crypto_gcm_free(s->recv);
    std::memset(s, 0, sizeof *s);
}

int net_data_seal(const NET_SESSION_KEYS *s, uint64_t counter, const uint8_t *plain, size_t len,
                  uint8_t *msg) {
    if (s == nullptr || s->send == nullptr || msg == nullptr || len > NET_DATA_MAX_PLAINTEXT ||
        counter >= NET_REJECT_AFTER_MESSAGES)
        return -1;
    uint8_t nonce[CRYPTO_GCM_NONCE_SIZE];
    nonce_of(counter, nonce);
    msg[NET_OFF_TYPE] = NET_MSG_DATA;
    std::memset(msg + NET_OFF_RESERVED, 0, NET_RESERVED_SIZE);
    net_put_le32(msg + NET_DATA_OFF_RECEIVER, s->remote_index);
    net_put_le64(msg + NET_DATA_OFF_COUNTER, counter);
    uint8_t *sealed = msg + NET_DATA_HEADER_SIZE;
    const int ok = crypto_gcm_seal(s->send, nonce, msg, NET_DATA_HEADER_SIZE, plain, len, sealed);
    return ok == 1 ? 0 : -1;
}

net_result net_data_open(NET_SESSION_KEYS *s, const uint8_t *msg, size_t len, uint8_t *plain,
                         uint64_t *counter) {
    uint8_t type = 0;
    net_result r = net_message_check(msg, len, &type);
    if (r != NET_OK) return r;
    if (type != NET_MSG_DATA) return NET_DROP_SIZE;
    if (s == nullptr || s->recv == nullptr || net_data_receiver(msg) != s->local_index)
        return NET_DROP_UNKNOWN_INDEX;
    const uint64_t n = net_read_le64(msg + NET_DATA_OFF_COUNTER);
    r = net_replay_check(&s->replay, n);
    if (r != NET_OK) return r;
    uint8_t nonce[CRYPTO_GCM_NONCE_SIZE];
    nonce_of(n, nonce);
    if (crypto_gcm_open(s->recv, nonce, msg, NET_DATA_HEADER_SIZE, msg + NET_DATA_HEADER_SIZE,
                        len - NET_DATA_HEADER_SIZE, plain) != 1)
        return NET_DROP_DECRYPT;
    r = net_replay_accept(&s->replay, n);
    if (r == NET_OK && counter != nullptr) *counter = n;
    return r;
}

// Sessions of the net wire; see net_session.h.
#include "net_session.h"

#include <cstdlib>

#include "net_replay.h"
#include "net_timers.h"

NET_SESSION *net_session_new(NET_TRANSPORT_KEYS *keys, bool initiator, uint64_t now) {
    auto *s = static_cast<NET_SESSION *>(calloc(1, sizeof(NET_SESSION)));
    if (!s) {
        crypto_wipe(keys, sizeof *keys);
        return nullptr;
    }
    if (net_session_keys_init(&s->keys, keys) != 0) {
        free(s);
        return nullptr;
    }
    s->created = now;
    s->initiator = initiator;
    return s;
}

void net_session_free(NET_SESSION *s) {
    if (!s) return;
    net_session_keys_release(&s->keys);
    free(s);
}

bool net_session_alive(const NET_SESSION *s, uint64_t now) {
    return s && now - s->created < NET_REJECT_AFTER_TIME;
}

bool net_session_wants_rekey(const NET_SESSION *s, uint64_t now) {
    return s->initiator && (now - s->created >= NET_REKEY_AFTER_TIME ||
                            s->send_counter >= NET_REKEY_AFTER_MESSAGES);
}

int net_session_seal(NET_SESSION *s, const uint8_t *plain, size_t len, uint8_t *msg, uint64_t now) {
    if (!net_session_alive(s, now) || s->send_counter >= NET_REJECT_AFTER_MESSAGES) return -1;
    if (net_data_seal(&s->keys, s->send_counter, plain, len, msg) != 0) return -1;
    s->send_counter++;
    return 0;
}

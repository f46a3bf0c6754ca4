// The timer rules of a net-wire peer; see net_timers.h.
#include "net_timers.h"

namespace {

// Deadline `delay` after `now`, never 0 (0 means "not armed").
uint64_t after(uint64_t now, uint64_t delay) {
    const uint64_t at = now + delay;
    return at != 0 ? at : 1;
}

bool due(uint64_t deadline, uint64_t now) {
    return deadline != 0 && deadline <= now;
}

void earliest(uint64_t *best, uint64_t candidate) {
    if (candidate != 0 && (*best == 0 || candidate < *best)) *best = candidate;
}

} // namespace

void net_timers_set_persistent(net_timers *t, unsigned seconds) {
    t->persistent_interval = uint64_t{seconds} * NET_UNITS_PER_SECOND;
    if (t->persistent_interval == 0) t->persistent_at = 0;
}

void net_timers_initiation_sent(net_timers *t, uint64_t now, uint64_t jitter) {
    if (t->round_started == 0) t->round_started = after(now, 0);
    t->retry_at = after(now, NET_REKEY_TIMEOUT + jitter);
}

bool net_timers_in_round(const net_timers *t) {
    return t->round_started != 0;
}

void net_timers_session_made(net_timers *t, uint64_t now) {
    t->retry_at = 0;
    t->round_started = 0;
    t->zero_keys_at = after(now, NET_ZERO_KEYS_AFTER);
}

void net_timers_any_sent(net_timers *t, uint64_t now) {
    t->passive_keepalive_at = 0;
    t->persistent_at = t->persistent_interval ? after(now, t->persistent_interval) : 0;
}

void net_timers_data_sent(net_timers *t, uint64_t now, uint64_t jitter) {
    if (t->new_handshake_at == 0)
        t->new_handshake_at = after(now, NET_KEEPALIVE_TIMEOUT + NET_REKEY_TIMEOUT + jitter);
}

void net_timers_any_received(net_timers *t, uint64_t) {
    t->new_handshake_at = 0;
}

void net_timers_data_received(net_timers *t, uint64_t now) {
    // One keepalive answers everything received before it goes out.
    if (t->passive_keepalive_at == 0) t->passive_keepalive_at = after(now, NET_KEEPALIVE_TIMEOUT);
}

unsigned net_timers_expire(net_timers *t, uint64_t now) {
    unsigned actions = 0;
    if (due(t->retry_at, now)) {
        t->retry_at = 0;
        if (now - t->round_started >= NET_REKEY_ATTEMPT_TIME) {
            t->round_started = 0;
            t->zero_keys_at = after(now, NET_ZERO_KEYS_AFTER);
            actions |= NET_TIMER_GIVE_UP;
        } else {
            actions |= NET_TIMER_RETRY;
        }
    }
    if (due(t->passive_keepalive_at, now)) {
        t->passive_keepalive_at = 0;
        actions |= NET_TIMER_KEEPALIVE;
    }
    if (due(t->persistent_at, now)) {
        t->persistent_at = 0; // re-armed by the keepalive's send
        actions |= NET_TIMER_KEEPALIVE;
    }
    if (due(t->new_handshake_at, now)) {
        t->new_handshake_at = 0;
        actions |= NET_TIMER_HANDSHAKE;
    }
    if (due(t->zero_keys_at, now)) {
        t->zero_keys_at = 0;
        actions |= NET_TIMER_ZERO_KEYS;
    }
    return actions;
}

uint64_t net_timers_next(const net_timers *t) {
    uint64_t best = 0;
    earliest(&best, t->retry_at);
    earliest(&best, t->passive_keepalive_at);
    earliest(&best, t->persistent_at);
    earliest(&best, t->new_handshake_at);
    earliest(&best, t->zero_keys_at);
    return best;
}

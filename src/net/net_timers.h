// The timer rules of a net-wire peer, as pure functions of explicit "now"
// values (monotonic time-base units, net_clock.h): what the peer's traffic
// arms and cancels, and which actions are due at a given time. The peer's
// traffic (net_send.h and the receive path) reports its events here, and
// net_send.h runs the actions that come due and keeps the peer's one
// event-loop timer at the earliest deadline; nothing here reads a clock,
// sleeps or sends, so every rule is tested by moving "now".
//
// A deadline of 0 is not armed. Time 0 itself is never a deadline: every
// deadline lies at least REKEY_TIMEOUT or KEEPALIVE_TIMEOUT after the event
// that armed it.
#pragma once

#include <cstdint>

#include "net_clock.h"

// Messages a session seals before its initiator starts the next handshake
// (the replay window's module fixes the counter no session may reach).
inline constexpr uint64_t NET_REKEY_AFTER_MESSAGES = uint64_t{1} << 60;

// Session ages and handshake intervals, in time-base units.
inline constexpr uint64_t NET_REKEY_AFTER_TIME = 120 * NET_UNITS_PER_SECOND;
inline constexpr uint64_t NET_REJECT_AFTER_TIME = 180 * NET_UNITS_PER_SECOND;
inline constexpr uint64_t NET_REKEY_ATTEMPT_TIME = 90 * NET_UNITS_PER_SECOND;
inline constexpr uint64_t NET_REKEY_TIMEOUT = 5 * NET_UNITS_PER_SECOND;
inline constexpr uint64_t NET_KEEPALIVE_TIMEOUT = 10 * NET_UNITS_PER_SECOND;
// Random delay added to a retried initiation (and to the new-handshake
// timer), so that two peers that lost the same datagram do not retry in
// step: below a third of a second.
inline constexpr uint64_t NET_REKEY_JITTER = NET_UNITS_PER_SECOND / 3;
// The initiator of a session starts the next handshake when it receives
// data on a session this old, so that a session carrying data only towards
// it is replaced before REJECT_AFTER_TIME.
inline constexpr uint64_t NET_REKEY_ON_RECEIVE_AGE =
    NET_REJECT_AFTER_TIME - NET_KEEPALIVE_TIMEOUT - NET_REKEY_TIMEOUT;
// Sessions no newer handshake replaced are wiped this long after the last
// one was made (or after a round of initiations gave up).
inline constexpr uint64_t NET_ZERO_KEYS_AFTER = 3 * NET_REJECT_AFTER_TIME;

// The timers of one peer.
struct net_timers {
    uint64_t retry_at;           // next initiation of the round in progress
    uint64_t round_started;      // first initiation of that round (0: no round)
    uint64_t passive_keepalive_at; // keepalive owed for data received
    uint64_t new_handshake_at;   // data sent and nothing heard since
    uint64_t persistent_at;      // the peer's `keepalive`, after our last send
    uint64_t persistent_interval; // units; 0 is off
    uint64_t zero_keys_at;       // wipe every session
};

// Actions that net_timers_expire finds due; a mask of them.
enum net_timer_action : unsigned {
    NET_TIMER_RETRY = 1u << 0,      // send a fresh initiation of the round
    NET_TIMER_GIVE_UP = 1u << 1,    // the round ran out at REKEY_ATTEMPT_TIME
    NET_TIMER_KEEPALIVE = 1u << 2,  // send a keepalive (passive or persistent)
    NET_TIMER_HANDSHAKE = 1u << 3,  // sent data, heard nothing: start a round
    NET_TIMER_ZERO_KEYS = 1u << 4,  // wipe the sessions
};

// Sets the peer's `keepalive` (seconds, 0 off). Applies from the next send.
void net_timers_set_persistent(net_timers *t, unsigned seconds);

// An initiation went out at `now`; `jitter` below NET_REKEY_JITTER (the
// caller draws it). The first one of a round starts the round.
void net_timers_initiation_sent(net_timers *t, uint64_t now, uint64_t jitter);

// Whether a round of initiations is in progress.
bool net_timers_in_round(const net_timers *t);

// A handshake completed at `now` (response consumed, or first data on the
// responder's next session): the round ends, the wipe moves out.
void net_timers_session_made(net_timers *t, uint64_t now);

// A datagram (data, keepalive, initiation or response) was sent at `now`:
// any owed passive keepalive is paid, the persistent one starts over.
void net_timers_any_sent(net_timers *t, uint64_t now);

// A data message with a plaintext was sent at `now` (not a keepalive).
void net_timers_data_sent(net_timers *t, uint64_t now, uint64_t jitter);

// An authenticated datagram was received at `now`: the peer is alive.
void net_timers_any_received(net_timers *t, uint64_t now);

// A data message with a plaintext was received at `now`.
void net_timers_data_received(net_timers *t, uint64_t now);

// The actions due at `now`, each deadline that passed disarmed. A round whose retry comes due after
// REKEY_ATTEMPT_TIME gives up instead of retrying.
unsigned net_timers_expire(net_timers *t, uint64_t now);

// The earliest armed deadline, or 0 when none is armed.
uint64_t net_timers_next(const net_timers *t);

// Drop counts of the net wire and their rate-limited lines.
#include "net_drops.h"

#include "deze_dump.h"
#include "net_clock.h"
#include "text_forms.h"

namespace {

// What a user reads for each reason, in the order of net_result.
constexpr const char *REASON_TEXT[] = {
    "",
    "wrong type or size",
    "nonzero reserved bytes",
    "bad mac1",
    "no valid mac2 under load",
    "a key fails its check",
    "does not open",
    "bad timestamp",
    "counter past the last",
    "counter older than the window",
    "counter seen before",
    "library failure",
    "unknown index",
    "unknown peer key",
    "replayed initiation",
    "too many initiations from the source",
    "under load, answered with a cookie",
    "session expired",
};
static_assert(sizeof REASON_TEXT / sizeof REASON_TEXT[0] == NET_RESULT_COUNT);

} // namespace

const char *net_drop_text(net_result reason) {
    return reason < NET_RESULT_COUNT ? REASON_TEXT[reason] : "";
}

void net_drop(net_drops *d, net_result reason, const sockaddr_storage *from, uint64_t now) {
    if (reason == NET_OK || reason >= NET_RESULT_COUNT) return;
    d->total[reason]++;
    d->unreported[reason]++;
    if (d->last_line[reason] != 0 && now < d->last_line[reason] + NET_UNITS_PER_SECOND) return;
    d->last_line[reason] = now != 0 ? now : 1;
    char addr[TF_ADDRESS_TEXT_SIZE] = "?";
    int port = 0;
    if (from) port = tf_sockaddr_to_string(from, addr, sizeof addr);
    const unsigned long long n = d->unreported[reason];
    d->unreported[reason] = 0;
    deze_printf("[NET] dropped %llu datagram%s: %s (latest from %s:%d)\n", n, n == 1 ? "" : "s",
                REASON_TEXT[reason], addr, port);
}

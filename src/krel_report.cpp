// The live state of an instance, copied for `krel show`; see krel_report.h.
#include "krel_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deze_records.h"
#include "deze_reliable.h"
#include "krel_instance.h"
#include "net_drops.h"
#include "net_peer.h"
#include "net_session.h"
#include "net_wire.h"
#include "text_forms.h"

namespace {

void copy_name(char *out, const char *name) {
    snprintf(out, CFG_NAME_SIZE, "%s", name);
}

void fingerprint(const uint8_t *key, char *out) {
    tf_hex_encode(key, (KREL_REPORT_KEY_SIZE - 1) / 2, out, KREL_REPORT_KEY_SIZE);
}

// The server section whose address a socket is bound to, or "".
const char *server_of(const krel_config *config, const DEZE_SOCKET *sock) {
    if (!sock || !config) return "";
    for (const CFG_SERVER *srv = config->servers; srv; srv = srv->next)
        if (memcmp(&srv->ip, &sock->local_addr, sizeof srv->ip) == 0) return srv->name;
    return "";
}

// The newest session's age at `now`; false when the peer has none.
bool handshake_age(const NET_PEER *peer, uint64_t now, uint64_t *age) {
    const NET_SESSION *sessions[] = {peer->current, peer->next, peer->previous};
    bool any = false;
    uint64_t newest = 0;
    for (const NET_SESSION *s : sessions)
        if (s && (!any || s->created > newest)) {
            newest = s->created;
            any = true;
        }
    *age = any && now > newest ? now - newest : 0;
    return any;
}

void add_wire_drops(krel_report_drops *drops, const NET_WIRE *wire) {
    for (int r = NET_OK + 1; r < NET_RESULT_COUNT; r++) {
        const auto reason = static_cast<net_result>(r);
        krel_report_add_count(drops, net_result_name(reason), net_drop_text(reason),
                              wire ? wire->drops.total[r] : 0);
    }
}

// The data plane's inner packets dropped, of a peer or of no peer: the
// same reasons on both (a wire never counts too_big, a peer never no_peer).
void add_packet_drops(krel_report_drops *drops, const net_packet_drops &p) {
    krel_report_add_count(drops, "not_ip", "not IP, from the device", p.not_ip);
    krel_report_add_count(drops, "no_peer", "no peer for the destination", p.no_peer);
    krel_report_add_count(drops, "too_big", "larger than the peer's MTU", p.too_big);
    krel_report_add_count(drops, "not_taken", "refused by the transport", p.not_taken);
    krel_report_add_count(drops, "not_ip_delivered", "not IP, from the peer", p.malformed);
    krel_report_add_count(drops, "bad_source", "source outside allowed_ips", p.bad_source);
    krel_report_add_count(drops, "not_written", "not written to the device", p.not_written);
}

// What the transport of one connection and the data plane dropped.
// A transmit refused at once counts in the transport, one refused when its
// pass's batch went out on the peer; both are "not sent".
void add_peer_drops(krel_report_drops *drops, const deze_reliable_stats &st, const NET_PEER &peer) {
    krel_report_add_count(drops, "duplicate", "received again", st.duplicates);
    krel_report_add_count(drops, "malformed", "sections past the end", st.malformed);
    krel_report_add_count(drops, "sent_list_full", "sent list full", st.sent_evicted);
    krel_report_add_count(drops, "transmit", "not sent", st.transmit_errors + peer.transmit_refused);
    add_packet_drops(drops, peer.packet_drops);
}

// The client section of a peer, by its key; "" when none names it.
const char *client_of(const krel_config *config, const NET_PEER *peer) {
    for (const CFG_CLIENT *c = config ? config->clients : nullptr; c; c = c->next) {
        uint8_t key[NET_KEY_SIZE];
        if (tf_hex_decode(c->peer_public_key_hex, key, sizeof key, nullptr) == 0 &&
            memcmp(key, peer->static_key, sizeof key) == 0)
            return c->name;
    }
    return "";
}

bool fill_peer(krel_report_peer *out, const NET_PEER *peer, const krel_config *config,
               uint64_t now) {
    copy_name(out->name, client_of(config, peer));
    out->node_id = peer->node_id;
    fingerprint(peer->static_key, out->key);
    out->has_handshake = handshake_age(peer, now, &out->handshake_age);
    out->rx_bytes = peer->received_bytes;
    out->rx_packets = peer->received_data + peer->received_keepalives;
    out->tx_bytes = peer->sent_bytes;
    out->tx_packets = peer->sent_data + peer->sent_keepalives;
    deze_reliable_stats st{};
    deze_reliable_get_stats(peer->conn, &st);
    out->resends = st.resent;
    out->skipped = st.skipped + st.skipped_memory;
    add_peer_drops(&out->drops, st, *peer);
    size_t n = 0;
    for (const DEZE_LINK *l = peer->conn->links; l; l = l->next)
        n++;
    if (n == 0) return true;
    out->links = static_cast<krel_report_link *>(calloc(n, sizeof(krel_report_link)));
    if (!out->links) return false;
    for (const DEZE_LINK *l = peer->conn->links; l; l = l->next) {
        krel_report_link *rl = &out->links[out->link_count++];
        copy_name(rl->server, server_of(config, l->conn));
        rl->endpoint = l->remote_addr;
        rl->learned = l == peer->learned;
        rl->srtt_x8 = l->srtt_x8;
        rl->rtt_samples = l->rtt_samples;
    }
    return true;
}

} // namespace

void krel_report_add_count(krel_report_drops *drops, const char *name, const char *text,
                           uint64_t count) {
    if (!drops || drops->count >= KREL_REPORT_DROPS_MAX) return;
    drops->items[drops->count++] = krel_report_count{name, text, count};
}

krel_report *krel_report_build(const KREL_INSTANCE *instance, const char *name, uint64_t now) {
    if (!instance || !name) return nullptr;
    auto *report = static_cast<krel_report *>(calloc(1, sizeof(krel_report)));
    if (!report) return nullptr;
    const krel_config *config = instance->config;
    copy_name(report->name, name);
    report->node_id = instance->node_id;
    fingerprint(instance->my_keys.public_key, report->key);
    if (instance->tun.fd >= 0) {
        snprintf(report->device, sizeof report->device, "%s", instance->tun.ifname);
        report->device_mtu = instance->tun.mtu;
    }
    add_wire_drops(&report->drops, instance->net_wire);
    add_packet_drops(&report->drops,
                     instance->net_wire ? instance->net_wire->packet_drops : net_packet_drops{});

    size_t sockets = 0, peers = 0;
    for (const DEZE_SOCKET *s = instance->deze_sockets; s; s = s->next)
        sockets += s->wire == DEZE_WIRE_NET;
    for (const DEZE_CONN *c = instance->connections; c; c = c->next)
        peers += c->net_peer != nullptr;
    report->listening =
        static_cast<krel_report_listen *>(calloc(sockets ? sockets : 1, sizeof(krel_report_listen)));
    report->peers =
        static_cast<krel_report_peer *>(calloc(peers ? peers : 1, sizeof(krel_report_peer)));
    if (!report->listening || !report->peers) {
        krel_report_free(report);
        return nullptr;
    }
    // Both lists are newest first; setup made them in the file's order,
    // which reads better.
    report->listen_count = sockets;
    size_t i = sockets;
    for (const DEZE_SOCKET *s = instance->deze_sockets; s; s = s->next) {
        if (s->wire != DEZE_WIRE_NET) continue;
        krel_report_listen *l = &report->listening[--i];
        copy_name(l->server, server_of(config, s));
        // The address bound, with the port the kernel gave for a port 0.
        socklen_t len = sizeof l->addr;
        if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&l->addr), &len) != 0)
            l->addr = s->local_addr;
    }
    report->peer_count = peers;
    i = peers;
    for (const DEZE_CONN *c = instance->connections; c; c = c->next) {
        if (!c->net_peer) continue;
        if (!fill_peer(&report->peers[--i], c->net_peer, config, now)) {
            krel_report_free(report);
            return nullptr;
        }
    }
    return report;
}

void krel_report_free(krel_report *report) {
    if (!report) return;
    for (size_t i = 0; i < report->peer_count; i++)
        free(report->peers[i].links);
    free(report->peers);
    free(report->listening);
    free(report);
}

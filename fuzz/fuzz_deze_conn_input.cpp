// Inner packets on a connection that has packets on its sent list.
//
// Input layout:
//   1 byte                 number of sent packets k (low 4 bits)
//   k x (2 + 1 bytes)      id of each sent packet and the length of its
//                          stored data (its payload counts half of it)
//   then any number of     2-byte big-endian length (low 11 bits) and that
//   inner packets          many bytes, each handed to deze_conn_input in turn
// Each packet is given in a datagram allocated to its exact length, so a read
// past data_len is caught. After every packet the receive list must be in
// strictly ascending serial order, at most 32 acknowledgements may be owed,
// and unacked_bytes must equal the payload of the packets still on the sent
// list. Retransmissions go out through the connection's server link to a
// loopback socket the harness drains.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_instance.h"

namespace {

struct Fixture {
    KREL_INSTANCE *inst;
    SC_MYKEYS peer_keys;
    DEZE_SOCKET *sock;
    DEZE_CONN *conn;
    DEZE_LINK *link;
    int sink;
};

Fixture &fixture() {
    static Fixture *f = [] {
        auto *x = new Fixture{};
        x->inst = krel_fuzz::make_instance(0x1111);
        krel_fuzz::quiet_log_when_fuzzing();
        if (sc_generate_keypair(&x->peer_keys) != SC_OK) abort();
        sockaddr_storage local = testkit::loopback4(0);
        x->sock = deze_socket_add(x->inst, &local, 0, 0, 0);
        x->conn = deze_connection_create(x->inst);
        if (!x->sock || !x->conn) abort();
        if (sc_set_peer_public_key(&x->conn->crypto_ctx,
                                   reinterpret_cast<const char *>(x->peer_keys.public_key),
                                   0) != SC_OK)
            abort();
        x->conn->peer_node_id = 0x2222;
        x->sink = krel_fuzz::loopback_socket();
        sockaddr_storage peer = krel_fuzz::bound_address(x->sink);
        x->link = deze_link_new(x->conn, x->sock, &peer, 1);
        if (!x->link) abort();
        return x;
    }();
    return *f;
}

class Reader {
  public:
    Reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    size_t left() const { return n_ - off_; }
    uint8_t u8() { return off_ < n_ ? d_[off_++] : 0; }
    uint16_t u16() {
        uint16_t hi = u8();
        return static_cast<uint16_t>(hi << 8 | u8());
    }
    const uint8_t *take(size_t len) {
        const uint8_t *p = d_ + off_;
        off_ += len;
        return p;
    }

  private:
    const uint8_t *d_;
    size_t n_;
    size_t off_ = 0;
};

void fill_sent_list(DEZE_CONN *conn, Reader &in) {
    size_t count = in.u8() & 0x0F;
    sent_packet **tail = &conn->sent_list;
    for (size_t i = 0; i < count; i++) {
        auto *sp = static_cast<sent_packet *>(calloc(1, sizeof(sent_packet)));
        if (!sp) abort();
        sp->id = in.u16();
        sp->data_len = in.u8();
        sp->payload_len = static_cast<uint16_t>(sp->data_len / 2);
        sp->data = static_cast<uint8_t *>(malloc(sp->data_len ? sp->data_len : 1));
        if (!sp->data) abort();
        for (uint16_t b = 0; b < sp->data_len; b++)
            sp->data[b] = static_cast<uint8_t>(sp->id + b);
        conn->unacked_bytes += sp->payload_len;
        *tail = sp;
        tail = &sp->next;
    }
}

void check_invariants(const DEZE_CONN *conn) {
    for (const rx_packet *p = conn->rx_list; p && p->next; p = p->next)
        if (id_compare(p->id, p->next->id) >= 0) abort();
    if (conn->pending_ack_count > DEZE_PENDING_MAX) abort();
    uint32_t unacked = 0;
    for (const sent_packet *s = conn->sent_list; s; s = s->next)
        unacked += s->payload_len;
    if (unacked != conn->unacked_bytes) abort();
}

} // namespace

KREL_FUZZ_TARGET(deze_conn_input) {
    Fixture &f = fixture();
    krel_fuzz::restart_context(f.conn->crypto_ctx, &f.inst->my_keys);
    Reader in(data, size);
    fill_sent_list(f.conn, in);
    while (in.left() >= 2) {
        size_t len = in.u16() & 0x7FF;
        if (len > in.left()) len = in.left();
        const uint8_t *bytes = in.take(len);
        auto *dgram = static_cast<DEZE_DGRAM *>(malloc(sizeof(DEZE_DGRAM) + len));
        if (!dgram) abort();
        dgram->link = f.link;
        dgram->data_len = static_cast<uint16_t>(len);
        dgram->noencrypt_len = 0;
        dgram->timestamp = 0;
        memcpy(dgram->data, bytes, len);
        deze_conn_input(dgram);
        free(dgram);
        check_invariants(f.conn);
    }
    // Back to the state every input starts from.
    deze_conn_reset(f.conn);
    krel_fuzz::drain(f.sink);
    return 0;
}

// Family netrecv: the net wire's receive path, genuine and forged, through
// a net-wire socket of a joined pair (testkit/net_pair.h: A receives, B
// sends). Each case times ours in turn with its reference in one case, each
// block exactly around its operation with the thread's CPU clock and the
// monotonic clock, as the other in-turn families do.
//
// netrecv/data/1400: one 1,400-byte inner packet from B to A: B's
// net_send_inner (seal, sendto) and A's read (recvfrom, index lookup,
// window, open, the connection's input). Reference: the same bytes over a
// bare UDP socket pair (sendto, recvfrom) plus one AES-256-GCM seal and one
// open of them on OpenSSL contexts keyed once.
//
// netrecv/unknown_index: a 1,432-byte data message whose index names no
// session, handed to A's receive path after its system call (the check of
// its type and size, one index lookup, the drop counted). Reference: A's
// whole read of a genuine 1,400-byte data message (recvfrom included).
//
// netrecv/bad_tag: a 1,432-byte data message with A's index and a fresh
// counter whose tag does not check, read by A (recvfrom, lookup, window,
// one AEAD open that fails). Reference: recvfrom of the same bytes (with the
// source address, as ours) on a bare socket plus one AES-256-GCM open of them
// keyed once (the open fails too).
//
// netrecv/cookie: an initiation with a valid mac1 while A is under load,
// read by A: the mac1 HMAC, the mac2 check, a cookie reply sealed and sent.
// Reference: one OpenSSL ECDH, the least a handshake would cost.
#include "bench_common.h"
#include "ref_openssl.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "net_cookie.h"
#include "net_handshake.h"
#include "testkit/net_pair.h"

namespace {

constexpr size_t kInner = 1400;
constexpr uint16_t kIdWindow = 16; // inner packets cycle their ids, as the receive family's

// An inner packet of kInner bytes with the given id (header, payload).
std::vector<uint8_t> inner(uint16_t id) {
    std::vector<uint8_t> p(kInner);
    bench_fill(p.data(), p.size(), 5);
    p[0] = static_cast<uint8_t>(id >> 8);
    p[1] = static_cast<uint8_t>(id);
    p[4] = 0x00; // payload section: the rest
    return p;
}

void drain(int fd) {
    uint8_t buf[2048];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// One shared pair, made on first use and kept until exit.
testkit::NetPair &pair() {
    static testkit::NetPair *p = new testkit::NetPair();
    return *p;
}

// OpenSSL AES-256-GCM on a context keyed once.
struct gcm_ref {
    EVP_CIPHER *cipher = nullptr;
    EVP_CIPHER_CTX *seal = nullptr, *open = nullptr;
    uint8_t key[32] = {}, nonce[12] = {}, ad[16] = {};
    bool init() {
        bench_fill(key, sizeof key, 9);
        cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        seal = EVP_CIPHER_CTX_new();
        open = EVP_CIPHER_CTX_new();
        return cipher && seal && open &&
               EVP_CipherInit_ex2(seal, cipher, key, nullptr, 1, nullptr) == 1 &&
               EVP_CipherInit_ex2(open, cipher, key, nullptr, 0, nullptr) == 1;
    }
    ~gcm_ref() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
        EVP_CIPHER_free(cipher);
    }
    bool do_seal(const uint8_t *in, size_t n, uint8_t *out) {
        int l = 0;
        return EVP_EncryptInit_ex2(seal, nullptr, nullptr, nonce, nullptr) == 1 &&
               EVP_EncryptUpdate(seal, nullptr, &l, ad, sizeof ad) == 1 &&
               EVP_EncryptUpdate(seal, out, &l, in, static_cast<int>(n)) == 1 &&
               EVP_EncryptFinal_ex(seal, out + n, &l) == 1 &&
               EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, out + n) == 1;
    }
    // True when the tag checks.
    bool do_open(const uint8_t *in, size_t n, uint8_t *out) {
        int l = 0;
        return EVP_DecryptInit_ex2(open, nullptr, nullptr, nonce, nullptr) == 1 &&
               EVP_DecryptUpdate(open, nullptr, &l, ad, sizeof ad) == 1 &&
               EVP_DecryptUpdate(open, out, &l, in, static_cast<int>(n)) == 1 &&
               EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t *>(in + n)) ==
                   1 &&
               EVP_DecryptFinal_ex(open, out + n, &l) == 1;
    }
};

size_t stored(const DEZE_CONN *c) {
    size_t n = 0;
    for (const rx_packet *p = c->rx_list; p; p = p->next)
        n++;
    return n;
}

// B's genuine packet, sent and read by A.
bool genuine_receive(testkit::NetPair &p, const std::vector<uint8_t> &pkt) {
    if (net_send_inner(p.b.conn, nullptr, pkt.data(), pkt.size()) != 0) return false;
    testkit::NetPair::pump(p.a);
    return true;
}

void BM_netrecv_data(benchmark::State &state) {
    testkit::NetPair &p = pair();
    gcm_ref ref;
    sockaddr_storage to{}, from{};
    const int rx = bench_udp_socket(&to), tx = bench_udp_socket(&from);
    if (!ref.init() || rx < 0 || tx < 0) {
        state.SkipWithError("the reference could not be set up");
        return;
    }
    std::vector<uint8_t> pkts[kIdWindow];
    for (uint16_t i = 0; i < kIdWindow; i++)
        pkts[i] = inner(static_cast<uint16_t>(0x100 + i));
    // The reference's datagram: 16 header bytes, the sealed packet, its tag.
    std::vector<uint8_t> sealed(NET_DATA_MIN_SIZE + kInner), opened(kInner + 16),
        wire(NET_DATA_MIN_SIZE + kInner + 64);
    const bench_clock clocks = bench_clock_pair();
    bench_tally spent[2];
    size_t turn = 0, failed = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            const bool ours = (turn + k) % 2 == 0;
            const bench_clock t0 = bench_clock_start();
            if (ours) {
                failed += genuine_receive(p, pkts[turn % kIdWindow]) ? 0 : 1;
            } else {
                failed += ref.do_seal(pkts[0].data(), kInner, sealed.data() + 16) ? 0 : 1;
                sendto(tx, sealed.data(), sealed.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof(sockaddr_in));
                const ssize_t got = recv(rx, wire.data(), wire.size(), 0);
                failed += got == static_cast<ssize_t>(sealed.size()) &&
                                  ref.do_open(wire.data() + 16, kInner, opened.data())
                              ? 0
                              : 1;
            }
            spent[ours ? 0 : 1].add_since(t0, clocks);
        }
        turn++;
    }
    close(rx);
    close(tx);
    if (failed || stored(p.a.conn) == 0) state.SkipWithError("a send, receive or seal failed");
    bench_set_per_iter(state, 2);
    const auto n = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "netrecv/data/ours/1400", spent[0], n);
    bench_report_in_turn(state, "netrecv/data/udp_gcm/1400", spent[1], n);
}

// A data message of kInner bytes of plaintext (random sealed part) for
// index and counter.
std::vector<uint8_t> forged_data(uint32_t index, uint64_t counter) {
    std::vector<uint8_t> m(NET_DATA_MIN_SIZE + kInner);
    bench_fill(m.data(), m.size(), static_cast<uint32_t>(counter));
    m[0] = NET_MSG_DATA;
    m[1] = m[2] = m[3] = 0;
    net_put_le32(m.data() + NET_DATA_OFF_RECEIVER, index);
    net_put_le64(m.data() + NET_DATA_OFF_COUNTER, counter);
    return m;
}

void BM_netrecv_unknown_index(benchmark::State &state) {
    testkit::NetPair &p = pair();
    const uint32_t known = p.a.peer()->current->keys.local_index;
    const std::vector<uint8_t> forged = forged_data(known ^ 0x5A5A5A5A, 1);
    const std::vector<uint8_t> pkt = inner(0x100);
    const bench_clock clocks = bench_clock_pair();
    bench_tally spent[2];
    const uint64_t before = p.a.inst->net_wire->drops.total[NET_DROP_UNKNOWN_INDEX];
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            const bool ours = (turn + k) % 2 == 0;
            if (ours) {
                const bench_clock t0 = bench_clock_start();
                net_receive_datagram(p.a.sock, forged.data(), forged.size(), &p.b.addr);
                spent[0].add_since(t0, clocks);
            } else {
                net_send_inner(p.b.conn, nullptr, pkt.data(), pkt.size());
                const bench_clock t0 = bench_clock_start();
                testkit::NetPair::pump(p.a);
                spent[1].add_since(t0, clocks);
            }
        }
        turn++;
    }
    const uint64_t dropped = p.a.inst->net_wire->drops.total[NET_DROP_UNKNOWN_INDEX] - before;
    if (dropped != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("a forged datagram was not dropped for its index");
    bench_set_per_iter(state, 2);
    const auto n = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "netrecv/unknown_index/ours", spent[0], n);
    bench_report_in_turn(state, "netrecv/unknown_index/genuine/1400", spent[1], n);
}

void BM_netrecv_bad_tag(benchmark::State &state) {
    testkit::NetPair &p = pair();
    gcm_ref ref;
    sockaddr_storage to{}, from{};
    const int rx = bench_udp_socket(&to), tx = bench_udp_socket(&from);
    if (!ref.init() || rx < 0 || tx < 0) {
        state.SkipWithError("the reference could not be set up");
        return;
    }
    const uint32_t known = p.a.peer()->current->keys.local_index;
    std::vector<uint8_t> opened(kInner + 64), wire(kInner + 64);
    const bench_clock clocks = bench_clock_pair();
    bench_tally spent[2];
    const uint64_t before = p.a.inst->net_wire->drops.total[NET_DROP_DECRYPT];
    // Counters far above the genuine ones, each new: every one reaches the
    // AEAD and fails there, and the window never moves.
    uint64_t counter = uint64_t{1} << 40;
    size_t turn = 0, opened_ref = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            const bool ours = (turn + k) % 2 == 0;
            const std::vector<uint8_t> forged = forged_data(known, counter++);
            if (ours) {
                sendto(p.b.sock->fd, forged.data(), forged.size(), 0,
                       reinterpret_cast<const sockaddr *>(&p.a.addr), sizeof(sockaddr_in));
                const bench_clock t0 = bench_clock_start();
                testkit::NetPair::pump(p.a);
                spent[0].add_since(t0, clocks);
            } else {
                sendto(tx, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof(sockaddr_in));
                sockaddr_storage src{};
                socklen_t src_len = sizeof src;
                const bench_clock t0 = bench_clock_start();
                // The receive's system call as ours makes it, the source
                // address included.
                const ssize_t got = recvfrom(rx, wire.data(), wire.size(), 0,
                                             reinterpret_cast<sockaddr *>(&src), &src_len);
                opened_ref += got > 32 && ref.do_open(wire.data() + 16,
                                                      static_cast<size_t>(got) - 32, opened.data());
                spent[1].add_since(t0, clocks);
            }
        }
        turn++;
    }
    close(rx);
    close(tx);
    const uint64_t dropped = p.a.inst->net_wire->drops.total[NET_DROP_DECRYPT] - before;
    if (dropped != static_cast<uint64_t>(state.iterations()) || opened_ref)
        state.SkipWithError("a forged datagram was not dropped at its tag");
    bench_set_per_iter(state, 2);
    const auto n = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "netrecv/bad_tag/ours", spent[0], n);
    bench_report_in_turn(state, "netrecv/bad_tag/recv_gcm_open", spent[1], n);
}

void BM_netrecv_cookie(benchmark::State &state) {
    testkit::NetPair &p = pair();
    NET_WIRE *w = net_wire_of(p.a.inst);
    ref_ecdh *r = ref_ecdh_new(p.a.inst->my_keys.private_key);
    // An initiation of B's, made once; under load A answers each copy with a
    // cookie reply and goes no further.
    NET_HANDSHAKE hs{};
    NET_KEYPAIR bkeys{}, eph{};
    memcpy(bkeys.public_key, p.b.inst->my_keys.public_key, sizeof bkeys.public_key);
    memcpy(bkeys.private_key, p.b.inst->my_keys.private_key, sizeof bkeys.private_key);
    NET_P1 p1{};
    net_timestamp_make(1767225600, 0, p1.timestamp);
    uint8_t msg[NET_INITIATION_SIZE], mac1_key[NET_MAC1_KEY_SIZE], secret[32];
    if (!r || net_ephemeral_generate(&eph) != 0 ||
        net_initiation_create(&hs, &bkeys, p.a.inst->my_keys.public_key, nullptr, &eph, 7, &p1,
                              msg) != 0 ||
        net_mac1_key(p.a.inst->my_keys.public_key, mac1_key) != 0 ||
        net_macs_write(msg, sizeof msg, mac1_key, nullptr) != 0) {
        ref_ecdh_free(r);
        state.SkipWithError("the initiation or the reference could not be made");
        return;
    }
    net_handshake_wipe(&hs);
    crypto_wipe(&bkeys, sizeof bkeys);
    w->load.threshold = 1;
    for (int i = 0; i < 4; i++) // under load from the first initiation on
        net_load_count(&w->load, net_clock_monotonic());
    const bench_clock clocks = bench_clock_pair();
    bench_tally spent[2];
    const uint64_t before = w->drops.total[NET_DROP_COOKIE_SENT];
    size_t turn = 0, failed = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < 2; k++) {
            const bool ours = (turn + k) % 2 == 0;
            const bench_clock t0 = bench_clock_start();
            if (ours)
                net_receive_datagram(p.a.sock, msg, sizeof msg, &p.b.addr);
            else
                failed += ref_ecdh_agree(r, p.b.inst->my_keys.public_key, secret) == 1 ? 0 : 1;
            spent[ours ? 0 : 1].add_since(t0, clocks);
        }
        if (++turn % 256 == 0) drain(p.b.sock->fd); // the replies, untimed
    }
    drain(p.b.sock->fd);
    w->load.threshold = 0;
    ref_ecdh_free(r);
    if (failed || w->drops.total[NET_DROP_COOKIE_SENT] - before !=
                      static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("an initiation under load was not answered with a cookie");
    bench_set_per_iter(state, 2);
    const auto n = static_cast<double>(state.iterations());
    bench_report_in_turn(state, "netrecv/cookie/ours", spent[0], n);
    bench_report_in_turn(state, "netrecv/cookie/openssl_ecdh", spent[1], n);
}

} // namespace

BENCHMARK(BM_netrecv_data)->Name("netrecv/data/1400");
BENCHMARK(BM_netrecv_unknown_index)->Name("netrecv/unknown_index");
BENCHMARK(BM_netrecv_bad_tag)->Name("netrecv/bad_tag");
BENCHMARK(BM_netrecv_cookie)->Name("netrecv/cookie");

BENCHMARK_MAIN();

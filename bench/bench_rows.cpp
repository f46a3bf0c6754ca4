#include "bench_rows.h"

#include <cstdio>

namespace {

// The rows of one family as its function adds them.
struct family_rows {
    const char *family;
    std::vector<row> *out;

    // A row with a verdict: the ratio of ours to ref against target.
    void target(std::string label, std::string ours, std::string ref, std::string ref_name,
                row_kind kind, double value) {
        out->push_back({family, std::move(label), std::move(ours), std::move(ref),
                        std::move(ref_name), kind, value, {}});
    }
    // A reported figure: the ratio without a verdict.
    void report(std::string label, std::string ours, std::string ref, std::string ref_name,
                row_kind kind = SPEED_INFO) {
        target(std::move(label), std::move(ours), std::move(ref), std::move(ref_name), kind, 0);
    }
    // Our own work as a share of base: (ours - ref) / base, repetition by
    // repetition, at most `value`.
    void share(std::string label, std::string ours, std::string ref, std::string ref_name,
               std::string base, double value) {
        target(std::move(label), std::move(ours), std::move(ref), std::move(ref_name), SHARE_MAX,
               value);
        out->back().base = std::move(base);
    }
    // A counter of ours alone: no reference and no ratio.
    void count(std::string label, std::string ours, row_kind kind, std::string counter,
               double value = 0) {
        out->push_back({family, std::move(label), std::move(ours), {}, "-", kind, value,
                        std::move(counter)});
    }
};

std::string num(long n) {
    return std::to_string(n);
}

std::string conns(long n) {
    return num(n) + (n == 1 ? " conn" : " conns");
}

// The sizes with a target are timed in turn with the keyed reference; the
// separate cases stay as reported figures.
void seal_rows(family_rows &f) {
    for (long n : {27L, 64L, 512L, 1400L}) {
        const std::string label = num(n) + " B", size = "/" + num(n);
        if (n != 64 && n != 1400) {
            f.report(label, "seal/ours" + size, "seal/openssl_keyed" + size, "CCM keyed once");
            continue;
        }
        f.target(label, "seal/in_turn/ours" + size, "seal/in_turn/openssl_keyed" + size,
                 "CCM keyed once", SPEED_MIN, 0.90);
        f.report(label, "seal/ours" + size, "seal/openssl_keyed" + size, "CCM keyed once, apart");
        f.report(label, "seal/ours" + size, "seal/openssl_rekey" + size, "CCM re-keyed");
    }
}

// ISA-L is the limit from 1,404 bytes up; the short address records must
// not lose to zlib's tables.
void crc32_rows(family_rows &f) {
    for (long n : {16L, 28L, 1404L, 65536L}) {
        const std::string label = num(n) + " B", ours = "crc32/ours/" + num(n);
        const bool long_input = n >= 1404;
        if (long_input)
            f.target(label, ours, "crc32/isal/" + num(n), "ISA-L", SPEED_MIN, 0.90);
        else
            f.report(label, ours, "crc32/isal/" + num(n), "ISA-L");
        if (long_input)
            f.report(label, ours, "crc32/zlib/" + num(n), "zlib");
        else
            f.target(label, ours, "crc32/zlib/" + num(n), "zlib", SPEED_MIN, 1.0);
    }
}

void keyagree_rows(family_rows &f) {
    f.target("in turn", "keyagree/in_turn/ours", "keyagree/in_turn/openssl", "OpenSSL", SPEED_MIN,
             0.90);
    f.report("separate cases", "keyagree/ours", "keyagree/openssl", "OpenSSL");
}

// The four workloads against the four references: the two libraries with a
// target, the coarse-clock libevent and the plain loop reported; lateness of
// every workload that waits.
void timers_rows(family_rows &f) {
    static const char *const kWorkloads[] = {"100k zero-delay", "10k 0-50 ms", "1k 90% cancel",
                                             "100k 90% cancel"};
    struct reference {
        const char *variant, *name;
        bool has_target;
    };
    static const reference kRefs[] = {{"libuv", "libuv", true},
                                      {"libevent", "libevent", true},
                                      {"libevent_default", "libevent default", false},
                                      {"plain", "plain loop", false}};
    for (int w = 0; w < 4; w++) {
        const std::string ours = "timers/ours/" + num(w);
        for (const reference &r : kRefs) {
            const std::string ref = std::string("timers/") + r.variant + "/" + num(w);
            // Workload c sleeps about 40 times a round: its ratio is the
            // kernel's sleep and wake, and the due rows below give the
            // verdict on the bookkeeping instead.
            if (r.has_target && w != 2)
                f.target(kWorkloads[w], ours, ref, r.name, SPEED_ABOVE, 1.0);
            else
                f.report(kWorkloads[w], ours, ref, r.name);
        }
        if (w == 0) continue; // zero-delay timers are never late
        for (const reference &r : kRefs)
            f.report(std::string(kWorkloads[w]) + " lateness p50 / p99", ours,
                     std::string("timers/") + r.variant + "/" + num(w), r.name, LATE_INFO);
    }
    for (long n : {1000L, 10000L, 100000L})
        for (const char *lib : {"libuv", "libevent"})
            f.target("due " + num(n) + ", 90% cancelled", "timers/due/ours/" + num(n),
                     std::string("timers/due/") + lib + "/" + num(n), lib, SPEED_MIN, 1.10);
}

void loop_rows(family_rows &f) {
    for (long n : {1L, 16L, 256L}) {
        const std::string label = num(n) + (n == 1 ? " socket" : " sockets"), size = "/" + num(n);
        f.target(label, "loop/paired/ours" + size, "loop/paired/poll_pipe_clock" + size,
                 "poll + pipe + clock, paired", TIME_MAX, 1.05);
        f.report(label, "loop/ours" + size, "loop/poll_pipe" + size, "poll + pipe, apart",
                 TIME_INFO);
        f.report(label, "loop/ours" + size, "loop/poll" + size, "bare poll", TIME_INFO);
    }
    f.report("256 sockets", "loop/ours/256", "loop/epoll/256", "epoll", TIME_INFO);
}

void recv_rows(family_rows &f) {
    for (long n : {64L, 1400L}) {
        const std::string label = num(n) + " B", size = "/" + num(n);
        f.target(label, "recv/in_turn/ours" + size, "recv/in_turn/limit" + size, "UDP+CCM+CRC",
                 SPEED_MIN, 0.86);
        f.report(label, "recv/ours" + size, "recv/limit" + size, "UDP+CCM+CRC, apart");
        f.report(label, "recv/ours" + size, "recv/sendto_recvfrom" + size, "sendto+recvfrom");
        f.report(label + ", lines kept on tmpfs", "recv/ours_tmpfs" + size, "recv/ours" + size,
                 "lines to /dev/null", TIME_INFO);
    }
}

void handshake_rows(family_rows &f) {
    for (long n : {1L, 100L, 1000L}) {
        const std::string ours = "handshake/in_turn/ours/" + num(n),
                          ref = "handshake/in_turn/openssl_ecdh/" + num(n);
        if (n == 1)
            f.target(conns(n), ours, ref, "OpenSSL ECDH", TIME_MAX, 1.3);
        else
            f.report(conns(n), ours, ref, "OpenSSL ECDH", TIME_INFO);
    }
}

void forged_rows(family_rows &f) {
    f.report("1400 B, known link", "forged/in_turn/ours/1400", "forged/in_turn/genuine/1400",
             "genuine 1400 B", TIME_INFO);
    f.report("INIT request", "forgedinit/in_turn/ours", "forgedinit/in_turn/openssl_ecdh",
             "OpenSSL ECDH", TIME_INFO);
    f.target("link insert at 100k links", "linktable/in_turn/ours/100000",
             "linktable/in_turn/openssl_ecdh", "OpenSSL ECDH", TIME_MAX, 0.05);
}

void cores_rows(family_rows &f) {
    f.target("CPU per datagram, eight pairs on eight threads", "cores/cpu/8", "cores/cpu/1",
             "one pair", TIME_MAX, 1.15);
    f.report("throughput, eight pairs on eight threads", "cores/ours/real_time/threads:8",
             "cores/ours/real_time/threads:1", "one pair");
}

// The net wire's cryptography: each side's handshake work against the P-256
// operations it performs, timed in turn; data messages against AES-256-GCM
// keyed once; a wrong mac1 against the ECDH it spares.
void netwire_rows(family_rows &f) {
    for (std::string side : {"initiator", "responder"})
        f.target(side + " handshake", "netwire/handshake/" + side + "/ours",
                 "netwire/handshake/" + side + "/p256", "its P-256 operations", TIME_MAX, 1.10);
    for (std::string op : {"seal", "open"})
        for (long n : {64L, 1400L})
            f.target(op + " " + num(n) + " B", "netwire/data/" + op + "/ours/" + num(n),
                     "netwire/data/" + op + "/openssl/" + num(n), "GCM keyed once", SPEED_MIN,
                     0.90);
    f.target("bad mac1", "netwire/bad_mac1/ours", "netwire/bad_mac1/openssl_ecdh", "OpenSSL ECDH",
             TIME_MAX, 0.02);
}

// The net wire's receive path: a genuine data message against UDP plus one
// GCM seal and open; what forged ones cost at the step that drops them.
void netrecv_rows(family_rows &f) {
    f.target("receive 1400 B", "netrecv/data/ours/1400", "netrecv/data/udp_gcm/1400",
             "UDP + GCM seal and open", SPEED_MIN, 0.80);
    f.target("unknown index", "netrecv/unknown_index/ours", "netrecv/unknown_index/genuine/1400",
             "genuine 1400 B receive", TIME_MAX, 0.05);
    f.target("bad tag", "netrecv/bad_tag/ours", "netrecv/bad_tag/recv_gcm_open",
             "recvfrom + GCM open", TIME_MAX, 1.10);
    f.report("initiation under load", "netrecv/cookie/ours", "netrecv/cookie/openssl_ecdh",
             "OpenSSL ECDH", TIME_INFO);
}

void reliable_rows(family_rows &f) {
    for (long n : {64L, 1400L})
        f.target("packets/s " + num(n) + " B", "reliable/ours/" + num(n), "reliable/bare/" + num(n),
                 "GCM + UDP", SPEED_MIN, 0.75);
}

void reliable_counts_rows(family_rows &f) {
    f.count("allocs/packet sent", "reliable_counts/allocs_sent", COUNT_MAX, "allocs_per_op", 1);
    f.count("allocs/packet delivered", "reliable_counts/allocs_delivered", COUNT_MAX,
            "allocs_per_op", 1);
    f.count("missing per 100k at 5% loss", "reliable_counts/loss5", COUNT_MAX, "missing_per_100k",
            50);
    f.count("repair bytes/packet at 5% loss", "reliable_counts/loss5", COUNT_INFO,
            "repair_bytes_per_packet");
    f.count("repair share % at 5% loss", "reliable_counts/loss5", COUNT_INFO, "repair_share_pct");
}

void memory_rows(family_rows &f) {
    f.count("allocs/msg sc_encrypt", "memory/sc_encrypt", COUNT_ZERO, "allocs_per_op");
    f.count("allocs/msg sc_decrypt", "memory/sc_decrypt", COUNT_ZERO, "allocs_per_op");
    f.count("allocs/dgram INIT response", "memory/recv_init_response", COUNT_ZERO, "allocs_per_op");
    f.count("allocs/dgram duplicate", "memory/recv_duplicate", COUNT_ZERO, "allocs_per_op");
    f.count("allocs/dgram ACK-only, known id", "memory/recv_ack_only_dup", COUNT_ZERO,
            "allocs_per_op");
    f.count("allocs/dgram ACK-only, new id", "memory/recv_ack_only_new", COUNT_MAX,
            "allocs_per_op", 1);
    f.count("allocs/dgram payload, new id", "memory/recv_store_new", COUNT_MAX, "allocs_per_op", 1);
    f.count("heap bytes per connection", "memory/connection", COUNT_INFO, "bytes_per_op");
    f.count("heap bytes per link", "memory/link", COUNT_INFO, "bytes_per_op");
}

void rxlist_rows(family_rows &f) {
    f.target("new id, 30k stored, 1 run", "rxlist/ours/1", "rxlist/one_stored", "1 stored",
             TIME_MAX, 1.2);
    f.target("new id, 30k stored, 10 runs", "rxlist/ours/10", "rxlist/one_stored", "1 stored",
             TIME_MAX, 2.0);
    f.report("new id, 30k stored, 300 runs", "rxlist/ours/300", "rxlist/one_stored", "1 stored",
             TIME_INFO);
}

void scale_rows(family_rows &f) {
    for (long n : {1L, 1000L, 10000L, 100000L}) {
        const std::string size = "/" + num(n);
        f.share("INIT, own work, " + conns(n), "scale/init/ours_stored" + size,
                "scale/init/udp" + size, "bare UDP; share of ECDH", "scale/init/ecdh" + size, 0.03);
        f.report("INIT, new peer, " + conns(n), "scale/init/ours" + size, "scale/init/ecdh" + size,
                 "OpenSSL ECDH", TIME_INFO);
        f.report("INIT, new peer, " + conns(n), "scale/init/ours" + size,
                 "scale/init/ecdh_udp" + size, "ECDH + bare UDP", TIME_INFO);
        f.report("INIT floor, " + conns(n), "scale/init/ecdh_udp" + size, "scale/init/ecdh" + size,
                 "OpenSSL ECDH", TIME_INFO);
    }
    f.report("new id stored, 1 stored", "scale/rx_store/ours/1", "recv/ours/64", "receive 64 B",
             TIME_INFO);
    for (long n : {1000L, 10000L, 65000L})
        f.target("new id stored, " + num(n) + " stored", "scale/rx_store/ours/" + num(n),
                 "scale/rx_store/ours/1", "1 stored", TIME_MAX, 1.2);
    f.report("new id, 1 conn sending", "scale/rx_conns/ours/1", "recv/ours/64", "receive 64 B",
             TIME_INFO);
    for (long n : {1000L, 10000L}) {
        f.target("new id, " + num(n) + " conns in turn", "scale/rx_conns/in_turn_many/" + num(n),
                 "scale/rx_conns/in_turn_one/" + num(n), "1 conn, timed in turn", TIME_MAX, 1.2);
        f.report("new id, " + num(n) + " conns in turn", "scale/rx_conns/ours/" + num(n),
                 "scale/rx_conns/ours/1", "1 conn, apart", TIME_INFO);
    }
}

// The families in the order of the table: the name is the program's
// (bench_<name>) and the first word of each of its rows' labels.
struct family {
    const char *name;
    void (*add)(family_rows &);
};

constexpr family kFamilies[] = {
    {"seal", seal_rows},     {"crc32", crc32_rows},         {"keyagree", keyagree_rows},
    {"timers", timers_rows}, {"loop", loop_rows},           {"recv", recv_rows},
    {"handshake", handshake_rows}, {"forged", forged_rows}, {"cores", cores_rows},
    {"netwire", netwire_rows}, {"netrecv", netrecv_rows}, {"reliable", reliable_rows},
    {"reliable_counts", reliable_counts_rows},
    {"memory", memory_rows}, {"scale", scale_rows}, {"rxlist", rxlist_rows},
};

} // namespace

std::vector<row> bench_rows() {
    std::vector<row> rows;
    for (const family &fam : kFamilies) {
        family_rows f{fam.name, &rows};
        fam.add(f);
    }
    return rows;
}

// The report of `krel show` and its two forms: the exact text of a
// representative report, its JSON read back by a parser of the test's own,
// durations and sizes, and a report built from a live pair's records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <string>

#include "krel_report.h"
#include "krel_show.h"
#include "net/net_drops.h"
#include "net_scenario_support.h"

namespace {

sockaddr_storage address(const char *host, uint16_t port) {
    sockaddr_storage ss{};
    if (strchr(host, ':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, host, &a->sin6_addr);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, host, &a->sin_addr);
    }
    return ss;
}

// A report as a live instance gives it: two listening sockets, one peer
// with two measured links and traffic, one that has not called yet.
struct Sample {
    krel_report_listen listening[2]{};
    krel_report_link links[2]{};
    krel_report_peer peers[2]{};
    krel_report report{};

    Sample() {
        snprintf(report.name, sizeof report.name, "wan");
        report.node_id = 0x1a2b3c4d5e6f7788;
        snprintf(report.key, sizeof report.key, "0a1b2c3d");
        snprintf(report.device, sizeof report.device, "krel0");
        report.device_mtu = 1420;
        snprintf(listening[0].server, sizeof listening[0].server, "v4");
        listening[0].addr = address("192.0.2.1", 51820);
        snprintf(listening[1].server, sizeof listening[1].server, "v6");
        listening[1].addr = address("2001:db8::1", 51820);
        report.listening = listening;
        report.listen_count = 2;
        krel_report_add_count(&report.drops, "mac1", "bad mac1", 1);
        krel_report_add_count(&report.drops, "index", "unknown index", 3);
        krel_report_add_count(&report.drops, "rate", "too many initiations", 0);

        krel_report_peer &b = peers[0];
        snprintf(b.name, sizeof b.name, "branch");
        b.node_id = 0xb0b;
        snprintf(b.key, sizeof b.key, "a1b2c3d4");
        b.has_handshake = true;
        b.handshake_age = 65 * DEZE_UNITS_PER_SECOND + 4321; // 65.4 s
        b.rx_bytes = 1268777; // 1.21 MiB
        b.rx_packets = 830;
        b.tx_bytes = 2048;
        b.tx_packets = 1;
        b.resends = 7;
        b.skipped = 2;
        krel_report_add_count(&b.drops, "duplicate", "received again", 4);
        krel_report_add_count(&b.drops, "malformed", "sections past the end", 0);
        snprintf(links[0].server, sizeof links[0].server, "v4");
        links[0].endpoint = address("198.51.100.7", 40000);
        links[0].srtt_x8 = 17; // 2.125 units: 0.21 ms
        links[0].rtt_samples = 9;
        snprintf(links[1].server, sizeof links[1].server, "v6");
        links[1].endpoint = address("2001:db8::7", 40001);
        b.links = links;
        b.link_count = 2;

        krel_report_peer &r = peers[1];
        snprintf(r.name, sizeof r.name, "roadwarrior");
        snprintf(r.key, sizeof r.key, "ffee0011");
        report.peers = peers;
        report.peer_count = 2;
    }
};

TEST(ShowText, RepresentativeReportExactly) {
    Sample s;
    EXPECT_EQ(krel_show_text(s.report),
              "instance: wan\n"
              "  node:             1a2b3c4d5e6f7788\n"
              "  key:              0a1b2c3d\n"
              "  device:           krel0, mtu 1420\n"
              "  listening:        192.0.2.1:51820 (v4)\n"
              "  listening:        [2001:db8::1]:51820 (v6)\n"
              "  peers:            2\n"
              "  drops:            1 bad mac1, 3 unknown index\n"
              "\n"
              "peer: branch\n"
              "  node:             b0b\n"
              "  key:              a1b2c3d4\n"
              "  endpoint:         198.51.100.7:40000 from v4, round trip 0.21 ms\n"
              "  endpoint:         [2001:db8::7]:40001 from v6, round trip not measured yet\n"
              "  latest handshake: 1 minute, 5 seconds ago\n"
              "  transfer:         1.21 MiB received (830 packets), 2.00 KiB sent (1 packet)\n"
              "  resends:          7\n"
              "  skipped:          2\n"
              "  drops:            4 received again\n"
              "\n"
              "peer: roadwarrior\n"
              "  node:             not known yet\n"
              "  key:              ffee0011\n"
              "  endpoint:         none (it has not called yet)\n"
              "  latest handshake: none yet\n"
              "  transfer:         0 B received (0 packets), 0 B sent (0 packets)\n"
              "  resends:          0\n"
              "  skipped:          0\n"
              "  drops:            none\n");
}

TEST(ShowText, LearnedEndpointAndFreshHandshake) {
    Sample s;
    s.links[0].learned = true;
    s.peers[0].handshake_age = 9000; // 0.9 s
    const std::string text = krel_show_text(s.report);
    EXPECT_NE(text.find("  endpoint:         198.51.100.7:40000 from v4 (where it was last heard), "
                        "round trip 0.21 ms\n"),
              std::string::npos);
    EXPECT_NE(text.find("  latest handshake: just now\n"), std::string::npos);
}

TEST(ShowForms, DurationsAndSizes) {
    const std::pair<uint64_t, const char *> durations[] = {
        {0, "0 seconds"},
        {1, "1 second"},
        {59, "59 seconds"},
        {60, "1 minute"},
        {3601, "1 hour, 1 second"},
        {2 * 86400 + 3 * 3600 + 120, "2 days, 3 hours, 2 minutes"},
    };
    for (const auto &[seconds, text] : durations)
        EXPECT_EQ(krel_show_duration(seconds), text) << seconds;
    const std::pair<uint64_t, const char *> sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1268777, "1.21 MiB"},
        {uint64_t{5} << 30, "5.00 GiB"},
        {uint64_t{3} << 50, "3072.00 TiB"},
    };
    for (const auto &[bytes, text] : sizes)
        EXPECT_EQ(krel_show_size(bytes), text) << bytes;
}

// ---- a JSON reader of the test's own ---------------------------------------------

// Reads one JSON document strictly (RFC 8259: no trailing commas, no
// garbage after it) into path -> value: "peers.0.name" -> the string's
// UTF-8, numbers and literals as written, "{}" / "[]" for an empty one.
struct JsonReader {
    std::string_view s;
    size_t i = 0;
    std::map<std::string, std::string> values;
    bool ok = true;

    void ws() {
        while (i < s.size() && strchr(" \t\r\n", s[i]))
            i++;
    }
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) return ++i, true;
        return false;
    }
    void fail() { ok = false; }
    static void put_utf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::string string() {
        std::string out;
        if (!eat('"')) return fail(), out;
        while (ok && i < s.size() && s[i] != '"') {
            const auto c = static_cast<unsigned char>(s[i++]);
            if (c < 0x20) return fail(), out;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i >= s.size()) return fail(), out;
            const char e = s[i++];
            const char *plain = strchr("\"\\/bfnrt", e);
            if (e == 'u' && i + 4 <= s.size()) {
                put_utf8(out, static_cast<uint32_t>(std::stoul(std::string(s.substr(i, 4)), nullptr, 16)));
                i += 4;
            } else if (plain && e) {
                out += std::string("\"\\/\b\f\n\r\t")[static_cast<size_t>(plain - "\"\\/bfnrt")];
            } else {
                fail();
            }
        }
        if (!eat('"')) fail();
        return out;
    }
    void value(const std::string &path) {
        ws();
        if (i >= s.size()) return fail();
        if (s[i] == '{') {
            i++;
            if (eat('}')) return void(values[path] = "{}");
            do {
                const std::string key = string();
                if (!eat(':')) return fail();
                value(path.empty() ? key : path + "." + key);
            } while (ok && eat(','));
            if (!eat('}')) fail();
        } else if (s[i] == '[') {
            i++;
            if (eat(']')) return void(values[path] = "[]");
            size_t n = 0;
            do
                value(path + "." + std::to_string(n++));
            while (ok && eat(','));
            if (!eat(']')) fail();
        } else if (s[i] == '"') {
            values[path] = string();
        } else {
            const size_t start = i;
            while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || strchr("+-.", s[i])))
                i++;
            const std::string word(s.substr(start, i - start));
            const bool literal = word == "true" || word == "false" || word == "null";
            char *end = nullptr;
            if (!literal && (word.empty() || (strtod(word.c_str(), &end), *end != '\0'))) fail();
            values[path] = word;
        }
    }
    static std::map<std::string, std::string> read(std::string_view text, bool *ok) {
        JsonReader r{text};
        r.value("");
        r.ws();
        *ok = r.ok && r.i == text.size();
        return r.values;
    }
};

TEST(ShowJson, ReadsBackWithEveryValue) {
    Sample s;
    const std::string json = krel_show_json(s.report);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    bool ok = false;
    auto v = JsonReader::read(json, &ok);
    ASSERT_TRUE(ok) << json;
    const std::map<std::string, std::string> expected = {
        {"name", "wan"},
        {"node_id", "1a2b3c4d5e6f7788"},
        {"key", "0a1b2c3d"},
        {"device.name", "krel0"},
        {"device.mtu", "1420"},
        {"listening.0.server", "v4"},
        {"listening.0.address", "192.0.2.1"},
        {"listening.0.port", "51820"},
        {"listening.1.address", "2001:db8::1"},
        {"drops.mac1", "1"},
        {"drops.index", "3"},
        {"drops.rate", "0"},
        {"peers.0.name", "branch"},
        {"peers.0.node_id", "b0b"},
        {"peers.0.key", "a1b2c3d4"},
        {"peers.0.endpoints.0.server", "v4"},
        {"peers.0.endpoints.0.address", "198.51.100.7"},
        {"peers.0.endpoints.0.port", "40000"},
        {"peers.0.endpoints.0.learned", "false"},
        {"peers.0.endpoints.0.round_trip_ms", "0.21"},
        {"peers.0.endpoints.1.address", "2001:db8::7"},
        {"peers.0.endpoints.1.round_trip_ms", "null"},
        {"peers.0.latest_handshake_seconds_ago", "65"},
        {"peers.0.rx_bytes", "1268777"},
        {"peers.0.rx_packets", "830"},
        {"peers.0.tx_bytes", "2048"},
        {"peers.0.tx_packets", "1"},
        {"peers.0.resends", "7"},
        {"peers.0.skipped", "2"},
        {"peers.0.drops.duplicate", "4"},
        {"peers.0.drops.malformed", "0"},
        {"peers.1.name", "roadwarrior"},
        {"peers.1.node_id", "null"},
        {"peers.1.endpoints", "[]"},
        {"peers.1.latest_handshake_seconds_ago", "null"},
        {"peers.1.drops", "{}"},
    };
    for (const auto &[path, value] : expected)
        EXPECT_EQ(v[path], value) << path;
}

TEST(ShowJson, StringsAreEscaped) {
    Sample s;
    // A quote, a backslash, a line break, a control byte, valid UTF-8 and a
    // byte that is no UTF-8 at all.
    const std::string name = "a\"b\\c\nd\x01" "e\xc3\xa9" "f\xff";
    snprintf(s.peers[0].name, sizeof s.peers[0].name, "%s", name.c_str());
    const std::string json = krel_show_json(s.report);
    bool ok = false;
    auto v = JsonReader::read(json, &ok);
    ASSERT_TRUE(ok) << json;
    EXPECT_EQ(v["peers.0.name"], "a\"b\\c\nd\x01" "e\xc3\xa9" "f\xef\xbf\xbd");
    EXPECT_EQ(krel_show_json_string("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\""); // a surrogate
    EXPECT_EQ(krel_show_json_string("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");
}

// ---- from live records -----------------------------------------------------------

TEST(ShowReport, FromALivePair) {
    using namespace net_scenario;
    NetPair pair;
    pair.start();
    ASSERT_NE(pair.until([&] { return pair.joined(); }, 10 * S), UINT64_MAX);
    for (uint16_t id = 1; id <= 3; id++)
        ASSERT_EQ(pair.send_to_answerer(id, 100), 0);
    pair.settle_all();
    pair.advance(12 * S, S);
    // Drops of the wire, of the data plane with no peer and of the peer.
    pair.answerer->wire()->drops.total[NET_DROP_MAC1] += 2;
    pair.answerer->wire()->packet_drops.no_peer += 1;
    pair.answerer->peer()->packet_drops.bad_source += 5;

    krel_report *r = krel_report_build(pair.answerer->inst(), "answerer", net_clock_monotonic());
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "answerer");
    EXPECT_STREQ(r->device, ""); // no data plane here
    EXPECT_NE(krel_show_text(*r).find("  device:           none (the wire alone)\n"), std::string::npos);
    EXPECT_NE(krel_show_json(*r).find(",\"device\":null,"), std::string::npos);
    EXPECT_EQ(r->node_id, 0xB0Bu);
    ASSERT_EQ(r->listen_count, 1u);
    EXPECT_EQ(testkit::bound_port(pair.answerer->sock->fd),
              ntohs(reinterpret_cast<const sockaddr_in *>(&r->listening[0].addr)->sin_port));
    bool mac1 = false;
    for (size_t i = 0; i < r->drops.count; i++)
        if (strcmp(r->drops.items[i].name, "mac1") == 0)
            mac1 = r->drops.items[i].count == 2 && strcmp(r->drops.items[i].text, "bad mac1") == 0;
    EXPECT_TRUE(mac1);

    ASSERT_EQ(r->peer_count, 1u);
    const krel_report_peer &p = r->peers[0];
    const NET_PEER *live = pair.answerer->peer();
    EXPECT_EQ(p.node_id, 0xA11CEu);
    char key[9];
    snprintf(key, sizeof key, "%02x%02x%02x%02x", live->static_key[0], live->static_key[1],
             live->static_key[2], live->static_key[3]);
    EXPECT_STREQ(p.key, key);
    EXPECT_TRUE(p.has_handshake);
    EXPECT_EQ(p.handshake_age / S, 12u);
    // Three data messages and the keepalives that answered nothing else.
    EXPECT_EQ(live->received_data, 3u);
    EXPECT_EQ(p.rx_packets, 3 + live->received_keepalives);
    EXPECT_EQ(p.rx_bytes, 3 * (32 + inner_packet(1, 100).size()) + 32 * live->received_keepalives);
    EXPECT_EQ(p.tx_packets, live->sent_data + live->sent_keepalives);
    EXPECT_EQ(p.tx_bytes, live->sent_bytes);
    // The answerer has no link of its own: the one it learned, where the
    // relay sends from.
    ASSERT_EQ(p.link_count, 1u);
    EXPECT_TRUE(p.links[0].learned);
    EXPECT_EQ(memcmp(&p.links[0].endpoint, &pair.answerer->peer()->learned->remote_addr,
                     sizeof(sockaddr_storage)),
              0);
    const std::string text = krel_show_text(*r);
    EXPECT_NE(text.find("  latest handshake: 12 seconds ago\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  drops:            2 bad mac1, 1 no peer for the destination\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  drops:            5 source outside allowed_ips\n"), std::string::npos)
        << text;
    krel_report_free(r);
}

TEST(ShowReport, NullArguments) {
    EXPECT_EQ(krel_report_build(nullptr, "x", 0), nullptr);
    krel_report_free(nullptr);
}

} // namespace

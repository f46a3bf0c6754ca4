// The text and JSON forms of `krel show`; see krel_show.h.
#include "krel_show.h"

#include <cinttypes>
#include <cstdio>
#include <netinet/in.h>

#include "deze_records.h"
#include "text_forms.h"

namespace {

// Width of the key column: "latest handshake: ", the longest key.
constexpr int KEY_WIDTH = 18;

void line(std::string &out, const char *key, const std::string &value) {
    char head[64];
    snprintf(head, sizeof head, "  %-*s", KEY_WIDTH, key);
    out += head;
    out += value;
    out += '\n';
}

std::string hex_id(uint64_t id) {
    char buf[17];
    snprintf(buf, sizeof buf, "%" PRIx64, id);
    return buf;
}

std::string host_text(const sockaddr_storage &addr, int *port) {
    char host[TF_ADDRESS_TEXT_SIZE] = "";
    *port = tf_sockaddr_to_string(&addr, host, sizeof host);
    return host;
}

// "192.0.2.1:51820" or "[2001:db8::1]:51820".
std::string endpoint_text(const sockaddr_storage &addr) {
    int port = 0;
    const std::string host = host_text(addr, &port);
    const std::string shown = addr.ss_family == AF_INET6 ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

std::string count_of(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "3 unknown index, 1 bad mac1"; "none" when every count is 0.
std::string drops_text(const krel_report_drops &drops) {
    std::string out;
    for (size_t i = 0; i < drops.count; i++) {
        if (drops.items[i].count == 0) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(drops.items[i].count) + " " + drops.items[i].text;
    }
    return out.empty() ? "none" : out;
}

// The smoothed round trip in ms with two decimals (srtt_x8 is in 0.1 ms
// units times 8).
std::string round_trip_text(const krel_report_link &link) {
    if (link.rtt_samples == 0) return "round trip not measured yet";
    char buf[48];
    snprintf(buf, sizeof buf, "round trip %.2f ms", link.srtt_x8 / 80.0);
    return buf;
}

std::string link_text(const krel_report_link &link) {
    std::string out = endpoint_text(link.endpoint);
    if (link.server[0] != '\0') out += std::string(" from ") + link.server;
    if (link.learned) out += " (where it was last heard)";
    return out + ", " + round_trip_text(link);
}

std::string handshake_text(const krel_report_peer &peer) {
    if (!peer.has_handshake) return "none yet";
    const uint64_t seconds = peer.handshake_age / DEZE_UNITS_PER_SECOND;
    return seconds == 0 ? "just now" : krel_show_duration(seconds) + " ago";
}

std::string transfer_text(const krel_report_peer &peer) {
    return krel_show_size(peer.rx_bytes) + " received (" +
           count_of(peer.rx_packets, "packet", "packets") + "), " + krel_show_size(peer.tx_bytes) +
           " sent (" + count_of(peer.tx_packets, "packet", "packets") + ")";
}

void peer_text(std::string &out, const krel_report_peer &peer) {
    out += "\npeer: " + std::string(peer.name) + "\n";
    line(out, "node:", peer.node_id ? hex_id(peer.node_id) : "not known yet");
    line(out, "key:", peer.key);
    if (peer.link_count == 0) line(out, "endpoint:", "none (it has not called yet)");
    for (size_t i = 0; i < peer.link_count; i++)
        line(out, "endpoint:", link_text(peer.links[i]));
    line(out, "latest handshake:", handshake_text(peer));
    line(out, "transfer:", transfer_text(peer));
    line(out, "resends:", std::to_string(peer.resends));
    line(out, "skipped:", std::to_string(peer.skipped));
    line(out, "drops:", drops_text(peer.drops));
}

// ---- JSON ---------------------------------------------------------------------

// Bytes of the UTF-8 sequence starting at s[i], or 0 when it is not valid
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (c >= 0xF5 || c == 0xC0 || c == 0xC1 || n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0; // overlong
    if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0; // surrogate
    if (n == 4 && c == 0xF0 && b(i + 1) < 0x90) return 0; // overlong
    if (n == 4 && c == 0xF4 && b(i + 1) >= 0x90) return 0; // past U+10FFFF
    return n;
}

std::string json_number(uint64_t n) {
    return std::to_string(n);
}

std::string json_drops(const krel_report_drops &drops) {
    std::string out = "{";
    for (size_t i = 0; i < drops.count; i++) {
        if (i) out += ",";
        out += krel_show_json_string(drops.items[i].name) + ":" + json_number(drops.items[i].count);
    }
    return out + "}";
}

std::string json_address(const sockaddr_storage &addr) {
    int port = 0;
    const std::string host = host_text(addr, &port);
    return "\"address\":" + krel_show_json_string(host) + ",\"port\":" + std::to_string(port);
}

std::string json_link(const krel_report_link &link) {
    std::string rtt = "null";
    if (link.rtt_samples != 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.2f", link.srtt_x8 / 80.0);
        rtt = buf;
    }
    return "{\"server\":" + krel_show_json_string(link.server) + "," + json_address(link.endpoint) +
           ",\"learned\":" + (link.learned ? "true" : "false") + ",\"round_trip_ms\":" + rtt + "}";
}

std::string json_peer(const krel_report_peer &peer) {
    std::string out = "{\"name\":" + krel_show_json_string(peer.name);
    out += ",\"node_id\":" + (peer.node_id ? "\"" + hex_id(peer.node_id) + "\"" : "null");
    out += ",\"key\":" + krel_show_json_string(peer.key) + ",\"endpoints\":[";
    for (size_t i = 0; i < peer.link_count; i++) {
        if (i) out += ',';
        out += json_link(peer.links[i]);
    }
    out += "],\"latest_handshake_seconds_ago\":";
    out += peer.has_handshake ? json_number(peer.handshake_age / DEZE_UNITS_PER_SECOND)
                              : "null";
    out += ",\"rx_bytes\":" + json_number(peer.rx_bytes) +
           ",\"rx_packets\":" + json_number(peer.rx_packets) +
           ",\"tx_bytes\":" + json_number(peer.tx_bytes) +
           ",\"tx_packets\":" + json_number(peer.tx_packets) +
           ",\"resends\":" + json_number(peer.resends) +
           ",\"skipped\":" + json_number(peer.skipped) + ",\"drops\":" + json_drops(peer.drops);
    return out + "}";
}

} // namespace

std::string krel_show_duration(uint64_t seconds) {
    struct unit {
        uint64_t seconds;
        const char *one, *many;
    };
    static constexpr unit UNITS[] = {{86400, "day", "days"},
                                     {3600, "hour", "hours"},
                                     {60, "minute", "minutes"},
                                     {1, "second", "seconds"}};
    if (seconds == 0) return "0 seconds";
    std::string out;
    for (const unit &u : UNITS) {
        const uint64_t n = seconds / u.seconds;
        seconds %= u.seconds;
        if (n == 0) continue;
        if (!out.empty()) out += ", ";
        out += count_of(n, u.one, u.many);
    }
    return out;
}

std::string krel_show_size(uint64_t bytes) {
    static constexpr const char *UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    while (value >= 1024 && u + 1 < sizeof UNITS / sizeof UNITS[0]) {
        value /= 1024;
        u++;
    }
    char buf[48];
    snprintf(buf, sizeof buf, "%.2f %s", value, UNITS[u]);
    return buf;
}

std::string krel_show_json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c >= 0x80) {
            const size_t n = utf8_length(text, i);
            if (n == 0) {
                out += "\\ufffd";
                i++;
                continue;
            }
            out.append(text.substr(i, n));
            i += n;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        i++;
    }
    return out + "\"";
}

std::string krel_show_text(const krel_report &report) {
    std::string out = "instance: " + std::string(report.name) + "\n";
    line(out, "node:", hex_id(report.node_id));
    line(out, "key:", report.key);
    line(out, "device:",
         report.device[0] ? std::string(report.device) + ", mtu " + std::to_string(report.device_mtu)
                          : std::string("none (the wire alone)"));
    if (report.listen_count == 0) line(out, "listening:", "nothing");
    for (size_t i = 0; i < report.listen_count; i++) {
        const krel_report_listen &l = report.listening[i];
        line(out, "listening:",
             endpoint_text(l.addr) + (l.server[0] ? std::string(" (") + l.server + ")" : ""));
    }
    line(out, "peers:", std::to_string(report.peer_count));
    line(out, "drops:", drops_text(report.drops));
    for (size_t i = 0; i < report.peer_count; i++)
        peer_text(out, report.peers[i]);
    return out;
}

std::string krel_show_json(const krel_report &report) {
    std::string out = "{\"name\":" + krel_show_json_string(report.name);
    out += ",\"node_id\":\"" + hex_id(report.node_id) + "\"";
    out += ",\"key\":" + krel_show_json_string(report.key) + ",\"device\":";
    if (report.device[0]) {
        out += "{\"name\":" + krel_show_json_string(report.device);
        out += ",\"mtu\":" + std::to_string(report.device_mtu) + "}";
    } else {
        out += "null";
    }
    out += ",\"listening\":[";
    for (size_t i = 0; i < report.listen_count; i++) {
        if (i) out += ',';
        out += "{\"server\":";
        out += krel_show_json_string(report.listening[i].server);
        out += ',';
        out += json_address(report.listening[i].addr);
        out += '}';
    }
    out += "],\"drops\":" + json_drops(report.drops) + ",\"peers\":[";
    for (size_t i = 0; i < report.peer_count; i++) {
        if (i) out += ',';
        out += json_peer(report.peers[i]);
    }
    return out + "]}";
}

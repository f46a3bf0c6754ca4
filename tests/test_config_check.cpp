// Tests of the strict configuration check behind krel-check: one bad file per
// finding class, with the exact lines it writes.
#include "config_check.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config_parser.h"
#include "config_test_keys.h"
#include "config_updater.h"
#include "secure_channel.h"
#include "test_support.h"

namespace {

using krel_test::TempDir;

// Each test writes a configuration text into a temporary directory, runs check on it and compares
// both halves of this pair: the counts that check_config_file returns and the exact text that it
// wrote. The counts alone would not show which finding was made, and the text alone would not show
// whether it also counts as unprovisionable.
struct Checked {
    check_result_t result;
    std::string lines;
};

// Runs the checker with an in-memory stream in place of a report file. The buffer and size of
// open_memstream are only settled by a flush or close, so fclose has to come before they are read,
// and the buffer must then be freed here. Building the string from the size keeps a NUL byte in
// the output from cutting it short.
Checked check(const std::string &file) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&buf, &size);
    check_result_t r = check_config_file(file.c_str(), mem);
    fclose(mem);
    std::string lines(buf, size);
    free(buf);
    return {r, lines};
}

using krel_test::KeyTexts;
using krel_test::make_pair_texts;

// A clean identity, so that each case below shows only its own problem.
const KeyTexts &own() {
    // Made on the first call and kept, because identity() calls own() once for each half: a new
    // pair per call would give a private and a public key that do not belong together.
    static const KeyTexts k = make_pair_texts();
    return k;
}
std::string identity() {
    return "my_node_id=1f\nmy_private_key=" + own().priv + "\nmy_public_key=" + own().pub + "\n";
}

// An empty list of lines means that the file must pass without any output.
struct CheckCase {
    const char *what;
    std::string body;               // follows "[global]\n" + identity (lines 1 to 4)
    std::vector<std::string> lines; // after "FILE:"
};

TEST(ConfigCheck, EachFindingClassWithItsLine) {
    const std::string peer = make_pair_texts().pub;
    const std::string other = make_pair_texts().pub;
    std::string upper_peer = peer;
    for (char &ch : upper_peer)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const std::string off_curve = std::string(127, '0') + "1";
    const std::vector<CheckCase> cases = {
        {"clean",
         "[server: s]\naddr=127.0.0.1:5000\n[client: c]\nlink=s:127.0.0.1:6000\n"
         "peer_public_key=" +
             peer + "\nkeepalive=30\n[routing]\nmy_subnet=10.0.0.0/8\n",
         {}},
        {"header without bracket", "[server: s\n", {"5: [server: s: header without \"]\""}},
        {"text after header",
         "[server: s] x\n",
         {"5: [server: s] x: text after \"]\" (only a # comment may follow)"}},
        {"unknown type",
         "[peer: p]\nkeepalive=1\n",
         {"5: [peer: p]: unknown section type (global, routing, server: NAME or client: NAME)",
          "6: [peer: p] keepalive=1: key outside a known section"}},
        {"empty name", "[client:]\n", {"5: [client:]: empty section name"}},
        {"unknown key", "tun_mtu=1\n", {"5: [global] tun_mtu=1: unknown key"}},
        {"no equals", "mtu 1400\n", {"5: [global] mtu 1400: no \"=\" in a key line"}},
        {"given twice",
         "mtu=1400\nmtu=1500\n",
         {"6: [global] mtu=1500: given twice (also on line 5); the last one counts"}},
        {"port range",
         "[server: s]\naddr=127.0.0.1:99999\n",
         {"6: [server: s] addr=127.0.0.1:99999: port out of range (0 to 65535)"}},
        {"no port",
         "[server: s]\naddr=127.0.0.1\n",
         {"6: [server: s] addr=127.0.0.1: no port (host:port)"}},
        {"unresolved",
         "[server: s]\naddr=no-such-host.invalid:5000\n",
         {"6: [server: s] addr=no-such-host.invalid:5000: does not resolve"}},
        {"mtu range", "mtu=70000\n", {"5: [global] mtu=70000: out of range (0 to 65535)"}},
        {"text after number",
         "mtu=1400x\n",
         {"5: [global] mtu=1400x: text after the number ('x' is ignored)"}},
        {"nul byte", std::string("mtu=1400\0x\n", 11), {"5: line: binary content (a NUL byte)"}},
        {"later server",
         "[client: c]\nlink=s:127.0.0.1:6000\n[server: s]\n",
         {"6: [client: c] link=s:127.0.0.1:6000: server section 's' comes later in the file"}},
        {"missing server",
         "[client: c]\nlink=t:127.0.0.1:6000\n",
         {"6: [client: c] link=t:127.0.0.1:6000: no server section named 't'"}},
        {"two servers one address",
         "[server: a]\naddr=127.0.0.1:5000\n[server: b]\naddr=127.0.0.1:5000\n",
         {"8: [server: b] addr=127.0.0.1:5000: same address as [server: a] (line 5)"}},
        {"peer key length",
         "[client: c]\npeer_public_key=" + peer.substr(1) + "\n",
         {"6: [client: c] peer_public_key=" + peer.substr(1) + ": 127 hex digits, not 128"}},
        {"peer key not hex",
         "[client: c]\npeer_public_key=g" + peer.substr(1) + "\n",
         {"6: [client: c] peer_public_key=g" + peer.substr(1) + ": character 'g' at 1"}},
        {"peer key off the curve",
         "[client: c]\npeer_public_key=" + off_curve + "\n",
         {"6: [client: c] peer_public_key=" + off_curve + ": not a point on the curve"}},
        {"subnet",
         "[routing]\nallowed_subnet=10.0.0/8\nmy_subnet=10.0.0.0/33\n",
         {"6: [routing] allowed_subnet=10.0.0/8: not a numeric IPv4 or IPv6 address",
          "7: [routing] my_subnet=10.0.0.0/33: prefix out of range (0 to 32)"}},
        {"server type",
         "[server: s]\ntype=Public\n",
         {"6: [server: s] type=Public: not public, nat or private (exact case)"}},
        {"net wire",
         "[server: s]\naddr=127.0.0.1:5000\nwire=net\n[client: caller]\npeer_public_key=" + peer +
             "\nallowed_ips=10.1.0.0/16, fd00::/64\n[client: called]\nlink=s:127.0.0.1:6000\n"
             "peer_public_key=" +
             other + "\n",
         {}},
        {"unknown wire",
         "[server: s]\nwire=udp\n",
         {"6: [server: s] wire=udp: not inproc or net (exact case)"}},
        {"malformed prefix",
         "[client: c]\nallowed_ips=10.1.0.0/16, 10.2.0/16\nallowed_ips=fd00::/129\n",
         {"6: [client: c] allowed_ips=10.1.0.0/16, 10.2.0/16: '10.2.0/16': not a numeric IPv4 or "
          "IPv6 address",
          "7: [client: c] allowed_ips=fd00::/129: 'fd00::/129': prefix out of range (0 to 128)"}},
        {"net wire nobody may call",
         "[server: s]\naddr=127.0.0.1:5000\nwire=net\n[server: t]\naddr=127.0.0.1:5001\n"
         "[client: c]\nlink=t:127.0.0.1:6000\npeer_public_key=" +
             peer + "\n",
         {"7: [server: s] wire=net: no peer may call it (no client section with a "
          "peer_public_key is on the net wire: a link on a net-wire server, or none)"}},
        {"two peers one key",
         "[client: a]\npeer_public_key=" + peer + "\n[client: b]\npeer_public_key=" + upper_peer +
             "\n",
         {"8: [client: b] peer_public_key=" + upper_peer + ": same key as [client: a] (line 6)"}},
        {"links on both wires",
         "[server: a]\naddr=127.0.0.1:5000\n[server: n]\naddr=127.0.0.1:5001\nwire=net\n"
         "[client: c]\nlink=a:127.0.0.1:6000\nlink=n:127.0.0.1:6001\npeer_public_key=" +
             peer + "\n",
         {"10: [client: c]: links use servers of different wires ([server: a] inproc, [server: n] "
          "net)"}},
        {"net wire mtu that fits",
         "mtu=1415\n[server: s]\naddr=::1:5000\nwire=net\n[client: caller]\npeer_public_key=" +
             peer + "\n",
         {}},
        {"net wire mtu without room on IPv6",
         "mtu=1416\n[server: s]\naddr=127.0.0.1:5000\nwire=net\n[server: t]\naddr=::1:5001\n"
         "wire=net\n[client: caller]\npeer_public_key=" +
             peer + "\n",
         {"5: [global] mtu=1416: above 1415, the most the net wire carries (1500 less 48 for IPv6 "
          "and UDP, 32 for the data message, 5 for the inner packet) on [server: t]"}},
        {"net wire mtu without room on IPv4",
         "mtu=1436\n[server: s]\naddr=127.0.0.1:5000\nwire=net\n[client: caller]\npeer_public_key=" +
             peer + "\n",
         {"5: [global] mtu=1436: above 1415, the most the net wire carries (1500 less 28 for IPv4 "
          "and UDP, 32 for the data message, 5 for the inner packet, leave 1435; the transport "
          "sizes its packets for IPv6) on [server: s]"}},
        {"one prefix of two peers",
         "[client: a]\npeer_public_key=" + peer + "\nallowed_ips=10.1.0.0/16, fd00::1/64\n" +
             "[client: b]\npeer_public_key=" + other + "\nallowed_ips=10.2.0.0/16\n" +
             "allowed_ips=10.1.9.9/16, fd00::/64\n",
         {"8: [client: b]: allowed_ips fd00::/64 is [client: a]'s already (line 5); a prefix "
          "routes to one peer",
          "8: [client: b]: allowed_ips 10.1.0.0/16 is [client: a]'s already (line 5); a prefix "
          "routes to one peer"}},
        {"IPv6 on a device below 1280",
         "mtu=1200\ntun_ip6=fd00::1/64\n",
         {"5: [global] mtu=1200: below 1280, IPv6's minimum, with a tun_ip6: the device would "
          "take no IPv6 address"}},
        {"inproc wire mtu is not held to the net wire's room",
         "mtu=1500\n[server: s]\naddr=127.0.0.1:5000\n", {}},
        {"tun device",
         "tun_name=eth/0\ntun_ip6=10.0.0.1\ntun_name=" + std::string(16, 'n') + "\n",
         {"5: [global] tun_name=eth/0: '/' in a device name",
          "6: [global] tun_ip6=10.0.0.1: not a numeric IPv6 address",
          "7: [global] tun_name=" + std::string(16, 'n') +
              ": given twice (also on line 5); the "
              "last one counts",
          "7: [global] tun_name=" + std::string(16, 'n') + ": longer than 15 characters"}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = dir.write("c.conf", "[global]\n" + identity() + c.body);
        std::string expected;
        for (const auto &l : c.lines)
            expected += file + ":" + l + "\n";
        Checked r = check(file);
        EXPECT_EQ(r.lines, expected);
        EXPECT_EQ(r.result.problems, static_cast<int>(c.lines.size()));
        EXPECT_EQ(r.result.unprovisionable, static_cast<int>(c.lines.size()));
    }
}

// The parser and the check read a value through one row of the key table:
// whatever the parser refuses, the check reports, and a value it takes
// leniently is reported too.
TEST(ConfigCheck, WhatTheParserRefusesTheCheckReports) {
    struct Case {
        std::string line; // in a [server: s] section that follows [global]
        bool refused;     // by the parser
    };
    const std::vector<Case> cases = {
        {"addr=127.0.0.1:70000", true}, {"addr=127.0.0.1", true}, {"so_mark=99999999999", true},
        {"so_mark=12x", false},         {"type=Nat", false},      {"netif=no-such-if0", false},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string text = "[global]\n" + identity() + "[server: s]\n" + c.line + "\n";
        krel_test::StdoutCapture cap;
        krel_config *cfg = config_parse_text(text.data(), text.size(), "c.conf");
        std::string out = cap.finish();
        free_config(cfg);
        EXPECT_EQ(out, c.refused ? "c.conf:6: Invalid server key '" +
                                       c.line.substr(0, c.line.find('=')) + "'"
                                 : "");
        std::string file = dir.write("c.conf", text);
        Checked r = check(file);
        EXPECT_TRUE(r.lines.starts_with(file + ":6: [server: s] " + c.line + ": ")) << r.lines;
        EXPECT_EQ(r.result.problems, 1);
    }
}

TEST(ConfigCheck, OwnKeysAndNodeId) {
    // A valid key from another pair, so that the mismatch with the private key is the only thing
    // wrong with it.
    const KeyTexts other = make_pair_texts();
    struct Case {
        std::string global;
        std::string line; // after "FILE:"
        bool provisionable;
    };
    const std::string priv = "my_private_key=" + own().priv + "\n";
    const std::string pub = "my_public_key=" + own().pub + "\n";
    // A missing identity value, a zero node id or a public key of the wrong length leaves the file
    // provisionable; a malformed private key, or a well-formed public key that does not match it,
    // does not. The 64 'f' digits have the right length but exceed the order of P-256. Findings
    // about a private key's value show "..." in its place.
    const std::vector<Case> cases = {
        {priv + pub, " [global] my_node_id: missing", true},
        {"my_node_id=0\n" + priv + pub, "2: [global] my_node_id=0: zero", true},
        {"my_node_id=5\n" + pub, " [global] my_private_key: missing or empty", true},
        {"my_node_id=5\nmy_private_key=\n" + pub, "3: [global] my_private_key: missing or empty",
         true},
        {"my_node_id=5\n" + priv, " [global] my_public_key: missing or empty", true},
        {"my_node_id=5\n" + priv + "my_public_key=abc\n",
         "4: [global] my_public_key=abc: 3 hex digits, not 128", true},
        {"my_node_id=5\nmy_private_key=" + own().priv.substr(1) + "\n" + pub,
         "3: [global] my_private_key=...: 63 hex digits, not 64", false},
        {"my_node_id=5\nmy_private_key=" + std::string(64, 'f') + "\n" + pub,
         "3: [global] my_private_key=...: not a valid P-256 scalar", false},
        {"my_node_id=5\n" + priv + "my_public_key=" + other.pub + "\n",
         "4: [global] my_public_key=" + other.pub + ": not the public key of my_private_key",
         false},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string file = dir.write("c.conf", "[global]\n" + c.global);
        Checked r = check(file);
        EXPECT_EQ(r.lines, file + ":" + c.line + "\n");
        EXPECT_EQ(r.result.unprovisionable, c.provisionable ? 0 : 1);
        EXPECT_EQ(r.lines.find(own().priv), std::string::npos) << "private key printed";
    }
}

// Each malformed own key is reported, not only the first.
TEST(ConfigCheck, BothMalformedKeysAreReported) {
    TempDir dir;
    std::string file =
        dir.write("c.conf", "[global]\nmy_node_id=5\nmy_private_key=" + own().priv.substr(1) +
                                "\nmy_public_key=abc\n");
    Checked r = check(file);
    EXPECT_EQ(r.lines, file + ":3: [global] my_private_key=...: 63 hex digits, not 64\n" + file +
                           ":4: [global] my_public_key=abc: 3 hex digits, not 128\n");
    EXPECT_EQ(r.result.unprovisionable, 1);
    EXPECT_EQ(r.result.unforceable, 1);
}

// Control bytes of the file never reach the terminal as they are.
TEST(ConfigCheck, ControlBytesAreShownEscaped) {
    TempDir dir;
    std::string file = dir.write("c.conf", "[global]\n" + identity() +
                                               "\x1b]0;pwned\x07mtu=1\n"
                                               "tun_name=a\xc2\x9b\\:b\n"
                                               "[server: \x1b[2Js]\n");
    Checked r = check(file);
    EXPECT_EQ(r.lines, file + ":5: line: binary content (a control character)\n" + file +
                           ":5: [global] \\x1b]0;pwned\\x07mtu=1: unknown key\n" + file +
                           ":6: [global] tun_name=a\\xc2\\x9b\\\\:b: ':' in a device name\n" +
                           file + ":7: line: binary content (a control character)\n");
    EXPECT_EQ(r.lines.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.lines.find('\x07'), std::string::npos);
}

// A line longer than the reader takes is reported once, as such, and
// nothing of its tail is read.
TEST(ConfigCheck, LongLineIsReportedAndSkipped) {
    TempDir dir;
    std::string file = dir.write("c.conf", "[global]\n" + identity() + "#" +
                                               std::string(1087, 'a') + "my_node_id=0\nmtu=1\n");
    Checked r = check(file);
    EXPECT_EQ(r.lines, file + ":5: line: longer than 1022 characters; skipped whole\n");
}

// Files refused as a whole give one finding, with "file" where the line number would be. /dev/zero
// never ends, so it has to be turned away by its type and not by reading up to a size.
TEST(ConfigCheck, FilesThatAreNotReadAndTheProblemLimit) {
    TempDir dir;
    Checked r = check("/dev/zero");
    EXPECT_EQ(r.lines, "/dev/zero: file: not a regular file\n");
    r = check(dir.path() + "/none.conf");
    EXPECT_EQ(r.lines,
              dir.path() + "/none.conf: file: cannot be opened (No such file or directory)\n");
    EXPECT_TRUE(r.result.unreadable);
    // One byte over the limit, the smallest size that is refused.
    std::string big = dir.write("big.conf", std::string(CFG_FILE_MAX + 1, '#'));
    EXPECT_EQ(check(big).lines, big + ": file: larger than 1 MiB\n");

    // Binary content: stops after 20 problems.
    std::string binary(4000, '\0');
    // Breaks at 0, 7, 14 and so on up to 3997 make 572 line breaks with 571 runs of six NUL bytes
    // between them, far more bad lines than the limit lets through.
    for (size_t i = 0; i < binary.size(); i += 7)
        binary[i] = '\n';
    std::string file = dir.write("bin.conf", binary);
    r = check(file);
    // The count stops at the limit, and the closing line tells the reader that the list is cut
    // off.
    EXPECT_EQ(r.result.problems, CHECK_PROBLEM_LIMIT);
    EXPECT_TRUE(r.lines.ends_with(file + ": stopped after 20 problems\n")) << r.lines;
}

} // namespace

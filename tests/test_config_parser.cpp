// Tests of the configuration parser: line and header rules, key tables,
// value forms, list order, messages and the printed dump.
#include "config_parser.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <net/if.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "debug_config.h"
#include "test_support.h"

namespace {

using krel_test::read_file;
using krel_test::StdoutCapture;
using krel_test::TempDir;

using ConfigPtr = std::unique_ptr<krel_config, decltype(&free_config)>;

// Parses `content` from a file called c.conf; `out` receives standard output
// without the two opening lines.
struct Parsed {
    // The directory lives as long as the result, and the members are destroyed in reverse order,
    // so the configuration is freed before its directory goes.
    TempDir dir;
    std::string file;
    std::string out;
    // The deleter is a plain function pointer, so it has to be given here; reset() later swaps the
    // record in and keeps the deleter. A null result of the parser is fine, as unique_ptr then
    // calls nothing.
    ConfigPtr cfg{nullptr, &free_config};
};

// Common path of most tests: write the text, parse it under capture, check the two opening lines
// and strip them. What is left in out is just the parser's complaints, so an empty string means
// that it had none.
std::unique_ptr<Parsed> parse_text(const std::string &content) {
    auto p = std::make_unique<Parsed>();
    p->file = p->dir.write("c.conf", content);
    StdoutCapture cap;
    p->cfg.reset(parse_config(p->file.c_str()));
    // The text is taken before the first expectation, because GoogleTest writes its failure
    // reports to standard output too.
    std::string out = cap.finish();
    std::string opening = "[CONFIG DEBUG] Opening config file: " + p->file +
                          "\n[CONFIG DEBUG] Successfully opened config file\n";
    EXPECT_EQ(out.substr(0, opening.size()), opening);
    // substr throws when its start lies past the end, so output shorter than the opening is kept
    // whole and shows up in the test's own comparison.
    p->out = out.size() >= opening.size() ? out.substr(opening.size()) : out;
    return p;
}

// The lines, each followed by a line break.
std::string join_lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines)
        text += l + "\n";
    return text;
}

// An address that was never set has family 0, which inet_ntop refuses without touching the buffer;
// the result is then the empty string.
std::string ip_text(const IP &ip) {
    char buf[64] = "";
    inet_ntop(ip.family, &ip.addr, buf, sizeof(buf));
    return buf;
}

// Puts brackets around an IPv6 address so that its port can be told apart. print_config writes the
// same address without them, so expected dumps cannot be built from this text.
std::string sockaddr_text(const sockaddr_storage &ss) {
    char buf[64] = "";
    if (ss.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
        return std::string("[") + buf + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

// Keeps the order of the list, which is the reverse of the file's order.
std::vector<std::string> server_names(const krel_config *cfg) {
    std::vector<std::string> names;
    for (const CFG_SERVER *s = cfg->servers; s != nullptr; s = s->next)
        names.emplace_back(s->name);
    return names;
}

// Gives one "server>address" text per link in list order. local_srv is followed without a test, so
// each link in the list must have its server.
std::vector<std::string> link_texts(const CFG_CLIENT *c) {
    std::vector<std::string> texts;
    for (const CFG_CLIENT_LINK *l = c->links; l != nullptr; l = l->next)
        texts.push_back(std::string(l->local_srv->name) + ">" + sockaddr_text(l->remote_addr));
    return texts;
}

// print_config writes to standard output, so its text is caught in the same way as the parser's
// messages.
std::string print_text(const krel_config *cfg) {
    StdoutCapture cap;
    print_config(cfg);
    return cap.finish();
}

// Sets neither node id nor keys, which is why the dump below shows them as 0 and as empty texts.
constexpr const char *EXAMPLE = "# one peer over one link\n"
                                "[global]\n"
                                "tun_ip=10.0.0.1/24\n"
                                "mtu=1400\n"
                                "[server: main]\n"
                                "addr=0.0.0.0:5000\n"
                                "type=public\n"
                                "[client: peer1]\n"
                                "link=main:192.0.2.10:5000\n"
                                "keepalive=30\n"
                                "[routing]\n"
                                "allowed_subnet=10.0.0.0/24\n";

TEST(ConfigParser, ExampleFileYieldsItsRecordAndDump) {
    auto p = parse_text(EXAMPLE);
    const krel_config *cfg = p->cfg.get();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(p->out, "");
    EXPECT_EQ(ip_text(cfg->global.tun_ip.ip), "10.0.0.1");
    EXPECT_EQ(cfg->global.mtu, 1400);
    ASSERT_NE(cfg->servers, nullptr);
    EXPECT_EQ(cfg->servers->next, nullptr);
    EXPECT_STREQ(cfg->servers->name, "main");
    EXPECT_EQ(sockaddr_text(cfg->servers->ip), "0.0.0.0:5000");
    EXPECT_EQ(cfg->servers->type, 1);
    ASSERT_NE(cfg->clients, nullptr);
    EXPECT_STREQ(cfg->clients->name, "peer1");
    EXPECT_EQ(cfg->clients->keepalive, 30);
    ASSERT_NE(cfg->clients->links, nullptr);
    EXPECT_EQ(cfg->clients->links->local_srv, cfg->servers);
    EXPECT_EQ(link_texts(cfg->clients), std::vector<std::string>{"main>192.0.2.10:5000"});
    ASSERT_NE(cfg->allowed_subnets, nullptr);
    EXPECT_EQ(ip_text(cfg->allowed_subnets->ip), "10.0.0.0");
    EXPECT_EQ(cfg->allowed_subnets->netmask, 24);
    EXPECT_EQ(cfg->my_subnets, nullptr);

    EXPECT_EQ(print_text(cfg), "Global:\n"
                               "  Public key: \n"
                               "  Node ID: 0\n"
                               "  TUN IP: 10.0.0.1\n"
                               "  MTU: 1400\n"
                               "  Net debug: 0\n"
                               "\nServers:\n"
                               "  main: 0.0.0.0:5000 (mark=0, netif=0, type=1)\n"
                               "\nClients:\n"
                               "  peer1:\n"
                               "    Link 1: 192.0.2.10:5000 (via main)\n"
                               "    Peer key: \n"
                               "    Keepalive: 30\n"
                               "\nAllowed Subnets:\n"
                               "  10.0.0.0/24\n"
                               "\nMy Subnets:\n");
}

TEST(ConfigParser, CommentsAndBlankLinesOnlyGiveAnEmptyRecord) {
    auto p = parse_text("# a\n\n   \t\n#[global]\n  # indented comment\n");
    ASSERT_NE(p->cfg, nullptr);
    const krel_config *cfg = p->cfg.get();
    EXPECT_EQ(p->out, "");
    EXPECT_STREQ(cfg->global.my_private_key_hex, "");
    EXPECT_STREQ(cfg->global.my_public_key_hex, "");
    EXPECT_EQ(cfg->global.my_node_id, 0u);
    EXPECT_EQ(cfg->global.tun_ip.ip.family, 0);
    EXPECT_EQ(cfg->servers, nullptr);
    EXPECT_EQ(cfg->clients, nullptr);
    EXPECT_EQ(cfg->allowed_subnets, nullptr);
    EXPECT_EQ(cfg->my_subnets, nullptr);
    EXPECT_EQ(print_text(cfg), "Global:\n  Public key: \n  Node ID: 0\n  TUN IP: invalid\n"
                               "  MTU: 0\n  Net debug: 0\n\nServers:\n\nClients:\n"
                               "\nAllowed Subnets:\n\nMy Subnets:\n");
}

// Calls parse_config directly, since parse_text expects the line about a successful open, which is
// not printed here. The 2 is ENOENT, so the failing open must still have its errno when the
// message is built.
TEST(ConfigParser, MissingFileIsReportedAndGivesNull) {
    StdoutCapture cap;
    EXPECT_EQ(parse_config("/nonexistent-krel-dir/x.conf"), nullptr);
    EXPECT_EQ(cap.finish(), "[CONFIG DEBUG] Opening config file: /nonexistent-krel-dir/x.conf\n"
                            "[CONFIG ERROR] Failed to open config file: "
                            "/nonexistent-krel-dir/x.conf (errno=2)\n");
}

// One header line followed by "mtu=7" (global keys) and "so_mark=7" (server
// keys): which section the header opened shows in where the value lands.
struct HeaderCase {
    std::string header;
    // UNKNOWN also covers a header that is malformed or absent: in each of these the keys that
    // follow belong to no section.
    enum { GLOBAL, SERVER, CLIENT, UNKNOWN } opens;
    std::string name; // server or client name
};

TEST(ConfigParser, HeaderRules) {
    // 63 characters is the longest name a section can have. One more makes the header unknown; the
    // name is not cut to fit.
    const std::string name63(63, 'n');
    const std::string name64(64, 'n');
    // 127 and 128 characters between the brackets; the name trims to 63.
    const std::string text127 = "server:" + std::string(57, ' ') + name63;
    // 7 characters of "server:", 58 spaces and the name make 128. The name trims to the same 63
    // characters in both texts, so only the length between the brackets can explain why this
    // header fails and the one with 127 works.
    const std::string text128 = "server:" + std::string(58, ' ') + name63;
    // The type is matched without regard to case and the blanks around it are dropped, but a name
    // keeps further colons and even a bracket, as in "a:b" and "a]". After the closing bracket
    // only blanks or a # comment may follow, and a bracket inside that comment does not count.
    // "[server:]" does open a server, one with an empty name.
    const std::vector<HeaderCase> cases = {
        {"[global]", HeaderCase::GLOBAL, ""},
        {"[ Global ]", HeaderCase::GLOBAL, ""},
        {"\v\f[\fglobal\v]\f\v", HeaderCase::GLOBAL, ""}, // vertical tab and form feed trimmed
        {"[GLOBAL]", HeaderCase::GLOBAL, ""},
        {"[global] extra", HeaderCase::UNKNOWN, ""},
        {"[global] # settings of this node", HeaderCase::GLOBAL, ""},
        {"[global]# x ] y", HeaderCase::GLOBAL, ""},
        {"[globalx]", HeaderCase::UNKNOWN, ""},
        {"[server: a] # the main socket", HeaderCase::SERVER, "a"},
        {"[server: a]]", HeaderCase::SERVER, "a]"},
        {"[global", HeaderCase::UNKNOWN, ""},
        {"[SERVER : edge ]", HeaderCase::SERVER, "edge"},
        {"[server:]", HeaderCase::SERVER, ""},
        {"[server: a:b]", HeaderCase::SERVER, "a:b"},
        {"[server]", HeaderCase::UNKNOWN, ""},
        {"[server:" + name63 + "]", HeaderCase::SERVER, name63},
        {"[server:" + name64 + "]", HeaderCase::UNKNOWN, ""},
        {"[" + text127 + "]", HeaderCase::SERVER, name63},
        {"[" + text128 + "]", HeaderCase::UNKNOWN, ""},
        {"[Client: c1]", HeaderCase::CLIENT, "c1"},
        {"[peer: c1]", HeaderCase::UNKNOWN, ""},
        {"[]", HeaderCase::UNKNOWN, ""},
        {"", HeaderCase::UNKNOWN, ""}, // no header at all: keys before the first one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        // Each of the three keys is known to just one kind of section. The other two are unknown
        // keys there and pass silently, so a recognised header leaves no output whatever its kind.
        auto p = parse_text(c.header + "\nmtu=7\nso_mark=7\nkeepalive=7\n");
        ASSERT_NE(p->cfg, nullptr);
        const krel_config *cfg = p->cfg.get();
        EXPECT_EQ(cfg->global.mtu, c.opens == HeaderCase::GLOBAL ? 7 : 0);
        EXPECT_EQ(cfg->servers != nullptr, c.opens == HeaderCase::SERVER);
        EXPECT_EQ(cfg->clients != nullptr, c.opens == HeaderCase::CLIENT);
        // An expectation that fails does not end the test, so the pointer is tested again before
        // it is used.
        if (c.opens == HeaderCase::SERVER && cfg->servers != nullptr) {
            EXPECT_EQ(cfg->servers->name, c.name);
            EXPECT_EQ(cfg->servers->so_mark, 7);
        }
        if (c.opens == HeaderCase::CLIENT && cfg->clients != nullptr) {
            EXPECT_EQ(cfg->clients->name, c.name);
            EXPECT_EQ(cfg->clients->keepalive, 7);
        }
        std::string outside = p->file + ":2: Key outside section: mtu" + p->file +
                              ":3: Key outside section: so_mark" + p->file +
                              ":4: Key outside section: keepalive";
        EXPECT_EQ(p->out, c.opens == HeaderCase::UNKNOWN ? outside : "");
    }
}

// A repeated [global] goes on filling the same record: mtu becomes 2 and net_debug is added. A
// repeated [server: s] makes a second record with the same name, and a repeated [routing] adds to
// the one list, newest entry first.
TEST(ConfigParser, SectionsRepeatAndLaterValuesWin) {
    auto p = parse_text("[global]\nmtu=1\n[server: s]\n[global]\nmtu=2\nnet_debug=3\n"
                        "[routing]\nmy_subnet=10.0.0.0/8\n[server: s]\n[routing]\n"
                        "my_subnet=10.1.0.0/16\n");
    ASSERT_NE(p->cfg, nullptr);
    EXPECT_EQ(p->cfg->global.mtu, 2);
    EXPECT_EQ(p->cfg->global.net_debug, 3);
    EXPECT_EQ(server_names(p->cfg.get()), (std::vector<std::string>{"s", "s"}));
    ASSERT_NE(p->cfg->my_subnets, nullptr);
    EXPECT_EQ(ip_text(p->cfg->my_subnets->ip), "10.1.0.0");
    ASSERT_NE(p->cfg->my_subnets->next, nullptr);
    EXPECT_EQ(ip_text(p->cfg->my_subnets->next->ip), "10.0.0.0");
}

TEST(ConfigParser, MessagesNameFileAndLineWithoutLineBreaks) {
    const std::string long_key(256, 'a');
    auto p = parse_text("novalue\n"   // 1
                        "[global]\n"  // 2
                        "just text\n" // 3
                        "my_public_key=" +
                        long_key +
                        "\n"                  // 4
                        "unknown_key=1\n"     // 5
                        "tun_ip=10.0.0.300\n" // 6
                        "[server: s]\n"       // 7
                        "addr=0.0.0.0\n"      // 8
                        "addr=" +
                        std::string(59, '1') +
                        ":5000\n"        // 9 (64 characters)
                        "[client: c]\n"  // 10
                        "link=nocolon\n" // 11
                        "peer_public_key=" +
                        long_key +
                        "\n"                   // 12
                        "[routing]\n"          // 13
                        "allowed_subnet=bad\n" // 14
                        "[other]\n"            // 15
                        "k=v\n");              // 16
    ASSERT_NE(p->cfg, nullptr);
    const std::string &f = p->file;
    EXPECT_EQ(p->out,
              f + ":1: Invalid key=value format" + f + ":3: Invalid key=value format" + f +
                  ":4: Invalid global key 'my_public_key'" + f + ":6: Invalid global key 'tun_ip'" +
                  f + ":8: Invalid server key 'addr'" + f + ":9: Invalid server key 'addr'" + f +
                  ":11: Invalid client key 'link'" + f +
                  ":12: Invalid client key 'peer_public_key'" + f + ":16: Key outside section: k");
    EXPECT_EQ(p->cfg->allowed_subnets, nullptr);
    EXPECT_EQ(p->cfg->global.tun_ip.ip.family, 0);
}

// A line longer than the reader takes is one line, reported and skipped
// whole: the tail of a long comment is never read as a key.
TEST(ConfigParser, LongLinesAreReportedAndSkippedWhole) {
    // 1,100 characters; then one that fits: 1,023 with its line break.
    std::string comment = "#" + std::string(1087, 'a') + "my_node_id=5";
    std::string fits(1022, 'b');
    auto p = parse_text("[global]\n" + comment + "\nbad\n" + std::string(1023, 'c') + "\n" + fits +
                        "\nbad\n" + std::string(1022, 'd') + "=" + "\nmtu=1400\n#" +
                        std::string(1022, 'e'));
    ASSERT_NE(p->cfg, nullptr);
    EXPECT_EQ(p->cfg->global.my_node_id, 0u);
    EXPECT_EQ(p->cfg->global.mtu, 1400);
    const std::string &f = p->file;
    // Lines: 1 header, 2 the comment, 3 bad, 4 the 1023 characters, 5 the
    // line that fits (no "="), 6 bad, 7 1023 characters again, 8 mtu, 9 a last
    // line of 1023 characters without a line break, which fits.
    const std::string skipped = ": Line longer than 1022 characters, skipped";
    EXPECT_EQ(p->out, f + ":2" + skipped + f + ":3: Invalid key=value format" + f + ":4" + skipped +
                          f + ":5: Invalid key=value format" + f + ":6: Invalid key=value format" +
                          f + ":7" + skipped);
}

TEST(ConfigParser, KeyTextsUpToTheirLimit) {
    // 255 characters is the most a key text keeps, and the tests append one "0" to go past it.
    const std::string k255(255, 'f');
    auto p = parse_text("[global]\nmy_public_key=first\nmy_public_key=" + k255 +
                        "\nmy_private_key=" + k255 +
                        "0\nmy_private_key=abc#def ghi\n"
                        "[client: c]\npeer_public_key=" +
                        k255 + "\npeer_public_key=" + k255 + "0\n");
    ASSERT_NE(p->cfg, nullptr);
    EXPECT_EQ(p->cfg->global.my_public_key_hex, k255);
    // A # inside a value does not start a comment and inner blanks stay. The refused line before
    // this one does not stop the key from being set again.
    EXPECT_STREQ(p->cfg->global.my_private_key_hex, "abc#def ghi");
    ASSERT_NE(p->cfg->clients, nullptr);
    EXPECT_EQ(p->cfg->clients->peer_public_key_hex, k255);
    EXPECT_EQ(p->out, p->file + ":4: Invalid global key 'my_private_key'" + p->file +
                          ":8: Invalid client key 'peer_public_key'");
}

// One global or server key line; the field it sets, as text.
struct ValueCase {
    std::string line;
    std::string expected;
};

TEST(ConfigParser, GlobalValueForms) {
    const std::vector<ValueCase> cases = {
        {"my_node_id=0x1A2b", "node 1a2b"},
        {"my_node_id=1a2b", "node 1a2b"},
        {"my_node_id=zz", "node 0"},
        {"my_node_id=ffffffffffffffff", "node ffffffffffffffff"},
        {"mtu= 1400abc", "mtu 1400"},
        {"mtu=x", "mtu 0"},
        {"net_debug=2", "net_debug 2"},
        {"tun_ip=10.1.0.1/24", "tun 10.1.0.1/24"},
        {"tun_ip=fd00::1", "tun fd00::1/128"},
        {"\f\vtun_ip\v\f=\f\v10.1.0.2\v\f", "tun 10.1.0.2/32"},
        {"control_port=7000", "control 127.0.0.1:7000"},
        {"control_port=000000000007000xyz", "control 127.0.0.1:7000"}, // first 15 used
        {"control_port=notaservice", "control 0.0.0.0:0"},             // unresolved: left as it was
        {"control_ip=anything", "control 0.0.0.0:0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto p = parse_text("[global]\n" + c.line + "\n");
        ASSERT_NE(p->cfg, nullptr);
        const global_config &g = p->cfg->global;
        std::string kind = c.expected.substr(0, c.expected.find(' '));
        char buf[64];
        std::string got;
        if (kind == "node") {
            snprintf(buf, sizeof(buf), "node %llx", static_cast<unsigned long long>(g.my_node_id));
            got = buf;
        } else if (kind == "mtu") {
            got = "mtu " + std::to_string(g.mtu);
        } else if (kind == "net_debug") {
            got = "net_debug " + std::to_string(g.net_debug);
        } else if (kind == "tun") {
            got = "tun " + ip_text(g.tun_ip.ip) + "/" + std::to_string(g.tun_ip.len);
        } else {
            got = "control " + sockaddr_text(g.control_sock);
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(p->out, "");
    }
}

// A number that its field cannot hold is an invalid value: reported, and the
// field keeps the value of the line before.
struct RefusedNumber {
    std::string section; // header and a first, good line
    std::string line;
    std::string message; // after "FILE:3: "
};

TEST(ConfigParser, NumbersThatDoNotFitAreRefusedNotWrapped) {
    const std::vector<RefusedNumber> cases = {
        {"[global]\nmtu=1400", "mtu=70000", "Invalid global key 'mtu'"},
        {"[global]\nmtu=1400", "mtu=65536", "Invalid global key 'mtu'"},
        {"[global]\nmtu=1400", "mtu=-1", "Invalid global key 'mtu'"},
        {"[global]\nnet_debug=1", "net_debug=99999999999", "Invalid global key 'net_debug'"},
        {"[global]\nmy_node_id=5", "my_node_id=1ffffffffffffffff",
         "Invalid global key 'my_node_id'"},
        {"[server: s]\naddr=127.0.0.1:5000", "addr=127.0.0.1:99999", "Invalid server key 'addr'"},
        {"[server: s]\naddr=127.0.0.1:5000", "addr=127.0.0.1:65536", "Invalid server key 'addr'"},
        {"[server: s]\nso_mark=3", "so_mark=-99999999999", "Invalid server key 'so_mark'"},
        {"[client: c]\nkeepalive=30", "keepalive=4294967326", "Invalid client key 'keepalive'"},
        {"[client: c]\nkeepalive=30", "transport_memory=23743",
         "Invalid client key 'transport_memory'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto p = parse_text(c.section + "\n" + c.line + "\n");
        ASSERT_NE(p->cfg, nullptr);
        EXPECT_EQ(p->out, p->file + ":3: " + c.message);
        const krel_config *cfg = p->cfg.get();
        EXPECT_EQ(cfg->global.mtu, c.section.ends_with("mtu=1400") ? 1400 : 0);
        if (c.section.ends_with("my_node_id=5")) {
            EXPECT_EQ(cfg->global.my_node_id, 5u);
        }
        if (c.section.ends_with("net_debug=1")) {
            EXPECT_EQ(cfg->global.net_debug, 1);
        }
        if (cfg->servers != nullptr && c.line.starts_with("addr")) {
            EXPECT_EQ(sockaddr_text(cfg->servers->ip), "127.0.0.1:5000");
        }
        if (cfg->servers != nullptr && c.line.starts_with("so_mark")) {
            EXPECT_EQ(cfg->servers->so_mark, 3);
        }
        if (cfg->clients != nullptr) {
            EXPECT_EQ(cfg->clients->keepalive, 30);
        }
    }
    // The edges themselves are numbers that fit.
    auto m = parse_text("[client: c]\ntransport_memory=23744\n");
    EXPECT_EQ(m->out, "");
    EXPECT_EQ(m->cfg->clients->transport_memory, 23744);
    auto p = parse_text("[global]\nmtu=65535\n[server: s]\naddr=127.0.0.1:65535\n");
    EXPECT_EQ(p->out, "");
    EXPECT_EQ(p->cfg->global.mtu, 65535);
    EXPECT_EQ(sockaddr_text(p->cfg->servers->ip), "127.0.0.1:65535");
}

// A byte-order mark opens the file without being part of the first line, and
// CRLF line ends are line ends.
TEST(ConfigParser, ByteOrderMarkAndCrlfLineEnds) {
    auto p = parse_text("\xEF\xBB\xBF[global]\r\nmtu=1400\r\n[server: s]\r\naddr=127.0.0.1:5000\r\n"
                        "junk\r\n");
    ASSERT_NE(p->cfg, nullptr);
    EXPECT_EQ(p->cfg->global.mtu, 1400);
    ASSERT_NE(p->cfg->servers, nullptr);
    // The carriage return is not part of the header's text, or the closing bracket would be
    // followed by something that is neither blank nor comment.
    EXPECT_STREQ(p->cfg->servers->name, "s");
    EXPECT_EQ(p->out, p->file + ":5: Invalid key=value format");
}

TEST(ConfigParser, OnlyRegularFilesOfAtMostOneMebibyteAreRead) {
    TempDir dir;
    std::string big = dir.write("big.conf", std::string(CFG_FILE_MAX + 1, '#'));
    // A plain open for reading waits on a FIFO that has no writer. If the parser opened it in that
    // way, this test would hang and not fail.
    std::string fifo = dir.path() + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "[CONFIG ERROR] Not a regular file: /dev/zero\n"},
        {fifo, "[CONFIG ERROR] Not a regular file: " + fifo + "\n"},
        {dir.path(), "[CONFIG ERROR] Not a regular file: " + dir.path() + "\n"},
        {big,
         "[CONFIG ERROR] Config file too large: " + big + " (1048577 bytes, at most 1048576)\n"},
    };
    for (const auto &[file, message] : cases) {
        SCOPED_TRACE(file);
        StdoutCapture cap;
        EXPECT_EQ(parse_config(file.c_str()), nullptr);
        std::string out = cap.finish();
        // The line about a successful open comes first even for these files, as type and size are
        // judged after the file is open. Only the end is compared, because the line before it
        // names the file.
        EXPECT_TRUE(out.ends_with("[CONFIG DEBUG] Successfully opened config file\n" + message))
            << out;
    }
    // The limit itself is still accepted. The single long line is split into pieces, each of which
    // starts with # and is therefore a comment.
    std::string exact = dir.write("exact.conf", std::string(CFG_FILE_MAX, '#'));
    auto cfg = ConfigPtr(nullptr, &free_config);
    StdoutCapture quiet;
    cfg.reset(parse_config(exact.c_str()));
    EXPECT_NE(cfg, nullptr);
}

TEST(ConfigParser, ServerValueForms) {
    // The address is split from its port at the last colon, so "::1:6000" is the address ::1 with
    // port 6000. The type is matched in exact case, which leaves "Public" without effect.
    auto p = parse_text("[server: a]\naddr=127.0.0.1:5000\nso_mark=42\nnetif=lo\ntype=nat\n"
                        "[server: b]\naddr=::1:6000\nnetif=\ntype=Public\n"
                        "[server: c]\naddr=10.0.0.1:1\naddr=10.0.0.1:notaservice\ntype=private\n"
                        "netif=no-such-if0\n");
    ASSERT_NE(p->cfg, nullptr);
    // The list starts with the newest section, so the walk goes from c back to a. The assertions
    // end the test before a missing record is followed.
    const CFG_SERVER *c = p->cfg->servers;
    ASSERT_NE(c, nullptr);
    const CFG_SERVER *b = c->next;
    ASSERT_NE(b, nullptr);
    const CFG_SERVER *a = b->next;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sockaddr_text(a->ip), "127.0.0.1:5000");
    EXPECT_EQ(a->so_mark, 42);
    // The index of an interface differs between machines, so it is asked for here as well and not
    // written as a number.
    EXPECT_EQ(a->netif_index, if_nametoindex("lo"));
    EXPECT_EQ(a->type, 2);
    EXPECT_EQ(sockaddr_text(b->ip), "[::1]:6000");
    // Index 0 stands for no interface. An empty netif gives it, and so does a name that does not
    // exist, as in section c.
    EXPECT_EQ(b->netif_index, 0u);
    EXPECT_EQ(b->type, 0);
    EXPECT_EQ(sockaddr_text(c->ip), "10.0.0.1:1"); // a failed addr keeps the earlier one
    EXPECT_EQ(c->type, 3);
    EXPECT_EQ(c->netif_index, 0u);
    EXPECT_EQ(p->out, p->file + ":12: Invalid server key 'addr'");
}

TEST(ConfigParser, SubnetPrefixes) {
    auto p = parse_text("[routing]\nallowed_subnet=fd00::/64\nallowed_subnet=10.0.0.0\n"
                        "my_subnet=fd00::1\nmy_subnet=fd00::/32\nmy_subnet=10.0.0.0/300\n"
                        "my_subnet=10.0.0.1/x\nmy_subnet=host.example\n"
                        // 63 characters are read: the last digit of the second is cut off.
                        "my_subnet=10.0.0.3/" +
                        std::string(51, '0') + "245\nmy_subnet=10.0.0.4/" + std::string(52, '0') +
                        "245\n");
    ASSERT_NE(p->cfg, nullptr);
    std::vector<std::string> allowed, mine;
    for (const CFG_ROUTE_ENTRY *e = p->cfg->allowed_subnets; e; e = e->next)
        allowed.push_back(ip_text(e->ip) + "/" + std::to_string(e->netmask));
    for (const CFG_ROUTE_ENTRY *e = p->cfg->my_subnets; e; e = e->next)
        mine.push_back(ip_text(e->ip) + "/" + std::to_string(e->netmask));
    // Both lists are the reverse of the file, so the expected texts start with the last line that
    // was accepted.
    EXPECT_EQ(allowed, (std::vector<std::string>{"10.0.0.0/32", "fd00::/64"}));
    EXPECT_EQ(mine,
              (std::vector<std::string>{"10.0.0.4/24", "10.0.0.3/245", "10.0.0.1/0", "10.0.0.0/44",
                                        "fd00::/32", "fd00::1/128"}));
    EXPECT_EQ(p->out, ""); // a bad subnet is only logged
}

// The keys of the net wire: a server's wire (inproc unless it says net), a
// peer's allowed prefixes (host bits cleared, a bad line adds nothing), a
// client section without links, the TUN device's name and IPv6 address.
TEST(ConfigParser, NetWireKeys) {
    auto p = parse_text("[global]\ntun_ip6=fd00::1/64\ntun_name=tun/x\n"
                        "[server: in]\naddr=127.0.0.1:5000\n"
                        "[server: out]\naddr=127.0.0.1:5001\nwire=net\nwire=udp\n"
                        "[client: caller]\nallowed_ips=10.1.2.3/24, fd00::1:2/112\n"
                        "allowed_ips=192.168.0.1\nallowed_ips=10.9.0.0/8, 10.9.0/16\n"
                        "allowed_ips=10.0.0.0/33\n");
    ASSERT_NE(p->cfg, nullptr);
    EXPECT_STREQ(p->cfg->global.tun_name, "krel0"); // a refused name keeps the default
    EXPECT_EQ(ip_text(p->cfg->global.tun_ip6.ip), "fd00::1");
    EXPECT_EQ(p->cfg->global.tun_ip6.len, 64);
    const CFG_SERVER *out = p->cfg->servers;
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out->next, nullptr);
    EXPECT_EQ(out->wire, CFG_WIRE_NET); // an unknown wire keeps the one before
    EXPECT_EQ(out->next->wire, CFG_WIRE_INPROC);
    const CFG_CLIENT *caller = p->cfg->clients;
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->links, nullptr);
    std::vector<std::string> allowed;
    for (const CFG_ROUTE_ENTRY *e = caller->allowed_ips; e; e = e->next)
        allowed.push_back(ip_text(e->ip) + "/" + std::to_string(e->netmask));
    EXPECT_EQ(allowed,
              (std::vector<std::string>{"192.168.0.1/32", "fd00::1:0/112", "10.1.2.0/24"}));
    EXPECT_EQ(p->out, p->file + ":3: Invalid global key 'tun_name'" + p->file +
                          ":9: Invalid server key 'wire'" + p->file +
                          ":13: Invalid client key 'allowed_ips'" + p->file +
                          ":14: Invalid client key 'allowed_ips'");

    auto plain = parse_text("[global]\ntun_name=wg-home\n[server: s]\naddr=127.0.0.1:5000\n");
    ASSERT_NE(plain->cfg, nullptr);
    EXPECT_STREQ(plain->cfg->global.tun_name, "wg-home");
    EXPECT_EQ(plain->cfg->global.tun_ip6.ip.family, 0);
    EXPECT_EQ(plain->cfg->servers->wire, CFG_WIRE_INPROC);
}

// Each subnet of a routing section takes one record: none of them, however
// many, reports a failed allocation; all of them are kept.
TEST(ConfigParser, EveryRoutingSubnetParsesWithoutAnAllocationError) {
    std::string text = "[routing]\n";
    for (int i = 0; i < 40; i++)
        text += (i % 2 ? "my_subnet=10." : "allowed_subnet=10.") + std::to_string(i) + ".0.0/16\n";
    krel_test::LogCapture log;
    auto p = parse_text(text);
    ASSERT_NE(p->cfg, nullptr);
    size_t kept = 0;
    for (const CFG_ROUTE_ENTRY *e = p->cfg->allowed_subnets; e; e = e->next)
        kept++;
    for (const CFG_ROUTE_ENTRY *e = p->cfg->my_subnets; e; e = e->next)
        kept++;
    EXPECT_EQ(kept, 40u);
    EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
    EXPECT_EQ(p->out, "");
}

// A file of nothing but a byte-order mark is an empty file: an empty record,
// and not a line on any output or in the log.
TEST(ConfigParser, FileOfOnlyAByteOrderMarkReportsNothing) {
    krel_test::LogCapture log;
    krel_test::StderrCapture err;
    auto p = parse_text("\xEF\xBB\xBF");
    ASSERT_NE(p->cfg, nullptr);
    EXPECT_EQ(p->cfg->servers, nullptr);
    EXPECT_EQ(p->cfg->clients, nullptr);
    EXPECT_EQ(p->out, "");
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(log.text(), "");
}

// errno is only meaningful after a call that failed: one left at EINTR by
// an earlier call does not make the reader try again after a read that
// succeeded or reached the end. The read happens in a child, where a reader
// that looped would be ended by the guard's alarm.
TEST(ConfigParser, StaleEintrDoesNotKeepTheReaderReading) {
    TempDir dir;
    const std::string file = dir.write("c.conf", EXAMPLE);
    EXPECT_TRUE(krel_test::returns_in_child([&] {
        const int fd = open(file.c_str(), O_RDONLY);
        char *text = nullptr;
        size_t len = 0;
        errno = EINTR;
        const int rc = config_read_fd(fd, file.c_str(), &text, &len);
        const bool whole = rc == 0 && len == strlen(EXAMPLE) && memcmp(text, EXAMPLE, len) == 0;
        config_text_free(text, len);
        close(fd);
        return whole;
    }));
}

TEST(ConfigParser, ListsAreInReverseFileOrder) {
    auto p = parse_text("[server: first]\naddr=127.0.0.1:1000\n"
                        "[server: second]\naddr=127.0.0.1:2000\n"
                        "[client: c]\n"
                        "link=first:10.0.0.1:1\n"
                        "link = second : 10.0.0.2:2\n" // server "second " does not exist
                        "link = second:10.0.0.2:2\n"
                        "link=first:::1:7000\n"
                        "peer_public_key=abcd\n"
                        "keepalive=5\n"
                        "[client: d]\n");
    ASSERT_NE(p->cfg, nullptr);
    const krel_config *cfg = p->cfg.get();
    EXPECT_EQ(server_names(cfg), (std::vector<std::string>{"second", "first"}));
    ASSERT_NE(cfg->clients, nullptr);
    EXPECT_STREQ(cfg->clients->name, "d");
    const CFG_CLIENT *c = cfg->clients->next;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(link_texts(c), (std::vector<std::string>{"first>[::1]:7000", "second>10.0.0.2:2",
                                                       "first>10.0.0.1:1"}));
    EXPECT_EQ(p->out, p->file + ":7: Invalid client key 'link'");

    // Links are numbered from the head of the list, so Link 1 is the last one in the file. A
    // client without links goes straight from its name to its key.
    EXPECT_EQ(print_text(cfg), "Global:\n  Public key: \n  Node ID: 0\n  TUN IP: invalid\n"
                               "  MTU: 0\n  Net debug: 0\n"
                               "\nServers:\n"
                               "  second: 127.0.0.1:2000 (mark=0, netif=0, type=0)\n"
                               "  first: 127.0.0.1:1000 (mark=0, netif=0, type=0)\n"
                               "\nClients:\n"
                               "  d:\n    Peer key: \n    Keepalive: 0\n"
                               "  c:\n"
                               "    Link 1: ::1:7000 (via first)\n"
                               "    Link 2: 10.0.0.2:2 (via second)\n"
                               "    Link 3: 10.0.0.1:1 (via first)\n"
                               "    Peer key: abcd\n"
                               "    Keepalive: 5\n"
                               "\nAllowed Subnets:\n\nMy Subnets:\n");
}

TEST(ConfigParser, LinkFindsOnlyServersClosedEarlierNewestFirst) {
    const std::string name63(63, 'n');
    // 10 characters, 52 zeros and the digit make 63, the longest address a link accepts. The
    // leading zeros do not change the port, which is 9.
    const std::string addr63 = "127.0.0.1:" + std::string(52, '0') + "9"; // 63 characters
    auto p = parse_text(join_lines({
        "[server: s]",
        "addr=127.0.0.1:1",
        "[server: s]",
        "addr=127.0.0.1:2",
        "[server: " + name63 + "]",
        "[client: c]",
        "link=s:10.0.0.1:1",                   // 7
        "link=later:10.0.0.1:1",               // 8: server not closed yet
        "link=s:10.0.0.1",                     // 9: no port
        "link=" + name63 + ":" + addr63,       // 10: 127 characters
        "link=" + name63 + ":" + addr63 + "0", // 11: address too long
        "[server: later]",
    }));
    ASSERT_NE(p->cfg, nullptr);
    const CFG_CLIENT *c = p->cfg->clients;
    ASSERT_NE(c, nullptr);
    // Two of the five links remain, newest first. The one with 127 characters, 63 for the name, a
    // colon and 63 for the address, is among them.
    EXPECT_EQ(link_texts(c), (std::vector<std::string>{name63 + ">127.0.0.1:9", "s>10.0.0.1:1"}));
    ASSERT_NE(c->links->next, nullptr);
    // Port 2 belongs to the second section named s; port 1 would mean that the older one was
    // found.
    EXPECT_EQ(sockaddr_text(c->links->next->local_srv->ip), "127.0.0.1:2");
    const std::string &f = p->file;
    EXPECT_EQ(p->out, f + ":8: Invalid client key 'link'" + f + ":9: Invalid client key 'link'" +
                          f + ":11: Invalid client key 'link'");
}

TEST(ConfigParser, ErrorLogLinesNameTheirStep) {
    TempDir logdir;
    // Static, so that the pointer handed to the logger stays valid after the test body has ended.
    static std::string log_path;
    log_path = logdir.file("log.txt");
    debug_set_output_file(log_path.c_str());
    auto p = parse_text("[client: c]\nlink=ghost:10.0.0.1:1\n[routing]\n"
                        "my_subnet=10.0.0.300/24\n[global]\ntun_ip=nope\n");
    // The log is switched away from the file before it is read and before the temporary directory
    // goes out of scope.
    debug_set_output_file(nullptr);
    std::string log = read_file(log_path);
    EXPECT_NE(log.find("[128] parse_client() "), std::string::npos) << log;
    EXPECT_NE(log.find("[128] parse_ip_with_netmask() "), std::string::npos) << log;
    EXPECT_NE(log.find("parse_client: server 'ghost' not found for client link"), std::string::npos)
        << log;
    // The text is logged with its prefix, as it stood in the file. tun_ip is read by the same
    // function, which is why "nope" appears under the same name further down.
    EXPECT_NE(log.find("parse_ip_with_netmask: invalid IP address format: 10.0.0.300/24"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("parse_ip_with_netmask: invalid IP address format: nope"), std::string::npos)
        << log;
    EXPECT_EQ(p->out, p->file + ":2: Invalid client key 'link'" + p->file +
                          ":6: Invalid global key 'tun_ip'");
}

TEST(ConfigParser, DumpShowsPublicButNeverPrivateKey) {
    // The two keys repeat different digits. With the same digit, the 64 characters of the private
    // key would also be found inside the 128 of the public one, and the search below would prove
    // nothing.
    const std::string priv(64, 'e');
    const std::string pub(128, 'd');
    auto p = parse_text("[global]\nmy_private_key=" + priv + "\nmy_public_key=" + pub +
                        "\nmy_node_id=abc\n");
    ASSERT_NE(p->cfg, nullptr);
    std::string dump = print_text(p->cfg.get());
    EXPECT_EQ(dump.find(priv), std::string::npos);
    EXPECT_NE(dump.find("  Public key: " + pub + "\n"), std::string::npos);
    EXPECT_NE(dump.find("  Node ID: abc\n"), std::string::npos);
}

TEST(ConfigParser, NullIsAccepted) {
    // Called directly, because a unique_ptr never passes null to its deleter and so could not show
    // this.
    free_config(nullptr);
    // Null prints nothing at all, not even the headings that an empty record still gets.
    EXPECT_EQ(print_text(nullptr), "");
}

} // namespace

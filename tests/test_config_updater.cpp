// Tests of key and node-id provisioning: what is added or replaced, that
// every other byte is kept, and that a failed rewrite leaves the file alone.
#include "config_updater.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config_parser.h"
#include "config_test_keys.h"
#include "secure_channel.h"
#include "test_support.h"

namespace {

using krel_test::read_file;
using krel_test::StdoutCapture;
using krel_test::TempDir;

// The names in a directory, sorted.
std::vector<std::string> entries(const TempDir &dir) {
    // Tests compare this list with the exact names they expect, which is how a temporary file left
    // beside the config shows up.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // The order in which a directory is iterated is unspecified, so without the sort a comparison
    // with a fixed list could fail at random.
    std::sort(names.begin(), names.end());
    return names;
}

// What one provisioning call leaves to check: its return code and the text it printed to standard
// output.
struct RunResult {
    int rc;
    std::string out;
};

// Runs the provisioning call under test with standard output captured. The capture must begin
// before the call, and the return code is held in a local so that finish() collects the text after
// the call is done.
RunResult ensure(const std::string &file) {
    StdoutCapture cap;
    int rc = config_ensure_keys_and_node_id(file.c_str());
    return {rc, cap.finish()};
}

using krel_test::KeyTexts;
using krel_test::make_pair_texts;

// The public key text that belongs to a private key text (either case).
std::string derived_public(const std::string &priv_hex) {
    // Reads the 64 digits two at a time, so digits 2*i and 2*i+1 become byte i; "0A" and "0a" both
    // give 10 because std::stoi takes either case. A shorter text makes stoi or substr throw, so
    // callers pass a full key.
    SC_MYKEYS keys{};
    for (size_t i = 0; i < 32; ++i)
        keys.private_key[i] =
            static_cast<uint8_t>(std::stoi(priv_hex.substr(2 * i, 2), nullptr, 16));
    EXPECT_EQ(sc_compute_public_key_from_private(keys.private_key, keys.public_key), SC_OK);
    // 128 hex digits for the public key plus the terminating NUL.
    char pub[129];
    bytes_to_hex(keys.public_key, sizeof(keys.public_key), pub, sizeof(pub));
    return pub;
}

// The value of the first "option=" line, or "<none>".
std::string option_value(const std::string &text, const std::string &option) {
    // The option name must start a line, so a longer name that merely ends in it does not match.
    // Group 1 is that anchor and group 2 the value. The pattern needs "=" right after the name and
    // a line break after the value, and the name goes into the regex unescaped.
    std::smatch m;
    if (std::regex_search(text, m, std::regex("(^|\n)" + option + "=([^\n]*)\n"))) return m[2];
    return "<none>";
}

// Checks the three lines added at one place of `before`: `after` must equal
// prefix + the lines + suffix. Answers the added lines.
std::string added_lines(const std::string &before, const std::string &after, size_t at) {
    // With 10 bytes before, at = 4 and 16 bytes after, the first 4 bytes and the last 6 must
    // agree, and the answer is the 6 bytes from offset 4. `at` is therefore the offset in the old
    // text where the insertion is expected.
    EXPECT_GE(after.size(), before.size());
    EXPECT_EQ(after.substr(0, at), before.substr(0, at));
    size_t tail = before.size() - at;
    EXPECT_EQ(after.substr(after.size() - tail), before.substr(at));
    return after.substr(at, after.size() - before.size());
}

// Matches the whole text, so an extra line, another order or a CRLF line end fails. It returns
// void because the ASSERT macros can be used only in void functions.
void expect_pair_and_node_id(const std::string &lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines, m,
                                 std::regex("my_node_id=([0-9a-f]{1,16})\n"
                                            "my_private_key=([0-9a-f]{64})\n"
                                            "my_public_key=([0-9a-f]{128})\n")))
        << lines;
    std::string id = m[1];
    // The pattern still admits "0" and "05"; refusing a first digit of 0 rules out both.
    EXPECT_NE(id[0], '0') << "no leading zeros, not zero";
    // The top bit of the 64-bit id must be clear: 7fffffffffffffff passes and 8000000000000000
    // fails.
    EXPECT_LT(std::stoull(id, nullptr, 16), 1ULL << 63);
    // Ties the two keys together: two well-formed but unrelated keys would pass the pattern and
    // fail here.
    EXPECT_EQ(derived_public(m[2]), std::string(m[3]));
}

// The section holds none of the three provisioned options, so every need flag is 1 and one block
// of three lines is added. The block belongs right after "mtu=1400\n", at offset 25 = 7 + 9 + 9,
// and not at the end of the file, where it would fall into the server section.
TEST(ConfigUpdater, EmptyGlobalSectionGainsNodeIdAndKeyPairAtItsEnd) {
    TempDir dir;
    const std::string head = "# site\n[global]\nmtu=1400\n";
    const std::string before = head + "[server: s]\naddr=127.0.0.1:5000\n";
    std::string file = dir.write("c.conf", before);
    RunResult r = ensure(file);
    EXPECT_EQ(r.rc, 0);
    std::string after = read_file(file);
    expect_pair_and_node_id(added_lines(before, after, head.size()));
    EXPECT_NE(r.out.find("[CONFIG DEBUG] Checking config - "), std::string::npos);
    EXPECT_NE(r.out.find("[CONFIG DEBUG] Validation results - need_priv_key=1, need_pub_key=1, "
                         "need_node_id=1\n"),
              std::string::npos);
    // work_len counts the complete new text, not just the added lines.
    EXPECT_NE(r.out.find("[CONFIG DEBUG] Writing updated config file, work_len=" +
                         std::to_string(after.size()) + "\n"),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("[CONFIG DEBUG] Successfully updated config file: " + file + "\n"))
        << r.out;
    // The new private key must not reach the log. The pattern check above has already shown that
    // the key line exists, so this searches for the real value.
    EXPECT_EQ(r.out.find(option_value(after, "my_private_key")), std::string::npos);

    // The result is complete: a second run leaves it alone, and the instance
    // can load the keys.
    EXPECT_EQ(ensure(file).rc, 0);
    EXPECT_EQ(read_file(file), after);
    SC_MYKEYS keys{};
    StdoutCapture quiet;
    // The public key comes first here, whereas update_config_keys takes the private key first.
    EXPECT_EQ(sc_init_local_keys(&keys, option_value(after, "my_public_key").c_str(),
                                 option_value(after, "my_private_key").c_str()),
              SC_OK);
}

TEST(ConfigUpdater, GlobalSectionLastAndWithoutFinalLineBreak) {
    TempDir dir;
    // The section ends at the end of the file in three ways: inside an option line, inside the
    // header line, and after a complete header that follows another section.
    for (const std::string before : {"[global]\nmtu=1", "[global]", "[server: s]\n[global]\n"}) {
        SCOPED_TRACE(before);
        std::string file = dir.write("c.conf", before);
        EXPECT_EQ(ensure(file).rc, 0);
        std::string after = read_file(file);
        // A missing final line break has to be supplied before the insertion, or "mtu=1" and the
        // first new option would run together on one line.
        std::string expected_head = before.ends_with("\n") ? before : before + "\n";
        ASSERT_EQ(after.substr(0, expected_head.size()), expected_head);
        expect_pair_and_node_id(after.substr(expected_head.size()));
    }
}

// The parser and the editor read the global header by one rule: a "#"
// comment after the "]" is allowed and any letter case counts.
TEST(ConfigUpdater, GlobalHeaderAsTheParserReadsIt) {
    TempDir dir;
    for (const std::string header :
         {"[global] # settings of this node", "[ Global ]", "[GLOBAL]#x"}) {
        SCOPED_TRACE(header);
        const std::string head = header + "\nmtu=1\n";
        std::string file = dir.write("c.conf", head + "[server: s]\n");
        EXPECT_EQ(ensure(file).rc, 0);
        std::string after = read_file(file);
        // The header itself must survive byte for byte, including its comment, blanks and letter
        // case, since it is part of the compared prefix.
        expect_pair_and_node_id(added_lines(head + "[server: s]\n", after, head.size()));
        StdoutCapture quiet;
        // Loading the result closes the loop: a node id other than 0 shows that the inserted lines
        // landed in a section the parser takes as global. The returned config has to be released
        // with free_config.
        krel_config *cfg = parse_config(file.c_str());
        ASSERT_NE(cfg, nullptr);
        EXPECT_NE(cfg->global.my_node_id, 0u);
        EXPECT_EQ(cfg->global.mtu, 1);
        free_config(cfg);
    }
}

// The line replaced is the one the parser takes: the last one in a global
// section, written with blanks or not; lines of other sections stay.
TEST(ConfigUpdater, TheLineReplacedIsTheOneTheParserTakes) {
    TempDir dir;
    KeyTexts k = make_pair_texts();
    const std::string keys = "my_private_key=" + k.priv + "\nmy_public_key=" + k.pub + "\n";
    // Three node-id lines compete here. The valid 5 in the first global section is overridden by
    // the 0 in the last one, so an id is needed; the 0 under the server section does not count and
    // must stay.
    const std::string before = "[global]\n" + keys +
                               "my_node_id=5\n[server: s]\nmy_node_id=0\n"
                               "[global]\nmy_node_id = 0\n[routing]\n";
    std::string file = dir.write("c.conf", before);
    EXPECT_EQ(ensure(file).rc, 0);
    std::string after = read_file(file);
    std::smatch m;
    // The key lines can go into the pattern unescaped because names, "=" and hex digits have no
    // special meaning in a regex. The replaced line is written anew as "my_node_id=", so the
    // blanks around its "=" are gone.
    ASSERT_TRUE(std::regex_match(after, m,
                                 std::regex("\\[global\\]\n" + keys +
                                            "my_node_id=5\n\\[server: s\\]\nmy_node_id=0\n"
                                            "\\[global\\]\nmy_node_id=([1-9a-f][0-9a-f]*)\n"
                                            "\\[routing\\]\n")))
        << after;
    StdoutCapture quiet;
    krel_config *cfg = parse_config(file.c_str());
    ASSERT_NE(cfg, nullptr);
    // Node ids are hexadecimal text, hence base 16 when comparing with the parsed number.
    EXPECT_EQ(cfg->global.my_node_id, std::stoull(m[1], nullptr, 16));
    free_config(cfg);

    // A second private key line: the last one is the parser's, and valid.
    const std::string twice =
        "[global]\nmy_private_key=" + make_pair_texts().priv + "\n" + keys + "my_node_id=5\n";
    file = dir.write("c.conf", twice);
    EXPECT_EQ(ensure(file).rc, 0);
    EXPECT_EQ(read_file(file), twice);
}

// A byte-order mark stays, CRLF line ends are kept, and inserted lines take
// the file's own line end.
TEST(ConfigUpdater, ByteOrderMarkAndCrlfLineEndsAreKept) {
    TempDir dir;
    // The mark is the three bytes EF BB BF. A hex escape takes in as many hex digits as follow it,
    // so the text after \xBF must not begin with one; "#" ends the escape.
    const std::string head = "\xEF\xBB\xBF# c\r\n[global]\r\nmy_node_id=0\r\nmtu=1\r\n";
    const std::string tail = "[server: s]\r\naddr=127.0.0.1:5000\r\n";
    std::string file = dir.write("c.conf", head + tail);
    EXPECT_EQ(ensure(file).rc, 0);
    std::string after = read_file(file);
    // Replacement and insertion both happen in one run: the zero node id changes on its own line,
    // while the two missing keys go to the end of the section, after mtu. Each of these lines must
    // end in CRLF.
    EXPECT_TRUE(std::regex_match(after, std::regex("\xEF\xBB\xBF# c\r\n\\[global\\]\r\n"
                                                   "my_node_id=[0-9a-f]+\r\nmtu=1\r\n"
                                                   "my_private_key=[0-9a-f]{64}\r\n"
                                                   "my_public_key=[0-9a-f]{128}\r\n"
                                                   "\\[server: s\\]\r\naddr=127.0.0.1:5000\r\n")))
        << after;
    EXPECT_EQ(ensure(file).rc, 0);
    EXPECT_EQ(read_file(file), after) << "a second run changes nothing";
}

TEST(ConfigUpdater, ValidFileIsNotRewritten) {
    TempDir dir;
    KeyTexts k = make_pair_texts();
    std::string before =
        "[global]\nmy_private_key=" + k.priv + "\nmy_public_key=" + k.pub + "\nmy_node_id=1f\n";
    std::string file = dir.write("c.conf", before);
    // Access and modification time are set far in the past, so a write to the file would show as a
    // newer time. A replacement by rename would show as another inode number, which is compared as
    // well.
    timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
    struct stat st_before {};
    stat(file.c_str(), &st_before);

    RunResult r = ensure(file);
    EXPECT_EQ(r.rc, 0);
    struct stat st_after {};
    stat(file.c_str(), &st_after);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(st_after.st_mtim.tv_sec, 1000000);
    // The mode is tightened as part of a rewrite, so a file that needs none keeps its 0644.
    EXPECT_EQ(st_after.st_mode & 07777, 0644u);
    std::string opening = "[CONFIG DEBUG] Opening config file: " + file +
                          "\n[CONFIG DEBUG] Successfully opened config file\n";
    ASSERT_TRUE(r.out.starts_with(opening + "[CONFIG DEBUG] Checking config - ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n[CONFIG DEBUG] Validation results - need_priv_key=0, "
                                "need_pub_key=0, need_node_id=0\n"))
        << r.out;
    // Four lines in total: opening, opened, checking and results. A fifth would mean that the
    // writing step was reached.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
    EXPECT_EQ(r.out.find(k.priv), std::string::npos) << "private key printed";
}

// The zero id sits between the two keys, so an id that was removed and then added at the end of
// the section would break the head or tail check.
TEST(ConfigUpdater, ZeroNodeIdIsReplacedOnItsOwnLine) {
    TempDir dir;
    KeyTexts k = make_pair_texts();
    const std::string head = "# x\n[global]\nmy_private_key=" + k.priv + "\n";
    const std::string tail = "my_public_key=" + k.pub + "\n[routing]\nmy_subnet=10.0.0.0/8\n";
    std::string file = dir.write("c.conf", head + "my_node_id=0\n" + tail);
    RunResult r = ensure(file);
    EXPECT_EQ(r.rc, 0);
    std::string after = read_file(file);
    ASSERT_TRUE(after.starts_with(head));
    ASSERT_TRUE(after.ends_with(tail));
    // Cuts out what stands between the unchanged head and tail, which must be exactly one node-id
    // line.
    std::string middle = after.substr(head.size(), after.size() - head.size() - tail.size());
    EXPECT_TRUE(std::regex_match(middle, std::regex("my_node_id=[1-9a-f][0-9a-f]{0,15}\n")))
        << middle;
    EXPECT_NE(middle, "my_node_id=0\n");
    EXPECT_NE(r.out.find("need_priv_key=0, need_pub_key=0, need_node_id=1\n"), std::string::npos);
}

// The replaced line runs to the end of the file instead of to a line break. The new line must
// cover all of it, leaving no old "0" behind, and gains the break that was missing.
TEST(ConfigUpdater, LastLineWithoutLineBreakIsReplacedWhole) {
    TempDir dir;
    KeyTexts k = make_pair_texts();
    const std::string head =
        "[Global]\nmy_private_key=" + k.priv + "\nmy_public_key=" + k.pub + "\n";
    std::string file = dir.write("c.conf", head + "my_node_id=0");
    EXPECT_EQ(ensure(file).rc, 0);
    std::string after = read_file(file);
    ASSERT_TRUE(after.starts_with(head));
    EXPECT_TRUE(std::regex_match(after.substr(head.size()),
                                 std::regex("my_node_id=[1-9a-f][0-9a-f]{0,15}\n")))
        << after;
}

TEST(ConfigUpdater, ValidPrivateKeyKeptAndItsPublicKeyDerived) {
    // An upper-case private key is valid and stays as written; a missing or
    // malformed public key is replaced in place or added.
    TempDir dir;
    std::string priv = make_pair_texts().priv;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char.
    for (char &c : priv)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // bytes_to_hex writes lower-case digits, so the expected public key is lower case although the
    // private key is upper case.
    const std::string good_pub = derived_public(priv);
    // One digit too few, one too many, and two of the right length 128 with a non-hex character at
    // the last and at the first place, so a check that skips either end is caught.
    const std::vector<std::string> bad_pubs = {std::string(127, 'a'), std::string(129, 'a'),
                                               std::string(127, 'a') + "g",
                                               "g" + std::string(127, 'a')};
    for (const auto &bad : bad_pubs) {
        SCOPED_TRACE(bad);
        const std::string head = "[global]\nmy_private_key=" + priv + "\n";
        const std::string tail = "my_node_id=5\n[server: s]\n";
        std::string file = dir.write("c.conf", head + "my_public_key=" + bad + "\n" + tail);
        EXPECT_EQ(ensure(file).rc, 0);
        EXPECT_EQ(read_file(file), head + "my_public_key=" + good_pub + "\n" + tail);
    }
    // With no public key line to replace, the derived key is added at the end of the section,
    // which is also the end of the file here.
    const std::string before = "[global]\nmy_private_key=" + priv + "\nmy_node_id=5\n";
    std::string file = dir.write("c.conf", before);
    RunResult r = ensure(file);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(read_file(file), before + "my_public_key=" + good_pub + "\n");
    EXPECT_NE(r.out.find("need_priv_key=0, need_pub_key=1, need_node_id=0\n"), std::string::npos);
}

// A public key cannot be turned back into its private key, so the old one is of no use and both
// are generated. The public key takes the place of the old line, the private key is added at the
// end of the section, and the valid id 9 stays between them.
TEST(ConfigUpdater, MissingPrivateKeyGivesNewPairReplacingOldPublicKeyLine) {
    TempDir dir;
    const std::string old_pub = make_pair_texts().pub;
    std::string file =
        dir.write("c.conf", "[global]\nmy_public_key=" + old_pub + "\nmy_node_id=9\n[client: c]\n");
    EXPECT_EQ(ensure(file).rc, 0);
    std::string after = read_file(file);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(after, m,
                                 std::regex("\\[global\\]\nmy_public_key=([0-9a-f]{128})\n"
                                            "my_node_id=9\nmy_private_key=([0-9a-f]{64})\n"
                                            "\\[client: c\\]\n")))
        << after;
    EXPECT_NE(std::string(m[1]), old_pub);
    EXPECT_EQ(derived_public(m[2]), std::string(m[1]));
}

// Cases in which the call fails and the file keeps every byte.
struct FailCase {
    const char *what;
    std::string content;
    std::string message; // the end of standard output
};

TEST(ConfigUpdater, FailuresLeaveTheFileAsItWas) {
    TempDir dir;
    KeyTexts k = make_pair_texts();
    const std::vector<FailCase> cases = {
        {"header that shares its line with another", "[global][server: a]\n",
         "need_priv_key=1, need_pub_key=1, need_node_id=1\n"},
        {"header with text after it", "[global] extra\nmy_node_id=1\n",
         "need_priv_key=1, need_pub_key=1, need_node_id=1\n"},
        {"no global header, only my_node_id to add",
         "[server: s]\nmy_private_key=" + k.priv + "\nmy_public_key=" + k.pub + "\n",
         "need_node_id=1\n"},
        {"private key of 63 digits", "[global]\nmy_private_key=" + k.priv.substr(1) + "\n",
         "c.conf:2: my_private_key is not a valid private key (63 hex digits); it is not "
         "replaced and the file is left as it is\n"},
        {"private key with a typo",
         "# x\n[global]\nmy_private_key=" + k.priv.substr(0, 16) + "g" + k.priv.substr(17) +
             "\nmy_public_key=" + k.pub + "\nmy_node_id=1\n",
         "c.conf:3: my_private_key is not a valid private key (character 'g' at 17); it is not "
         "replaced and the file is left as it is\n"},
        {"private key too long for the field",
         "[global]\nmy_private_key=" + std::string(300, 'a') + "\n",
         "c.conf:2: my_private_key is not a valid private key (300 hex digits); it is not "
         "replaced and the file is left as it is\n"},
        {"private key that is no scalar",
         "[global]\nmy_private_key=" + std::string(64, '0') + "\nmy_node_id=1\n",
         "c.conf:2: my_private_key is not a valid private key (zero); it is not replaced and "
         "the file is left as it is\n"},
        {"private key 1, whose public key is the generator",
         "[global]\nmy_private_key=" + std::string(63, '0') + "1\nmy_node_id=1\n",
         "c.conf:2: my_private_key is not a valid private key (its public key is refused by "
         "the key check); it is not replaced and the file is left as it is\n"},
        {"private key above the group order",
         "[global]\nmy_private_key=" + std::string(64, 'f') + "\nmy_public_key=" + k.pub +
             "\nmy_node_id=1\n",
         "c.conf:2: my_private_key is not a valid private key (not below the group order); it "
         "is not replaced and the file is left as it is\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = dir.write("c.conf", c.content);
        RunResult r = ensure(file);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.out.ends_with(c.message)) << r.out;
        EXPECT_EQ(read_file(file), c.content);
        // The config must be the sole entry, so a refused run leaves no temporary file either.
        EXPECT_EQ(entries(dir), std::vector<std::string>{"c.conf"});
    }
}

TEST(ConfigUpdater, UnreadableFileFailsWithParseMessage) {
    RunResult r = ensure("/nonexistent-krel-dir/c.conf");
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(
        r.out.ends_with("[CONFIG ERROR] Failed to parse config: /nonexistent-krel-dir/c.conf\n"))
        << r.out;
}

// The edited text must be a file the reader takes: just under the size
// limit, the file is refused and left as it is, never rewritten unreadable.
TEST(ConfigUpdater, NoRewriteThatTheReaderWouldRefuse) {
    TempDir dir;
    std::string head = "[global]\n";
    std::string filler;
    while (head.size() + filler.size() + 100 < CFG_FILE_MAX)
        filler += "# " + std::string(97, 'x') + "\n";
    std::string before = head + filler;
    std::string file = dir.write("c.conf", before);
    RunResult r = ensure(file);
    EXPECT_EQ(r.rc, -1);
    // The size named depends on the length of the new node id.
    EXPECT_NE(r.out.find("[CONFIG ERROR] Provisioning would make the config file larger than "
                         "1048576 bytes ("),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("): " + file + " is left as it is\n"));
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"c.conf"});
}

// A long comment that ends in an option is skipped whole: its tail does not
// count as the node id, so provisioning adds one.
TEST(ConfigUpdater, TheTailOfALongLineIsNoOption) {
    TempDir dir;
    std::string comment = "#" + std::string(1087, 'a') + "my_node_id=5\n";
    std::string before = "[global]\n" + comment;
    std::string file = dir.write("c.conf", before);
    RunResult r = ensure(file);
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find(file + ":2: Line longer than 1022 characters, skipped"), std::string::npos)
        << r.out;
    std::string after = read_file(file);
    expect_pair_and_node_id(added_lines(before, after, before.size()));
}

TEST(ConfigUpdater, RewrittenFileIsOwnerOnly) {
    TempDir dir;
    // The rewrite drops the group and other bits and keeps the owner's bits: 0777 becomes 0700,
    // 0660 becomes 0600, and 0400 stays without gaining write permission.
    const std::vector<std::pair<mode_t, mode_t>> modes = {
        {0644, 0600}, {0660, 0600}, {0777, 0700}, {0600, 0600}, {0400, 0400}};
    for (auto [before, expected] : modes) {
        SCOPED_TRACE(before);
        // A bare global header lacks all three options, so each round is sure to cause a rewrite.
        std::string file = dir.write("c.conf", "[global]\n", before);
        EXPECT_EQ(ensure(file).rc, 0);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, expected);
        EXPECT_EQ(st.st_uid, getuid());
        // The next round then creates a new file with its own mode and does not write over one
        // that already has tightened permissions.
        unlink(file.c_str());
    }
}

// The rewrite renames a new file into place, and a file created by root belongs to root. Unless
// the owner and group are carried over, the account that owned the config could no longer read it
// once the mode is 0600.
TEST(ConfigUpdater, RewriteByRootKeepsTheFilesOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another user";
    TempDir dir;
    std::string file = dir.write("c.conf", "[global]\n", 0640);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ensure(file).rc, 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A rename onto the link's own path would put a regular file in its place and leave the real
// config without keys. The link has to be resolved first, and the new file put in place of its
// target.
TEST(ConfigUpdater, SymbolicLinkKeepsPointingAtTheRewrittenFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    std::string target = dir.write("real/c.conf", "[global]\n");
    std::string link = dir.file("link.conf");
    // A relative target is resolved from the directory of the link, not from the working
    // directory.
    ASSERT_EQ(symlink("real/c.conf", link.c_str()), 0);
    EXPECT_EQ(ensure(link).rc, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::string after = read_file(target);
    expect_pair_and_node_id(after.substr(strlen("[global]\n")));
    EXPECT_EQ(std::filesystem::directory_iterator(dir.file("real"))->path().filename(), "c.conf");
}

// A hook for the moment just before the rename, called with the path of the temporary file. Its
// non-zero answer makes the rewrite fail there. The checks are EXPECT because ASSERT cannot be
// used in a function that returns int.
int fail_before_rename(const char *tmp_path) {
    // The temporary file is complete and owner-only at this point.
    struct stat st {};
    EXPECT_EQ(stat(tmp_path, &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_GT(st.st_size, 0);
    return 1;
}

TEST(ConfigUpdater, FailureBeforeRenameLeavesOriginalIntact) {
    TempDir dir;
    const std::string before = "# keep me\n[global]\nmtu=1400\n";
    std::string file = dir.write("c.conf", before, 0644);
    config_updater_before_rename_hook = fail_before_rename;
    RunResult r = ensure(file);
    // The hook is a global, so it is cleared right after the call and before the checks; left set,
    // it would also run in later tests.
    config_updater_before_rename_hook = nullptr;
    EXPECT_EQ(r.rc, -1);
    // This last message has no line break after it, so the expected suffix ends with the file
    // name.
    EXPECT_TRUE(r.out.ends_with("Failed to write updated config file: " + file)) << r.out;
    EXPECT_EQ(read_file(file), before);
    struct stat st {};
    stat(file.c_str(), &st);
    // The narrower permissions belong to the temporary file; the original must not have been
    // tightened on the way to the failure.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"c.conf"}) << "temporary file left behind";
}

// What the watcher of the two tests below does between the read and the
// rename: the path it renames away and the link it leaves in its place.
struct Swap {
    std::string path;
    std::string link_target;
};
// The hook is a plain function that receives just the temporary path, so a test passes its data
// through this global and must fill it before the call.
Swap swap_at_rename;

// The unlink must come first, because symlink fails when the name already exists. Answering 0 lets
// the rewrite go on, so a refusal has to come from the updater's own check and not from the hook.
int swap_before_rename(const char *) {
    EXPECT_EQ(unlink(swap_at_rename.path.c_str()), 0);
    EXPECT_EQ(symlink(swap_at_rename.link_target.c_str(), swap_at_rename.path.c_str()), 0);
    return 0;
}

// The path was a regular file when it was read and is a link when the rename is due. The call must
// fail, leaving both the link and the file it points at as they are.
TEST(ConfigUpdater, FileSwappedForALinkBeforeTheRewriteIsRefused) {
    TempDir dir;
    const std::string other = "[global]\nmtu=9\n";
    std::string other_file = dir.write("other.conf", other);
    std::string file = dir.write("c.conf", "[global]\n");
    swap_at_rename = {file, "other.conf"};
    config_updater_before_rename_hook = swap_before_rename;
    RunResult r = ensure(file);
    config_updater_before_rename_hook = nullptr;
    EXPECT_EQ(r.rc, -1);
    // The first message names the resolved path and the second the path as given. Just the
    // directory is passed to canonical, because by now c.conf is a link and resolving it would
    // give other.conf.
    EXPECT_TRUE(
        r.out.ends_with("[CONFIG ERROR] Config file was replaced while being provisioned: " +
                        std::filesystem::canonical(dir.path()).string() +
                        "/c.conf\nFailed to write updated config file: " + file))
        << r.out;
    EXPECT_EQ(read_file(other_file), other);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"c.conf", "other.conf"}));
}

// The counterpart of the test before: here the link changes, while the file it led to at the time
// of the read does not. The call succeeds, the keys go into target.conf, and other.conf, the
// link's new target, stays untouched.
TEST(ConfigUpdater, LinkRepointedAfterTheReadStillRewritesTheFileRead) {
    TempDir dir;
    const std::string other = "[global]\nmtu=9\n";
    std::string other_file = dir.write("other.conf", other);
    std::string target = dir.write("target.conf", "[global]\n");
    std::string link = dir.file("link.conf");
    ASSERT_EQ(symlink("target.conf", link.c_str()), 0);
    swap_at_rename = {link, "other.conf"};
    config_updater_before_rename_hook = swap_before_rename;
    RunResult r = ensure(link);
    config_updater_before_rename_hook = nullptr;
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(read_file(other_file), other);
    expect_pair_and_node_id(read_file(target).substr(strlen("[global]\n")));
}

// A writer that appends to the file between the read and the rename: its
// line must not be lost under the rewrite of the text read before it.
std::string appended_path;

int append_before_rename(const char *) {
    // The stream is a temporary that is destroyed at the end of this statement, so the line is
    // flushed and the file closed before the hook returns and the updater looks at the file again.
    std::ofstream(appended_path, std::ios::app) << "mtu=1300\n";
    return 0;
}

// The append leaves the same file under the same path, so a check for a replaced file would not
// notice it. A change in the file itself must be detected too, and it has its own message.
TEST(ConfigUpdater, FileEditedBeforeTheRewriteIsRefused) {
    TempDir dir;
    const std::string before = "[global]\n";
    std::string file = dir.write("c.conf", before);
    appended_path = file;
    config_updater_before_rename_hook = append_before_rename;
    RunResult r = ensure(file);
    config_updater_before_rename_hook = nullptr;
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(
        r.out.ends_with("[CONFIG ERROR] Config file was changed while being provisioned: " +
                        std::filesystem::canonical(dir.path()).string() +
                        "/c.conf\nFailed to write updated config file: " + file))
        << r.out;
    EXPECT_EQ(read_file(file), before + "mtu=1300\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"c.conf"}) << "temporary file left behind";
}

TEST(ConfigUpdater, OnlyRegularFilesAreProvisioned) {
    TempDir dir;
    std::string fifo = dir.file("fifo.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reading /dev/zero would never reach an end, and opening a FIFO for reading normally blocks
    // until a writer appears. The file type must therefore be found out without either, or this
    // test would hang instead of fail.
    for (const std::string &file : {std::string("/dev/zero"), fifo, dir.path()}) {
        SCOPED_TRACE(file);
        RunResult r = ensure(file);
        EXPECT_EQ(r.rc, -1);
        EXPECT_TRUE(r.out.ends_with("Not a regular file: " + file +
                                    "\n[CONFIG ERROR] Failed to parse config: " + file + "\n"))
            << r.out;
    }
}

// Unlike the provisioning call, this function creates a global section when there is none, after
// completing the unfinished last line. The key texts are written as given: "ab" and "cd" are far
// too short to be keys and are still accepted.
TEST(ConfigUpdater, UpdateConfigKeysAppendsAGlobalSection) {
    TempDir dir;
    std::string file = dir.write("c.conf", "mtu=1");
    EXPECT_EQ(update_config_keys(file.c_str(), "ab", "cd"), 0);
    EXPECT_EQ(read_file(file), "mtu=1\n[global]\nmy_private_key=ab\nmy_public_key=cd\n");
    EXPECT_EQ(update_config_keys("/nonexistent-krel-dir/c.conf", "ab", "cd"), -1);
}

// A missing file name or key text fails and writes nothing.
TEST(ConfigUpdater, NullArgumentsFail) {
    TempDir dir;
    std::string file = dir.write("c.conf", "mtu=1\n");
    {
        StdoutCapture quiet;
        EXPECT_EQ(config_ensure_keys_and_node_id(nullptr), -1);
    }
    EXPECT_EQ(update_config_keys(nullptr, "ab", "cd"), -1);
    EXPECT_EQ(update_config_keys(file.c_str(), nullptr, "cd"), -1);
    EXPECT_EQ(update_config_keys(file.c_str(), "ab", nullptr), -1);
    EXPECT_EQ(read_file(file), "mtu=1\n");
}

// Two bytes need 2 * 2 + 1 = 5 characters with the NUL. A buffer of 4 gives an empty string, not a
// shortened one. For a length of SIZE_MAX / 2 + 1 the doubling wraps round to 0 and would seem to
// fit into 5, so the size check must not rely on that product.
TEST(ConfigUpdater, BytesToHex) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    struct Case {
        const uint8_t *bytes;
        size_t len;
        size_t hex_len;
        const char *expected;
    };
    const Case cases[] = {
        {bytes, 2, 5, "0aff"}, {bytes, 2, 4, ""}, {bytes, 2, 64, "0aff"},
        {nullptr, 2, 5, ""},   {bytes, 0, 1, ""}, {bytes, SIZE_MAX / 2 + 1, 5, ""},
    };
    for (const auto &c : cases) {
        char out[64];
        // Filling the buffer with 'x' makes the comparison depend on a NUL that the function
        // itself wrote, in the cases with an empty result too.
        memset(out, 'x', sizeof(out));
        bytes_to_hex(c.bytes, c.len, out, c.hex_len);
        EXPECT_STREQ(out, c.expected);
    }
    // With a size of 0 there is no room even for the NUL, so the buffer must not be touched at
    // all.
    char untouched[2] = {'x', 'y'};
    bytes_to_hex(bytes, 2, untouched, 0);
    EXPECT_EQ(untouched[0], 'x');
    bytes_to_hex(bytes, 2, nullptr, 5); // nothing happens
}

} // namespace

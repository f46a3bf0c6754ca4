// TUN device: argument checks, the `ip` invocations (through a stand-in
// program placed first on PATH), packet helpers, the registration of an
// instance's descriptor and its read handler, and, as root inside a network
// namespace created by the test, a real device.
#include "tun_if.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <functional>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "debug_config.h"
#include "krel_instance.h"
#include "routing.h"
#include "test_support.h"
#include "testkit/bare_instance.h"
#include "u_async.h"

namespace {

using krel_test::read_file;
using krel_test::StderrCapture;
using krel_test::StdoutCapture;
using krel_test::TempDir;

// F_GETFD reads the descriptor's flags and touches neither its offset nor its data, so the probe
// has no side effect. True means that the number is in use, not that it still names the same file.
bool fd_is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Log lines of the TUN, routing and configuration categories; the event
// loop's own lines stay out.
struct LogCapture : krel_test::LogCapture {
    // Several tests compare the captured text as a whole, so widening this mask can break them
    // even when the TUN code is unchanged.
    LogCapture()
        : krel_test::LogCapture(DEBUG_CATEGORY_TUN | DEBUG_CATEGORY_ROUTING |
                                DEBUG_CATEGORY_CONFIG) {}
};

// The stand-in `ip`: appends its arguments (each ended by a zero byte, the
// invocation by a newline) to $KREL_IP_CALLS, then exits 0, exits 3 when
// $KREL_IP_MODE is "fail", or kills itself when it is "signal".
constexpr const char *STAND_IN_IP = "#!/bin/sh\n"
                                    "printf '%s\\0' \"$@\" >> \"$KREL_IP_CALLS\"\n"
                                    "printf '\\n' >> \"$KREL_IP_CALLS\"\n"
                                    "case \"$KREL_IP_MODE\" in\n"
                                    "  fail) exit 3 ;;\n"
                                    "  signal) kill -KILL $$ ;;\n"
                                    "esac\n"
                                    "exit 0\n";

using Invocation = std::vector<std::string>;

// Puts the stand-in first on PATH for the lifetime of the object.
class StandInIp {
  public:
    // The scratch directory goes in front of the old PATH, so `ip` resolves to the script while
    // other programs are still found. The environment belongs to the whole process and is
    // inherited by the commands it starts. Two of these objects alive at once must end in reverse
    // order, or PATH is restored to the wrong value.
    explicit StandInIp(const char *mode = "ok") {
        const char *path = getenv("PATH");
        // Copied before PATH is changed, because setenv may invalidate the pointer getenv
        // returned.
        old_path_ = path ? path : "";
        // The execute bits matter: a PATH search passes over a file it may not execute and would
        // go on to the machine's real `ip`.
        dir_.write("ip", STAND_IN_IP, 0755);
        setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
        setenv("KREL_IP_CALLS", dir_.file("calls").c_str(), 1);
        set_mode(mode);
    }
    // Runs before the members are destroyed, so PATH no longer names the scratch directory when
    // dir_ deletes it.
    ~StandInIp() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("KREL_IP_CALLS");
        unsetenv("KREL_IP_MODE");
    }
    void set_mode(const char *mode) { setenv("KREL_IP_MODE", mode, 1); }
    // Gives a path only; nothing here creates the file. A test names it in words that a shell
    // would run and then checks that it still does not exist.
    std::string canary() const { return dir_.file("canary"); }

    // Parses the calls file back into words. The bytes "link\0set\0tun3\0up\0\n" give one
    // invocation of four words. If no command has run, the file does not exist, read_file()
    // returns "" and the result is empty. Calls accumulate for the life of the object.
    std::vector<Invocation> calls() const {
        std::vector<Invocation> result;
        std::string text = read_file(dir_.file("calls"));
        Invocation current;
        std::string word;
        for (char c : text) {
            if (c == '\0') {
                current.push_back(word);
                word.clear();
            } else if (c == '\n' && word.empty()) {
                // A newline ends the invocation when no word is under way; one in the middle of a
                // word falls through to the branch below and stays part of that word.
                result.push_back(current);
                current.clear();
            } else {
                word += c;
            }
        }
        // An invocation whose closing newline has not been written is left out.
        return result;
    }

  private:
    TempDir dir_;
    std::string old_path_;
};

// A minimal IPv4 header to dest, with the rest of the packet zero; a size
// below 20 cuts the header short.
std::vector<uint8_t> ipv4_packet(uint32_t dest, size_t size = 28) {
    // Starts with at least 20 bytes so that the address writes at offsets 16 to 19 stay in range;
    // the resize at the end then cuts a short packet to its size. With size 19 the last address
    // byte is lost.
    std::vector<uint8_t> p(size < 20 ? 20 : size, 0);
    // Version 4 in the upper half, header length 5 in the lower: 5 words of 4 bytes, 20 bytes.
    p[0] = 0x45;
    p[16] = static_cast<uint8_t>(dest >> 24);
    p[17] = static_cast<uint8_t>(dest >> 16);
    p[18] = static_cast<uint8_t>(dest >> 8);
    p[19] = static_cast<uint8_t>(dest);
    p.resize(size);
    return p;
}

// Gives the address in host byte order, so socket structures need htonl() on it. Each part must be
// at most 255; a larger one would spill into its neighbour.
constexpr uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

} // namespace

// ---- argument checks -------------------------------------------------------

TEST(TunArguments, BadArgumentsGiveEinvalAndRunNothing) {
    StandInIp ip;
    char buffer[8] = {};
    tun_config config{};
    const std::pair<const char *, std::function<long()>> cases[] = {
        {"tun_create(null)", [] { return tun_create(nullptr); }},
        {"tun_create_offload(null, ...)",
         [] {
             bool offloaded = false;
             return tun_create_offload(nullptr, 0, &offloaded);
         }},
        {"tun_create_offload(config, offloads, null)",
         [&config] { return tun_create_offload(&config, 0, nullptr); }},
        {"tun_set_ip(null, addr)", [] { return tun_set_ip(nullptr, "10.0.0.1/24"); }},
        {"tun_set_ip(name, null)", [] { return tun_set_ip("tun0", nullptr); }},
        {"tun_set_up(null)", [] { return tun_set_up(nullptr); }},
        {"tun_set_mtu(null, 1500)", [] { return tun_set_mtu(nullptr, 1500); }},
        {"tun_set_mtu(name, 0)", [] { return tun_set_mtu("tun0", 0); }},
        {"tun_set_mtu(name, -1)", [] { return tun_set_mtu("tun0", -1); }},
        {"tun_read(-1)", [&] { return static_cast<long>(tun_read(-1, buffer, 8)); }},
        {"tun_read(null buffer)", [] { return static_cast<long>(tun_read(0, nullptr, 8)); }},
        {"tun_read(size 0)", [&] { return static_cast<long>(tun_read(0, buffer, 0)); }},
        {"tun_write(-1)", [&] { return static_cast<long>(tun_write(-1, buffer, 8)); }},
        {"tun_write(null buffer)", [] { return static_cast<long>(tun_write(1, nullptr, 8)); }},
        {"tun_write(size 0)", [&] { return static_cast<long>(tun_write(1, buffer, 0)); }},
        {"tun_get_config(null, cfg)", [&] { return tun_get_config(nullptr, &config); }},
        {"tun_get_config(name, null)", [] { return tun_get_config("tun0", nullptr); }},
    };
    for (const auto &[name, call] : cases) {
        errno = 0;
        EXPECT_EQ(call(), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_TRUE(ip.calls().empty());
    tun_close(nullptr); // does nothing
}

// ---- the `ip` invocations ----------------------------------------------------

TEST(TunCommands, SetIpChecksThePrefixBeforeRunningAnything) {
    const std::string part63 = std::string(57, '1') + ".0.0.0/24";
    const std::string part64 = std::string(58, '1') + ".0.0.0/24";
    ASSERT_EQ(part63.find('/'), 63u);
    ASSERT_EQ(part64.find('/'), 64u);
    struct Case {
        std::string address;
        bool runs;
    };
    const Case cases[] = {
        {"10.0.0.1/24", true},  {"10.0.0.1/0", true},   {"10.0.0.1/32", true},
        {"10.0.0.1/9", true},   {"10.0.0.1/19", true},  {"10.0.0.1/29", true},
        {"10.0.0.1/", true},    {"10.0.0.1", true},     {"not checked without a slash", true},
        {part63, true},         {"10.0.0.1/33", false}, {"10.0.0.1/2x", false},
        {"10.0.0.1/-1", false}, {"10.0.0.1/ 8", false}, {part64, false},
        {"fd00::1/64", true},   {"fd00::1/128", true},  {"fd00::1/129", false},
    };
    for (const Case &c : cases) {
        StandInIp ip;
        LogCapture log;
        errno = 0;
        int result = tun_set_ip("tun7", c.address.c_str());
        int error = errno;
        std::vector<Invocation> calls = ip.calls();
        if (c.runs) {
            EXPECT_EQ(result, 0) << c.address;
            ASSERT_EQ(calls.size(), 1u) << c.address;
            EXPECT_EQ(calls[0], (Invocation{"addr", "add", c.address, "dev", "tun7"}));
            EXPECT_EQ(log.text(), "") << c.address;
        } else {
            EXPECT_EQ(result, -1) << c.address;
            EXPECT_EQ(error, EINVAL) << c.address;
            EXPECT_TRUE(calls.empty()) << c.address;
            EXPECT_EQ(log.text(), "[ERROR] [128] Invalid IP address format: " + c.address + "\n");
        }
    }
}

TEST(TunCommands, LinkUpMtuAndRouteCommandWords) {
    StandInIp ip;
    EXPECT_EQ(tun_set_up("tun3"), 0);
    EXPECT_EQ(tun_set_mtu("tun3", 1400), 0);
    EXPECT_EQ(tun_add_route("tun3", "10.9.0.0/24"), 0);
    EXPECT_EQ(tun_del_route("tun3", "fd00:9::/64"), 0);
    std::vector<Invocation> calls = ip.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (Invocation{"link", "set", "tun3", "up"}));
    EXPECT_EQ(calls[1], (Invocation{"link", "set", "tun3", "mtu", "1400"}));
    EXPECT_EQ(calls[2], (Invocation{"route", "add", "10.9.0.0/24", "dev", "tun3"}));
    EXPECT_EQ(calls[3], (Invocation{"route", "del", "fd00:9::/64", "dev", "tun3"}));
    errno = 0;
    EXPECT_EQ(tun_add_route(nullptr, "10.9.0.0/24"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tun_del_route("tun3", nullptr), -1);
}

// Proves the point in two ways: the words must arrive exactly as given, and the canary file, which
// a shell would create while expanding or splitting them, must not appear.
TEST(TunCommands, EveryWordArrivesWholeAndNoShellSeesIt) {
    StandInIp ip;
    const std::string canary = ip.canary();
    // An address with "/" is checked first, so the one here has none; it names
    // the canary through a variable a shell would expand.
    setenv("KREL_CANARY", canary.c_str(), 1);
    // In a shell the semicolon would end the command and the # would hide the rest of the line.
    // The name is also longer than a Linux interface name can be, which does not matter because no
    // device is touched.
    const std::string name = "t 0; touch " + canary + " #";
    const std::string address = "10.0.0.1\"; touch \"$KREL_CANARY\"; '$(touch $KREL_CANARY)' "
                                "`touch $KREL_CANARY` | true && x";
    EXPECT_EQ(tun_set_ip(name.c_str(), address.c_str()), 0);
    EXPECT_EQ(tun_set_up(name.c_str()), 0);
    EXPECT_EQ(tun_set_mtu(name.c_str(), 9000), 0);
    std::vector<Invocation> calls = ip.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (Invocation{"addr", "add", address, "dev", name}));
    EXPECT_EQ(calls[1], (Invocation{"link", "set", name, "up"}));
    EXPECT_EQ(calls[2], (Invocation{"link", "set", name, "mtu", "9000"}));
    // Checked separately because the recorded words could look right even if a shell had run part
    // of them as well.
    EXPECT_NE(access(canary.c_str(), F_OK), 0) << "a word was run as a command";
    unsetenv("KREL_CANARY");
}

TEST(TunCommands, FailingCommandIsLoggedWithItsWordsAndGivesMinusOne) {
    StandInIp ip("fail");
    LogCapture log;
    EXPECT_EQ(tun_set_up("tun0"), -1);
    EXPECT_EQ(tun_set_ip("tun0", "10.1.2.3/16"), -1);
    EXPECT_EQ(tun_set_mtu("tun0", 1280), -1);
    EXPECT_EQ(log.text(), "[ERROR] [256] Command failed: ip link set tun0 up\n"
                          "[ERROR] [256] Command failed: ip addr add 10.1.2.3/16 dev tun0\n"
                          "[ERROR] [256] Command failed: ip link set tun0 mtu 1280\n");
}

// PATH is narrowed to one directory, so the search cannot fall back to another `ip`. A failed
// start must look to the caller just like a command that ran and failed.
TEST(TunCommands, ProgramThatCannotBeExecutedCountsAsFailing) {
    TempDir empty;
    const char *old = getenv("PATH");
    std::string saved = old ? old : "";
    // The only `ip` on the path exists but is not executable.
    empty.write("ip", "#!/bin/sh\nexit 0\n", 0644);
    setenv("PATH", empty.path().c_str(), 1);
    // Result and log text are carried out of the block so that PATH is restored before they are
    // checked.
    int result;
    std::string logged;
    {
        LogCapture log;
        result = tun_set_up("tun0");
        logged = log.text();
    }
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(logged, "[ERROR] [256] Command failed: ip link set tun0 up\n");
}

// The script records its words before it kills itself, so the single call shows that the command
// did start. A status that is no normal exit must still count as failure.
TEST(TunCommands, CommandEndedBySignalCountsAsFailing) {
    StandInIp ip("signal");
    LogCapture log;
    EXPECT_EQ(tun_set_up("tun0"), -1);
    EXPECT_EQ(ip.calls().size(), 1u);
    EXPECT_EQ(log.text(), "[ERROR] [256] Command failed: ip link set tun0 up\n");
}

// A process that ignores SIGCHLD (as a parent may have left it) gets no
// status of its children: the wait fails with ECHILD once `ip` has ended.
// The command then counts as failed, since its outcome is unknown, and
// nothing waits for ever. Run in a child, where a wait that looped would be
// ended by the guard's alarm.
TEST(TunCommands, IgnoredChildSignalEndsTheWaitAsAFailure) {
    StandInIp ip;
    EXPECT_TRUE(krel_test::returns_in_child([] {
        signal(SIGCHLD, SIG_IGN);
        krel_test::StderrCapture err;
        const int result = tun_set_up("tun0");
        const std::string said = err.finish();
        return result == -1 && said == "system: No child processes\n";
    }));
    EXPECT_EQ(ip.calls().size(), 1u);
}

// ---- records and packets -----------------------------------------------------

TEST(TunConfig, GetConfigFillsAFreshRecord) {
    tun_config config;
    // Filled with a non-zero pattern so that the zeros expected below must have been written by
    // the call.
    memset(&config, 0xAA, sizeof(config));
    ASSERT_EQ(tun_get_config("abcdefghijklmnopqrst", &config), 0); // 20 characters
    // The name is cut to 15 characters, which with the terminating zero fills the 16 bytes Linux
    // allows for an interface name.
    EXPECT_STREQ(config.ifname, "abcdefghijklmno");
    // Minus one marks a record without a device; 0 would be a valid descriptor.
    EXPECT_EQ(config.fd, -1);
    EXPECT_EQ(config.ip_addr[0], '\0');
    EXPECT_EQ(config.mtu, 0);
    EXPECT_EQ(config.is_up, 0);
    EXPECT_EQ(config.bytes_read, 0u);
    EXPECT_EQ(config.write_errors, 0u);
}

TEST(TunConfig, CloseTwiceClosesOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    tun_config config{};
    config.fd = fds[0];
    config.is_up = 1;
    tun_close(&config);
    EXPECT_EQ(config.fd, -1);
    EXPECT_EQ(config.is_up, 0);
    EXPECT_FALSE(fd_is_open(fds[0]));
    // The lowest free descriptor is the one just closed: a second close must
    // leave this unrelated descriptor alone.
    int other = open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    // Set again to show that closing clears the flag even when the record no longer holds a
    // descriptor.
    config.is_up = 1;
    tun_close(&config);
    EXPECT_TRUE(fd_is_open(other));
    EXPECT_EQ(config.is_up, 0);
    close(other);
}

TEST(TunPackets, DestinationOfIpv4PacketsOnly) {
    std::vector<uint8_t> v4 = ipv4_packet(ip4(10, 0, 0, 5), 20);
    EXPECT_EQ(get_dest_ip(v4.data(), v4.size()), ip4(10, 0, 0, 5));
    // One byte short of an IPv4 header. Zero is the answer for packets without a readable IPv4
    // destination.
    EXPECT_EQ(get_dest_ip(v4.data(), 19), 0u);
    // 40 bytes is long enough for the length check, so the version in the upper half of the first
    // byte, 6 here, must be what rules the packet out.
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;
    v6[16] = 10; // would read as 10.x.x.x if taken for IPv4
    EXPECT_EQ(get_dest_ip(v6.data(), v6.size()), 0u);
    EXPECT_EQ(get_dest_ip(nullptr, 40), 0u);
}

TEST(TunPackets, ReadAndWriteOnePacketPerCall) {
    int fds[2];
    // Datagram sockets keep message boundaries as a TUN device does. With a stream the two writes
    // could come back as one read of 80 bytes instead of 60 and then 20.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    std::vector<uint8_t> packet = ipv4_packet(ip4(1, 2, 3, 4), 60);
    EXPECT_EQ(tun_write(fds[0], packet.data(), packet.size()), 60);
    EXPECT_EQ(tun_write(fds[0], packet.data(), 20), 20);
    uint8_t buffer[1500];
    EXPECT_EQ(tun_read(fds[1], buffer, sizeof(buffer)), 60);
    EXPECT_EQ(memcmp(buffer, packet.data(), 60), 0);
    EXPECT_EQ(tun_read(fds[1], buffer, sizeof(buffer)), 20);
    close(fds[0]);
    close(fds[1]);
}

TEST(TunPackets, FailedReadAndWriteReportTheReason) {
    const int bad = 1000; // far above anything this test opens
    ASSERT_FALSE(fd_is_open(bad));
    uint8_t buffer[16] = {};
    {
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(tun_read(bad, buffer, sizeof(buffer)), -1);
        // Checked before finish(), whose own calls may change errno. The read side reports on
        // standard error and the write side through the debug log, so each half of this test needs
        // a different capture.
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(err.finish(), "tun_read: Bad file descriptor\n");
    }
    LogCapture log;
    errno = 0;
    EXPECT_EQ(tun_write(bad, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(log.text(), "[ERROR] [256] Failed to write to TUN device fd=" + std::to_string(bad) +
                              ": Bad file descriptor\n");
}

// ---- registration and read handler -----------------------------------------

namespace {

// An instance record as the instance module leaves it, with a loop and a
// datagram socket pair standing in for the TUN device: `device` is the
// instance's descriptor, `peer` the kernel's side.
class TunRegistration : public ::testing::Test {
  protected:
    // A failed ASSERT leaves this method early, yet TearDown() still runs, so the members start as
    // null or -1 and are tested there before use.
    void SetUp() override {
        instance_ = testkit::bare_instance_new();
        ASSERT_NE(instance_, nullptr);
        // Kept apart from the instance because tests clear the instance's own pointer.
        ua_ = instance_->ua;
        // Started after the instance exists, so that lines logged while making it cannot upset the
        // tests that compare the whole log.
        log_ = std::make_unique<LogCapture>();
        int fds[2];
        // Datagrams give one packet per read. Non-blocking mode makes a read from an empty queue
        // fail at once instead of hanging the test.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
        device_ = fds[0];
        peer_ = fds[1];
        // This call resets the whole record, fd included, so the descriptor has to be stored after
        // it.
        ASSERT_EQ(tun_get_config("krtun9", &instance_->tun), 0);
        instance_->tun.fd = device_;
    }
    // The order matters: the registration ends while the loop and the instance still exist, then
    // the routing table and the record go, and the descriptors are closed last, when the loop no
    // longer watches them.
    void TearDown() override {
        if (instance_) {
            krel_instance_unregister_sockets(instance_);
            routing_table_destroy(instance_->routing_table);
            // Cleared so that the record does not carry a pointer to the destroyed table into its
            // own release.
            instance_->routing_table = nullptr;
            instance_->ua = ua_; // a test may have taken it away
            testkit::bare_instance_free(instance_);
        }
        log_.reset();
        if (device_ >= 0) close(device_);
        if (peer_ >= 0) close(peer_);
    }

    // Hands one packet to the handler through the loop; standard output (the
    // routing table's lines) is kept for inspection.
    std::string deliver(const std::vector<uint8_t> &packet) {
        // The instance must be registered by now, otherwise no handler reads the packet. A
        // datagram is sent whole or not at all, hence the comparison with the full size.
        EXPECT_EQ(send(peer_, packet.data(), packet.size(), 0),
                  static_cast<ssize_t>(packet.size()));
        StdoutCapture out;
        // The packet is already queued, so the pass returns at once; the bound
        // of one second only guards against a handler that never runs.
        uasync_poll(ua_, UASYNC_TB_PER_SECOND);
        return out.finish();
    }

    void add_route(const char *subnet, DEZE_SOCKET *next_hop, uint8_t flags = ROUTE_FLAG_ACTIVE) {
        if (!instance_->routing_table) instance_->routing_table = routing_table_create();
        route_entry r{};
        ASSERT_EQ(parse_subnet(subnet, &r.network, &r.prefix_length), 0);
        r.next_hop = next_hop;
        r.flags = flags;
        r.next_hop_ip = next_hop ? ip4(192, 168, 9, 9) : 0;
        ASSERT_TRUE(routing_table_insert(instance_->routing_table, &r));
    }

    // Looks at the peer's queue without waiting. That is enough because deliver() has already
    // completed the loop pass in which the handler ran.
    bool nothing_written_back() {
        pollfd p{peer_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    UASYNC *ua_ = nullptr;
    KREL_INSTANCE *instance_ = nullptr;
    // Held by pointer so that SetUp() and TearDown() can choose when the capture starts and ends.
    std::unique_ptr<LogCapture> log_;
    int device_ = -1;
    int peer_ = -1;
};

} // namespace

TEST_F(TunRegistration, RefusesMissingInstanceLoopOrDescriptor) {
    EXPECT_EQ(krel_instance_register_sockets(nullptr), -1);
    // The descriptor is put back before the loop is taken away, so each call lacks exactly one
    // thing and each refusal has one possible reason.
    instance_->tun.fd = -1;
    EXPECT_EQ(krel_instance_register_sockets(instance_), -1);
    instance_->tun.fd = device_;
    instance_->ua = nullptr;
    EXPECT_EQ(krel_instance_register_sockets(instance_), -1);
    instance_->ua = ua_;
    EXPECT_EQ(instance_->tun_socket_id, nullptr);
    EXPECT_EQ(log_->text(), "[ERROR] [256] Invalid instance or TUN fd\n"
                            "[ERROR] [256] Invalid instance or TUN fd\n"
                            "[ERROR] [256] Invalid instance or TUN fd\n");
}

// TearDown() depends on this: it unregisters every instance, including those that were never
// registered or that the test has already unregistered.
TEST_F(TunRegistration, UnregisterWithoutRegistrationDoesNothing) {
    krel_instance_unregister_sockets(nullptr);
    krel_instance_unregister_sockets(instance_);
    EXPECT_EQ(log_->text(), "");
}

TEST_F(TunRegistration, RegisterThenUnregisterKeepsTheDescriptorOpen) {
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    EXPECT_NE(instance_->tun_socket_id, nullptr);
    // A second registration of the same descriptor is refused by the loop and
    // keeps the handle of the first, so that it can still be ended.
    void *first = instance_->tun_socket_id;
    EXPECT_EQ(krel_instance_register_sockets(instance_), -1);
    EXPECT_EQ(instance_->tun_socket_id, first);
    krel_instance_unregister_sockets(instance_);
    EXPECT_EQ(instance_->tun_socket_id, nullptr);
    // Repeating the call must add nothing to the log, which is why the expected text has a single
    // "Unregistered" line.
    krel_instance_unregister_sockets(instance_);
    // Unregistering ends the watch and nothing more; closing the descriptor is left to its owner,
    // here the fixture.
    EXPECT_TRUE(fd_is_open(device_));
    const std::string fd = std::to_string(device_);
    EXPECT_EQ(log_->text(), "[INFO] [256] Registered TUN socket (fd=" + fd +
                                ")\n"
                                "[ERROR] [256] Failed to register TUN socket\n"
                                "[INFO] [256] Unregistered TUN socket\n");
}

// Guards against a check that takes 0 for "no descriptor", a meaning that belongs to -1.
TEST_F(TunRegistration, DescriptorZeroIsAcceptedLikeAnyOther) {
    // Registration only; the loop is never polled, so standard input is not read.
    instance_->tun.fd = 0;
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    krel_instance_unregister_sockets(instance_);
    EXPECT_NE(log_->text().find("Registered TUN socket (fd=0)"), std::string::npos);
}

TEST_F(TunRegistration, LocalRouteIsLoggedAndThePacketDropped) {
    add_route("10.0.0.0/24", nullptr);
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    std::string printed = deliver(ipv4_packet(ip4(10, 0, 0, 5)));
    EXPECT_EQ(printed, "[ROUTING] Found route for 10.0.0.5: 10.0.0.0/24 -> 0.0.0.0\n");
    EXPECT_NE(log_->text().find("[DEBUG] [512] Local packet, no forwarding\n"), std::string::npos);
    EXPECT_TRUE(nothing_written_back());
}

TEST_F(TunRegistration, RouteWithNextHopIsLookedUpAndDroppedSilently) {
    DEZE_SOCKET *socket = reinterpret_cast<DEZE_SOCKET *>(0x10); // stored, never followed
    add_route("10.0.0.0/8", socket);
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    // Taken after registration, whose own line is already in the log, so that an equal text later
    // means the packet added nothing.
    std::string before = log_->text();
    std::string printed = deliver(ipv4_packet(ip4(10, 9, 8, 7)));
    EXPECT_EQ(printed, "[ROUTING] Found route for 10.9.8.7: 10.0.0.0/8 -> 192.168.9.9\n");
    EXPECT_EQ(log_->text(), before);
    EXPECT_TRUE(nothing_written_back());
}

TEST_F(TunRegistration, UnroutablePacketsAreLoggedByDestination) {
    add_route("192.168.0.0/16", nullptr);
    add_route("10.0.0.0/24", nullptr, ROUTE_FLAG_VALIDATED); // inactive
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    // IPv6 and truncated packets have no IPv4 destination, so they are looked up, and reported, as
    // 0.0.0.0.
    std::vector<uint8_t> v6(48, 0);
    v6[0] = 0x60;
    const std::pair<std::vector<uint8_t>, const char *> cases[] = {
        {ipv4_packet(ip4(10, 0, 0, 5)), "10.0.0.5"},
        {ipv4_packet(ip4(10, 0, 0, 5), 19), "0.0.0.0"}, // too short for an IPv4 header
        {v6, "0.0.0.0"},
    };
    for (const auto &[packet, dest] : cases) {
        std::string before = log_->text();
        // The routing table prints when it finds a route, so a miss leaves standard output empty.
        EXPECT_EQ(deliver(packet), "") << dest;
        // The log grows across the rows; cutting off the earlier text leaves the two lines of this
        // packet.
        std::string added = log_->text().substr(before.size());
        EXPECT_EQ(added, std::string("[WARN] [512] routing_table_lookup: no route found for "
                                     "destination IP ") +
                             dest + "\n[ERROR] [512] No route for destination IP " + dest + "\n");
    }
    EXPECT_TRUE(nothing_written_back());
}

// A read of no bytes has no destination to speak of: nothing is looked up,
// printed or logged.
TEST_F(TunRegistration, EmptyReadLogsNothing) {
    add_route("192.168.0.0/16", nullptr);
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    const std::string before = log_->text();
    EXPECT_EQ(deliver({}), "");
    EXPECT_EQ(log_->text(), before);
    EXPECT_TRUE(nothing_written_back());
}

TEST_F(TunRegistration, WithoutRoutingTableEveryPacketHasNoRoute) {
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    deliver(ipv4_packet(ip4(10, 0, 0, 5)));
    std::string text = log_->text();
    // "(nil)" is how glibc prints a null pointer. The search stops at the comma, so the rest of
    // the line may vary.
    EXPECT_NE(text.find("[WARN] [512] routing_table_lookup: invalid parameters (table=(nil), "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[ERROR] [512] No route for destination IP 10.0.0.5\n"), std::string::npos);
}

TEST_F(TunRegistration, ReadErrorIsLoggedAndTheRegistrationStays) {
    // A directory is always readable for poll, and every read of it fails.
    TempDir dir;
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    instance_->tun.fd = directory;
    ASSERT_EQ(krel_instance_register_sockets(instance_), 0);
    std::string stderr_text;
    {
        // One failure is reported twice: tun_read() writes to standard error, and the handler logs
        // it with the interface name. Both are captured, and both must name the same reason.
        StderrCapture err;
        uasync_poll(ua_, UASYNC_TB_PER_SECOND);
        stderr_text = err.finish();
    }
    EXPECT_EQ(stderr_text, "tun_read: Is a directory\n");
    EXPECT_NE(log_->text().find("[ERROR] [256] Failed to read from TUN device krtun9: "
                                "Is a directory\n"),
              std::string::npos);
    EXPECT_NE(instance_->tun_socket_id, nullptr);
    // Must come before close(), or the loop would go on watching a number that a later open may
    // reuse.
    krel_instance_unregister_sockets(instance_);
    close(directory);
}

// ---- a real device, inside a network namespace of its own --------------------

namespace {

// Exit status for "skip", distinct from the 0 and 1 with which the child reports success and
// failure.
constexpr int CHILD_SKIP = 77;

// Everything readable from fd until end of file; fd is closed.
std::string read_all(int fd) {
    // End of file arrives once every copy of the write end is closed, so a caller must close its
    // own copy first. A read error ends the loop in the same way, and the text gathered so far is
    // returned.
    std::string text;
    char chunk[1024];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Output and status of a program found through PATH, for checks with `ip`.
std::pair<int, std::string> run_program(const std::vector<std::string> &words) {
    int out[2];
    if (pipe(out) != 0) return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        // Both outputs share one pipe, so an error message of the program turns up in the returned
        // text and in the failure output of the tests.
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        for (const std::string &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached when the program could not be started. _exit() keeps the child from running the
        // parent's exit handlers or flushing its copied output buffers; 127 is the status shells
        // use for a command not found.
        _exit(127);
    }
    // While this copy stays open, the read below would never see end of file.
    close(out[1]);
    // Read before waiting: a program that writes more than the pipe holds would block, and waiting
    // for it first would never end.
    std::string text = read_all(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Minus one stands for a program ended by a signal, as well as for the failed pipe above.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Runs body in a child process inside a new network namespace, so nothing is
// ever created in the machine's own one. The child's test failures are printed
// by the child and reported to the parent through its exit status; a child
// that cannot enter a namespace or open the TUN driver makes the test skip.
void run_in_network_namespace(const std::function<void()> &body) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    int reason[2];
    ASSERT_EQ(pipe(reason), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test process that was killed
        close(reason[0]);
        std::string why;
        if (unshare(CLONE_NEWNET) != 0)
            why = std::string("cannot create a network namespace: ") + strerror(errno);
        else if (access("/dev/net/tun", R_OK | W_OK) != 0)
            why = std::string("no TUN driver: /dev/net/tun: ") + strerror(errno);
        if (!why.empty()) {
            (void)!write(reason[1], why.data(), why.size());
            _exit(CHILD_SKIP);
        }
        run_program({"ip", "link", "set", "lo", "up"});
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(reason[1]);
    std::string why = read_all(reason[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the namespace child ended by a signal";
    if (WEXITSTATUS(status) == CHILD_SKIP) GTEST_SKIP() << why;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace child reported failures (see above)";
}

// Internet checksum: the one's complement of the one's complement sum of the big-endian 16-bit
// words. A last odd byte would be left out, which the 20-byte header passed here never has.
uint16_t ipv4_checksum(const uint8_t *header, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    // Folds the carries back in until the sum fits 16 bits. One pass may not be enough: 0x1FFFF
    // becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A UDP packet from src to dst:port carrying payload, UDP checksum left out.
std::vector<uint8_t> udp_packet(uint32_t src, uint32_t dst, uint16_t port,
                                const std::string &payload) {
    // 20 bytes of IPv4 header and 8 of UDP header before the payload; "pong" gives 32 bytes,
    // stored as the total length 0x0020.
    std::vector<uint8_t> p = ipv4_packet(dst, 28 + payload.size());
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64; // time to live
    p[9] = 17; // UDP
    for (int i = 0; i < 4; i++)
        p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    // Computed after the other header fields are set and while bytes 10 and 11 are still zero, as
    // the checksum requires. For the "pong" packet the words add up to 0x99D1, so 0x662E is
    // stored.
    uint16_t sum = ipv4_checksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p[20] = 0x30; // source port 12345
    p[21] = 0x39;
    p[22] = static_cast<uint8_t>(port >> 8);
    p[23] = static_cast<uint8_t>(port);
    // The UDP length counts its own header, 12 for "pong". Bytes 26 and 27 stay zero, which over
    // IPv4 means that no checksum was computed.
    size_t udp_len = 8 + payload.size();
    p[24] = static_cast<uint8_t>(udp_len >> 8);
    p[25] = static_cast<uint8_t>(udp_len);
    memcpy(p.data() + 28, payload.data(), payload.size());
    return p;
}

// False on a timeout and on a failed poll alike. An error condition on the descriptor also counts
// as readable, so the caller must check the result of its read.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1; // a guard against a hang, not a race
}

// Takes the address and port in host byte order. Minus one covers both a socket that could not be
// made and one that could not be bound, and the latter is closed here.
int udp_socket_on(uint32_t address, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Sends "ping" to 10.77.0.5:5555, a peer address on a device of 10.77.0.1/24.
bool send_ping_to_peer() {
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    if (sender < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5555);
    to.sin_addr.s_addr = htonl(ip4(10, 77, 0, 5));
    const ssize_t n = sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    close(sender);
    return n == 4;
}

} // namespace

TEST(TunDevice, CreatesAddressesSizesAndBringsUpANamedDevice) {
    run_in_network_namespace([] {
        tun_config config{};
        ASSERT_EQ(tun_get_config("krtest0", &config), 0);
        strcpy(config.ip_addr, "10.77.0.1/24");
        config.mtu = 1400;
        ASSERT_EQ(tun_create(&config), 0);
        EXPECT_GE(config.fd, 0);
        EXPECT_EQ(config.is_up, 1);
        EXPECT_STREQ(config.ifname, "krtest0");

        auto [addr_status, addr_text] =
            run_program({"ip", "-o", "-4", "addr", "show", "dev", "krtest0"});
        EXPECT_EQ(addr_status, 0);
        EXPECT_NE(addr_text.find("inet 10.77.0.1/24"), std::string::npos) << addr_text;
        auto [link_status, link_text] = run_program({"ip", "-o", "link", "show", "dev", "krtest0"});
        EXPECT_EQ(link_status, 0);
        EXPECT_NE(link_text.find("mtu 1400"), std::string::npos) << link_text;
        EXPECT_NE(link_text.find(",UP"), std::string::npos) << link_text;

        // A datagram to a peer address on the device's network is routed into
        // the device; other traffic of the kernel (IPv6) is passed over.
        ASSERT_TRUE(send_ping_to_peer());
        uint8_t packet[1500];
        bool seen = false;
        for (int i = 0; i < 50 && !seen && wait_readable(config.fd); i++) {
            ssize_t n = tun_read(config.fd, packet, sizeof(packet));
            ASSERT_GT(n, 0);
            if ((packet[0] >> 4) != 4) {
                EXPECT_EQ(get_dest_ip(packet, static_cast<size_t>(n)), 0u);
                continue;
            }
            EXPECT_EQ(get_dest_ip(packet, static_cast<size_t>(n)), ip4(10, 77, 0, 5));
            EXPECT_EQ(n, 20 + 8 + 4);
            seen = true;
        }
        EXPECT_TRUE(seen) << "the routed datagram never reached the device";

        // A packet written to the device enters the kernel's stack.
        int receiver = udp_socket_on(ip4(10, 77, 0, 1), 6666);
        ASSERT_GE(receiver, 0);
        std::vector<uint8_t> in = udp_packet(ip4(10, 77, 0, 5), ip4(10, 77, 0, 1), 6666, "pong");
        EXPECT_EQ(tun_write(config.fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
        char reply[16] = {};
        ASSERT_TRUE(wait_readable(receiver));
        EXPECT_EQ(recv(receiver, reply, sizeof(reply), 0), 4);
        EXPECT_STREQ(reply, "pong");
        close(receiver);

        int fd = config.fd;
        tun_close(&config);
        EXPECT_EQ(config.fd, -1);
        EXPECT_EQ(config.is_up, 0);
        EXPECT_FALSE(fd_is_open(fd));
        int other = open("/dev/null", O_RDONLY);
        tun_close(&config);
        EXPECT_TRUE(fd_is_open(other));
        close(other);
        EXPECT_EQ(if_nametoindex("krtest0"), 0u) << "the device outlived its descriptor";
    });
}

TEST(TunDevice, KernelChoosesTheNameWhenNoneIsGiven) {
    run_in_network_namespace([] {
        // Zero initialisation leaves the name and address empty and the MTU 0, so the kernel picks
        // the name and neither an address nor an MTU is requested.
        tun_config config{};
        config.fd = -1;
        ASSERT_EQ(tun_create(&config), 0);
        // rfind() with position 0 can match at the start only, so this tests for the prefix "tun"
        // and accepts whatever number follows.
        EXPECT_EQ(std::string(config.ifname).rfind("tun", 0), 0u) << config.ifname;
        EXPECT_NE(if_nametoindex(config.ifname), 0u);
        auto [status, text] = run_program({"ip", "-o", "-4", "addr", "show", "dev", config.ifname});
        EXPECT_EQ(status, 0);
        // Together with status 0 this says that the device exists and has no IPv4 address.
        EXPECT_EQ(text, "") << "no address was asked for";
        tun_close(&config);
    });
}

// A requested name that fills the whole field, with no terminator, is read
// only as far as the field's first 15 bytes: the device gets that name, and
// the address in the next field is neither read as part of it nor harmed.
TEST(TunDevice, NameFillingItsFieldIsReadNoFurther) {
    run_in_network_namespace([] {
        tun_config config{};
        config.fd = -1;
        static_assert(sizeof config.ifname == 16);
        memcpy(config.ifname, "krname0123456789", sizeof config.ifname); // no terminator
        strcpy(config.ip_addr, "10.79.0.1/24");
        ASSERT_EQ(tun_create(&config), 0);
        EXPECT_STREQ(config.ifname, "krname012345678");
        EXPECT_STREQ(config.ip_addr, "10.79.0.1/24");
        EXPECT_NE(if_nametoindex("krname012345678"), 0u);
        auto [status, text] =
            run_program({"ip", "-o", "-4", "addr", "show", "dev", "krname012345678"});
        EXPECT_EQ(status, 0);
        EXPECT_NE(text.find("inet 10.79.0.1/24"), std::string::npos) << text;
        tun_close(&config);
    });
}

TEST(TunDevice, FailedConfigurationClosesTheDevice) {
    run_in_network_namespace([] {
        // Set up inside the child, so the changed PATH never reaches the parent. Every `ip`
        // command fails from here on, while opening the TUN device itself still works.
        StandInIp ip("fail");
        struct Case {
            const char *address;
            int mtu;
            size_t commands; // run before the failure ends the creation
        };
        // Address failure ends it at once; an MTU failure only warns, then
        // the link-up failure ends it.
        const Case cases[] = {{"10.78.0.1/24", 1400, 1}, {"", 1400, 2}, {"", 0, 1}};
        for (const Case &c : cases) {
            LogCapture log;
            tun_config config{};
            ASSERT_EQ(tun_get_config("krfail0", &config), 0);
            strcpy(config.ip_addr, c.address);
            config.mtu = c.mtu;
            size_t before = ip.calls().size();
            EXPECT_EQ(tun_create(&config), -1) << c.address << " " << c.mtu;
            EXPECT_EQ(config.fd, -1);
            EXPECT_EQ(config.is_up, 0);
            EXPECT_EQ(ip.calls().size() - before, c.commands);
            // Shows that the failed creation left nothing behind; the next row uses the same name
            // again.
            EXPECT_EQ(if_nametoindex("krfail0"), 0u);
            // Selects the second row, the one that gets as far as the MTU command. The first also
            // has an MTU but fails earlier, at its address.
            if (c.mtu > 0 && !c.address[0]) {
                EXPECT_NE(log.text().find("[WARN] [256] Failed to set MTU 1400 on krfail0: "),
                          std::string::npos)
                    << log.text();
            }
        }
    });
}

// With the offloads, every packet each way carries the kernel's 10-byte
// header (a datagram the kernel routes into the device has its checksum
// left to finish, flag 1); offloads the kernel does not know are refused,
// and the device is made as tun_create makes it, without the header.
TEST(TunDevice, OffloadsPutAHeaderBeforeEveryPacketOrAreRefused) {
    run_in_network_namespace([] {
        const struct {
            unsigned offloads;
            bool offloaded;
        } cases[] = {{TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, true}, {TUN_F_CSUM | 0x8000, false}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.offloads);
            tun_config config{};
            ASSERT_EQ(tun_get_config("kroff0", &config), 0);
            strcpy(config.ip_addr, "10.77.0.1/24");
            bool offloaded = !c.offloaded;
            ASSERT_EQ(tun_create_offload(&config, c.offloads, &offloaded), 0);
            EXPECT_EQ(offloaded, c.offloaded);
            EXPECT_EQ(config.is_up, 1);
            const size_t head = c.offloaded ? 10 : 0;

            ASSERT_TRUE(send_ping_to_peer());
            uint8_t packet[1500];
            bool seen = false;
            for (int i = 0; i < 50 && !seen && wait_readable(config.fd); i++) {
                const ssize_t n = read(config.fd, packet, sizeof packet);
                ASSERT_GT(n, static_cast<ssize_t>(head));
                if (packet[head] >> 4 != 4) continue; // the kernel's own IPv6
                EXPECT_EQ(n, static_cast<ssize_t>(head + 20 + 8 + 4));
                if (c.offloaded) {
                    EXPECT_EQ(packet[0], 1); // NEEDS_CSUM
                }
                seen = true;
            }
            EXPECT_TRUE(seen) << "the routed datagram never reached the device";

            int receiver = udp_socket_on(ip4(10, 77, 0, 1), 6666);
            ASSERT_GE(receiver, 0);
            std::vector<uint8_t> in =
                udp_packet(ip4(10, 77, 0, 5), ip4(10, 77, 0, 1), 6666, "pong");
            in.insert(in.begin(), head, 0);
            EXPECT_EQ(write(config.fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
            char reply[16] = {};
            ASSERT_TRUE(wait_readable(receiver));
            EXPECT_EQ(recv(receiver, reply, sizeof(reply), 0), 4);
            EXPECT_STREQ(reply, "pong");
            close(receiver);
            tun_close(&config);
        }
    });
}

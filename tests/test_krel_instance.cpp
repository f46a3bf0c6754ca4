// Tunnel instance lifecycle: create (provisioning, parse, log file, keys,
// pool), init, stop and destroy, and what destroy releases.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "debug_config.h"
#include "deze_connections.h"
#include "krel_instance.h"
#include "routing.h"
#include "test_support.h"
#include "testkit/loopback.h"
#include "u_async.h"

namespace {

using krel_test::read_file;
using krel_test::TempDir;
using krel_test::to_hex;

// The value of the last "name=" line of a file, or "".
std::string option_value(const std::string &path, const std::string &name) {
    std::istringstream lines(read_file(path));
    std::string line, value;
    while (std::getline(lines, line))
        if (line.rfind(name + "=", 0) == 0) value = line.substr(name.size() + 1);
    return value;
}

// The whole line of text (newline included) that holds needle, or "".
std::string line_with(const std::string &text, const std::string &needle) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    const size_t end = text.find('\n', at + needle.size() - 1);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

int open_fd_count() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir))
        ++count;
    closedir(dir);
    return count;
}

void count_timer(void *arg) {
    ++*static_cast<int *>(arg);
}

class KrelInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ua_ = uasync_create();
        ASSERT_NE(ua_, nullptr);
        // After the first loop: creating one resets the log settings.
        log_path_ = dir_.file("debug.log");
        debug_set_output_file(log_path_.c_str());
    }

    void TearDown() override {
        debug_set_output_file(nullptr);
        if (ua_) uasync_destroy(ua_);
    }

    std::string path(const char *name) const { return dir_.file(name); }

    // A configuration file in the scratch directory.
    std::string write(const char *name, const std::string &text) const {
        return dir_.write(name, text);
    }

    // Hands the loop over to a new instance; the fixture no longer owns it
    // when creation succeeds.
    KREL_INSTANCE *create(const std::string &config, const char *log_file = nullptr) {
        KREL_INSTANCE *instance = krel_instance_create(ua_, config.c_str(), log_file);
        if (instance) ua_ = nullptr;
        return instance;
    }

    std::string log_text() {
        debug_set_output_file(nullptr); // flushes and closes the file
        std::string text = read_file(log_path_);
        debug_set_output_file(log_path_.c_str());
        return text;
    }

    // A server on a free loopback port and, when peer_key is given, a
    // client whose link goes from it to a port where nothing answers.
    std::string server_client_config(const std::string &peer_key) {
        int port = testkit::free_port();
        EXPECT_GT(port, 0);
        std::string text =
            "[global]\n[server: local]\naddr=127.0.0.1:" + std::to_string(port) + "\n";
        if (!peer_key.empty())
            text += "[client: peer]\nlink=local:127.0.0.1:9\npeer_public_key=" + peer_key + "\n";
        std::string file = write("pair.conf", text);
        return file;
    }

    // A provisioned file's public key, to stand in for a peer's.
    std::string some_public_key() {
        std::string file = write("peer.conf", "[global]\n");
        UASYNC *ua = uasync_create();
        KREL_INSTANCE *instance = krel_instance_create(ua, file.c_str(), nullptr);
        EXPECT_NE(instance, nullptr);
        krel_instance_destroy(instance);
        return option_value(file, "my_public_key");
    }

    TempDir dir_;
    std::string log_path_;
    UASYNC *ua_ = nullptr;
};

TEST_F(KrelInstance, CreateProvisionsBareFileAndLoadsIt) {
    std::string file = write("bare.conf", "[global]\n");
    UASYNC *ua = ua_;
    bool stdin_open = fcntl(0, F_GETFD) != -1;

    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);

    std::string node_id = option_value(file, "my_node_id");
    ASSERT_FALSE(node_id.empty());
    EXPECT_EQ(instance->node_id, strtoull(node_id.c_str(), nullptr, 16));
    EXPECT_NE(instance->node_id, 0u);
    EXPECT_EQ(to_hex(instance->my_keys.public_key, sizeof(instance->my_keys.public_key)),
              option_value(file, "my_public_key"));
    EXPECT_EQ(instance->ua, ua);
    EXPECT_NE(instance->config, nullptr);
    ASSERT_NE(instance->pkt_pool, nullptr);
    EXPECT_EQ(instance->pkt_pool->object_size, 1636u);
    EXPECT_EQ(instance->tun.fd, -1); // no device
    EXPECT_EQ(instance->tun_socket_id, nullptr);
    EXPECT_EQ(instance->routing_table, nullptr);
    EXPECT_EQ(instance->log_fp, nullptr);
    EXPECT_EQ(instance->connections, nullptr);
    EXPECT_EQ(instance->deze_sockets, nullptr);

    // Without a device the TUN registration refuses, as for any -1.
    EXPECT_EQ(krel_instance_register_sockets(instance), -1);
    krel_instance_destroy(instance);
    // Destroy closes no descriptor it did not open: 0 stays as it was.
    EXPECT_EQ(fcntl(0, F_GETFD) != -1, stdin_open);
    EXPECT_EQ(log_text().find("Failed"), std::string::npos);
}

TEST_F(KrelInstance, CreateWithMissingFileFailsAndLeavesTheLoop) {
    std::string file = path("absent.conf");
    int fired = 0;
    EXPECT_EQ(create(file), nullptr);
    ASSERT_NE(ua_, nullptr);
    EXPECT_NE(log_text().find("Failed to ensure keys and node_id in config: " + file),
              std::string::npos);
    // The loop is still the caller's and works.
    ASSERT_NE(uasync_set_timeout(ua_, 0, &fired, count_timer), nullptr);
    uasync_poll(ua_, 0);
    EXPECT_EQ(fired, 1);
}

TEST_F(KrelInstance, UnopenableLogFileIsReportedAndCreateGoesOn) {
    std::string file = write("a.conf", "[global]\n");
    std::string log_file = path("no/such/dir/krel.log");
    KREL_INSTANCE *instance = create(file, log_file.c_str());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->log_fp, nullptr);
    // Written in the name of the operation, on the memory category.
    EXPECT_NE(line_with(log_text(),
                        "Failed to open log file " + log_file + ": No such file or directory\n")
                  .find("[32] krel_instance_create() (krel_instance.cpp:"),
              std::string::npos);
    krel_instance_destroy(instance);
}

TEST_F(KrelInstance, PublicKeyOffTheCurveIsDerivedAgainAndTheKeysLoad) {
    // Well-formed texts, but the public key is not a point of the curve: the
    // provisioning derives it from the private key, so the keys load.
    const std::string head = "[global]\nmy_private_key=" + std::string(64, '1') + "\n";
    const std::string text = head + "my_public_key=" + std::string(128, '0') + "\nmy_node_id=2a\n";
    std::string file = write("badkey.conf", text);
    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->node_id, 0x2au);
    EXPECT_NE(instance->pkt_pool, nullptr);
    std::string after = read_file(file);
    EXPECT_TRUE(after.starts_with(head)) << after;
    EXPECT_TRUE(after.ends_with("\nmy_node_id=2a\n")) << after;
    EXPECT_EQ(after.find(std::string(128, '0')), std::string::npos) << after;
    EXPECT_EQ(line_with(log_text(), "Failed to initialize local keys\n"), "");
    krel_instance_destroy(instance);
}

TEST_F(KrelInstance, LogFileIsOpenedForAppending) {
    std::string file = write("a.conf", "[global]\n");
    std::string log_file = write("krel.log", "earlier\n");
    KREL_INSTANCE *instance = create(file, log_file.c_str());
    ASSERT_NE(instance, nullptr);
    EXPECT_NE(instance->log_fp, nullptr);
    krel_instance_destroy(instance);
    EXPECT_EQ(read_file(log_file), "earlier\n");
}

TEST_F(KrelInstance, NullArgumentsAreHarmless) {
    EXPECT_EQ(krel_instance_init(nullptr), -1);
    krel_instance_stop(nullptr);
    krel_instance_destroy(nullptr);
}

// A setup that fails (here: no configuration to set up from) gives -1
// exactly, not merely something nonzero.
TEST_F(KrelInstance, FailedSetupGivesMinusOne) {
    std::string file = write("a.conf", "[global]\n");
    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);
    free_config(instance->config);
    instance->config = nullptr;
    EXPECT_EQ(krel_instance_init(instance), -1);
    krel_instance_destroy(instance);
}

TEST_F(KrelInstance, DestroyClosesAnOpenTunDescriptorAndEndsItsRegistration) {
    std::string file = write("a.conf", "[global]\n");
    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    instance->tun.fd = fds[0];
    ASSERT_EQ(krel_instance_register_sockets(instance), 0);
    krel_instance_destroy(instance);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[1]);
}

// Descriptor 0 is a descriptor like any other (a device opened while
// standard input was closed gets it): destroy closes it too.
TEST_F(KrelInstance, DestroyClosesATunDescriptorThatIsZero) {
    std::string file = write("a.conf", "[global]\n");
    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);
    const int saved_stdin = dup(STDIN_FILENO);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);
    instance->tun.fd = STDIN_FILENO;
    krel_instance_destroy(instance);
    const bool closed = fcntl(STDIN_FILENO, F_GETFD) == -1;
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(fds[1]);
    EXPECT_TRUE(closed);
}

TEST_F(KrelInstance, StopReleasesThePoolAndWakesTheLoop) {
    std::string file = write("a.conf", "[global]\n");
    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);
    instance->running = 1;

    krel_instance_stop(instance);
    EXPECT_EQ(instance->running, 0);
    EXPECT_EQ(instance->pkt_pool, nullptr);
    // The wake-up left one byte in the loop's pipe.
    char byte = 1;
    ASSERT_TRUE(instance->ua->wakeup_initialized);
    EXPECT_EQ(read(instance->ua->wakeup_pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 0);

    krel_instance_stop(instance); // a second stop finds no pool
    krel_instance_destroy(instance);
}

TEST_F(KrelInstance, InitOfServersOnlyOpensTheirSockets) {
    std::string file = server_client_config("");
    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(krel_instance_init(instance), 0);
    ASSERT_NE(instance->deze_sockets, nullptr);
    EXPECT_EQ(instance->deze_sockets->next, nullptr);
    EXPECT_EQ(instance->connections_count, 0);
    krel_instance_destroy(instance);
}

TEST_F(KrelInstance, DestroyWithPendingTimersFreesThemUnrunAndClosesEverything) {
    std::string key = some_public_key();
    ASSERT_EQ(key.size(), 128u);
    std::string file = server_client_config(key);
    // The instance's own loop, made inside the counted window.
    int before = open_fd_count();
    KREL_INSTANCE *instance = krel_instance_create(uasync_create(), file.c_str(), nullptr);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(krel_instance_init(instance), 0);
    ASSERT_EQ(instance->connections_count, 1);
    ASSERT_NE(instance->connections->links, nullptr);
    EXPECT_NE(instance->connections->links->init_timer, nullptr); // INIT retry armed

    int fired = 0;
    ASSERT_NE(uasync_set_timeout(instance->ua, 10000, &fired, count_timer), nullptr);
    // Destroy releases sockets, connections, links and timers, so the loop's
    // leak check balances (an imbalance would abort here).
    krel_instance_destroy(instance);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(open_fd_count(), before);
}

// Hands one inner packet to the connection of link, as the receive path does.
void deliver(DEZE_LINK *link, const std::vector<uint8_t> &pkt) {
    std::vector<uint8_t> block(sizeof(DEZE_DGRAM) + pkt.size());
    auto *d = reinterpret_cast<DEZE_DGRAM *>(block.data());
    d->link = link;
    d->data_len = static_cast<uint16_t>(pkt.size());
    memcpy(d->data, pkt.data(), pkt.size());
    deze_conn_input(d);
}

// Fills a connection's receive list (a packet with a payload) and sent list
// (a packet as the sending side keeps it: node and data owned by the
// connection), and resends that packet on the peer's request.
void fill_packet_lists(DEZE_LINK *link) {
    DEZE_CONN *conn = link->deze;
    auto *sp = static_cast<sent_packet *>(calloc(1, sizeof(sent_packet)));
    sp->id = 9;
    sp->data_len = 5;
    sp->data = static_cast<uint8_t *>(malloc(sp->data_len));
    memcpy(sp->data, "\x00\x09\x00\x00\x00", sp->data_len);
    sp->next = conn->sent_list;
    conn->sent_list = sp;
    krel_test::StdoutCapture quiet;
    deliver(link, {0x00, 0x07, 0x00, 0x00, 0x00, 'a', 'b', 'c'});
    deliver(link, {0x00, 0x08, 0x00, 0x00, 0x10, 0x00, 0x09, 0, 0, 0, 0}); // resend id 9
}

// Drives the releases that the memcheck run of this program must see: a
// connection's receive and sent lists (emptied by reset and by destroy), the
// datagram of an application send, and a routing table with its routes and
// both range lists.
TEST_F(KrelInstance, ResetAndDestroyReleasePacketListsDatagramsAndRoutes) {
    std::string file = server_client_config(some_public_key());
    KREL_INSTANCE *instance = create(file);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(krel_instance_init(instance), 0);
    ASSERT_NE(instance->connections, nullptr);
    DEZE_LINK *link = instance->connections->links;
    ASSERT_NE(link, nullptr);
    DEZE_CONN *conn = link->deze;
    link->initialized = 1; // ready: sends go out to the port where nothing answers

    fill_packet_lists(link);
    ASSERT_NE(conn->rx_list, nullptr);
    EXPECT_EQ(conn->retransmissions_count, 1u);
    deze_conn_reset(conn);
    EXPECT_EQ(conn->rx_list, nullptr);
    EXPECT_EQ(conn->sent_list, nullptr);
    fill_packet_lists(link);

    const uint8_t payload[] = {0x00, 0x0A, 0x00, 0x00, 0x00, 'x'};
    {
        krel_test::StdoutCapture quiet;
        EXPECT_EQ(deze_connections_send(link->conn, payload, sizeof payload,
                                        reinterpret_cast<const sockaddr *>(&link->remote_addr),
                                        sizeof(sockaddr_in)),
                  static_cast<int>(sizeof payload) + 14);
    }

    instance->routing_table = routing_table_create();
    ASSERT_NE(instance->routing_table, nullptr);
    ASSERT_TRUE(routing_add_local_subnet(instance->routing_table, 0x0A000000, 8));
    ASSERT_TRUE(routing_add_dynamic_subnet(instance->routing_table, 0xC0A80000, 16));
    route_entry route{};
    route.network = 0x0A010000;
    route.prefix_length = 16;
    route.type = ROUTE_TYPE_LOCAL;
    route.flags = ROUTE_FLAG_ACTIVE;
    {
        krel_test::StdoutCapture quiet;
        ASSERT_TRUE(routing_table_insert(instance->routing_table, &route));
    }
    krel_instance_destroy(instance); // the lists filled last go with the connection
}

// Every cycle binds a socket, makes a connection with a link that sends its
// first INIT request, and tears it all down again: no descriptor may stay
// open (memory is checked by the memcheck run of this test).
TEST_F(KrelInstance, CreateInitDestroyCycleLeaksNothing) {
    std::string key = some_public_key();
    std::string file = server_client_config(key);
    // The first cycle provisions the file; later ones leave it alone.
    int before = -1;
    for (int i = 0; i < 1000; ++i) {
        UASYNC *ua = uasync_create();
        ASSERT_NE(ua, nullptr);
        KREL_INSTANCE *instance = krel_instance_create(ua, file.c_str(), nullptr);
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(krel_instance_init(instance), 0);
        ASSERT_EQ(instance->connections_count, 1);
        krel_instance_destroy(instance);
        if (i == 0) before = open_fd_count();
    }
    EXPECT_EQ(open_fd_count(), before);
}

} // namespace

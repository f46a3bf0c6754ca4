// pairprobe: runs a server and a client tunnel instance in one process, each
// on its own event loop, from "test_server.conf" and "test_client.conf" in
// the working directory, and reports whether the client's link completes the
// handshake within 10 seconds. Exit status 0 on success, 1 otherwise.
#include <cstdio>
#include <initializer_list>
#include <unistd.h>

#include "deze.h"
#include "deze_connections.h"
#include "krel_instance.h"
#include "u_async.h"

namespace {

// Delays in time-base units of 0.1 ms.
constexpr int MONITOR_PERIOD_TB = 1000;      // 100 ms between connection checks
constexpr int TIMEOUT_TB = 100000;           // 10 s until the check gives up
constexpr int TIMEOUT_SECONDS = 10;          // the same, as the message says it
constexpr int POLL_BOUND_TB = 10;            // each poll waits at most 1 ms
constexpr useconds_t CYCLE_SLEEP_US = 10000; // 10 ms sleep after each pair of polls
constexpr int WARMUP_CYCLES = 200;           // about 2 s before the watch starts
constexpr int WATCH_LIMIT = 11000;           // the watch counter grows by 10 per cycle
constexpr int WATCH_STEP = 10;
static_assert(TIMEOUT_TB == TIMEOUT_SECONDS * 10000, "the message names the timeout in seconds");

// The result: 0 while running, then 1 (connected) or 2 (timeout), set once.
enum { RESULT_RUNNING = 0, RESULT_SUCCESS = 1, RESULT_TIMEOUT = 2 };

KREL_INSTANCE *server_instance = nullptr;
KREL_INSTANCE *client_instance = nullptr;
int test_completed = RESULT_RUNNING;
// The program's own timers on the server's loop while they are pending; a
// handle dies when its callback has run, so each callback clears its own.
void *monitor_timer = nullptr;
void *timeout_timer = nullptr;

// One side of the pair: where its instance is kept, its file and the lines
// that report its setup, in setup order (server first).
struct Side {
    KREL_INSTANCE **instance;
    const char *config_file;
    const char *creating;
    const char *create_failed;
    const char *init_failed;
    const char *label; // names the side in its ready line
};

constexpr Side SIDES[] = {
    {&server_instance, "test_server.conf", "Creating server instance...",
     "Failed to create server instance", "Failed to initialize server instance", "Server"},
    {&client_instance, "test_client.conf", "Creating client instance...",
     "Failed to create client instance", "Failed to initialize client instance", "Client"},
};

const char *link_type(const DEZE_LINK *link) {
    return link->is_server ? "server" : "client";
}

int report_server_links(void) {
    int count = 0;
    if (!server_instance) return 0;
    for (DEZE_CONN *conn = server_instance->connections; conn; conn = conn->next)
        for (DEZE_LINK *link = conn->links; link; link = link->next) {
            ++count;
            printf("[SERVER] Link: peer=%llx initialized=%d type=%s\n",
                   (unsigned long long)conn->peer_node_id, link->initialized, link_type(link));
        }
    return count;
}

// Counts every link of the client; only client links are printed and only
// they count as a success. Answers the count, *connected set on success.
int report_client_links(int *connected) {
    int count = 0;
    if (!client_instance || !client_instance->connections) return 0;
    for (DEZE_CONN *conn = client_instance->connections; conn; conn = conn->next)
        for (DEZE_LINK *link = conn->links; link; link = link->next) {
            ++count;
            if (link->is_server) continue;
            printf("[CLIENT] Link: peer=%llx initialized=%d timer=%s retry=%d\n",
                   (unsigned long long)conn->peer_node_id, link->initialized,
                   link->init_timer ? "active" : "null", link->init_retry_count);
            if (link->initialized) *connected = 1;
        }
    return count;
}

void monitor_connections(void *arg) {
    (void)arg;
    monitor_timer = nullptr;
    if (test_completed != RESULT_RUNNING) return;
    int connected = 0;
    int server_links = report_server_links();
    int client_links = report_client_links(&connected);
    if (connected) {
        puts("\n=== SUCCESS: Client connection established! ===");
        test_completed = RESULT_SUCCESS;
        return;
    }
    printf("[MONITOR] Server links: %d, Client links: %d, Status: %s\n", server_links, client_links,
           "connecting...");
    monitor_timer =
        uasync_set_timeout(server_instance->ua, MONITOR_PERIOD_TB, nullptr, monitor_connections);
}

void test_timeout(void *arg) {
    (void)arg;
    timeout_timer = nullptr;
    if (test_completed != RESULT_RUNNING) return;
    printf("\n=== TIMEOUT: Connection not established in %d seconds ===\n", TIMEOUT_SECONDS);
    test_completed = RESULT_TIMEOUT;
}

// Makes an instance on a loop of its own. A loop whose instance could not be
// made is released here; it was never handed over.
KREL_INSTANCE *create_instance(const char *config_file) {
    UASYNC *ua = uasync_create();
    if (!ua) return nullptr;
    KREL_INSTANCE *instance = krel_instance_create(ua, config_file, nullptr);
    if (!instance) uasync_destroy(ua);
    return instance;
}

// Sets up the DEZE objects and registers the TUN descriptor when the
// instance has a device (these instances have none).
int start_instance(KREL_INSTANCE *instance) {
    if (krel_instance_init(instance) < 0) return -1;
    if (instance->tun.fd >= 0 && krel_instance_register_sockets(instance) < 0) return -1;
    return 0;
}

// One pass of each loop that exists, server first, then the cycle's sleep.
void poll_cycle(void) {
    for (const Side &side : SIDES) {
        KREL_INSTANCE *instance = *side.instance;
        if (instance && instance->ua) uasync_poll(instance->ua, POLL_BOUND_TB);
    }
    usleep(CYCLE_SLEEP_US);
}

// Ends the program's own timers that are still pending (the timeout after a
// success, the monitor after a timeout), so that the server's loop is
// destroyed with nothing of ours left and its leak check reports only real
// leaks. A cancelled timer is released when it surfaces in the loop's heap;
// one pass without waiting lets it surface.
void end_own_timers(void) {
    if (!server_instance || !server_instance->ua) return;
    for (void **timer : {&monitor_timer, &timeout_timer})
        if (*timer) {
            uasync_cancel_timeout(server_instance->ua, *timer);
            *timer = nullptr;
        }
    uasync_poll(server_instance->ua, 0);
}

// Server first, then client; destroying an instance destroys its loop.
void destroy_instances(void) {
    for (const Side &side : SIDES) {
        KREL_INSTANCE *instance = *side.instance;
        if (!instance) continue;
        instance->running = 0;
        krel_instance_destroy(instance);
        *side.instance = nullptr;
    }
}

void abandon_setup(const char *message) {
    puts(message);
    destroy_instances();
}

void run_cycles(void) {
    puts("Running event loop...\n");
    puts("Waiting 2 seconds for server initialization...");
    for (int i = 0; i < WARMUP_CYCLES; ++i)
        poll_cycle();
    puts("Starting connection attempts...");
    if (test_completed != RESULT_RUNNING) return;
    for (int waited = 0; waited < WATCH_LIMIT; waited += WATCH_STEP) {
        poll_cycle();
        if (test_completed != RESULT_RUNNING) break;
    }
}

int report_result(void) {
    switch (test_completed) {
    case RESULT_SUCCESS:
        puts("\n=== TEST PASSED ===");
        return 0;
    case RESULT_TIMEOUT:
        puts("\n=== TEST FAILED: Connection timeout ===");
        return 1;
    default:
        puts("\n=== TEST FAILED: Unknown error ===");
        return 1;
    }
}

// Creates and starts one side; on failure reports it, destroys what exists
// and answers false.
bool set_up(const Side &side) {
    puts(side.creating);
    KREL_INSTANCE *instance = create_instance(side.config_file);
    *side.instance = instance;
    if (!instance) {
        abandon_setup(side.create_failed);
        return false;
    }
    if (start_instance(instance) < 0) {
        abandon_setup(side.init_failed);
        return false;
    }
    printf("%s instance ready (node_id=%llx)\n\n", side.label,
           (unsigned long long)instance->node_id);
    return true;
}

} // namespace

int main() {
    // Whole lines, also into a pipe or file, so that the progress keeps its
    // place among the log lines on standard error.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    puts("=== DEZE Two-Instance Connection Test ===\n");
    for (const Side &side : SIDES)
        if (!set_up(side)) return 1;

    puts("Starting connection monitoring...");
    monitor_timer =
        uasync_set_timeout(server_instance->ua, MONITOR_PERIOD_TB, nullptr, monitor_connections);
    timeout_timer = uasync_set_timeout(server_instance->ua, TIMEOUT_TB, nullptr, test_timeout);

    run_cycles();

    puts("\nCleaning up...");
    end_own_timers();
    destroy_instances();
    return report_result();
}

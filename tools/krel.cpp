// krel up FILE: runs one tunnel instance from its file until SIGINT or
// SIGTERM. The file is provisioned as an instance provisions it, then
// checked as krel-check checks it, then loaded; its sockets are opened and its
// connections brought up, and the event loop runs until a signal, after
// which everything the instance opened is closed. While it runs, its live
// state is served on a Unix socket named after the file
// (krel_state_socket.h).
//
// krel show [NAME] [--json]: asks the socket of instance NAME (or of every
// running one) for its state and prints it.
//
// krel's own lines begin "krel: "; what the instance's modules print comes
// between them, as it does for every program of the core. Exit status: 0
// after a signal, 1 when the instance cannot start (provisioning, loading, a
// socket it cannot bind), 2 for a usage error or a file that is refused (the
// check's problems, or no net-wire server).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <utility>
#include <vector>
#include <sys/signalfd.h>
#include <unistd.h>

#include "config_check.h"
#include "config_keys.h"
#include "config_parser.h"
#include "config_updater.h"
#include "deze_records.h"
#include "deze_wire.h"
#include "krel_instance.h"
#include "krel_report.h"
#include "krel_show.h"
#include "krel_state_socket.h"
#include "net_clock.h"
#include "net_plane.h"
#include "text_forms.h"
#include "u_async.h"

#ifndef KREL_VERSION
#error "KREL_VERSION comes from the build"
#endif

namespace {

// Exit statuses.
constexpr int EXIT_STOPPED = 0; // stopped by SIGINT or SIGTERM
constexpr int EXIT_START = 1;   // the instance could not start
constexpr int EXIT_REFUSED = 2; // usage error, or the file is refused

constexpr const char *USAGE = "usage: krel up FILE\n"
                              "       krel show [NAME] [--json]\n"
                              "       krel --help | --version\n";
constexpr const char *HELP =
    "Runs the tunnel instance of FILE until SIGINT or SIGTERM (SIGHUP is\n"
    "ignored). FILE is provisioned first, as krel-provision does (a key pair\n"
    "and node id are added where missing), then checked as krel-check checks\n"
    "it; a file with problems is refused with the check's lines. It needs a\n"
    "server section with wire = net: peers on the inproc wire can only live\n"
    "in one process. Then its sockets are opened and its connections brought\n"
    "up; on a signal everything is closed. While it runs, its state is served\n"
    "on DIR/NAME.sock, NAME the file's base name without .conf and DIR\n"
    "/run/krel for root, else $XDG_RUNTIME_DIR/krel ($KREL_RUNTIME_DIR when\n"
    "set); a second instance of one name is refused.\n"
    "krel show prints the peers of instance NAME, or of every running one:\n"
    "node id, key, endpoints and round trips, latest handshake, transfer,\n"
    "resends, skipped ids and drops; --json prints one JSON document.\n"
    "Exit status: 0 stopped by a signal, 1 the instance could not start (a\n"
    "socket it cannot bind, a file it cannot provision or load, an instance of\n"
    "its name running already), 2 usage error or a refused file. krel show:\n"
    "0, 1 when instance NAME does not answer, 2 usage error.\n";

// "address:port" of a socket address, for the lines that name one.
std::string address_text(const sockaddr_storage &addr) {
    char host[TF_ADDRESS_TEXT_SIZE] = "";
    int port = tf_sockaddr_to_string(&addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(port);
}

void observe_nothing(void *, const cfg_event_t *) {}

// True when the file names a server with wire = net. A file that cannot be
// read here is left to the provisioning, which reports it.
bool has_net_wire_server(const char *filename, bool *readable) {
    *readable = false;
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char *text = nullptr;
    size_t len = 0;
    int rc = config_read_fd(fd, nullptr, &text, &len);
    close(fd);
    if (rc != 0) return false;
    krel_config *cfg = config_parse_observed(text, len, filename, observe_nothing, nullptr);
    config_text_free(text, len);
    if (cfg == nullptr) return false;
    *readable = true;
    bool net = false;
    for (const CFG_SERVER *s = cfg->servers; s != nullptr; s = s->next)
        net = net || s->wire == CFG_WIRE_NET;
    free_config(cfg);
    return net;
}

// Runs the strict check. Its problems go to standard error, with one line
// that says the file is not started.
check_result_t run_check(const char *filename) {
    char *lines = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&lines, &size);
    if (mem == nullptr) {
        fprintf(stderr, "krel: %s could not be checked (out of memory)\n", filename);
        return {1, 1, 1, true};
    }
    check_result_t r = check_config_file(filename, mem);
    fclose(mem);
    if (r.problems > 0) {
        fputs(lines, stderr);
        fprintf(stderr, "krel: %s has %d problem%s (listed above); not started\n", filename,
                r.problems, r.problems == 1 ? "" : "s");
    }
    free(lines);
    return r;
}

// Reports every server section whose socket the instance could not open,
// with the reason that binding its address gives; false when there is one.
bool every_server_bound(const KREL_INSTANCE *instance) {
    bool all = true;
    for (const CFG_SERVER *srv = instance->config->servers; srv != nullptr; srv = srv->next) {
        bool bound = false;
        for (const DEZE_SOCKET *s = instance->deze_sockets; s != nullptr; s = s->next)
            bound = bound || memcmp(&s->local_addr, &srv->ip, sizeof(srv->ip)) == 0;
        if (bound) continue;
        all = false;
        if (srv->ip.ss_family != AF_INET && srv->ip.ss_family != AF_INET6) {
            fprintf(stderr, "krel: [server: %s] has no addr to bind\n", srv->name);
            continue;
        }
        // The instance has reported its own failure; this tells the reason
        // in one line, as binding the address again gives it.
        int fd = socket(srv->ip.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&srv->ip),
                            deze_sockaddr_len(&srv->ip)) != 0)
            err = errno;
        if (fd >= 0) close(fd);
        fprintf(stderr, "krel: cannot bind [server: %s] to %s: %s\n", srv->name,
                address_text(srv->ip).c_str(),
                err != 0 ? strerror(err) : "the socket could not be opened");
    }
    return all;
}

// The signals that end or nudge the run, read from a descriptor on the loop.
struct signals_t {
    int fd;
    void *handle;
    int stop_signal;         // 0 until SIGINT or SIGTERM arrives
    KREL_INSTANCE *instance; // stopped by the first of them
};

void on_signal(int fd, void *arg) {
    auto *sig = static_cast<signals_t *>(arg);
    signalfd_siginfo info{};
    while (read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        if (info.ssi_signo == SIGHUP) {
            printf("krel: SIGHUP ignored (no reload: restart krel to apply a changed file)\n");
            continue;
        }
        if (sig->stop_signal != 0) continue;
        sig->stop_signal = static_cast<int>(info.ssi_signo);
        krel_instance_stop(sig->instance); // clears running: the loop ends after this pass
    }
}

// Blocks the three signals, so that one that comes during start-up waits for
// the loop, and opens the descriptor that reads them. -1 on failure.
int open_signals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int count_peers(const krel_config *cfg) {
    int n = 0;
    for (const CFG_CLIENT *c = cfg->clients; c != nullptr; c = c->next)
        ++n;
    return n;
}

// What the state socket answers with: the instance's report in the form
// asked for.
struct state_view {
    const KREL_INSTANCE *instance; // null until it is loaded
    std::string name;
};

std::string render_state(bool json, void *arg) {
    const auto *view = static_cast<const state_view *>(arg);
    krel_report *report = krel_report_build(view->instance, view->name.c_str(), net_clock_monotonic());
    if (report == nullptr) return json ? "" : "krel: no report (out of memory)\n";
    std::string out = json ? krel_show_json(*report) : krel_show_text(*report);
    krel_report_free(report);
    return out;
}

// Loads the instance, runs its loop until a signal and closes it. The
// state socket is served from the instance's loop while it runs, and
// closed before the loop goes.
int run_instance(const char *filename, signals_t *sig, state_server *state, state_view *view) {
    UASYNC *ua = uasync_create();
    if (ua == nullptr) {
        fprintf(stderr, "krel: no memory for the event loop\n");
        return EXIT_START;
    }
    KREL_INSTANCE *instance = krel_instance_create(ua, filename, nullptr);
    if (instance == nullptr) {
        state_server_close(state);
        uasync_destroy(ua);
        fprintf(stderr, "krel: %s could not be loaded\n", filename);
        return EXIT_START;
    }
    int init = krel_instance_init(instance);
    if (!every_server_bound(instance) || init != 0) {
        if (init != 0)
            fprintf(stderr, "krel: the connections of %s could not be set up\n", filename);
        state_server_close(state);
        krel_instance_destroy(instance);
        return EXIT_START;
    }
    view->instance = instance;
    if (state_server_attach(state, ua) != 0) {
        fprintf(stderr, "krel: %s cannot be served\n", state_server_path(state).c_str());
        state_server_close(state);
        krel_instance_destroy(instance);
        return EXIT_START;
    }
    NET_PLANE *plane = nullptr;
    if (net_plane_wanted(instance)) {
        plane = net_plane_start(instance);
        if (plane == nullptr) {
            fprintf(stderr, "krel: the TUN device of %s could not be set up\n", filename);
            state_server_close(state);
            krel_instance_destroy(instance);
            return EXIT_START;
        }
    } else {
        printf("krel: no tun_ip, tun_ip6 or allowed_ips in %s: no device, the wire alone\n",
               filename);
    }
    sig->instance = instance;
    sig->handle = uasync_add_socket(ua, sig->fd, on_signal, nullptr, nullptr, sig);
    if (sig->handle == nullptr) {
        fprintf(stderr, "krel: signals cannot be watched\n");
        net_plane_stop(plane);
        state_server_close(state);
        krel_instance_destroy(instance);
        return EXIT_START;
    }
    printf("krel: state on %s (krel show %s)\n", state_server_path(state).c_str(),
           view->name.c_str());
    printf("krel: up: %s, node %llx, %d peer%s; SIGINT or SIGTERM stops it\n", filename,
           static_cast<unsigned long long>(instance->node_id), count_peers(instance->config),
           count_peers(instance->config) == 1 ? "" : "s");
    instance->running = 1;
    while (instance->running)
        uasync_poll(ua, -1);
    printf("krel: %s received; closing\n", sig->stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    uasync_remove_socket(ua, sig->handle);
    net_plane_stop(plane); // the device and its routes go first, while the peers stand
    state_server_close(state);
    // Every timer the instance armed is cancelled by now, but a cancelled
    // timer stays in the loop's heap until its due time (a peer's for
    // minutes), where the loop's destroy would count it as a leak: released
    // here, a clean stop prints nothing on standard error.
    krel_instance_close(instance);
    uasync_discard_cancelled(ua);
    krel_instance_destroy(instance);
    printf("krel: stopped\n");
    return EXIT_STOPPED;
}

int up(const char *filename) {
    bool readable = false;
    if (!has_net_wire_server(filename, &readable) && readable) {
        fprintf(stderr,
                "krel: %s has no server section with wire = net; peers on the inproc wire "
                "can only live in one process\n",
                filename);
        return EXIT_REFUSED;
    }
    // The state socket first: a second instance of the name is refused
    // before it touches the file or binds a port.
    state_view view{nullptr, state_socket_name(filename)};
    std::string dir, why;
    if (!state_socket_name_ok(view.name)) {
        fprintf(stderr, "krel: %s: no instance name in the file's name\n", filename);
        return EXIT_REFUSED;
    }
    state_server *state = state_socket_dir(&dir, &why)
                              ? state_server_open(dir, view.name, render_state, &view, &why)
                              : nullptr;
    if (state == nullptr) {
        fprintf(stderr, "krel: %s not started: %s\n", filename, why.c_str());
        return EXIT_START;
    }
    signals_t sig{open_signals(), nullptr, 0, nullptr};
    if (sig.fd < 0) {
        fprintf(stderr, "krel: signals cannot be watched: %s\n", strerror(errno));
        state_server_close(state);
        return EXIT_START;
    }
    // The provisioning's lines come before the check's.
    bool provisioned = config_ensure_keys_and_node_id(filename) == 0;
    fflush(stdout);
    check_result_t check = run_check(filename);
    int rc = EXIT_START;
    if (check.unreadable)
        rc = EXIT_START; // the provisioning has said why
    else if (check.problems > 0)
        rc = EXIT_REFUSED;
    else if (!provisioned)
        fprintf(stderr, "krel: %s could not be provisioned\n", filename);
    else
        rc = run_instance(filename, &sig, std::exchange(state, nullptr), &view); // closes it
    state_server_close(state);
    close(sig.fd);
    return rc;
}

// ---- krel show ------------------------------------------------------------------

// How long an instance may take to answer.
constexpr int SHOW_TIMEOUT_MS = 5000;

// The instance names with a socket in dir, sorted; empty when there is no
// such directory.
std::vector<std::string> socket_names(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    const std::string suffix = ".sock";
    while (const dirent *e = readdir(d)) {
        const std::string file = e->d_name;
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string name = file.substr(0, file.size() - suffix.size());
        if (state_socket_name_ok(name)) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int show(const char *only, bool json) {
    std::string dir, why;
    if (!state_socket_dir(&dir, &why)) {
        fprintf(stderr, "krel: %s\n", why.c_str());
        return EXIT_START;
    }
    std::vector<std::string> answers;
    if (only != nullptr) {
        std::string answer;
        bool absent = false;
        const std::string path = dir + "/" + only + ".sock";
        if (state_query(path, json, SHOW_TIMEOUT_MS, &answer, &why, &absent) != 0) {
            if (absent)
                fprintf(stderr, "krel: no instance named %s is running (%s: %s)\n", only,
                        path.c_str(), why.c_str());
            else
                fprintf(stderr, "krel: instance %s did not answer (%s: %s)\n", only, path.c_str(),
                        why.c_str());
            return EXIT_START;
        }
        answers.push_back(answer);
    } else {
        // Every instance that answers; a socket left by a killed process
        // answers nothing and is passed over.
        for (const std::string &name : socket_names(dir)) {
            std::string answer;
            bool absent = false;
            const std::string path = dir + "/" + name + ".sock";
            if (state_query(path, json, SHOW_TIMEOUT_MS, &answer, &why, &absent) == 0)
                answers.push_back(answer);
            else if (!absent)
                fprintf(stderr, "krel: instance %s did not answer (%s: %s)\n", name.c_str(),
                        path.c_str(), why.c_str());
        }
        if (answers.empty() && !json) fprintf(stderr, "krel: no instance is running (%s)\n", dir.c_str());
    }
    std::string out;
    if (json) {
        out = "{\"instances\":[";
        for (size_t i = 0; i < answers.size(); i++) {
            if (i) out += ',';
            out += answers[i];
        }
        out += "]}\n";
    } else {
        for (size_t i = 0; i < answers.size(); i++) {
            if (i) out += '\n';
            out += answers[i];
        }
    }
    fputs(out.c_str(), stdout);
    return fflush(stdout) == 0 ? EXIT_STOPPED : EXIT_START;
}

} // namespace

int main(int argc, char **argv) {
    // Lines reach a pipe or a log as they are printed, in order with the
    // modules' own.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("%s%s", USAGE, HELP);
        return fflush(stdout) == 0 ? 0 : EXIT_START;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("krel %s\n", KREL_VERSION);
        return fflush(stdout) == 0 ? 0 : EXIT_START;
    }
    if (argc >= 2 && strcmp(argv[1], "show") == 0) {
        const char *name = nullptr;
        bool json = false, usage = false;
        for (int i = 2; i < argc; i++) {
            if (strcmp(argv[i], "--json") == 0)
                json = true;
            else if (name == nullptr && state_socket_name_ok(argv[i]) && argv[i][0] != '-')
                name = argv[i];
            else
                usage = true;
        }
        if (!usage) return show(name, json);
    } else if (argc == 3 && strcmp(argv[1], "up") == 0) {
        return up(argv[2]);
    }
    fputs(USAGE, stderr);
    return EXIT_REFUSED;
}

// The state socket of `krel up` and the query of `krel show`; see
// krel_state_socket.h.
#include "krel_state_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Clients answered at once; one more is closed unanswered.
constexpr int CLIENTS_MAX = 16;
// Longest request line read.
constexpr size_t REQUEST_MAX = 64;
// Time a client has from its connection to the end of the answer, in loop
// time-base units (0.1 ms): 5 s. One that is silent or reads nothing loses
// its slot then, so that stuck clients cannot shut others out for good.
constexpr int CLIENT_DEADLINE_TB = 5 * 10000;
// Pause of the listener when the process (or the system) has no descriptor
// left for a new client, in time-base units: 100 ms. The waiting connection
// keeps the socket readable; watched on, it would wake the loop at once, every
// pass, until a descriptor is free.
constexpr int ACCEPT_PAUSE_TB = 100 * 10;

bool make_address(const std::string &path, sockaddr_un *addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A stream socket connected to path: the descriptor, or -1 with errno.
int connect_to(const std::string &path) {
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string reason(int err) {
    return strerror(err);
}

} // namespace

struct state_server;

struct state_client {
    int fd;
    void *handle;
    void *deadline; // the loop's timer of CLIENT_DEADLINE_TB, armed at accept
    state_server *server;
    std::string request;
    std::string answer;
    size_t written;
    bool in_use;
};

struct state_server {
    std::string path;
    int fd;
    ino_t inode; // of the socket file this server made
    UASYNC *ua;
    void *handle;       // the listener's registration; null while paused
    void *resume_timer; // armed while the listener is paused
    state_render_fn render;
    void *arg;
    state_client clients[CLIENTS_MAX];
};

namespace {

// The callbacks' argument is the server; a client is found by its descriptor.
state_client *client_of(state_server *s, int fd) {
    for (state_client &c : s->clients)
        if (c.in_use && c.fd == fd) return &c;
    return nullptr;
}

void drop_client(state_server *s, state_client *c) {
    if (c->handle) uasync_remove_socket(s->ua, c->handle);
    if (c->deadline) uasync_cancel_timeout(s->ua, c->deadline);
    close(c->fd);
    *c = state_client{};
}

void on_client_deadline(void *arg) {
    auto *c = static_cast<state_client *>(arg);
    c->deadline = nullptr; // fired: nothing to cancel
    drop_client(c->server, c);
}

void on_client_write(int fd, void *arg);

// Writes what the socket takes; when it takes no more yet, waits to be
// writable. The answer ends the exchange.
void send_answer(state_server *s, state_client *c) {
    while (c->written < c->answer.size()) {
        const ssize_t n = send(c->fd, c->answer.data() + c->written, c->answer.size() - c->written,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c->written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uasync_remove_socket(s->ua, c->handle);
            c->handle = uasync_add_socket(s->ua, c->fd, nullptr, on_client_write,
                                          on_client_write, s);
            if (c->handle) return;
        }
        break;
    }
    drop_client(s, c);
}

void on_client_write(int fd, void *arg) {
    auto *s = static_cast<state_server *>(arg);
    if (state_client *c = client_of(s, fd)) send_answer(s, c);
}

// Reads the request line; at its end (or the client's), answers it.
void on_client_read(int fd, void *arg) {
    auto *s = static_cast<state_server *>(arg);
    state_client *c = client_of(s, fd);
    if (!c) return;
    char buf[REQUEST_MAX];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n < 0) return drop_client(s, c);
    if (n > 0) c->request.append(buf, static_cast<size_t>(n));
    const size_t end = c->request.find('\n');
    if (end == std::string::npos && n > 0 && c->request.size() <= REQUEST_MAX) return;
    const std::string line = c->request.substr(0, end);
    if (line == "text" || line == "json")
        c->answer = s->render(line == "json", s->arg);
    else
        c->answer = "krel: unknown request (ask for text or json)\n";
    send_answer(s, c);
}

void on_client_error(int fd, void *arg) {
    auto *s = static_cast<state_server *>(arg);
    if (state_client *c = client_of(s, fd)) drop_client(s, c);
}

void on_accept(int fd, void *arg);

void resume_listening(void *arg) {
    auto *s = static_cast<state_server *>(arg);
    s->resume_timer = nullptr;
    s->handle = uasync_add_socket(s->ua, s->fd, on_accept, nullptr, nullptr, s);
    if (!s->handle) s->resume_timer = uasync_set_timeout(s->ua, ACCEPT_PAUSE_TB, s, resume_listening);
}

// No descriptor for a new client: the listener stops being watched for a
// while (see ACCEPT_PAUSE_TB). The waiting clients stay queued.
void pause_listening(state_server *s) {
    if (s->handle) uasync_remove_socket(s->ua, s->handle);
    s->handle = nullptr;
    s->resume_timer = uasync_set_timeout(s->ua, ACCEPT_PAUSE_TB, s, resume_listening);
}

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void on_accept(int fd, void *arg) {
    auto *s = static_cast<state_server *>(arg);
    for (;;) {
        const int cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0 && errno == EINTR) continue;
        if (cfd < 0 && out_of_descriptors(errno)) return pause_listening(s);
        if (cfd < 0) return; // EAGAIN: all taken; anything else is the client's loss
        state_client *slot = nullptr;
        for (state_client &c : s->clients)
            if (!c.in_use && !slot) slot = &c;
        if (!slot) {
            close(cfd);
            continue;
        }
        *slot = state_client{cfd, nullptr, nullptr, s, {}, {}, 0, true};
        slot->handle = uasync_add_socket(s->ua, cfd, on_client_read, nullptr, on_client_error, s);
        slot->deadline = uasync_set_timeout(s->ua, CLIENT_DEADLINE_TB, slot, on_client_deadline);
        if (!slot->handle || !slot->deadline) drop_client(s, slot);
    }
}

} // namespace

bool state_socket_dir(std::string *dir, std::string *why) {
    if (const char *own = getenv("KREL_RUNTIME_DIR"); own && *own) {
        *dir = own;
        return true;
    }
    if (geteuid() == 0) {
        *dir = "/run/krel";
        return true;
    }
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (!xdg || !*xdg) {
        *why = "XDG_RUNTIME_DIR is not set (as root the sockets are in /run/krel)";
        return false;
    }
    *dir = std::string(xdg) + "/krel";
    return true;
}

std::string state_socket_name(const char *file) {
    std::string name(file);
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const std::string suffix = ".conf";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

bool state_socket_name_ok(const std::string &name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

state_server *state_server_open(const std::string &dir, const std::string &name,
                                state_render_fn render, void *arg, std::string *why) {
    const std::string path = dir + "/" + name + ".sock";
    sockaddr_un addr;
    if (!make_address(path, &addr)) {
        *why = path + ": the path is too long for a socket";
        return nullptr;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = dir + ": " + reason(errno);
        return nullptr;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = path + " is there and is no socket";
            return nullptr;
        }
        const int live = connect_to(path);
        if (live >= 0) {
            close(live);
            *why = "an instance named " + name + " is running already (" + path + " answers)";
            return nullptr;
        }
        if (errno != ECONNREFUSED) {
            *why = path + ": " + reason(errno);
            return nullptr;
        }
        // Nothing listens: the socket of a process that did not end
        // cleanly. Ours replaces it.
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            *why = path + ": " + reason(errno);
            return nullptr;
        }
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = "socket: " + reason(errno);
        return nullptr;
    }
    // The file is made owner-only from the start: nobody else may connect
    // in between.
    const mode_t old_mask = umask(0177);
    const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int bind_err = errno;
    umask(old_mask);
    if (bound != 0) {
        close(fd);
        *why = bind_err == EADDRINUSE
                   ? "an instance named " + name + " is running already (" + path + " was just made)"
                   : path + ": " + reason(bind_err);
        return nullptr;
    }
    if (chmod(path.c_str(), 0600) != 0 || listen(fd, CLIENTS_MAX) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        *why = path + ": " + reason(errno);
        unlink(path.c_str());
        close(fd);
        return nullptr;
    }
    auto *s = new state_server{};
    s->path = path;
    s->fd = fd;
    s->inode = st.st_ino;
    s->render = render;
    s->arg = arg;
    return s;
}

int state_server_attach(state_server *server, UASYNC *ua) {
    if (!server || !ua) return -1;
    server->ua = ua;
    server->handle = uasync_add_socket(ua, server->fd, on_accept, nullptr, nullptr, server);
    return server->handle ? 0 : -1;
}

const std::string &state_server_path(const state_server *server) {
    return server->path;
}

void state_server_close(state_server *server) {
    if (!server) return;
    for (state_client &c : server->clients)
        if (c.in_use) drop_client(server, &c);
    if (server->handle) uasync_remove_socket(server->ua, server->handle);
    if (server->resume_timer) uasync_cancel_timeout(server->ua, server->resume_timer);
    close(server->fd);
    struct stat st;
    if (lstat(server->path.c_str(), &st) == 0 && st.st_ino == server->inode)
        unlink(server->path.c_str());
    delete server;
}

int state_query(const std::string &path, bool json, int timeout_ms, std::string *out,
                std::string *why, bool *absent) {
    *absent = false;
    const int fd = connect_to(path);
    if (fd < 0) {
        *absent = errno == ENOENT || errno == ECONNREFUSED;
        *why = errno == ECONNREFUSED ? std::string("nothing answers on it") : reason(errno);
        return -1;
    }
    const std::string request = json ? "json\n" : "text\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        *why = reason(errno);
        close(fd);
        return -1;
    }
    out->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            *why = ready == 0 ? "no answer within " + std::to_string(timeout_ms / 1000) + " s"
                              : reason(errno);
            close(fd);
            return -1;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = reason(errno);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (out->empty()) {
        // An instance that could not make its report (out of memory).
        *why = "an empty answer";
        return -1;
    }
    return 0;
}

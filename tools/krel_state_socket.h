// The Unix socket on which `krel up` serves its instance's live state, and
// the query `krel show` makes on it.
//
// One socket per instance, named after its file: /etc/krel/wan.conf is
// instance "wan", served on DIR/wan.sock, where DIR is /run/krel for root
// and $XDG_RUNTIME_DIR/krel for anyone else ($KREL_RUNTIME_DIR, when set,
// replaces either: tests and a second set of instances use it). The socket
// is its owner's only (mode 0600; a directory made for it is 0700).
//
// The exchange: the client writes one request line, "text" or "json", and
// the server answers with that form of the instance's report and closes.
// Nothing else is read, so a client cannot make the instance do anything
// but describe itself. Sixteen clients are served at once, each for at most
// 5 s from its connection; a client beyond them is closed unanswered.
#pragma once

#include <string>

#include "u_async.h"

// The directory of the sockets, by the rule above; false with *why when
// there is none (not root, and XDG_RUNTIME_DIR unset).
bool state_socket_dir(std::string *dir, std::string *why);

// The instance name of a file: its base name without a final ".conf".
std::string state_socket_name(const char *file);

// Whether a name can name an instance's socket: not empty, no '/', not
// starting with '.'.
bool state_socket_name_ok(const std::string &name);

// Makes the form the request asks for (json true: the JSON object, else
// the text).
typedef std::string (*state_render_fn)(bool json, void *arg);

struct state_server;

// Binds and listens on DIR/NAME.sock, making DIR (0700) when it is missing.
// A socket file that another process answers on is left alone: null, with
// *why saying that instance runs already. One that nothing answers on (left
// by a process that was killed) is replaced. Null with *why for any other
// failure too.
state_server *state_server_open(const std::string &dir, const std::string &name,
                                state_render_fn render, void *arg, std::string *why);

// Registers the socket with the loop; the loop's passes then answer
// clients. -1 when the registration fails.
int state_server_attach(state_server *server, UASYNC *ua);

// The socket's path.
const std::string &state_server_path(const state_server *server);

// Ends every registration, closes the clients and the socket and removes
// the socket file (unless another process has put its own there since).
// Call before the loop is destroyed. Null does nothing.
void state_server_close(state_server *server);

// Asks the socket at path for a form of its report, waiting up to
// timeout_ms for the answer. 0 with the answer (never empty) in *out; -1
// with *why, and
// *absent true when no instance is there (no file, or a stale one that
// nothing answers on) rather than one that failed to answer.
int state_query(const std::string &path, bool json, int timeout_ms, std::string *out,
                std::string *why, bool *absent);

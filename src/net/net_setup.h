// Setup of the net wire's connections from configuration: a client section
// whose links use net-wire servers (or that has no link at all, a peer that
// may call us, in an instance with a net-wire server) becomes a connection
// of the net wire with its peer, links on the net-wire sockets, and its
// first initiation sent when it has links of its own.
#pragma once

struct KREL_INSTANCE;
struct CFG_CLIENT;

// Whether the client section is a peer of the net wire.
bool net_setup_is_net_client(const KREL_INSTANCE *instance, const CFG_CLIENT *cli);

// Sets the section up as a net-wire connection, printing as the other
// wire's setup does ("Added client %s with %d links") or an "ERROR:" line
// on standard error when it cannot: links over servers of both wires, a
// peer key that is not a valid public key, or no memory.
void net_setup_client(KREL_INSTANCE *instance, const CFG_CLIENT *cli);

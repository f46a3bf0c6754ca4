// Host names of a net-wire peer's link= lines, resolved again. A file's
// link names its peer by address or by host name; the name is resolved when
// the file is read, and again each time an initiation goes unanswered, so
// that a peer whose name now leads elsewhere (a dynamic DNS name, a moved
// server) is found without a restart.
//
// The resolver is called on the event loop's thread and blocks it for as
// long as the system resolver takes (bounded by its own timeouts): that is
// why only names are resolved again, never numeric addresses, and only once
// per unanswered initiation (every REKEY_TIMEOUT, 5 s, at most).
#pragma once

struct CFG_CLIENT;
struct NET_PEER;

// Resolves the host names among cli's links again (in the family of the
// socket each link uses) and moves every link whose name now gives another
// address there, with a line:
//   "[NET] link to HOST:PORT of <peer> now at ADDRESS:PORT"
// (the link's record is made afresh at the new address; the file's record
// keeps the new address too). Returns the number of links moved.
int net_resolve_client_links(NET_PEER *peer, CFG_CLIENT *cli);

// The same for the client section of the instance's file whose
// peer_public_key is the peer's. Nothing for a peer of no section.
void net_resolve_links(NET_PEER *peer);

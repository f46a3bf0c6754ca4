// Setup of an instance's DEZE sockets, connections and links from its
// configuration.
#pragma once

struct KREL_INSTANCE;

// One socket per configured server, one connection per configured client
// (with its peer key) and one client link per client link line, each on the
// socket bound to its local server's IPv4 address and port; every client
// link has sent its first INIT request on return. Failing servers, clients
// and links are printed and skipped, and what was made stays. Returns 0, or
// -1 for a null instance or configuration, or when clients are configured
// and no connection exists.
int init_connections(KREL_INSTANCE *instance);

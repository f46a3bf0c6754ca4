// Keeps the harnesses off the network: configuration texts reach the system
// resolver, and a fuzzed host name would otherwise become a DNS query (slow,
// and an answer that differs from run to run). Linked into every harness, this
// getaddrinfo takes the place of the C library's and passes each request on
// with AI_NUMERICHOST, so numeric addresses and service names from
// /etc/services still resolve while host names fail at once.
#include <dlfcn.h>
#include <netdb.h>

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res) {
    using fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!real) return EAI_FAIL;
    struct addrinfo numeric {};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(node, service, &numeric, res);
}

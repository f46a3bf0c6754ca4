// A pass over a run of packets; see net_pass.h.
#include "net_pass.h"

#include "net_send.h"
#include "net_wire.h"

void net_pass_begin(NET_WIRE *wire) {
    if (wire) wire->pass_depth++;
}

void net_pass_end(NET_WIRE *wire) {
    if (!wire || wire->pass_depth == 0) return;
    if (--wire->pass_depth > 0) return;
    if (wire->pass_hook) wire->pass_hook(wire->pass_hook_arg);
    net_send_flush(wire);
}

void net_pass_set_hook(NET_WIRE *wire, net_pass_hook hook, void *arg) {
    if (!wire) return;
    wire->pass_hook = hook;
    wire->pass_hook_arg = hook ? arg : nullptr;
}

// A pass: the packets one event-loop callback handles in a row (a net-wire
// socket drained, the device read). Work that costs a system call per
// packet is gathered while a pass is open and done once when it ends: the
// datagrams to send, per socket, and the data plane's writes to the device.
// Outside a pass (a timer, a handshake the wire starts by itself) every
// datagram goes out at once, as it always did.
//
// A pass adds no delay: it ends before the callback returns to the loop, so
// nothing gathered waits for another readiness report or a timer.
#pragma once

struct NET_WIRE;

// What runs when the outermost pass of a wire ends, before the gathered
// datagrams go out (the data plane's writes to the device). arg is the
// hook's own.
using net_pass_hook = void (*)(void *arg);

// Opens a pass on the wire; passes nest, and only the outermost one's end
// flushes. Null does nothing.
void net_pass_begin(NET_WIRE *wire);

// Closes a pass; at the outermost one, runs the wire's end hook and sends
// what the wire's sockets gathered. Null does nothing.
void net_pass_end(NET_WIRE *wire);

// Whether a pass is open is net_wire_in_pass (net_wire.h), below the send
// path that asks it and this module that flushes it.

// Installs (or, with a null hook, removes) the wire's end hook.
void net_pass_set_hook(NET_WIRE *wire, net_pass_hook hook, void *arg);

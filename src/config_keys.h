// The keys of a configuration file, as one table: each row names a key's
// section, its value form, its range and the field it sets. The parser reads
// a key line through its row and stores the value; krel-check reads the same
// line through the same row and reports what the row finds wrong with it. A
// new key is one row here (and one line in the README's key table).
//
// Each value form has one reader that does both: it stores the value as the
// parser takes it (leniently, where the file format says so) and tells, in
// its verdict, whether the parser refuses the line and what a strict reader
// would say of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "config_parser.h"

// How a key's value is read.
enum cfg_value_form_t {
    CFG_FORM_NONE = 0,       // not a key of the section
    CFG_FORM_PRIVATE_KEY,    // text of at most `max_len` characters: 64 hex digits
    CFG_FORM_PUBLIC_KEY,     // text of at most `max_len` characters: 128 hex digits on the curve
    CFG_FORM_HEX_NUMBER,     // hexadecimal number of 64 bits, optional 0x
    CFG_FORM_DECIMAL,        // decimal integer in min..max
    CFG_FORM_ADDRESS_PORT,   // host:port of at most `max_len` characters, port in min..max
    CFG_FORM_ADDRESS_PREFIX, // numeric address with optional /prefix (first `max_len` used)
    CFG_FORM_SERVICE_PORT,   // port number in min..max or service name (first `max_len` used)
    CFG_FORM_INTERFACE,      // interface name that exists, or empty
    CFG_FORM_SERVER_TYPE,    // public, nat or private; anything else is none
    CFG_FORM_LINK,           // SERVER:host:port of at most `max_len` characters
    CFG_FORM_IGNORED,        // accepted and not used
    CFG_FORM_WIRE,           // inproc or net
    CFG_FORM_PREFIX_LIST,    // CIDR[, CIDR...]: numeric addresses, prefixes in the family's range
    CFG_FORM_IPV6_PREFIX,    // numeric IPv6 address with optional /prefix in min..max
    CFG_FORM_DEVICE_NAME,    // a network device name of 1 to `max_len` characters
};

// The record a key's field lies in.
enum cfg_record_t {
    CFG_RECORD_GLOBAL = 0, // the krel_config's global_config
    CFG_RECORD_SERVER,     // the CFG_SERVER of the section
    CFG_RECORD_CLIENT,     // the CFG_CLIENT of the section
    CFG_RECORD_CONFIG,     // the krel_config itself (its lists)
};

// One row of the key table.
struct cfg_key_t {
    section_type_t section;
    const char *name; // matched exactly, with letter case
    cfg_value_form_t form;
    long min, max;  // range of a number, a port or a prefix; 0, 0 when the form has none
    size_t max_len; // longest value text taken (or used); 0 for no bound of the form's own
    bool repeats;   // each line adds one element instead of replacing the value
    cfg_record_t record;
    size_t offset; // of the field within the record
};

// The row of `key` in `section`, or null for a key the section does not know.
const cfg_key_t *cfg_find_key(section_type_t section, const char *key);

// Room for a verdict's reason: a value's text may appear in it.
inline constexpr size_t CFG_REASON_SIZE = CFG_LINE_BUFFER_SIZE + 128;

// What reading one value found.
struct cfg_verdict_t {
    bool refused;                 // the parser rejects the line: nothing is stored
    char reason[CFG_REASON_SIZE]; // what krel-check says of the value; empty when clean
};

// Where a value read goes: the record being built and the records of its
// section. `checking` marks krel-check's reads: the verdict's reason is
// filled in, and the readers' log lines are kept back.
struct cfg_target_t {
    krel_config *cfg;
    CFG_SERVER *server; // the server section being built, or null
    CFG_CLIENT *client; // the client section being built, or null
    bool checking;
};

// Reads `value` by the row's form into the row's field of `target` and
// fills *verdict. A refused value leaves the field as it was; a value that is
// taken may still carry a reason (text after a number, an unknown interface).
// A private key's text never appears in a reason.
void cfg_read_value(const cfg_key_t *key, const char *value, const cfg_target_t *target,
                    cfg_verdict_t *verdict);

// Why a text is not a usable private key (64 hex digits, a P-256 scalar
// whose public key the key check accepts), or "" when it is one. The reason
// is written into reason (reason_size bytes) and answered.
const char *cfg_private_key_fault(const char *value, char *reason, size_t reason_size);

// Why a text is not a usable public key (128 hex digits, a point on the
// curve), or "" when it is one; as above.
const char *cfg_public_key_fault(const char *value, char *reason, size_t reason_size);

// "host:port" resolved as the parser does (split at the last ":"). -1, *out
// unchanged, when the text is longer than 63 characters, has no ":", names a
// numeric port above 65535 or does not resolve.
int cfg_parse_address_and_port(const char *text, sockaddr_storage *out);

// Provisioning of a configuration file: makes sure it holds a well-formed
// private key, the public key that belongs to it and a nonzero node
// identifier, creating what is missing and writing it back into the file as a
// text edit that keeps every other byte.
#pragma once

#include <cstddef>
#include <cstdint>

// Completes `filename` in place when its private key, public key or node
// identifier is missing or malformed. Returns 0 when the file holds valid
// values (already, or after the update), -1 on any failure, with the message on
// standard output. A private key that is present and not a valid key is never
// replaced: the call fails naming the line and why. The path is resolved once
// (through a symbolic link, to the file it points to at that moment); the file
// must be a regular file of at most CFG_FILE_MAX bytes, and so must the edited
// text be (a file the parser would refuse is never written). It is replaced only
// after every edit succeeded and reads back as written, by an atomic rename of
// an owner-only temporary file in the same directory, and only while its
// directory entry is still the file that was read, with the size and
// modification time it had when read (a write in between refuses the
// rewrite, so that nothing the writer added is lost); on any failure the file is
// left exactly as it was.
int config_ensure_keys_and_node_id(const char *filename);

// Appends a new "[global]" section with the two key texts to `filename`,
// without checking them or looking at what the file holds. Returns 0, or -1
// when the file cannot be opened for appending (nothing written).
int update_config_keys(const char *filename, const char *priv_key, const char *pub_key);

// Writes `len` bytes as 2 * len lower-case hexadecimal digits and a NUL into
// `hex_str`. When `bytes` is null or `hex_len` is below 2 * len + 1, writes
// only a NUL at the start (if `hex_len` is not 0). Null `hex_str` does nothing.
void bytes_to_hex(const uint8_t *bytes, size_t len, char *hex_str, size_t hex_len);

// Test seam: when set, called with the temporary file's path after it has
// been written, synced and given its permissions, just before the rename. A
// nonzero answer makes the rewrite fail there, as a failed rename would. Null
// (the default) in every program.
extern int (*config_updater_before_rename_hook)(const char *tmp_path);

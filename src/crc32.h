// CRC-32 of IEEE 802.3 / zlib: reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final XOR 0xFFFFFFFF. Used as the integrity field inside every
// sealed message and as the hash of a peer's socket address.
//
// The reference method is one lookup per byte in a 256-entry table built on
// first use. Long inputs take a carry-less-multiply folding path when the
// processor has one (chosen once at run time); its results are identical.
#pragma once

#include <cstddef>
#include <cstdint>

// Value crc32_calc gives for no data (a null pointer or a length of 0).
// Sealed messages with an empty plaintext rely on it.
inline constexpr uint32_t CRC32_EMPTY = 0xFFFFFFFFu;

// Builds the 256-entry table if it is not built yet. Optional: every
// computing operation builds it itself. Never fails; the table is never freed.
void crc32_init(void);

// Finished CRC-32 of len bytes at data. Null data or len 0 gives 0xFFFFFFFF
// (not 0). Pure function of its input; no state changes besides the table.
uint32_t crc32_calc(const void *data, size_t len);

// Runs the checksum register over len bytes starting from initial_crc and
// returns the register without any final XOR. Null data or len 0 returns
// initial_crc unchanged.
uint32_t crc32_calc_ex(const void *data, size_t len, uint32_t initial_crc);

// Same as crc32_calc_ex(data, len, crc), with the running value first. A
// checksum over several pieces starts at 0xFFFFFFFF, passes the running value
// through each piece and inverts at the end.
uint32_t crc32_update(uint32_t crc, const void *data, size_t len);

// The plain byte-by-byte table loop over len bytes from crc, never the fast
// path; no final XOR. Null data or len 0 returns crc. It is the reference that
// the fast path is checked against.
uint32_t crc32_update_bytewise(uint32_t crc, const void *data, size_t len);

// Nonzero when long inputs are folded with carry-less multiplication on this
// processor; 0 when every input goes through the table.
int crc32_has_fast_path(void);

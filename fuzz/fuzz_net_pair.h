// The frame of the net-wire harnesses, over the joined pair of the shared
// fixture (testkit/net_pair.h). Each harness makes one genuine message of its kind
// (initiation, response, cookie reply, data), lets the input alter it or
// replace it, and feeds the result to A's receive path as if A's socket had
// read it from B. The pair is made anew for every input, so that one input
// always meets the same state.
//
// Input layout, shared by the four harnesses:
//   byte 0  mode: 0 the rest is the datagram, as it is;
//           1 the genuine message with the rest XORed onto it from its first
//             byte on (bytes beyond its end are appended);
//           2 the genuine message cut to as many bytes as the rest holds
//   rest    as the mode says
// A harness aborts when a datagram that differs from the genuine message in
// the bytes its checks cover still has an effect, or when the genuine
// message has none.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_instance.h"
#include "testkit/net_pair.h"

namespace krel_fuzz {

using testkit::NetPair;

// The datagram an input makes of a genuine message (see the layout above);
// *genuine_kept tells whether its first `covered` bytes are the genuine
// ones and it is no shorter than the genuine message.
inline std::vector<uint8_t> shape_input(const uint8_t *data, size_t size,
                                        const std::vector<uint8_t> &genuine, size_t covered,
                                        bool *genuine_kept) {
    std::vector<uint8_t> out;
    const uint8_t mode = size > 0 ? data[0] % 3 : 1;
    const uint8_t *rest = size > 0 ? data + 1 : data;
    const size_t n = size > 0 ? size - 1 : 0;
    if (mode == 0) {
        out.assign(rest, rest + n);
    } else if (mode == 1) {
        out = genuine;
        for (size_t i = 0; i < n; i++) {
            if (i < out.size())
                out[i] ^= rest[i];
            else
                out.push_back(rest[i]);
        }
    } else {
        out.assign(genuine.begin(), genuine.begin() + (n < genuine.size() ? n : genuine.size()));
    }
    *genuine_kept = out.size() == genuine.size() && covered <= out.size() &&
                    memcmp(out.data(), genuine.data(), covered) == 0;
    return out;
}

} // namespace krel_fuzz

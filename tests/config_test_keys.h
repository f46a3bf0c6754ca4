// Key pairs in their text forms for the tests of the configuration code.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "config_updater.h"
#include "secure_channel.h"

namespace krel_test {

struct KeyTexts {
    std::string priv;
    std::string pub;
};

// A fresh key pair made by the secure channel, as 64 and 128 hex digits.
inline KeyTexts make_pair_texts() {
    SC_MYKEYS keys{};
    EXPECT_EQ(sc_generate_keypair(&keys), SC_OK);
    char priv[65], pub[129];
    bytes_to_hex(keys.private_key, sizeof(keys.private_key), priv, sizeof(priv));
    bytes_to_hex(keys.public_key, sizeof(keys.public_key), pub, sizeof(pub));
    return {priv, pub};
}

} // namespace krel_test

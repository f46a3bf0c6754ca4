// The text forms of keys and addresses: the one hex decoder and encoder,
// and the numeric texts of addresses with and without port.
#include "text_forms.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>

namespace {

// The one hex decoder, with the secure channel's contract: each byte stored
// as its pair converts, nothing written for a text of the wrong length.
TEST(TextForms, HexDecoderStoresPairsInOrderAndDescribesWhatFails) {
    struct Case {
        const char *text;
        int rc;
        const char *bytes; // out afterwards, as hex; 'x' bytes untouched
        tf_hex_fault_t fault;
    };
    const Case cases[] = {
        {"0aFf10", 0, "0aff10", {6, 0, '\0'}},
        {"0afg10", -1, "0a7878", {6, 4, 'g'}}, // the pair before the bad one is written
        {"0aff1", -1, "787878", {5, 0, '\0'}}, // wrong length: nothing written
        {"0aff10zz", -1, "787878", {8, 7, 'z'}},
        {"", -1, "787878", {0, 0, '\0'}},
        {nullptr, -1, "787878", {0, 0, '\0'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        uint8_t out[3] = {'x', 'x', 'x'};
        tf_hex_fault_t fault{99, 99, '?'};
        EXPECT_EQ(tf_hex_decode(c.text, out, sizeof(out), &fault), c.rc);
        char hex[7];
        tf_hex_encode(out, sizeof(out), hex, sizeof(hex));
        EXPECT_STREQ(hex, c.bytes);
        if (c.rc == 0) continue;
        EXPECT_EQ(fault.digits, c.fault.digits);
        EXPECT_EQ(fault.position, c.fault.position);
        EXPECT_EQ(fault.character, c.fault.character);
        EXPECT_FALSE(tf_is_hex(c.text, sizeof(out), nullptr));
    }
    EXPECT_TRUE(tf_is_hex("0aFf10", 3, nullptr));
}

// Addresses as numeric text: IPv4 and IPv6 with their port in host order,
// a zero record through its IPv4 fields, any other family "invalid".
TEST(TextForms, AddressTexts) {
    char text[TF_ADDRESS_TEXT_SIZE];
    sockaddr_storage ss{};
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(51820);
    inet_pton(AF_INET, "192.0.2.7", &a4->sin_addr);
    EXPECT_EQ(tf_sockaddr_to_string(&ss, text, sizeof text), 51820);
    EXPECT_STREQ(text, "192.0.2.7");
    tf_address_to_string(AF_INET, &a4->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "192.0.2.7");
    tf_ipv4_to_string(a4->sin_addr.s_addr, text, sizeof text);
    EXPECT_STREQ(text, "192.0.2.7");

    ss = sockaddr_storage{};
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(5000);
    inet_pton(AF_INET6, "2001:db8::1", &a6->sin6_addr);
    EXPECT_EQ(tf_sockaddr_to_string(&ss, text, sizeof text), 5000);
    EXPECT_STREQ(text, "2001:db8::1");
    tf_address_to_string(AF_INET6, &a6->sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "2001:db8::1");

    ss = sockaddr_storage{};
    EXPECT_EQ(tf_sockaddr_to_string(&ss, text, sizeof text), 0);
    EXPECT_STREQ(text, "0.0.0.0");
    tf_address_to_string(AF_UNIX, &a6->sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "invalid");
}

} // namespace

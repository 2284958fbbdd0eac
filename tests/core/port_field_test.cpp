#include "core/port_field.h"

#include <gtest/gtest.h>

#include <string>

#include "core/defaults.h"

namespace morvane {
namespace {

// A port field's text, its value, and whether it is a listen port and an API port.
TEST(PortField, ReadsTheFieldAsTheWindowDoes) {
    struct Case {
        std::string text;
        long long value;
        bool listen;
        bool api;
    };
    const Case cases[] = {
        {"8260", 8260, true, true},
        {"1025", 1025, true, true},
        {"1024", 1024, false, true},
        {"65535", 65535, true, true},
        {"65536", 65536, false, false},
        {"1", 1, false, true},
        {"0", 0, false, false},
        {"-1", -1, false, false},
        {"-8260", -8260, false, false},
        {"0008260", 8260, true, true},
        // Signs and blanks around the number.
        {"+8260", 8260, true, true},
        {" 8260 ", 8260, true, true},
        {"\t8260\r\n", 8260, true, true},
        {"\u30008260\u3000", 8260, true, true},  // ideographic spaces
        {"\u00a08260\u2003", 8260, true, true},  // no-break space, em space
        {"- 8260", 0, false, false},
        {"++8260", 0, false, false},
        {"+-8260", 0, false, false},
        {"8 260", 0, false, false},
        // No number at all.
        {"", 0, false, false},
        {"   ", 0, false, false},
        {"+", 0, false, false},
        {"-", 0, false, false},
        {"port", 0, false, false},
        {"8260x", 0, false, false},
        {"x8260", 0, false, false},
        {"0x2044", 0, false, false},
        {"8260.0", 0, false, false},
        {"\uff18\uff12\uff16\uff10", 0, false, false},  // full-width digits
        {std::string("8260\0", 5), 0, false, false},
        // 32 bits hold the value or it is 0; wider values never wrap onto a port.
        {"2147483647", 2147483647, false, false},
        {"-2147483648", -2147483648LL, false, false},
        {"2147483648", 0, false, false},
        {"-2147483649", 0, false, false},
        {"4294975556", 0, false, false},   // 2^32 + 8260
        {"-4294959036", 0, false, false},  // 8260 - 2^32
        {"4294967297", 0, false, false},   // 2^32 + 1
        {"12345678901234567890123", 0, false, false},
        {"99999999999999999999999", 0, false, false},
        {"-99999999999999999999999", 0, false, false},
        {"00000000000000000008260", 8260, true, true},  // 23 digits, leading zeros
        {std::string(100000, '9'), 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text '" + c.text.substr(0, 40) + "'");
        const PortField port = ParsePortField(c.text);
        EXPECT_EQ(port.value, c.value);
        EXPECT_EQ(port.IsListenPort(), c.listen);
        EXPECT_EQ(port.IsApiPort(), c.api);
    }
}

// The defaults are ports their own fields accept.
TEST(PortField, DefaultsAreValid) {
    EXPECT_TRUE(PortField{kDefaultListenPort}.IsListenPort());
    EXPECT_TRUE(PortField{kDefaultApiPort}.IsApiPort());
    EXPECT_EQ(ParsePortField(std::to_string(kDefaultListenPort)).value, kDefaultListenPort);
}

}  // namespace
}  // namespace morvane

// Live capture helpers that read outside input: UTF-8, log escaping, the
// device-info answer, the service address, control values.
#include <gtest/gtest.h>

#include <cmath>

#include "nyro/common/errors.hpp"
#include "nyro/common/json_text.hpp"
#include "nyro/live/device_portal.hpp"
#include "nyro/live/text.hpp"
#include "nyro/live/v4l2.hpp"

using namespace nyro;
using namespace nyro::live;

TEST(LiveText, Utf8Validation) {
    EXPECT_TRUE(valid_utf8("NYRO Arden \xC3\xA9 \xF0\x9F\x93\xB7"));
    for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\xFF"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
}

TEST(LiveText, EscapesControlCharacters) {
    EXPECT_EQ(escape_controls("A1\nB\r\t\x1b[0m\x7f"), "A1\\nB\\r\\t\\x1b[0m\\x7f");
    EXPECT_EQ(escape_controls("caf\xC3\xA9 \xC2\x85 \xE2\x80\xA8"), "caf\xC3\xA9 \\u0085 \\u2028");
    EXPECT_EQ(escape_controls("\xFF" "A"), "\\xffA");
}

TEST(LivePortal, PercentEncoding) {
    EXPECT_EQ(percent_encode("AB 1/2"), "AB%201%2F2");
    EXPECT_EQ(percent_encode("\xC3\xA9-_.~"), "%C3%A9-_.~");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(LivePortal, ServiceAddress) {
    EXPECT_FALSE(check_service_url("https://device-info.example/api?serial_number="));
    EXPECT_FALSE(check_service_url("https://[2001:db8::1]:8443/api"));
    EXPECT_TRUE(check_service_url("http://127.0.0.1:8080/api"));
    EXPECT_TRUE(check_service_url("http://localhost/api"));
    for (const char* bad : {"http://128.0.0.1/", "http://127.0.0.1.evil.example/", "https://u@h/", "https://h:0x1/",
                            "https://h/ a", "gopher://h/", "https://h\\@e/"})
        EXPECT_THROW(check_service_url(bad), ValueError) << bad;
}

TEST(LivePortal, AnswerParsing) {
    EXPECT_EQ(parse_answer(" {\"a\": [1, 2.5, null]} ").dump(), "{\"a\":[1,2.5,null]}");
    EXPECT_TRUE(parse_answer("null").is_null());
    std::string deep(kMaxJsonDepth, '['), close(kMaxJsonDepth, ']');
    EXPECT_NO_THROW(parse_answer(deep + close));
    EXPECT_NO_THROW(parse_answer(deep + "1" + close));
    EXPECT_THROW(parse_answer("[" + deep + close + "]"), ValueError);
    EXPECT_THROW(parse_answer(std::string(200000, '[')), ValueError);
    for (const char* bad : {"", "{", "{} {}", "\xEF\xBB\xBF{}", "\"\xFF\"", "nan"})
        EXPECT_THROW(parse_answer(bad), ValueError) << bad;
    // Numbers as Python's json reads them.
    EXPECT_EQ(parse_answer("1e400").get<double>(), INFINITY);
    EXPECT_TRUE(std::isnan(parse_answer("NaN").get<double>()));
    EXPECT_EQ(nyro::json_big_int_text(parse_answer("123456789012345678901234567890")),
              "123456789012345678901234567890");
}

TEST(LiveControls, ValuesForTheDevice) {
    EXPECT_EQ(control_value(312.9), 312);
    EXPECT_EQ(control_value(-3.7), -3);
    EXPECT_EQ(control_value(2147483647.0), 2147483647);
    EXPECT_EQ(control_value(-2147483648.9), -2147483647 - 1);
    EXPECT_THROW(control_value(2147483648.0), OverflowError);
    EXPECT_THROW(control_value(1.0 / 0.0), OverflowError);
    EXPECT_THROW(control_value(0.0 / 0.0), ValueError);
}

TEST(LiveCapture, RateText) {
    EXPECT_EQ(rate_text(30.0), "30");
    EXPECT_EQ(rate_text(7.5), "7.5");
    EXPECT_EQ(rate_text(29.97002997002997), "29.97002997002997");
}

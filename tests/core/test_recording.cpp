// The recording core: JSON text as Python writes it, the YUYV transcode rule,
// and recordings read back with libavformat.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nyro/common/json_text.hpp"
#include "nyro/recording/mkv_recorder.hpp"

using nyro::json_dumps_compact;
using nyro::json_dumps_indented;
using Json = nlohmann::ordered_json;

TEST(JsonText, CompactLikePythonDumps) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json::parse(R"({"b":1,"a":[true,false,null]})"), R"({"b":1,"a":[true,false,null]})"},
        {Json{{"x", std::nan("")}, {"y", inf}, {"z", -inf}}, R"({"x":NaN,"y":Infinity,"z":-Infinity})"},
        {Json{{"f", 1.0}, {"g", 1e-05}, {"h", 100000.0}, {"i", 1e16}, {"j", 0.1}},
         R"({"f":1.0,"g":1e-05,"h":100000.0,"i":1e+16,"j":0.1})"},
        {Json{{"u", uint64_t(18446744073709551615ull)}, {"n", int64_t(-5)}}, R"({"u":18446744073709551615,"n":-5})"},
        {Json("Caméra ✓ \xf0\x9f\x98\x80"), R"("Cam\u00e9ra \u2713 \ud83d\ude00")"},
        {Json("q\"b\\ \n\r\t\b\f \x01 \x7f"), R"("q\"b\\ \n\r\t\b\f \u0001 \u007f")"},
        {Json("bad \xff byte"), R"("bad \ufffd byte")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_dumps_compact(c.value), c.text);
}

TEST(JsonText, IndentedLikePythonDumps) {
    Json doc = Json::parse(R"({"serial_number": "S", "empty": {}, "list": [1, {"a": []}], "none": null})");
    EXPECT_EQ(json_dumps_indented(doc, 2),
              "{\n"
              "  \"serial_number\": \"S\",\n"
              "  \"empty\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": []\n"
              "    }\n"
              "  ],\n"
              "  \"none\": null\n"
              "}");
}

TEST(Recording, TranscodeRule) {
    using nyro::recording::transcodes_yuyv;
    EXPECT_TRUE(transcodes_yuyv("YUYV", "1280x720@30/mjpg/stereo"));
    EXPECT_TRUE(transcodes_yuyv("YUYV", "MJPG"));
    EXPECT_FALSE(transcodes_yuyv("YUYV", "1280x720@30/YUYV/stereo"));
    EXPECT_FALSE(transcodes_yuyv("YUYV", "1280x720@30/XMJPG"));
    EXPECT_FALSE(transcodes_yuyv("YUYV", ""));
    EXPECT_FALSE(transcodes_yuyv("MJPG", "1280x720@30/MJPG/stereo"));
}

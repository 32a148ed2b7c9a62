// The recording reader's pure parts: the metadata JSON reader and the
// block-header scanner over hand-built Matroska bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nyro/media/mkv_reader.hpp"

using namespace nyro::media;

namespace {

// EBML element: ID bytes, a size written on 8 bytes, the payload.
std::string el(std::vector<uint8_t> id, const std::string& payload) {
    std::string out(id.begin(), id.end());
    uint64_t n = payload.size();
    out += char(0x01);
    for (int i = 6; i >= 0; --i) out += char((n >> (8 * i)) & 0xff);
    return out + payload;
}

std::string uint_el(std::vector<uint8_t> id, uint64_t v) {
    std::string p;
    for (int i = 7; i >= 0; --i) p += char((v >> (8 * i)) & 0xff);
    return el(std::move(id), p);
}

std::string block(int track, int16_t rel, const std::string& data) {
    std::string b;
    b += char(0x80 | track);
    b += char((uint16_t(rel) >> 8) & 0xff);
    b += char(uint16_t(rel) & 0xff);
    b += char(0x80);  // key frame, no lacing
    return b + data;
}

std::string track(int number, int type, const std::string& name) {
    std::string t = uint_el({0xD7}, number) + uint_el({0x83}, type);
    if (!name.empty()) t += el({0x53, 0x6E}, name);
    return el({0xAE}, t);
}

// A file with a video track (1), a "calibration" track (2) and a "notes" track (3).
std::string file(const std::string& clusters) {
    std::string tracks = el({0x16, 0x54, 0xAE, 0x6B},
                            track(1, 1, "") + track(2, 0x11, "calibration") + track(3, 0x11, "notes"));
    return el({0x1A, 0x45, 0xDF, 0xA3}, "") + el({0x18, 0x53, 0x80, 0x67}, tracks + clusters);
}

std::string cluster(uint64_t time, const std::string& blocks) {
    return el({0x1F, 0x43, 0xB6, 0x75}, uint_el({0xE7}, time) + blocks);
}

std::string simple(int trk, int16_t rel, const std::string& data) { return el({0xA3}, block(trk, rel, data)); }
std::string group(int trk, int16_t rel, const std::string& data) {
    return el({0xA0}, el({0xA1}, block(trk, rel, data)) + uint_el({0x9B}, 1));
}

}  // namespace

TEST(ReplayReader, JsonTakesNonFiniteTokensOutsideStrings) {
    Json j = parse_json(R"({"a":NaN,"b":[Infinity,-Infinity],"s":"NaN Infinity","n":-1.5})");
    EXPECT_TRUE(std::isnan(j["a"].get<double>()));
    EXPECT_EQ(j["b"][0].get<double>(), INFINITY);
    EXPECT_EQ(j["b"][1].get<double>(), -INFINITY);
    EXPECT_EQ(j["s"].get<std::string>(), "NaN Infinity");
    EXPECT_EQ(j["n"].get<double>(), -1.5);
    EXPECT_EQ(parse_json(R"({"k":"a\"NaN"})")["k"].get<std::string>(), "a\"NaN");
    // Key order is kept.
    EXPECT_EQ(parse_json(R"({"z":1,"a":2})").begin().key(), "z");
}

TEST(ReplayReader, JsonRejectsBadText) {
    for (const char* bad : {"{bad", "", "[1,]", "\xff\xfe", "{\"a\":\"\xc3\x28\"}", "nan", "{\"a\":NaNx}"})
        EXPECT_ANY_THROW(parse_json(bad)) << bad;
}

TEST(ReplayReader, ScannerReadsMetadataAndVideoTimes) {
    std::string f = file(cluster(0, simple(1, 0, "J0") + group(2, 0, "{\"a\":1}") + simple(1, 0, "J1") +
                                        group(3, 5, "{}") + simple(1, 33, "J2")) +
                         cluster(1000, simple(1, -1, "J3") + simple(1, 2, "") + group(2, 40, "{\"a\":2}")));
    ScanResult r = scan_blocks_in_memory(f, {"calibration", "camera_state"}, true);
    EXPECT_EQ(r.video_track, 1);
    EXPECT_EQ(r.video, (std::vector<int64_t>{0, 0, 33, 999}));  // the empty block is not a frame
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0].ticks, 0);
    EXPECT_EQ(r.blocks[0].data, "{\"a\":1}");
    EXPECT_EQ(r.blocks[1].ticks, 1040);
    ASSERT_EQ(r.tracks.size(), 3u);
    EXPECT_EQ(r.tracks[1].name, "calibration");
    EXPECT_TRUE(scan_blocks_in_memory(f, {"calibration"}, false).video.empty());
}

TEST(ReplayReader, ScannerStopsQuietlyOnDamage) {
    std::string f = file(cluster(0, simple(1, 0, "J0") + simple(1, 10, "J1")) + cluster(500, simple(1, 0, "J2")));
    // Every cut gives a prefix of the frames, never more and never a block past the end.
    std::size_t last = 0;
    for (std::size_t cut = 0; cut <= f.size(); ++cut) {
        ScanResult r = scan_blocks_in_memory(f.substr(0, cut), {"calibration"}, true);
        ASSERT_LE(r.video.size(), 3u);
        EXPECT_GE(r.video.size(), last);  // more bytes never give fewer frames
        last = r.video.size();
    }
    EXPECT_EQ(last, 3u);
    // A size that overflows or points past the end ends the scan.
    std::string huge = file(el({0x1F, 0x43, 0xB6, 0x75}, uint_el({0xE7}, 0)));
    huge[huge.size() - 10] = char(0xff);
    EXPECT_NO_THROW(scan_blocks_in_memory(huge, {}, true));
    EXPECT_NO_THROW(scan_blocks_in_memory(std::string(64, '\0'), {}, true));
    EXPECT_NO_THROW(scan_blocks_in_memory(std::string(64, '\xff'), {}, true));
}

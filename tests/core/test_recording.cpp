// The recording core: JSON text as Python writes it, the YUYV transcode rule,
// and recordings read back with libavformat.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nyro/common/errors.hpp"
#include "nyro/common/json_text.hpp"
#include "nyro/recording/mkv_recorder.hpp"

using nyro::json_dumps_compact;
using nyro::json_dumps_indented;
using Json = nlohmann::ordered_json;

// Each row pairs a value with its exact text. Keys keep their insertion order (b before a), whole
// floats keep ".0", and everything outside printable ASCII is escaped: U+1F600 becomes the
// surrogate pair d83d de00, and a byte that is not UTF-8 becomes U+FFFD.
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

// Checks the reader through the writer, so a row fails if either of them changes. The integer -0
// loses its sign while the float -0.0 keeps it, 1e400 overflows to Infinity, and 1e-400 underflows
// to 0.0. Integers beyond 64 bits keep all their digits: 18446744073709551616 is one more than
// uint64_t can hold.
TEST(JsonText, ReadsLikePythonLoads) {
    using nyro::json_loads;
    // Text read back and written again, as json.dumps(json.loads(text), separators=(",", ":")) gives it.
    struct Case {
        const char* text;
        const char* again;
    } cases[] = {
        {" {\"b\": [1, -0, 2.5, 1E2, -0.0]} ", R"({"b":[1,0,2.5,100.0,-0.0]})"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"[-123456789012345678901234567890, 18446744073709551616, -9223372036854775809]",
         "[-123456789012345678901234567890,18446744073709551616,-9223372036854775809]"},
        {"[1e400, -1e400, 1e-400, NaN, Infinity, -Infinity]", "[Infinity,-Infinity,0.0,NaN,Infinity,-Infinity]"},
        {R"({"k": 1, "z": 2, "k": 3})", R"({"k":3,"z":2})"},
        {R"("\u00e9\ud83d\ude00\/\n")", R"("\u00e9\ud83d\ude00/\n")"},
        {"\"Cam\xc3\xa9ra\"", R"("Cam\u00e9ra")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_dumps_compact(json_loads(c.text)), c.again) << c.text;
    {
        // Many keys, one of them repeated: first place, last value, as a dict built from the text.
        std::string text = "{", again = "{";
        for (int k = 0; k < 40; ++k) {
            text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
            // Key k3 is expected once, in its original fourth place but already with -1, the value
            // that the text gives only at its very end.
            again += "\"k" + std::to_string(k) + "\":" + std::to_string(k == 3 ? -1 : k) + (k < 39 ? "," : "}");
        }
        text += "\"k3\":-1}";
        EXPECT_EQ(json_dumps_compact(json_loads(text)), again);
    }
    EXPECT_TRUE(nyro::is_json_big_int(json_loads("123456789012345678901234567890")));
    EXPECT_TRUE(json_loads("9223372036854775807").is_number_integer());
    // 2^64 - 1 is the largest value still stored as a plain number; the 30-digit one above needs
    // the big integer form.
    EXPECT_TRUE(json_loads("18446744073709551615").is_number_unsigned());
    for (const char* bad : {"", "01", "1.", ".5", "1e", "+1", "[1,]", "{\"a\":1,}", "{'a':1}", "nan", "-NaN",
                            "\"a\x01\"", "\"\xc3\x28\"", "\"\xed\xa0\x80\"", "\"\\ud800\"", "\"\\x\"",
                            "[1] [2]", "\"open", "tru"})
        EXPECT_THROW(json_loads(bad), nyro::ValueError) << bad;
    // The nesting limit is inclusive: with a limit of 3, three levels pass and four throw.
    EXPECT_NO_THROW(json_loads(std::string(3, '[') + std::string(3, ']'), 3));
    EXPECT_THROW(json_loads(std::string(4, '[') + std::string(4, ']'), 3), nyro::ValueError);
    // Without an explicit limit, very deep nesting must still end in a ValueError and not exhaust
    // the stack.
    EXPECT_THROW(json_loads(std::string(200000, '[')), nyro::ValueError);
}

// Empty objects and arrays stay on one line at any depth, and the text ends without a newline.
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

// True only for a YUYV stream whose mode has MJPG as a whole part between slashes, in upper or
// lower case. XMJPG shows that a substring is not enough, and an empty mode never transcodes.
TEST(Recording, TranscodeRule) {
    using nyro::recording::transcodes_yuyv;
    EXPECT_TRUE(transcodes_yuyv("YUYV", "1280x720@30/mjpg/stereo"));
    EXPECT_TRUE(transcodes_yuyv("YUYV", "MJPG"));
    EXPECT_FALSE(transcodes_yuyv("YUYV", "1280x720@30/YUYV/stereo"));
    EXPECT_FALSE(transcodes_yuyv("YUYV", "1280x720@30/XMJPG"));
    EXPECT_FALSE(transcodes_yuyv("YUYV", ""));
    EXPECT_FALSE(transcodes_yuyv("MJPG", "1280x720@30/MJPG/stereo"));
}

// --- recordings read back with libavformat ------------------------------------------------

extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "nyro/common/errors.hpp"
#include "nyro/recording/capture_director.hpp"

namespace {

namespace fs = std::filesystem;
using nyro::RawFrame;
using nyro::RawFramePtr;
using nyro::recording::CaptureDirector;
using nyro::recording::MkvRecorder;
using nyro::recording::RecorderConfig;

// Colour and circle position change with the index, so the payloads differ and a swapped or
// repeated frame shows up when bytes are compared.
std::vector<std::string> test_jpegs(int n, int w = 64, int h = 32) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        cv::Mat img(h, w, CV_8UC3, cv::Scalar(i * 7 % 255, 128, 255 - i * 5 % 255));
        cv::circle(img, {i % w, h / 2}, 5, cv::Scalar(0, 0, 0), -1);
        std::vector<uchar> buf;
        cv::imencode(".jpg", img, buf);
        out.emplace_back(buf.begin(), buf.end());
    }
    return out;
}

// Copies the payload into shared immutable storage, so the frame stays valid for as long as the
// recorder keeps it, whatever the caller does with its string.
RawFramePtr frame(const std::string& payload, int64_t pts_us, int64_t seq = 1) {
    return std::make_shared<const RawFrame>(
        RawFrame{std::make_shared<const std::string>(payload), pts_us, seq, std::nullopt});
}

// A copy of one packet, independent of libavformat's buffers. The timestamp is taken over in the
// stream's own time base without conversion, which is milliseconds for the files recorded here.
struct Packet {
    int stream;
    int64_t pts_ms;
    bool key;
    std::string data;
};

// What libavformat reads back: the context (for streams and tags) and every packet.
struct ReadBack {
    AVFormatContext* ctx = nullptr;
    std::vector<Packet> packets;

    explicit ReadBack(const std::string& path) {
        // On failure libavformat frees the context itself, and the destructor does not run after a
        // throwing constructor, so there is nothing left to close.
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("open failed");
        avformat_find_stream_info(ctx, nullptr);
        AVPacket* pkt = av_packet_alloc();
        // The loop ends at the end of the file and on a read error alike, so it is the tests'
        // packet counts that reveal a truncated file.
        while (av_read_frame(ctx, pkt) >= 0) {
            packets.push_back({pkt->stream_index, pkt->pts, (pkt->flags & AV_PKT_FLAG_KEY) != 0,
                               std::string(reinterpret_cast<const char*>(pkt->data), pkt->size)});
            // Drops the packet's buffer before the next read reuses the struct; the bytes were
            // already copied into the string.
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    ~ReadBack() { avformat_close_input(&ctx); }

    std::string tag(const char* key) const {
        const AVDictionaryEntry* e = av_dict_get(ctx->metadata, key, nullptr, 0);
        // A missing tag gives a readable mismatch in the test output instead of a null
        // dereference.
        return e ? e->value : "<absent>";
    }
    // Gives the index of the first stream with this title, or -1, which equals no real stream
    // index.
    int by_title(const char* title) const {
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVDictionaryEntry* e = av_dict_get(ctx->streams[i]->metadata, "title", nullptr, 0);
            if (e && std::string(e->value) == title) return int(i);
        }
        return -1;
    }
    std::vector<Packet> of(int stream) const {
        std::vector<Packet> out;
        for (const auto& p : packets)
            if (p.stream == stream) out.push_back(p);
        return out;
    }
};

// The gain is 1.0 in the fixed controls and 2.0 from the provider, so a test can tell which of the
// two a camera state packet came from.
RecorderConfig config(const std::string& path) {
    RecorderConfig c;
    c.path = path;
    c.width = 64;
    c.height = 32;
    c.clock_domain = "linux_monotonic";
    c.device_profile_payload = Json{{"serial_number", "SN"}, {"model_name", "Caméra"}, {"base_calibration", {{"a", 1.5}}}};
    c.t0_monotonic_ns_provider = [] { return std::optional<int64_t>(42); };
    c.camera_controls_provider = [] { return Json{{"gain", 2.0}}; };
    c.capture_mode_slug = "32x32@30/MJPG/stereo";
    c.camera_controls = Json{{"gain", 1.0}};
    c.camera_name = "Caméra";
    return c;
}

// The process id keeps test processes that run at the same time out of each other's files.
fs::path temp_dir() { return fs::temp_directory_path() / ("nyro_rec_" + std::to_string(::getpid())); }

fs::path temp_file(const std::string& name) {
    fs::create_directories(temp_dir());
    return temp_dir() / name;
}

struct RemoveTempDir : ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a failed cleanup cannot turn into a
        // test failure.
        fs::remove_all(temp_dir(), ec);
    }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the object, so nothing here may delete it.
[[maybe_unused]] auto* const g_remove_temp = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

}  // namespace

TEST(Recording, ThirtyFramesReadBackWithLibavformat) {
    auto jpegs = test_jpegs(30);
    std::string path = temp_file("thirty.mkv");
    MkvRecorder rec(config(path));
    rec.start();
    for (int i = 0; i < 30; ++i) {
        rec.feed(frame(jpegs[i], 3'000'000 + i * 33'333, i + 1));
        // Fed after the fourth frame but stamped one second after the first, later than the last
        // frame at 966,657 microseconds. It must keep that time and not take the one of its
        // neighbours.
        if (i == 3) rec.write_calibration_update(Json{{"patched", true}}, 3'000'000 + 1'000'000);
    }
    nyro::RecordingResult r = rec.stop();
    EXPECT_EQ(r.frames, 30);
    EXPECT_EQ(r.dropped, 0);

    ReadBack rb(path);
    ASSERT_EQ(rb.ctx->nb_streams, 4u);
    EXPECT_EQ(rb.ctx->streams[0]->codecpar->codec_id, AV_CODEC_ID_MJPEG);
    EXPECT_EQ(rb.ctx->streams[0]->codecpar->width, 64);
    EXPECT_EQ(rb.by_title("calibration"), 1);
    EXPECT_EQ(rb.by_title("camera_state"), 2);
    const AVStream* att = rb.ctx->streams[3];
    ASSERT_EQ(att->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_STREQ(av_dict_get(att->metadata, "filename", nullptr, 0)->value, "device_profile.json");
    // The attachment is the profile as indented JSON with the accent escaped, while the
    // CAMERA_NAME tag below carries the same name as plain UTF-8. For an attachment stream
    // libavformat hands over the file's content as extradata.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(att->codecpar->extradata), att->codecpar->extradata_size),
              "{\n  \"serial_number\": \"SN\",\n  \"model_name\": \"Cam\\u00e9ra\",\n  \"base_calibration\": {\n"
              "    \"a\": 1.5\n  }\n}");
    EXPECT_EQ(rb.tag("RECORDING_SCHEMA_VERSION"), "3");
    EXPECT_EQ(rb.tag("CAMERA_NAME"), "Caméra");
    EXPECT_EQ(rb.tag("CAPTURE_MODE"), "32x32@30/MJPG/stereo");
    EXPECT_EQ(rb.tag("RECORD_T0_HOST_MONOTONIC_NS"), "42");
    EXPECT_NE(rb.tag("RECORD_T0_UNIX_EPOCH_NS"), "0");

    auto video = rb.of(0);
    ASSERT_EQ(video.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        // Equal bytes show that the JPEG data is stored as it came, without being encoded again.
        EXPECT_EQ(video[i].data, jpegs[i]) << i;
        EXPECT_TRUE(video[i].key);
        // Times count from the first frame's 3,000,000 microseconds and are rounded to the nearest
        // millisecond: frame 2 is at 66.666, so 67, where truncation would give 66.
        EXPECT_EQ(video[i].pts_ms, std::llround(i * 33.333)) << i;
    }
    auto cal = rb.of(1);
    ASSERT_EQ(cal.size(), 1u);
    EXPECT_EQ(cal[0].data, R"({"patched":true})");
    EXPECT_EQ(cal[0].pts_ms, 1000);
    auto state = rb.of(2);
    // The controls from the configuration come first, then those from the provider, both at time
    // zero.
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0].data, R"({"gain":1.0})");
    EXPECT_EQ(state[1].data, R"({"gain":2.0})");
    EXPECT_EQ(state[0].pts_ms, 0);
    EXPECT_EQ(state[1].pts_ms, 0);
}

namespace {

// A source whose pump is the test: emit() hands a frame to the fan-out.
class TestSource final : public nyro::sources::FrameSource {
public:
    // The live flag is the only difference between the two kinds of source that the director is
    // tried with.
    explicit TestSource(bool live) : live_(live) {}
    bool is_live() const override { return live_; }
    std::optional<int64_t> t0_monotonic_ns() const override { return 1000; }
    std::optional<std::string> mode_slug() const override { return std::string("32x32@30/MJPG/stereo"); }
    std::string fourcc() const override { return "mjpg"; }
    void emit(const RawFramePtr& raw) { dispatch_fanout(raw, log_); }
    // Says whether anything is registered, not how many; the tests use it to see that the director
    // has unhooked itself.
    int registrations() const { return has_fanout() ? 1 : 0; }

private:
    bool live_;
    nyro::log::Logger log_{"test.source"};
};

nyro::DeviceProfile test_info() {
    nyro::DeviceProfile p;
    p.os_id = "/dev/video7";
    p.camera_name = "cam";
    p.width = 64;
    p.height = 32;
    p.clock_domain = "linux_monotonic";
    return p;
}

}  // namespace

// Every frame is offered twice, through the source's fan-out and through feed_worker_rate. Six
// frames in the file, not twelve, show that the director takes exactly one of the two paths, for a
// live source as well as for a replayed one.
TEST(Recording, DirectorFeedsEachFrameByOnePath) {
    auto jpegs = test_jpegs(6);
    for (bool live : {true, false}) {
        auto src = std::make_shared<TestSource>(live);
        int snapshots = 0;
        CaptureDirector d(src, [] { return std::optional<nyro::DeviceProfile>(test_info()); },
                          [&] { ++snapshots; return Json{{"gain", 3.0}}; });
        std::string path = temp_file(live ? "live.mkv" : "replay.mkv");
        d.start(path, std::nullopt, Json{{"serial_number", "SN"}});
        EXPECT_EQ(snapshots, 1);
        // A second start on the same path is refused and must leave the running recording alone:
        // the six frames are read back from that very file.
        EXPECT_THROW(d.start(path, std::nullopt, Json::object()), nyro::RuntimeError);
        std::thread pump([&] {
            for (int i = 0; i < 6; ++i) {
                auto f = frame(jpegs[i], i * 40'000, i + 1);
                src->emit(f);
                d.feed_worker_rate(f);
            }
        });
        pump.join();
        nyro::RecordingResult r = d.stop();
        EXPECT_EQ(r.frames, 6) << live;
        // After the stop the director is idle again: no hook on the source, no status, and another
        // stop is an error.
        EXPECT_EQ(src->registrations(), 0);
        EXPECT_FALSE(d.status().has_value());
        EXPECT_THROW(d.stop(), nyro::RuntimeError);
        ReadBack rb(path);
        auto video = rb.of(0);
        ASSERT_EQ(video.size(), 6u);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(video[i].data, jpegs[i]);
        EXPECT_EQ(rb.tag("RECORD_T0_HOST_MONOTONIC_NS"), "1000");
    }
}

TEST(Recording, DirectorRefusesWithoutStreamInfoAndOntoItsOwnInput) {
    auto src = std::make_shared<TestSource>(false);
    std::optional<nyro::DeviceProfile> info;
    // The profile is captured by reference, so the assignment further down changes what the same
    // director sees at its next start.
    CaptureDirector d(src, [&] { return info; }, [] { return Json::object(); });
    EXPECT_THROW(d.start(temp_file("none.mkv").string(), std::nullopt, Json::object()), nyro::RuntimeError);
    fs::path played = temp_file("played.mkv");
    { std::ofstream(played) << "recorded"; }
    // With the file itself as the source's id, a recording to that path would overwrite its own
    // input.
    info = test_info();
    info->os_id = played.string();
    EXPECT_THROW(d.start(played.string(), std::nullopt, Json::object()), nyro::ValueError);
    EXPECT_FALSE(d.is_running());
    EXPECT_EQ(src->registrations(), 0);
    // Still the 8 bytes of "recorded": the refusal comes before the output is opened, which would
    // have truncated the file.
    EXPECT_EQ(fs::file_size(played), 8u);
}

TEST(Recording, ConcurrentProducersAndStop) {
    // Two feeders, a calibration writer and a status reader run while the
    // recording stops: every frame is written or counted, nothing is lost silently.
    auto jpegs = test_jpegs(4);
    std::string path = temp_file("concurrent.mkv");
    RecorderConfig cfg = config(path);
    // A queue this short can fill up with two feeders running, so the count has to add up with
    // dropped frames as well.
    cfg.max_queue = 8;
    MkvRecorder rec(cfg);
    rec.start();
    // The first frame is in before the race starts, so the file has its time origin.
    rec.feed(frame(jpegs[0], 0));
    while (rec.status().frames_written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> go{true};
    // Starts at 1 for the frame fed above. Both feeders are joined before the stop, so with the
    // recorder running throughout it ends at 1 + 2 * 200 = 401.
    std::atomic<int64_t> fed{1};
    auto feeder = [&](int64_t base) {
        for (int i = 0; i < 200; ++i) {
            if (rec.is_running()) ++fed;
            rec.feed(frame(jpegs[i % 4], base + i * 1000, i + 1));
        }
    };
    std::thread a(feeder, 0), b(feeder, 0);
    // This thread and the status reader loop until go is cleared, which happens only after stop
    // has returned, so their calls overlap the stop and go on after it.
    std::thread cal([&] {
        for (int i = 0; go; ++i) {
            rec.write_calibration_update(Json{{"i", i}}, i);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread reader([&] {
        while (go) {
            nyro::RecordingStatus s = rec.status();
            EXPECT_GE(s.frames_written, 0);
        }
    });
    a.join();
    b.join();
    nyro::RecordingResult r = rec.stop();
    // Has to come before the two joins, since both loops would otherwise never end.
    go = false;
    cal.join();
    reader.join();
    EXPECT_EQ(r.frames + r.dropped, fed.load());
    ReadBack rb(path);
    // The frames reported as written are the ones really in the file; dropped ones are counted
    // apart.
    EXPECT_EQ(int64_t(rb.of(0).size()), r.frames);
}

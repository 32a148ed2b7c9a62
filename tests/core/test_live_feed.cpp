// The live pump from C++: a Matroska file (an ending stream) and a paced lavfi
// source stand in for the camera.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "nyro/common/errors.hpp"
#include "nyro/live/live_feed.hpp"

using namespace nyro;
using namespace nyro::live;
using namespace std::chrono_literals;

namespace {

std::string ten_frame_file() {
    static std::string path = [] {
        auto p = std::filesystem::temp_directory_path() / ("nyro_live_" + std::to_string(::getpid()) + ".mkv");
        std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=64x32:r=30 -frames:v 10 "
                          "-c:v mjpeg -f matroska -y " + p.string();
        if (std::system(cmd.c_str()) != 0) return std::string();
        return p.string();
    }();
    return path;
}

void open_into(LiveFeed& f, const std::string& url, const std::string& fmt) {
    auto in = CaptureInput::open(url, fmt, {});
    f.set_input(in);
    f.set_stream_selected(in->select_video_stream());
    f.start_pump(64, 32, nullptr);
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

}  // namespace

TEST(LiveFeedCore, TenFrameFileAndReopen) {
    std::string file = ten_frame_file();
    ASSERT_FALSE(file.empty()) << "ffmpeg could not write the test file";
    LiveFeed f;
    EXPECT_THROW(f.grab(0.0), RuntimeError);
    std::vector<int64_t> seen;
    std::mutex mu;
    auto cb = std::make_shared<const sources::FanoutFn>([&](const RawFramePtr& r) {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(r->sequence);
    });
    f.add_fanout(cb, &seen);
    f.add_fanout(cb, &seen);
    open_into(f, file, "matroska");
    ASSERT_TRUE(wait_for([&] { return !f.pump_alive(); }));
    EXPECT_EQ(f.get_pump_stats(), std::make_pair(int64_t(10), int64_t(9)));
    EXPECT_EQ(f.get_pump_stats(), std::make_pair(int64_t(0), int64_t(0)));
    EXPECT_EQ(f.t0_monotonic_ns(), 0);
    RawFramePtr last = f.grab(1.0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->sequence, 10);
    EXPECT_EQ(last->pts_us, 300000);
    EXPECT_FALSE(f.grab(0.01));
    {
        std::lock_guard<std::mutex> lk(mu);
        ASSERT_EQ(seen.size(), 20u);
        EXPECT_EQ(seen.front(), 1);
        EXPECT_EQ(seen.back(), 10);
    }
    EXPECT_TRUE(f.remove_fanout(&seen));  // one of the two registrations
    f.close();
    f.close();
    EXPECT_THROW(f.grab(0.0), RuntimeError);

    open_into(f, file, "matroska");
    ASSERT_TRUE(wait_for([&] { return !f.pump_alive(); }));
    RawFramePtr again = f.grab(1.0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sequence, 20);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen.size(), 30u);
}

TEST(LiveFeedCore, CloseWakesGrabAndStopsPacedPump) {
    LiveFeed f;
    open_into(f, "testsrc2=s=64x32:r=1,realtime=limit=30", "lavfi");
    ASSERT_TRUE(f.grab(10.0));  // the first frame comes at once, the next after a second
    std::atomic<bool> returned{false};
    RawFramePtr got;
    std::thread waiter([&] {
        got = f.grab(5.0);
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    std::thread closer([&] { f.close(); });
    ASSERT_TRUE(wait_for([&] { return returned.load(); }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    waiter.join();
    closer.join();
    EXPECT_FALSE(got);
    EXPECT_FALSE(f.pump_alive());
}

TEST(LiveFeedCore, BadInputs) {
    EXPECT_THROW(CaptureInput::open("/nonexistent/file.mkv", "matroska", {}), RuntimeError);
    EXPECT_THROW(CaptureInput::open("x", "no-such-format", {}), RuntimeError);
    auto in = CaptureInput::open("sine=d=0.1", "lavfi", {});
    EXPECT_THROW(in->select_video_stream(), IndexError);
    in->close();
    Packet p;
    EXPECT_EQ(in->read(p), CaptureInput::Read::Closed);
}

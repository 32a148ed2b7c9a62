// The replay engine from C++: transport while the pump runs, and close racing
// with consumers. Recordings are made with the ffmpeg command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "nyro/common/errors.hpp"
#include "nyro/replay/replay_feed.hpp"

using namespace nyro::replay;
namespace fs = std::filesystem;

namespace {

// 40 frames, 10 ms apart.
const std::string& recording() {
    // The static is initialised once per process, so ffmpeg encodes one file and all tests here
    // replay it. The process id in the directory name keeps test runs that overlap from writing
    // the same file. A failed command gives an empty path, which SetUp turns into a skip.
    static const std::string path = [] {
        fs::path dir = fs::temp_directory_path() / ("nyro_replay_playback_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::string out = (dir / "rec.mkv").string();
        // At rate=100 frame n has the timestamp n * 10000 us, so the last of the 40 frames, index
        // 39, is at 390000 us.
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=32x16:rate=100 -frames:v 40 -c:v mjpeg \"" +
                          out + "\"";
        if (std::system(cmd.c_str()) != 0) return std::string();
        return out;
    }();
    return path;
}

// The timeout counts only outside every_frame mode; in that mode grab gets 0 whatever the caller
// passed.
nyro::RawFramePtr grab_next(Playback& p, double timeout) {
    if (p.replay_mode() == "every_frame") return p.grab(0);
    return p.grab(timeout);
}

}  // namespace

// The parameter is the replay mode, handed to Playback as its second constructor argument, so each
// test runs once per mode.
class ReplayPlayback : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (recording().empty()) GTEST_SKIP() << "ffmpeg is not available";
    }
};

TEST_P(ReplayPlayback, PausedTransportGivesExactFrames) {
    auto p = std::make_shared<Playback>(recording(), GetParam(), true, true);
    // Pausing before open means that no frame plays by itself, so what the grabs below return
    // comes from a seek or a step.
    p->pause();
    p->open();
    ASSERT_EQ(p->frame_pts().size(), 40u);
    // The targets jump forwards and backwards and include both ends, 39 and 0.
    for (int64_t target : {5, 17, 3, 39, 0, 22}) {
        ASSERT_TRUE(p->seek_relative_us(double(target) * 10000));
        auto r = grab_next(*p, 5.0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->pts_us, target * 10000);
        EXPECT_EQ(r->source_frame_idx, target);
        // A seek while paused yields one frame and no more. After the seek to 5 this grab is
        // empty, and frame 6 comes only with the step below.
        EXPECT_FALSE(grab_next(*p, 0.1));
        p->step_one_forward();
        r = grab_next(*p, 5.0);
        if (target < 39) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->source_frame_idx, target + 1);
        } else {
            EXPECT_FALSE(r);  // at the last frame the step does nothing
        }
    }
    p->close();
}

TEST_P(ReplayPlayback, SeeksAndStepsWhilePlayingFromAnotherThread) {
    auto p = std::make_shared<Playback>(recording(), GetParam(), true, true);
    p->open();
    std::atomic<bool> done{false};
    std::atomic<int> frames{0};
    // The consumer borrows p, done and frames by reference, so it has to be joined before they go
    // out of scope.
    std::thread consumer([&] {
        while (!done) {
            auto r = grab_next(*p, 0.05);
            if (r) {
                ++frames;
                EXPECT_GE(r->sequence, 1);
                EXPECT_TRUE(r->payload && r->payload->size() > 2);
            }
        }
    });
    for (int i = 0; i < 60; ++i) {
        switch (i % 5) {
            // This case runs for i = 0, 5, 10 and so on, which gives the targets 0, 35, 30, 25
            // down to 5 and then 0 again: mostly backward jumps, all inside the 40 frames.
            case 0: p->seek_relative_us(double((i * 7) % 40) * 10000); break;
            case 1: p->pause(); break;
            case 2: p->step_one_forward(); break;
            case 3: p->step_one_backward(); break;
            case 4: p->resume(); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        (void)p->active_calibration();
        (void)p->list_camera_controls();
        (void)p->get_pump_stats();
    }
    p->resume();
    // Playback is running here, which gives the consumer time to receive frames before the count
    // is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    consumer.join();
    EXPECT_GT(frames.load(), 0);
    p->close();
}

TEST_P(ReplayPlayback, CloseWhileConsumersWait) {
    for (int round = 0; round < 5; ++round) {
        auto p = std::make_shared<Playback>(recording(), GetParam(), true, true);
        p->open();
        std::atomic<bool> stop{false};
        std::thread consumer([&] {
            while (!stop) {
                // An exception that leaves a thread function ends the process, so both threads
                // catch the error that calls on a closed playback may raise.
                try {
                    grab_next(*p, 0.05);
                } catch (const nyro::RuntimeError&) {
                    // "ReplayFeed not open" once closed
                }
            }
        });
        std::thread seeker([&] {
            while (!stop) {
                try {
                    p->seek_relative_us(0);
                } catch (const nyro::RuntimeError&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Close runs while both threads are still calling in, and they go on for another 10 ms
        // against the closed object.
        p->close();
        EXPECT_FALSE(p->is_open());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
        consumer.join();
        seeker.join();
        // Checked after both joins, when no further seek can arrive: the calls made after close
        // must not have started the pump again.
        EXPECT_FALSE(p->pump_running());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplayPlayback, ::testing::Values("realtime", "every_frame"));

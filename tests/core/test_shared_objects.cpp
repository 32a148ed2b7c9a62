// One calibration and one post-processor used from several threads at once, as Python threads
// and a pipeline worker may use them. Run under the thread sanitizer (scripts/sanitize.sh
// thread) these also show that every access is ordered.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "calibration_fixture.hpp"
#include "nyro/common/errors.hpp"
#include "nyro/common/state_lock.hpp"
#include "nyro/postprocess/filters.hpp"
#include "nyro/postprocess/native_views.hpp"
#include "nyro/postprocess/postprocessor.hpp"

using namespace nyro;
using test_fixtures::stereo;

namespace {

// Each thread gets its own copy of body and its index t. All are joined before the return, so a
// body may capture the caller's locals by reference.
template <class F>
void run_threads(int n, F body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
    for (auto& th : threads) th.join();
}

cv::Mat random_map(int h, int w, float lo, float hi) {
    cv::Mat d(h, w, CV_32F);
    cv::randu(d, lo, hi);
    return d;
}

// Gates that never change while frames flow.
class FixedGates final : public StreamGates {
public:
    // The answer depends on the name alone, so threads can ask at the same time without a lock.
    bool enabled(const std::string& name) override { return name != "raw" && name != "rectified"; }
};

// Hands the disparity map of the raw output over, cropped to the valid region.
class CropInference final : public InferenceView {
public:
    bool outputs_depth() override { return false; }
    cv::Mat postprocess(const std::any& raw, const CanvasLayoutRef& layout) override {
        const CanvasLayout& l = layout.get();
        // The crop is a view on the raw map's pixels, not a copy, so threads given the same raw
        // read one buffer. The any must hold a cv::Mat, otherwise any_cast throws.
        return std::any_cast<cv::Mat>(raw)(cv::Rect(int(l.pad_x), int(l.pad_y), int(l.valid_w), int(l.valid_h)));
    }
};

}  // namespace

TEST(SharedCalibration, ConvertsDepthFromSeveralThreadsAtOnce) {
    auto c = Calibration::from_dict_as<PinholeLensCalibration>(stereo());
    c->compute_canvas_remap(320, 240);
    std::vector<cv::Mat> disparities, depths, clouds;
    for (int i = 0; i < 4; ++i) {
        // Four sizes, from 60 x 80 to 150 x 200 rows by columns, with reference results computed
        // before any thread starts.
        disparities.push_back(random_map(60 + 30 * i, 80 + 40 * i, 0.0f, 40.0f));
        depths.push_back(c->disparity_to_depth(disparities.back()));
        clouds.push_back(c->depth_to_point_cloud(depths.back()));
    }
    // One slot per thread: each writes only its own element, so the counters need no atomics.
    std::vector<int> mismatches(8, 0);
    run_threads(8, [&](int t) {
        for (int round = 0; round < 40; ++round) {
            // In the same round threads 0 and 4 use the same map while thread 1 uses the next, so
            // equal and different sizes are converted side by side.
            const size_t i = size_t((t + round) % 4);
            cv::Mat depth = c->disparity_to_depth(disparities[i]);
            cv::Mat cloud = c->depth_to_point_cloud(depth);
            // The largest difference must be exactly zero, since the same input has to give the
            // same values however the threads interleave.
            if (cv::norm(depth, depths[i], cv::NORM_INF) != 0.0 || cv::norm(cloud, clouds[i], cv::NORM_INF) != 0.0)
                ++mismatches[size_t(t)];
        }
    });
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(SharedCalibration, ChangesRaceRemapsAndConversions) {
    auto c = Calibration::from_dict_as<PinholeLensCalibration>(stereo());
    c->compute_canvas_remap(320, 240);
    const cv::Mat eye(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    std::atomic<int> failures{0};
    // Six threads over three roles: two change the calibration, two remap and two read.
    run_threads(6, [&](int t) {
        for (int round = 0; round < 25; ++round) {
            try {
                switch (t % 3) {
                    case 0:  // changes: the rectification (which drops the canvas), then a new canvas
                        // The alpha cycles through 0, 0.5 and 1, and the canvas width below
                        // alternates between 256 and 320.
                        c->control_set("rectify_alpha", controls::Value(double(round % 3) / 2.0));
                        c->compute_canvas_remap(round % 2 ? 320 : 256, 240);
                        break;
                    case 1: {  // the canvas remap writes the calibration's own buffers
                        auto [l, r] = c->canvas_remap(eye, eye);
                        // The width depends on which change came last, so the check is only that
                        // both eyes come out at one common size.
                        if (l.type() != CV_8UC3 || !r || r->size() != l.size()) ++failures;
                        break;
                    }
                    default: {  // reads
                        cv::Mat d = random_map(200, 256, 1.0f, 30.0f);
                        cv::Mat cloud = c->depth_to_point_cloud(c->disparity_to_depth(d));
                        auto [rl, rr] = c->rectify(eye, eye);
                        if (cloud.size() != d.size() || rl.size() != eye.size()) ++failures;
                    }
                }
            } catch (const Error&) {
                // Between a change and the next canvas there is none: a clear refusal is right.
            } catch (const std::exception& e) {
                // Other exceptions are test failures. Catching them here also keeps them from
                // ending the process.
                ADD_FAILURE() << e.what();
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

TEST(SharedCalibration, AChangeInsideAReadIsRefusedNotDeadlocked) {
    StateLock lock;
    auto outer = lock.read();
    { auto again = lock.read(); }  // nested reads pass
    // The outer read guard is still held by this thread, so a write that waited for readers to
    // leave would wait for itself; the lock throws instead.
    EXPECT_THROW({ auto w = lock.write(); }, RuntimeError);
    // A second lock is needed because the first stays read-locked until the test ends.
    StateLock other;
    auto w = other.write();
    { auto r = other.read(); auto w2 = other.write(); }  // anything nests inside a write
}

TEST(SharedPostprocessor, ProcessesFramesFromSeveralThreads) {
    auto cal = Calibration::from_dict_as<PinholeLensCalibration>(stereo());
    // The canvas has to exist before canvas_layout() is dereferenced below.
    cal->compute_canvas_remap(320, 240);
    auto range = std::make_shared<DepthRangeFilter>();
    range->control_set("enabled", true);
    auto speckle = std::make_shared<SpeckleFilter>();
    speckle->control_set("enabled", true);
    CalibrationPtr view = calibration_view(cal);
    Postprocessor pp([view] { return view; }, std::make_shared<CropInference>(),
                     std::vector<FilterPtr>{speckle, range}, std::make_shared<FixedGates>());
    const CanvasLayout layout = *cal->canvas_layout();
    std::vector<cv::Mat> raws;
    std::vector<FramePacket> expected;
    for (int i = 0; i < 4; ++i) {
        // The lower bound rises with i, from 2 to 5, so the four inputs have different value
        // ranges.
        raws.push_back(random_map(240, 320, 2.0f + float(i), 40.0f));
        // These packets are made on one thread, before the others start, and serve as the
        // reference.
        expected.push_back(*pp.process(std::any(raws.back()), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, i));
    }
    std::atomic<int> mismatches{0};
    run_threads(4, [&](int t) {
        for (int round = 0; round < 30; ++round) {
            const int i = (t + round) % 4;
            auto p = pp.process(std::any(raws[size_t(i)]), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, i);
            // The null tests come first because the later terms dereference the packet and its
            // maps. The column count shows that the crop to the valid region took place.
            if (!p || !p->depth || !p->point_cloud || p->depth->cols != layout.valid_w ||
                cv::norm(*p->depth, *expected[size_t(i)].depth, cv::NORM_INF) != 0.0 ||
                cv::norm(*p->point_cloud, *expected[size_t(i)].point_cloud, cv::NORM_INF) != 0.0)
                ++mismatches;
        }
    });
    EXPECT_EQ(mismatches.load(), 0);
}

// The pipeline worker from C++ alone: starts from several threads, a stop from the worker's
// first call, handlers off the worker, and frames in flight across a calibration change.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "calibration_fixture.hpp"
#include "nyro/common/errors.hpp"
#include "nyro/pipeline/range_chain.hpp"

using namespace nyro;
using namespace nyro::pipeline;

namespace {

constexpr int kEyeW = 64, kEyeH = 48;

std::shared_ptr<Calibration> rig(double baseline_m) {
    Json d = test_fixtures::stereo(0.0, kEyeW, kEyeH);
    for (auto& cam : d["cameras"]) {
        auto& p = cam["model"]["ptr_wrapper"]["data"]["parameters"];
        p["f"]["val"] = 50.0;
        p["cx"]["val"] = kEyeW / 2.0;
        p["cy"]["val"] = kEyeH / 2.0;
        p["k1"]["val"] = 0.0;
    }
    d["cameras"][1]["transform"]["translation"]["x"] = -baseline_m;
    return Calibration::from_dict_as<PinholeLensCalibration>(d);
}

// Serves `frames` frames (decoded without a payload); the calibration it reports changes to
// `after` with frame `change_at`. `on_grab` runs on the worker at every grab.
class Source final : public sources::FrameSource {
public:
    explicit Source(int frames, std::shared_ptr<Calibration> cal) : left_(frames), cal_(std::move(cal)) {}
    std::optional<DeviceProfile> open() override {
        ++opened;
        DeviceProfile p;
        p.width = 2 * kEyeW;
        p.height = kEyeH;
        return p;
    }
    void close() override { ++closed; }
    RawFramePtr grab(double) override {
        if (on_grab) on_grab();
        std::lock_guard lk(mu_);
        if (left_ == 0) {
            if (on_empty) on_empty();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return nullptr;
        }
        --left_;
        auto raw = std::make_shared<RawFrame>();
        raw->sequence = ++seq_;
        raw->pts_us = 1000 * seq_;
        if (after && seq_ == change_at) cal_ = after;
        return raw;
    }
    std::optional<cv::Mat> decode_to_bgr(const RawFrame& raw) override {
        return cv::Mat(kEyeH, 2 * kEyeW, CV_8UC3, cv::Scalar::all(double(raw.sequence % 200)));
    }
    std::shared_ptr<Calibration> base_calibration() const override {
        std::lock_guard lk(mu_);
        return cal_;
    }

    std::atomic<int> opened{0}, closed{0};
    std::function<void()> on_grab, on_empty;
    std::shared_ptr<Calibration> after;
    int64_t change_at = 0;

private:
    mutable std::mutex mu_;
    int left_;
    int64_t seq_ = 0;
    std::shared_ptr<Calibration> cal_;
};

class CropView final : public InferenceView {
public:
    bool outputs_depth() override { return false; }
    cv::Mat postprocess(const std::any& raw, const CanvasLayoutRef& layout) override {
        const CanvasLayout& l = layout.get();
        return std::any_cast<cv::Mat>(raw)(cv::Rect(int(l.pad_x), int(l.pad_y), int(l.valid_w), int(l.valid_h)));
    }
};

// Answers every submission with a flat disparity of 4 px, at once or `lag` submissions later.
class Inference final : public PipelineInference {
public:
    explicit Inference(int lag = 0) : lag_(lag) {}
    std::string label() override { return "test"; }
    inference::CanvasSize input_size() override { return {48, 64}; }
    void warmup() override {}
    void set_intrinsics(double, double, double, double) override {}
    FuturePtr submit(const cv::Mat& l, const std::optional<cv::Mat>&) override {
        std::lock_guard lk(mu_);
        auto f = std::make_shared<EventFuture>();
        pending_.emplace_back(f, cv::Mat(l.rows, l.cols, CV_32F, cv::Scalar(4.0f)));
        while (int(pending_.size()) > lag_) complete_one();
        return f;
    }
    void flush() {
        std::lock_guard lk(mu_);
        while (!pending_.empty()) complete_one();
    }
    void shutdown() override {}
    controls::Value control_set(const std::string&, const controls::Value& v) override { return v; }
    InferencePtr view() override { return view_; }

private:
    void complete_one() {
        pending_.front().first->set_result(std::any(pending_.front().second));
        pending_.erase(pending_.begin());
    }
    int lag_;
    std::mutex mu_;
    std::vector<std::pair<std::shared_ptr<EventFuture>, cv::Mat>> pending_;
    InferencePtr view_ = std::make_shared<CropView>();
};

std::shared_ptr<RangeChain> chain(std::shared_ptr<Source> src, std::shared_ptr<Inference> inf, int64_t depth = 2) {
    Parts parts;
    parts.source = src;
    parts.inference = inf;
    parts.base_calibration = src->active_calibration()->clone();
    parts.pipeline_depth = depth;
    parts.max_output_queue = 0;
    parts.gates = {false, false, true, true, false};
    return std::make_shared<RangeChain>(std::move(parts), controls::Value(std::string("drop_oldest")));
}

template <class Pred>
bool eventually(Pred p, double seconds = 5.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p();
}

}  // namespace

TEST(RangeChainCore, ConcurrentStartsMakeOneWorker) {
    for (int round = 0; round < 20; ++round) {
        auto src = std::make_shared<Source>(5, rig(0.06));
        auto rc = chain(src, std::make_shared<Inference>());
        std::atomic<int> ready{0}, started{0}, refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < 8) std::this_thread::yield();
                try {
                    rc->start(rc);
                    ++started;
                } catch (const RuntimeError& e) {
                    EXPECT_STREQ(e.what(), "pipeline already running");
                    ++refused;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), 7);
        EXPECT_EQ(src->opened.load(), 1);
        rc->stop(5.0);
        EXPECT_FALSE(rc->is_running());
    }
}

TEST(RangeChainCore, AStopFromTheWorkersFirstCallAlwaysReachesIt) {
    // The stop once came before start had stored the worker and was lost; 100 runs would meet it.
    for (int run = 0; run < 100; ++run) {
        auto src = std::make_shared<Source>(5, rig(0.06));
        auto rc = chain(src, std::make_shared<Inference>());
        std::weak_ptr<RangeChain> weak = rc;
        std::atomic<bool> asked{false};
        src->on_grab = [&] {
            if (!asked.exchange(true))
                if (auto me = weak.lock()) me->stop(5.0);
        };
        rc->start(rc);
        ASSERT_TRUE(eventually([&] { return !rc->is_running() && src->closed.load() == 1; })) << "run " << run;
        // A worker that stopped itself finishes its turn on its own; it lets go of the pipeline
        // as it ends, and must be gone before the next run (or the test's exit) reuses the state.
        rc.reset();
        ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "run " << run;
    }
}

TEST(RangeChainCore, BuiltinHandlersRefuseOtherThreads) {
    auto src = std::make_shared<Source>(0, rig(0.06));
    auto rc = chain(src, std::make_shared<Inference>());
    SetPipelineControlCommand photo("photo_mode", true);
    EXPECT_THROW(rc->run_builtin_handler(photo), RuntimeError);  // before start: no worker at all
    rc->start(rc);
    EXPECT_THROW(rc->run_builtin_handler(photo), RuntimeError);
    EXPECT_FALSE(rc->photo_mode());
    // Queued, the same command is applied by the worker.
    auto queued = std::make_shared<SetPipelineControlCommand>("photo_mode", true);
    rc->enqueue(queued);
    ASSERT_TRUE(queued->event()->wait(5.0));
    EXPECT_TRUE(rc->photo_mode());
    rc->stop(5.0);
}

TEST(RangeChainCore, FramesInFlightKeepTheCalibrationTheyWereRectifiedWith) {
    // The baseline goes from 0.06 to 0.09 m with the 6th frame. With the inference answering two
    // submissions late, frames 4 and 5 are in flight when the calibration changes.
    auto depths = [](int lag) {
        auto inf = std::make_shared<Inference>(lag);
        auto src = std::make_shared<Source>(10, rig(0.06));
        src->after = rig(0.09);
        src->change_at = 6;
        src->on_empty = [inf] { inf->flush(); };
        auto rc = chain(src, inf, 3);
        rc->start(rc);
        std::vector<float> out;
        for (int i = 0; i < 10; ++i) {
            auto p = rc->get(5.0);
            if (!p) break;
            EXPECT_EQ(p->frame_number, i);
            out.push_back(p->depth->at<float>(p->depth->rows / 2, p->depth->cols / 2));
        }
        rc->stop(5.0);
        return out;
    };
    const std::vector<float> at_once = depths(0), later = depths(2);
    ASSERT_EQ(at_once.size(), 10u);
    EXPECT_EQ(later, at_once);
    EXPECT_NEAR(at_once[5] / at_once[4], 1.5, 1e-3);  // the change itself takes effect with its frame
    EXPECT_FLOAT_EQ(at_once[0], at_once[4]);
}

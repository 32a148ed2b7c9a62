#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "nyro/common/cache_dir.hpp"
#include "nyro/common/errors.hpp"
#include "nyro/inference/cascade_match.hpp"
#include "nyro/inference/lean_match.hpp"
#include "nyro/inference/mono_models.hpp"

using namespace nyro;
using namespace nyro::inference;

namespace {

cv::Mat noise(int h, int w, int seed) {
    cv::Mat m(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// An engine that keeps the blobs of every frame until it is told to finish,
// as a real one does while an inference is in flight.
class HoldingEngine : public InferenceEngine {
public:
    HoldingEngine() : InferenceEngine("in-memory") {}
    FuturePtr submit(const std::vector<cv::Mat>& blobs) override {
        held.push_back(blobs);
        auto f = std::make_shared<EventFuture>();
        pending.push_back(f);
        return f;
    }
    void shutdown() override {
        for (auto& f : pending) f->set_result(std::any(cv::Mat(1, 1, CV_32F, cv::Scalar(1))));
        pending.clear();
        ++shutdowns;
    }
    std::vector<std::vector<cv::Mat>> held;
    std::vector<std::shared_ptr<EventFuture>> pending;
    int shutdowns = 0;
};

}  // namespace

TEST(CascadeFull, HalfSizeParametersAreBuiltOncePerCanvasSize) {
    CascadeMatchFullInference inf({240, 320}, {}, "iter2-240x320");
    inf.setup();
    EXPECT_FALSE(inf.half_canvas());
    EXPECT_EQ(inf.params_full(), raw_rgb_blob_params());
    cv::Mat c = noise(240, 320, 1);
    inf.preprocess(c, c);
    ASSERT_TRUE(inf.half_canvas());
    EXPECT_EQ(*inf.half_canvas(), (CanvasSize{240, 320}));
    EXPECT_EQ(inf.params_half()->size, cv::Size(160, 120));
    auto first = *inf.params_half();
    inf.preprocess(c, c);
    EXPECT_EQ(*inf.params_half(), first);
    cv::Mat odd = noise(241, 321, 2);
    auto blobs = inf.preprocess(odd, odd);
    EXPECT_EQ(*inf.half_canvas(), (CanvasSize{241, 321}));
    EXPECT_EQ(inf.params_half()->size, cv::Size(160, 120));
    ASSERT_EQ(blobs.size(), 4u);
    EXPECT_EQ(blobs[0].size[2], 120);
    EXPECT_EQ(blobs[2].size[2], 241);
}

TEST(NeuralBlobs, BuffersInFlightAreNeverOverwritten) {
    LeanMatchInference inf({32, 48}, {}, "s");
    inf.setup();
    auto engine = std::make_shared<HoldingEngine>();
    inf.set_engine(engine);
    cv::Mat a = noise(32, 48, 3), b = noise(32, 48, 4);
    inf.submit(a, a);
    std::vector<cv::Mat> reference = {engine->held[0][0].clone()};
    for (int i = 0; i < 6; ++i) inf.submit(b, b);  // more frames in flight than the pool keeps
    EXPECT_EQ(cv::norm(engine->held[0][0], reference[0], cv::NORM_INF), 0.0);
    for (size_t i = 1; i < engine->held.size(); ++i) EXPECT_NE(engine->held[i][0].data, engine->held[0][0].data);
    // Once the engine lets the frames go, the pooled buffers serve the next frames.
    std::set<const uchar*> pooled;
    for (size_t i = 0; i < 4; ++i) pooled.insert(engine->held[i][0].data);
    engine->held.clear();
    EXPECT_TRUE(pooled.count(inf.preprocess(a, a)[0].data));
}

TEST(NeuralOutputs, ShapesOfLowRankArraysAndLists) {
    EXPECT_EQ(shape_text({}), "()");
    EXPECT_EQ(shape_text({5}), "(5,)");
    EXPECT_EQ(shape_text({1, 2, 240, 320}), "(1, 2, 240, 320)");
    EXPECT_EQ(squeeze_shape({1, 256, 1, 512}), (std::vector<int64_t>{256, 512}));

    LeanMatchInference lean({4, 6}, {}, "s");
    CanvasLayout whole{1.0, 6, 4, 0, 0, 4, 6};
    try {
        lean.postprocess(std::any(LowRankArray{cv::Mat(1, 6, CV_32F, cv::Scalar(0)), {6}}), whole);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "model output shape (6,) does not yield a 2D map after squeeze (got (6,))");
    }
    // A list of one array reads as an array with a leading axis of 1.
    cv::Mat map(4, 6, CV_32F, cv::Scalar(3));
    cv::Mat out = lean.postprocess(std::any(std::vector<cv::Mat>{map}), whole);
    EXPECT_EQ(out.size(), cv::Size(6, 4));
    CascadeMatchCoarseInference coarse({4, 6}, {}, "s");
    const int dims[4] = {1, 2, 4, 6};
    try {
        coarse.postprocess(std::any(std::vector<cv::Mat>{cv::Mat(4, dims, CV_32F)}), whole);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "cascade-match-coarse expects raw output shape (1, 2, H, W); got (1, 1, 2, 4, 6)");
    }
}

TEST(NeuralEngine, AReplacedEngineFinishesItsWorkBeforeItGoes) {
    LeanMatchInference inf({32, 48}, {}, "s");
    inf.setup();
    auto first = std::make_shared<HoldingEngine>();
    inf.set_engine(first);
    cv::Mat c = noise(32, 48, 5);
    FuturePtr pending = inf.submit(c, c);
    EXPECT_FALSE(pending->done());
    inf.set_engine(first);  // the same engine again: nothing replaced
    EXPECT_EQ(first->shutdowns, 0);
    auto second = std::make_shared<HoldingEngine>();
    inf.set_engine(second);
    EXPECT_EQ(first->shutdowns, 1);
    EXPECT_TRUE(pending->done());  // completed by the old engine, not dropped
    EXPECT_EQ(std::any_cast<cv::Mat>(pending->result()).at<float>(0, 0), 1.0f);
    inf.shutdown();
    EXPECT_EQ(second->shutdowns, 1);
    EXPECT_FALSE(inf.engine());
    inf.shutdown();
    EXPECT_EQ(second->shutdowns, 1);
}

TEST(NeuralEngine, ConcurrentWarmupsBuildOneEngine) {
    auto root = std::filesystem::temp_directory_path() / ("nyro-neural-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "net_32x48");
    std::ofstream(root / "net_32x48" / "model.onnx") << "stand-in";
    set_cache_dir(root);
    std::atomic<int> builds{0};
    set_engine_factory([&](const EngineRequest&) {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::make_shared<HoldingEngine>();
    });
    LeanMatchInference inf({32, 48}, {ModelFile{"net_32x48", "model.onnx", std::nullopt}}, "s-32x48");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { inf.warmup(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    auto engine = inf.engine();
    inf.warmup();  // warm already: the engine stays
    EXPECT_EQ(inf.engine(), engine);
    inf.shutdown();
    inf.warmup();  // after a shutdown a new engine is built
    EXPECT_EQ(builds.load(), 2);
    EXPECT_NE(inf.engine(), engine);
    set_engine_factory(nullptr);
    set_cache_dir(std::nullopt);
    std::filesystem::remove_all(root);
}

TEST(Geomono, FocalLengthsThatAreNotFiniteAndPositiveKeepThePreviousOne) {
    GeomonoLiteInference inf({504, 504}, {}, "v");
    inf.setup();
    EXPECT_EQ(inf.input_size(), (CanvasSize{504, 504}));
    EXPECT_FALSE(inf.actual_focal_px());
    inf.set_intrinsics(500.0, 2000.0, 0, 0);
    EXPECT_DOUBLE_EQ(*inf.actual_focal_px(), 1000.0);
    for (auto [fx, fy] : std::vector<std::pair<double, double>>{{0.0, 1.0}, {-400.0, -400.0}, {NAN, 1.0}, {1.0, INFINITY}}) {
        inf.set_intrinsics(fx, fy, 0, 0);
        EXPECT_DOUBLE_EQ(*inf.actual_focal_px(), 1000.0) << fx << " " << fy;
    }
}

/*
 * Runs Postprocessor::process on a 2x4 float disparity map, with small fakes supplying the
 * calibration, the inference and the gates. The inference crops the raw result by the
 * calibration's layout, the calibration turns that disparity into depth, and depth into a cloud
 * where the gate for it is open. The calibration fake logs its calls in a Calls record and
 * RecordingGates logs its lookups. Both logs are compared as whole ordered lists, so an added,
 * lost or reordered step fails a test even when the packet comes out the same.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nyro/common/errors.hpp"
#include "nyro/postprocess/filters.hpp"
#include "nyro/postprocess/postprocessor.hpp"

using namespace nyro;

namespace {

// Held by shared_ptr so that the test can read the log while the postprocessor uses the
// calibration that writes it.
struct Calls {
    std::vector<std::string> names;
};

class NativeCalibration : public CalibrationView {
public:
    NativeCalibration(std::shared_ptr<Calls> calls, bool has_layout) : calls_(calls), has_layout_(has_layout) {}
    std::optional<CanvasLayoutRef> canvas_layout() override {
        calls_->names.push_back("canvas_layout");
        if (!has_layout_) return std::nullopt;
        // The valid area is the whole canvas, 4 wide and 2 high with no padding, so the crop keeps
        // every pixel and starts at the map's first one.
        return CanvasLayoutRef{CanvasLayout{1.0, 4, 2, 0, 0, 2, 4}, {}};
    }
    cv::Mat disparity_to_depth(const cv::Mat& d) override {
        calls_->names.push_back("disparity_to_depth");
        // The quotient goes into a matrix of its own. The disparity passed in may share its buffer
        // with the raw result and has to stay as it was.
        cv::Mat z(d.rows, d.cols, CV_32F);
        z.setTo(10.0f);
        cv::divide(z, d, z);
        return z;
    }
    cv::Mat depth_to_point_cloud(const cv::Mat& z) override {
        calls_->names.push_back("depth_to_point_cloud");
        return cv::Mat(z.rows, z.cols, CV_32FC3, cv::Scalar::all(0));
    }

private:
    std::shared_ptr<Calls> calls_;
    bool has_layout_;
};

class NativeInference : public InferenceView {
public:
    bool outputs_depth() override { return false; }
    // The result is a view into the matrix held by the any, not a copy. An any that holds no
    // cv::Mat makes the cast throw std::bad_any_cast.
    cv::Mat postprocess(const std::any& raw, const CanvasLayoutRef& layout) override {
        const CanvasLayout& l = layout.get();
        return std::any_cast<cv::Mat>(raw)(cv::Rect(int(l.pad_x), int(l.pad_y), int(l.valid_w), int(l.valid_h)));
    }
};

// A gate map that records every lookup, to check which gates a packet reads.
class RecordingGates : public StreamGates {
public:
    explicit RecordingGates(std::vector<std::pair<std::string, bool>> gates = {}) : map_(std::move(gates)) {}
    bool enabled(const std::string& name) override {
        // Logged before the map is asked, so a name that the map refuses with an exception is in
        // the list too.
        lookups.push_back(name);
        return map_.enabled(name);
    }
    std::vector<std::string> lookups;

private:
    GateMap map_;
};

}  // namespace

TEST(Postprocessor, NativeCollaboratorsAndBuiltinFilters) {
    auto calls = std::make_shared<Calls>();
    auto gates = std::make_shared<RecordingGates>(std::vector<std::pair<std::string, bool>>{
        {"raw", false}, {"rectified", false}, {"disparity", true}, {"depth", true}, {"cloud", false}});
    auto range = std::make_shared<DepthRangeFilter>();
    range->control_set("enabled", true);
    range->control_set("max_depth_m", 4.0);
    // The list mixes both kinds of filter. The postprocessor sorts them into one for disparity and
    // two for depth, as the sizes below check.
    std::vector<FilterPtr> chain{std::make_shared<SpeckleFilter>(), range, std::make_shared<TemporalFilter>()};
    auto cal = std::make_shared<NativeCalibration>(calls, true);
    Postprocessor pp([cal] { return cal; }, std::make_shared<NativeInference>(), chain, gates);
    ASSERT_EQ(pp.disparity_filters().size(), 1u);
    ASSERT_EQ(pp.depth_filters().size(), 2u);
    EXPECT_TRUE(pp.cloud_filters().empty());

    cv::Mat raw(2, 4, CV_32F, cv::Scalar(2.0f));
    raw.at<float>(0, 0) = 5.0f;  // 2 m, kept; the others are 5 m, out of range
    auto p = pp.process(std::any(raw), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10, 3);
    ASSERT_TRUE(p.has_value());
    // The disabled speckle filter hands the inference's map on as it is.
    ASSERT_TRUE(p->disparity.has_value());
    // Equal pointers prove that nothing copied the map on its way into the packet; this works
    // because the crop starts at pixel (0, 0).
    EXPECT_EQ(p->disparity->data, raw.data);
    ASSERT_TRUE(p->depth.has_value());
    EXPECT_FLOAT_EQ(p->depth->at<float>(0, 0), 2.0f);
    EXPECT_FLOAT_EQ(p->depth->at<float>(0, 1), 0.0f);
    EXPECT_FALSE(p->point_cloud.has_value());
    EXPECT_EQ(calls->names, (std::vector<std::string>{"canvas_layout", "disparity_to_depth"}));
    // The raw, depth and cloud gates are each read twice for one packet, and rectified is not read
    // although the map has it.
    EXPECT_EQ(gates->lookups, (std::vector<std::string>{"depth", "cloud", "raw", "raw", "disparity", "depth",
                                                          "cloud"}));
}

TEST(Postprocessor, NoLayoutNoPacketAndMissingGate) {
    auto calls = std::make_shared<Calls>();
    auto gates = std::make_shared<RecordingGates>();
    auto none = std::make_shared<NativeCalibration>(calls, false);
    Postprocessor pp([none] { return none; }, std::make_shared<NativeInference>(), {}, gates);
    // The empty any would make the fake inference throw, so an empty result also shows that
    // process returns before it gets there.
    EXPECT_FALSE(pp.process(std::any(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0).has_value());
    EXPECT_TRUE(gates->lookups.empty());

    auto with = std::make_shared<NativeCalibration>(calls, true);
    Postprocessor pp2([with] { return with; }, std::make_shared<NativeInference>(), {}, gates);
    cv::Mat raw(2, 4, CV_32F, cv::Scalar(1.0f));
    EXPECT_THROW(pp2.process(std::any(raw), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0), KeyError);
}

TEST(Postprocessor, AFrameCalibrationTakesThePlaceOfTheProvider) {
    // The provider's calibration says depth = 10 / d, the frame's own one 20 / d (its layout is
    // the provider's one shifted): every step of the frame uses the frame's.
    class Doubled final : public NativeCalibration {
    public:
        using NativeCalibration::NativeCalibration;
        // The base is called for its log entry alone and its layout is dropped. This one is 2 wide
        // and starts at column 1.
        std::optional<CanvasLayoutRef> canvas_layout() override {
            NativeCalibration::canvas_layout();
            return CanvasLayoutRef{CanvasLayout{1.0, 2, 2, 1, 0, 2, 4}, {}};
        }
        cv::Mat disparity_to_depth(const cv::Mat& d) override { return NativeCalibration::disparity_to_depth(d) * 2; }
    };
    auto provider_calls = std::make_shared<Calls>();
    auto frame_calls = std::make_shared<Calls>();
    auto current = std::make_shared<NativeCalibration>(provider_calls, true);
    auto gates = std::make_shared<GateMap>(std::vector<std::pair<std::string, bool>>{
        {"raw", false}, {"disparity", true}, {"depth", true}, {"cloud", true}});
    Postprocessor pp([current] { return current; }, std::make_shared<NativeInference>(), {}, gates);
    cv::Mat raw(2, 4, CV_32F, cv::Scalar(2.0f));
    auto p = pp.process(std::any(raw), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, std::nullopt,
                        false, std::make_shared<Doubled>(frame_calls, true));
    ASSERT_TRUE(p.has_value() && p->depth.has_value() && p->point_cloud.has_value());
    EXPECT_EQ(p->disparity->cols, 2);
    // 2 * 10 / 2 = 10 with the frame's calibration; the provider's would give 5, and a disparity 4
    // columns wide.
    EXPECT_FLOAT_EQ(p->depth->at<float>(0, 0), 10.0f);
    EXPECT_TRUE(provider_calls->names.empty());
    EXPECT_EQ(frame_calls->names,
              (std::vector<std::string>{"canvas_layout", "disparity_to_depth", "depth_to_point_cloud"}));
}

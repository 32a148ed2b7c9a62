// The calibration core used from C++ alone, as the pipeline and the other
// lens models use it.
#include <gtest/gtest.h>

#include <cmath>

#include "calibration_fixture.hpp"
#include "nyro/calibration/pinhole_lens.hpp"
#include "nyro/common/errors.hpp"

using namespace nyro;

using test_fixtures::stereo;

TEST(CalibrationCore, WireDictionaryRoundTripsFromCpp) {
    Json d = stereo();
    auto c = Calibration::from_dict_as<PinholeLensCalibration>(d);
    EXPECT_TRUE(c->is_loaded());
    EXPECT_TRUE(c->is_stereo());
    // The right camera sits at x = -0.06, yet the baseline comes out as a positive length.
    EXPECT_NEAR(c->baseline_m(), 0.06, 1e-12);
    // Comparing the dumped text also catches a key lost, added or written in another form.
    EXPECT_EQ(c->to_dict().dump(), d.dump());
    EXPECT_EQ(c->sdk_params(), (std::vector<std::string>{"canvas_fit_mode", "rectify_alpha"}));
}

TEST(CalibrationCore, CloneIsIndependent) {
    auto c = Calibration::from_dict_as<PinholeLensCalibration>(stereo());
    c->compute_canvas_remap(320, 240);
    auto copy = c->clone();
    ASSERT_TRUE(copy->canvas_layout());
    EXPECT_EQ(*copy->canvas_layout(), *c->canvas_layout());
    // cv::Mat copies share pixels by reference count, so differing data pointers prove a deep
    // copy.
    EXPECT_NE(copy->canvas_buf_l().data, c->canvas_buf_l().data);
    EXPECT_NE(copy->K_left().data, c->K_left().data);
    copy->adapt_to_resolution(320, 240);
    EXPECT_EQ(c->image_size()->width, 640);
    EXPECT_TRUE(c->canvas_layout());
    // Adapting the copy drops its canvas, which must then be rebuilt, while the original keeps
    // both size and canvas.
    EXPECT_FALSE(copy->canvas_layout());
}

TEST(CalibrationCore, CanvasRemapWritesTheSameBuffersUntilTheNextBuild) {
    auto c = Calibration::from_dict_as<PinholeLensCalibration>(stereo());
    c->compute_canvas_remap(320, 240);
    cv::Mat raw(480, 640, CV_8UC3, cv::Scalar(10, 20, 30));
    auto [l1, r1] = c->canvas_remap(raw, raw);
    auto [l2, r2] = c->canvas_remap(raw, std::nullopt);
    // Results are views of the canvas buffers: the second call writes over what l1 shows, so a
    // caller wanting to keep a frame must copy it.
    EXPECT_EQ(l1.data, l2.data);
    EXPECT_FALSE(r2.has_value());
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(r1->data, c->canvas_buf_r().data);
    c->compute_canvas_remap(320, 240);
    // l1 still holds the old memory, so the new buffer cannot land on the same address by chance.
    EXPECT_NE(c->canvas_buf_l().data, l1.data);
}

TEST(CalibrationCore, DepthComparesInTheInputsPrecision) {
    auto c = Calibration::from_dict_as<PinholeLensCalibration>(stereo());
    c->compute_canvas_remap(640, 480);
    // 0.1f is slightly more than the double 0.1, so comparing in double would let this disparity
    // through; the expected 0 shows the limit is applied in float.
    float at = 0.1f;
    float above = std::nextafter(at, 1.0f);
    cv::Mat d32 = (cv::Mat_<float>(1, 3) << at, above, 25.0f);
    cv::Mat z32 = c->disparity_to_depth(d32);
    ASSERT_EQ(z32.type(), CV_32F);
    float factor = float(c->baseline_m() * c->focal_canvas_px());
    EXPECT_EQ(z32.at<float>(0), 0.0f);
    EXPECT_EQ(z32.at<float>(1), factor / above);
    // The second value is the next double after 0.1; narrowed to float the two would be equal and
    // both give 0.
    cv::Mat d64 = (cv::Mat_<double>(1, 2) << 0.1, 0.10000000000000002);
    cv::Mat z64 = c->disparity_to_depth(d64);
    EXPECT_EQ(z64.at<float>(0), 0.0f);
    EXPECT_EQ(z64.at<float>(1), float(double(factor) / 0.10000000000000002));
    cv::Mat cloud = c->depth_to_point_cloud(cv::Mat(480, 640, CV_32F, cv::Scalar(2.0f)));
    EXPECT_EQ(cloud.type(), CV_32FC3);
    EXPECT_EQ(cloud.at<cv::Vec3f>(10, 10)[2], 2.0f);
}

TEST(CalibrationCore, RefusedPatchKeepsRectificationAndCanvas) {
    auto c = Calibration::from_dict_as<PinholeLensCalibration>(stereo(-1.0));
    c->compute_canvas_remap(320, 240);
    const uchar* maps = c->maps()->m1l.data;
    Json patch = Json::object();
    // The fy of -400 makes the patch fail, and K_right, the maps and the canvas must all come
    // through unchanged.
    patch["right"]["K"] = Json::array({Json::array({400.0, 0.0, 320.0}), Json::array({0.0, -400.0, 240.0}),
                                       Json::array({0.0, 0.0, 1.0})});
    EXPECT_THROW(c->apply_update(patch), RuntimeError);
    EXPECT_EQ(c->K_right().at<double>(1, 1), 400.0);
    EXPECT_EQ(c->maps()->m1l.data, maps);
    EXPECT_TRUE(c->canvas_layout());
    Json bad = Json::object();
    // A one-element T is refused with a different error type, and the stored three rows stay.
    bad["T"] = Json::array({0.1});
    EXPECT_THROW(c->apply_update(bad), ValueError);
    EXPECT_EQ(c->T().rows, 3);
}

// The wide-angle lens model on a synthetic fisheye stereo pair: scene points
// are projected into both raw eyes with OpenCV's fisheye model through known
// K, D, R, T, drawn as small dots, remapped onto the lon/lat canvas and found
// again. A point must land on the same canvas row in both eyes, and the slant
// range from its disparity must be its true distance from the left eye.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <opencv2/calib3d.hpp>

#include "nyro/calibration/wideangle_lens.hpp"
#include "nyro/common/errors.hpp"

using namespace nyro;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kEye = 1024;  // square raw eye, the whole hemisphere in view

Json param(double v) {
    Json p = Json::object();
    p["val"] = v;
    p["state"] = 0;
    return p;
}

Json camera(int index, const char* role, const cv::Matx33d& K, const cv::Vec4d& D, const cv::Vec3d& rvec,
            const cv::Vec3d& t) {
    Json params = Json::object();
    params["f"] = param(K(0, 0));
    params["ar"] = param(K(1, 1) / K(0, 0));
    params["cx"] = param(K(0, 2));
    params["cy"] = param(K(1, 2));
    const char* names[4] = {"k1", "k2", "k3", "k4"};
    for (int i = 0; i < 4; ++i) params[names[i]] = param(D[i]);
    Json model = Json::object();
    model["ptr_wrapper"]["data"]["parameters"] = params;
    model["ptr_wrapper"]["data"]["CameraModelCRT"]["CameraModelBase"]["imageSize"] = Json{{"width", kEye}, {"height", kEye}};
    model["ptr_wrapper"]["valid"] = 1;
    if (index == 0) model["polymorphic_name"] = WideangleLensCalibration::POLYMORPHIC_NAME;
    Json e = Json::object();
    e["camera_index"] = index;
    e["model"] = model;
    e["transform"]["rotation"] = Json{{"rx", rvec[0]}, {"ry", rvec[1]}, {"rz", rvec[2]}};
    e["transform"]["translation"] = Json{{"x", t[0]}, {"y", t[1]}, {"z", t[2]}};
    e["role"] = role;
    return e;
}

struct Rig {
    cv::Matx33d K_l{300.0, 0.0, 511.5, 0.0, 301.0, 512.5, 0.0, 0.0, 1.0};
    cv::Matx33d K_r{302.0, 0.0, 513.0, 0.0, 302.5, 510.0, 0.0, 0.0, 1.0};
    cv::Vec4d D_l{0.03, -0.008, 0.002, -0.0003};
    cv::Vec4d D_r{-0.02, 0.006, -0.001, 0.0002};
    cv::Vec3d rvec{0.01, -0.02, 0.015};  // right eye's rotation in the left eye's frame
    cv::Vec3d T{0.1, 0.003, -0.004};     // right eye's position in the left eye's frame

    Json dict() const {
        Json d = Json::object();
        d["canvas_fit_mode"] = "fit-with-padding-middle";
        d["horizontal_fov_rad"] = kPi;
        d["vertical_fov_rad"] = kPi;
        d["cameras"] = Json::array({camera(0, "left", K_l, D_l, {0, 0, 0}, {0, 0, 0}), camera(1, "right", K_r, D_r, rvec, T)});
        return d;
    }

    // Raw pixel of a left-camera point in each eye, through OpenCV's fisheye model.
    std::pair<cv::Point2d, cv::Point2d> project(const cv::Vec3d& P) const {
        cv::Matx33d R;
        cv::Rodrigues(rvec, R);
        const cv::Vec3d P_r = R.t() * (P - T);
        const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
        std::vector<cv::Point3d> l{cv::Point3d(P)}, r{cv::Point3d(P_r)};
        std::vector<cv::Point2d> pl, pr;
        cv::fisheye::projectPoints(l, pl, zero, zero, cv::Mat(K_l), cv::Mat(D_l));
        cv::fisheye::projectPoints(r, pr, zero, zero, cv::Mat(K_r), cv::Mat(D_r));
        return {pl[0], pr[0]};
    }
};

cv::Mat dot_image(const cv::Point2d& c, double sigma = 1.3) {
    cv::Mat img(kEye, kEye, CV_8UC3, cv::Scalar::all(0));
    for (int y = int(c.y) - 8; y <= int(c.y) + 8; ++y)
        for (int x = int(c.x) - 8; x <= int(c.x) + 8; ++x) {
            if (x < 0 || y < 0 || x >= kEye || y >= kEye) continue;
            const double g = std::exp(-((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y)) / (2 * sigma * sigma));
            const auto v = uchar(std::lround(250.0 * g));
            img.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    return img;
}

// Intensity centroid of the brightest dot of a canvas image.
cv::Point2d centroid(const cv::Mat& img) {
    cv::Mat g;
    cv::extractChannel(img, g, 0);
    cv::Point peak;
    cv::minMaxLoc(g, nullptr, nullptr, nullptr, &peak);
    double sw = 0, su = 0, sv = 0;
    for (int y = std::max(0, peak.y - 7); y <= std::min(g.rows - 1, peak.y + 7); ++y)
        for (int x = std::max(0, peak.x - 7); x <= std::min(g.cols - 1, peak.x + 7); ++x) {
            const double w = g.at<uchar>(y, x);
            sw += w;
            su += w * x;
            sv += w * y;
        }
    return {su / sw, sv / sw};
}

}  // namespace

TEST(WideangleLens, SyntheticFisheyePairIsEpipolarAndRangesAreTrue) {
    const Rig rig;
    auto cal = Calibration::from_dict_as<WideangleLensCalibration>(rig.dict());
    const int W = 1024, H = 512;
    cal->compute_canvas_remap(W, H);

    int checked = 0;
    for (double az_deg : {-75.0, -60.0, -30.0, 0.0, 30.0, 60.0, 75.0})
        for (double el_deg : {-70.0, -45.0, -20.0, 0.0, 20.0, 45.0, 70.0})
            for (double range : {1.2, 2.5}) {
                // A scene point in the left camera's frame (X right, Y down, Z forward).
                const double az = az_deg * kPi / 180.0, el = el_deg * kPi / 180.0;
                const cv::Vec3d P = range * cv::Vec3d(std::sin(az), -std::cos(az) * std::sin(el),
                                                      std::cos(az) * std::cos(el));
                auto [raw_l, raw_r] = rig.project(P);
                auto [can_l, can_r] = cal->canvas_remap(dot_image(raw_l), dot_image(raw_r));
                ASSERT_TRUE(can_r.has_value());
                const cv::Point2d l = centroid(can_l);
                const cv::Point2d r = centroid(*can_r);
                SCOPED_TRACE("azimuth " + std::to_string(az_deg) + ", elevation " + std::to_string(el_deg) +
                             ", range " + std::to_string(range));

                // The same row in both eyes.
                EXPECT_NEAR(l.y, r.y, 0.5);

                // Slant range from the disparity at the left pixel (interpolated
                // between the two columns around the sub-pixel position).
                cv::Mat disp(H, W, CV_32F, cv::Scalar(0));
                const int u0 = int(std::floor(l.x)), v0 = int(std::lround(l.y));
                disp.at<float>(v0, u0) = float(l.x - r.x);
                disp.at<float>(v0, u0 + 1) = float(l.x - r.x);
                cv::Mat depth = cal->disparity_to_depth(disp);
                const double a = l.x - u0;
                const double got = (1 - a) * depth.at<float>(v0, u0) + a * depth.at<float>(v0, u0 + 1);
                EXPECT_NEAR(got, cv::norm(P), 0.015 * cv::norm(P));

                // The point cloud puts it back where it was (in the rectified frame).
                cv::Mat pc = cal->depth_to_point_cloud(depth);
                const cv::Vec3f q = pc.at<cv::Vec3f>(v0, u0);
                const cv::Vec3d back = cv::Matx33d(cal->R_rect_left()).t() * cv::Vec3d(q[0], q[1], q[2]);
                EXPECT_LT(cv::norm(back - P), 0.02 * cv::norm(P));
                ++checked;
            }
    EXPECT_EQ(checked, 98);
}

TEST(WideangleLens, CloneCarriesTheBasisAndIsIndependent) {
    auto cal = Calibration::from_dict_as<WideangleLensCalibration>(Rig().dict());
    cal->compute_canvas_remap(256, 128);
    cal->depth_to_point_cloud(cv::Mat(128, 256, CV_32F, cv::Scalar(1.0f)));
    auto copy = std::dynamic_pointer_cast<WideangleLensCalibration>(cal->clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(cv::norm(copy->R_rect_right(), cal->R_rect_right(), cv::NORM_INF), 0.0);
    EXPECT_NE(copy->R_rect_left().data, cal->R_rect_left().data);
    EXPECT_NE(copy->pc_zz().data, cal->pc_zz().data);
    copy->control_set("horizontal_fov_rad", controls::Value(2.0));
    EXPECT_FALSE(copy->canvas_layout());
    EXPECT_TRUE(cal->canvas_layout());
    EXPECT_DOUBLE_EQ(cal->horizontal_fov_rad(), kPi);
    EXPECT_DOUBLE_EQ(cal->focal_native_px(), kEye / kPi);
    EXPECT_DOUBLE_EQ(copy->focal_native_px(), kEye / 2.0);
}

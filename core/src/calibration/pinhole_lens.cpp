/*
 * Rectifies cameras described by a 3 x 3 intrinsic matrix and OpenCV's polynomial distortion
 * coefficients, mono or stereo. compute_rectification turns the stored inputs into rotations,
 * projections, remap tables, focal length and baseline, then drops the canvas state built from the
 * earlier ones. compute_canvas_remap has to run after it, since it scales the projections stored
 * here. The rectify_alpha control feeds the stereo case only, and setting it to -1 recomputes at
 * once.
 */
#include "nyro/calibration/pinhole_lens.hpp"

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "nyro/common/errors.hpp"

namespace nyro {

using namespace calib;

const controls::SpecPtr& PinholeLensCalibration::rectify_alpha_control() {
    static const controls::SpecPtr spec = controls::float_control("rectify_alpha", 0.0, "Rectify alpha", 0.0, 1.0, 0.01);
    return spec;
}

const std::shared_ptr<const controls::Table>& PinholeLensCalibration::controls_table() {
    static const std::shared_ptr<const controls::Table> table = [] {
        // Copies the base table before appending, so the alpha control does not leak into other
        // lens kinds. The static local is built once and then shared by the instances.
        auto t = std::make_shared<controls::Table>(*Calibration::base_controls());
        t->push_back(rectify_alpha_control());
        return std::shared_ptr<const controls::Table>(t);
    }();
    return table;
}

PinholeLensCalibration::PinholeLensCalibration(const std::optional<std::string>& canvas_fit_mode,
                                               std::optional<double> rectify_alpha)
    : Calibration(controls_table()) {
    if (canvas_fit_mode) set_canvas_fit_mode(*canvas_fit_mode);
    if (rectify_alpha) {
        // Only finiteness is checked here, so -1 is accepted as well. No rectification is run by
        // this constructor.
        check_finite_number(*rectify_alpha, "rectify_alpha");
        store_control_raw("rectify_alpha", *rectify_alpha);
    }
}

PinholeLensCalibration::~PinholeLensCalibration() = default;

std::shared_ptr<Calibration> PinholeLensCalibration::clone() const {
    return std::make_shared<PinholeLensCalibration>(*this);
}

double PinholeLensCalibration::rectify_alpha() const { return controls::as_double(control_get("rectify_alpha")); }

namespace {

// OpenCV's order of the eight coefficients.
const char* const kOpenCvOrder[8] = {"k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"};

}  // namespace

// Looks coefficients up by name and stores them in OpenCV's order, so their order in the JSON does
// not matter.
cv::Mat PinholeLensCalibration::extract_distortion(const Json& cam) const {
    const Json& p = at(at(at(at(cam, "model"), "ptr_wrapper"), "data"), "parameters");
    cv::Mat D(8, 1, CV_64F);
    for (int i = 0; i < 8; ++i) D.at<double>(i) = py_float(at(at(p, kOpenCvOrder[i]), "val"));
    return D;
}

Json PinholeLensCalibration::distortion_params_dict(const cv::Mat& D) const {
    cv::Mat flat = column_f64(D);
    // Vectors of 4 or 5 coefficients are valid too; the missing tail is written as 0.
    double c[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < std::min(8, flat.rows); ++i) c[i] = flat.at<double>(i);
    // Written k1 .. k6, then p1, p2; c holds k1, k2, p1, p2, k3 .. k6.
    const int order[8] = {0, 1, 4, 5, 6, 7, 2, 3};
    const char* names[8] = {"k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"};
    Json out = Json::object();
    for (int i = 0; i < 8; ++i) {
        Json e = Json::object();
        e["val"] = c[order[i]];
        e["state"] = 0;
        out[names[i]] = e;
    }
    return out;
}

void PinholeLensCalibration::check_distortion(const cv::Mat& D, const std::string& what) const {
    // Counts scalars, so a row, a column or a multi-channel Mat with the same coefficients passes
    // alike.
    size_t n = D.total() * size_t(D.channels());
    if (n != 4 && n != 5 && n != 8)
        throw ValueError(what + " must hold 4, 5 or 8 coefficients, got " + std::to_string(n));
    check_finite(D, what);
}

void PinholeLensCalibration::compute_rectification() {
    auto state = state_lock_.write();
    if (!image_size_) throw AssertionError("");
    const cv::Size size(image_size_->width, image_size_->height);

    if (!is_stereo()) {
        // One camera rectifies onto its own intrinsics: a zero focal length
        // would give black maps and infinite point clouds.
        const bool k33 = K_left_.dims == 2 && K_left_.rows == 3 && K_left_.cols == 3 && K_left_.type() == CV_64F;
        if (k33 && (K_left_.at<double>(0, 0) == 0.0 || K_left_.at<double>(1, 1) == 0.0))
            throw RuntimeError("rectified focal length is zero — calibration invalid");
        cv::Mat R1 = cv::Mat::eye(3, 3, CV_64F);
        cv::Mat P1 = cv::Mat::zeros(3, 4, CV_64F);
        // P1 becomes [K | 0]: no rotation and no baseline, so rectifying only removes distortion.
        K_left_.copyTo(P1(cv::Rect(0, 0, 3, 3)));
        auto [m1l, m2l] = init_undistort_rectify_map(K_left_, D_left_, R1, P1, size);
        // Empty right maps are what rectify and canvas_remap test before they touch a right image.
        maps_ = RemapMaps{m1l, m2l, cv::Mat(), cv::Mat()};
        R1_ = R1;
        R2_ = cv::Mat();
        P_left_ = P1;
        P_right_ = cv::Mat();
        Q_ = cv::Mat();
        baseline_m_ = 0.0;
        focal_px_ = P1.at<double>(0, 0);
        invalidate_canvas_state();
        return;
    }

    cv::Mat R1, R2, P1, P2, Q;
    // T_ may hold more than three rows; stereoRectify gets the first three.
    cv::Mat T = T_.rows > 3 ? cv::Mat(T_.rowRange(0, 3)) : T_;
    // CALIB_ZERO_DISPARITY gives both eyes the same principal point, so a point at infinity has
    // disparity 0. The plain baseline * focal / disparity formula relies on that.
    cv::stereoRectify(K_left_, D_left_, K_right_, D_right_, size, R_, T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                      rectify_alpha());
    // Refused before anything is stored, so inputs and products keep matching.
    const double fx = P1.at<double>(0, 0);
    if (fx == 0.0) throw RuntimeError("rectified focal length is zero — calibration invalid");
    if (!std::isfinite(fx) || !std::isfinite(P2.at<double>(0, 3)))
        throw RuntimeError("rectified projection is not finite — calibration invalid");
    auto [m1l, m2l] = init_undistort_rectify_map(K_left_, D_left_, R1, P1, size);
    auto [m1r, m2r] = init_undistort_rectify_map(K_right_, D_right_, R2, P2, size);
    maps_ = RemapMaps{m1l, m2l, m1r, m2r};
    R1_ = R1;
    R2_ = R2;
    P_left_ = P1;
    P_right_ = P2;
    Q_ = Q;
    invalidate_canvas_state();
    // The right projection holds -fx * baseline in column 3: with fx 700 and an entry of -84 the
    // baseline is 0.12.
    baseline_m_ = -P2.at<double>(0, 3) / fx;
    focal_px_ = fx;
}

// -1 asks stereoRectify for its default scaling and lies outside the control's 0 to 1 range, so it
// is handled here. Other keys and values go to the base class. The key is compared first, so
// values of other controls are not converted to float.
controls::Value PinholeLensCalibration::control_set(const std::string& key, const controls::Value& value) {
    auto state = state_lock_.write();
    if (key == "rectify_alpha" && value_to_float(value) == -1.0) {
        store_control_raw("rectify_alpha", -1.0);
        compute_rectification();
        return -1.0;
    }
    return Calibration::control_set(key, value);
}

}  // namespace nyro

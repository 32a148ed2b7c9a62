/*
 * Rectifies a stereo fisheye pair onto an angular grid, where columns step evenly in azimuth and
 * rows in elevation instead of along a flat image plane. compute_rectification derives one
 * rotation per eye from the baseline and stores them; compute_canvas_remap needs these rotations
 * to build maps for the canvas size. Disparity is then an angle, which disparity_to_depth turns
 * into a distance along the left eye's ray, and depth_to_point_cloud multiplies that distance by
 * unit rays. The map builder and the point cloud must use the same ray formula. Mono is refused.
 */
#include "nyro/calibration/wideangle_lens.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <type_traits>
#include <vector>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"

namespace nyro {

using namespace calib;

namespace {

constexpr double kPi = std::numbers::pi;

[[noreturn]] void assertion() { throw AssertionError(""); }

// Copying a Mat shares its pixels; this gives the copy its own storage.
cv::Mat deep(const cv::Mat& m) { return m.empty() ? cv::Mat() : m.clone(); }

const char* const kCoefficients[4] = {"k1", "k2", "k3", "k4"};

// Azimuth of each of `n` columns (or, with `elevation`, the elevation of each
// of `n` rows) in float32, the way the per-frame operations evaluate the grid.
std::vector<float> grid_angles_f32(int n, double fov, bool elevation) {
    std::vector<float> out(static_cast<size_t>(n));
    const float f = float(fov);
    const float nf = float(n);
    for (int i = 0; i < n; ++i) {
        const float t = float(i) / nf;
        out[size_t(i)] = (elevation ? 0.5f - t : t - 0.5f) * f;
    }
    return out;
}

}  // namespace

// --- controls and construction ------------------------------------------------------------

const controls::SpecPtr& WideangleLensCalibration::horizontal_fov_control() {
    static const controls::SpecPtr spec =
        controls::float_control("horizontal_fov_rad", kPi, "Horizontal FoV", 0.0001, 2.0 * kPi, 0.001, "rad");
    return spec;
}

const controls::SpecPtr& WideangleLensCalibration::vertical_fov_control() {
    static const controls::SpecPtr spec =
        controls::float_control("vertical_fov_rad", kPi, "Vertical FoV", 0.0001, 2.0 * kPi, 0.001, "rad");
    return spec;
}

const std::shared_ptr<const controls::Table>& WideangleLensCalibration::controls_table() {
    static const std::shared_ptr<const controls::Table> table = [] {
        // A copy of the base table is extended, so other lens kinds do not gain the field-of-view
        // controls.
        auto t = std::make_shared<controls::Table>(*Calibration::base_controls());
        t->push_back(horizontal_fov_control());
        t->push_back(vertical_fov_control());
        return std::shared_ptr<const controls::Table>(t);
    }();
    return table;
}

WideangleLensCalibration::WideangleLensCalibration(const std::optional<std::string>& canvas_fit_mode,
                                                   std::optional<double> horizontal_fov_rad,
                                                   std::optional<double> vertical_fov_rad)
    : Calibration(controls_table()) {
    if (canvas_fit_mode) set_canvas_fit_mode(*canvas_fit_mode);
    // The angles are stored unchecked here; check_fields_of_view tests them whenever maps are
    // built.
    if (horizontal_fov_rad) store_control_raw("horizontal_fov_rad", *horizontal_fov_rad);
    if (vertical_fov_rad) store_control_raw("vertical_fov_rad", *vertical_fov_rad);
}

// Written out because a default copy would share the pixels of these three matrices with the
// source. clone() depends on it.
WideangleLensCalibration::WideangleLensCalibration(const WideangleLensCalibration& o)
    : Calibration(o), R_rect_left_(deep(o.R_rect_left_)), R_rect_right_(deep(o.R_rect_right_)), pc_zz_(deep(o.pc_zz_)) {}

WideangleLensCalibration::~WideangleLensCalibration() = default;

std::shared_ptr<Calibration> WideangleLensCalibration::clone() const {
    return std::make_shared<WideangleLensCalibration>(*this);
}

double WideangleLensCalibration::horizontal_fov_rad() const {
    return controls::as_double(control_get("horizontal_fov_rad"));
}

double WideangleLensCalibration::vertical_fov_rad() const {
    return controls::as_double(control_get("vertical_fov_rad"));
}

// --- coefficients ---------------------------------------------------------------------------

cv::Mat WideangleLensCalibration::extract_distortion(const Json& cam) const {
    const Json& p = at(at(at(at(cam, "model"), "ptr_wrapper"), "data"), "parameters");
    cv::Mat D(4, 1, CV_64F);
    // Reads by name into k1 to k4 order, the order in which cv::fisheye takes them.
    for (int i = 0; i < 4; ++i) D.at<double>(i) = py_float(at(at(p, kCoefficients[i]), "val"));
    return D;
}

Json WideangleLensCalibration::distortion_params_dict(const cv::Mat& D) const {
    cv::Mat flat = column_f64(D);
    double k[4] = {0.0, 0.0, 0.0, 0.0};
    // Coefficients absent from D are written as 0.
    for (int i = 0; i < std::min(4, flat.rows); ++i) k[i] = flat.at<double>(i);
    Json out = Json::object();
    for (int i = 0; i < 4; ++i) {
        Json e = Json::object();
        e["val"] = k[i];
        e["state"] = 0;
        out[kCoefficients[i]] = e;
    }
    return out;
}

// The fisheye model takes exactly four coefficients, so the 5 and 8 that the pinhole class accepts
// are refused here.
void WideangleLensCalibration::check_distortion(const cv::Mat& D, const std::string& what) const {
    const size_t n = D.total() * size_t(D.channels());
    if (n != 4) throw ValueError(what + " must hold 4 coefficients (k1, k2, k3, k4), got " + std::to_string(n));
    check_finite(D, what);
}

// --- rectification -------------------------------------------------------------------------------

void WideangleLensCalibration::check_fields_of_view() const {
    const double hfov = horizontal_fov_rad();
    const double vfov = vertical_fov_rad();
    // The angular focal length divides by the horizontal field of view.
    if (hfov == 0.0) throw ZeroDivisionError("float division by zero");
    if (!std::isfinite(hfov))
        throw ValueError("horizontal_fov_rad must be a finite, non-zero number of radians, got " + repr_float(hfov));
    if (!std::isfinite(vfov) || vfov == 0.0)
        throw ValueError("vertical_fov_rad must be a finite, non-zero number of radians, got " + repr_float(vfov));
    // A span below zero mirrors the grid (every range 0) and one beyond a full turn repeats it
    // (a span of 1e300 leaves no finite ray): neither describes a lens. Patches and the wire
    // format store these values unclamped, so they are checked here.
    for (auto [name, fov] : {std::pair{"horizontal_fov_rad", hfov}, std::pair{"vertical_fov_rad", vfov}})
        if (fov < 0.0 || fov > 2.0 * M_PI)
            throw ValueError(std::string(name) + " must lie within 0 and 2π radians, got " + repr_float(fov));
}

// Validates the stereo inputs and returns one rotation per eye plus the baseline length. It stores
// nothing, so compute_rectification can fail here and leave the object as it was.
WideangleLensCalibration::Basis WideangleLensCalibration::checked_basis() const {
    if (!image_size_) assertion();
    if (!is_stereo())
        throw NotImplementedError(
            "WideangleLensCalibration does not support mono yet — fisheye rectification needs the baseline geometry. "
            "Mono fisheye cameras can register a calibration kind that overrides _compute_rectification with a "
            "single-eye ERP undistort.");
    if (K_left_.empty() || K_right_.empty() || D_left_.empty() || D_right_.empty() || R_.empty() || T_.empty())
        assertion();

    cv::Mat T = column_f64(T_);
    if (T.rows != 3) throw ValueError("T must hold exactly 3 values, got " + std::to_string(T.rows));
    check_finite(T, "T");
    const cv::Vec3d t(T.at<double>(0), T.at<double>(1), T.at<double>(2));
    const double baseline = cv::norm(t);
    // Dividing by a baseline this short would give a meaningless X axis.
    if (baseline < 1e-9) throw RuntimeError("zero baseline — calibration invalid");

    check_matrix(K_left_, 3, 3, "left K");
    check_matrix(K_right_, 3, 3, "right K");
    check_matrix(R_, 3, 3, "R");
    check_distortion(D_left_, "left D");
    check_distortion(D_right_, "right D");
    check_image_size(image_size_->width, image_size_->height, "image_size");
    check_fields_of_view();

    // X along the baseline toward the right eye; Y the camera's down axis made
    // orthogonal to it (its forward axis when the baseline is vertical); Z = X x Y.
    const cv::Vec3d e1 = t / baseline;
    cv::Vec3d up(0.0, 1.0, 0.0);
    cv::Vec3d e2 = up - up.dot(e1) * e1;
    double n = cv::norm(e2);
    // A baseline along the down axis leaves nothing of `up` after the projection is removed. For t
    // = (0, 0.1, 0), e2 becomes (0, 0, 1) and e3 becomes (1, 0, 0). Without this switch e2 would
    // be divided by a length near zero.
    if (n < 1e-6) {
        up = cv::Vec3d(0.0, 0.0, 1.0);
        e2 = up - up.dot(e1) * e1;
        n = cv::norm(e2);
    }
    e2 = e2 / n;
    const cv::Vec3d e3 = e1.cross(e2);

    Basis b;
    // The axes are the rows, so multiplying a left-camera direction by this matrix gives its
    // rectified coordinates.
    b.left = (cv::Mat_<double>(3, 3) << e1[0], e1[1], e1[2], e2[0], e2[1], e2[2], e3[0], e3[1], e3[2]);
    cv::Mat R;
    R_.convertTo(R, CV_64F);
    // The product applies R_ first and the left axes second, so R_ is read as turning right-camera
    // directions into left-camera ones.
    b.right = b.left * R;
    b.baseline = baseline;
    return b;
}

void WideangleLensCalibration::compute_rectification() {
    auto state = state_lock_.write();
    // Everything is validated and computed before the first store.
    Basis b = checked_basis();
    const int eye_w = image_size_->width;
    const int eye_h = image_size_->height;
    RemapMaps maps = erp_maps(b.left, b.right, eye_w, eye_h);
    // An angular focal length, in pixels per radian: 1280 columns over π give about 407.
    const double focal = double(eye_w) / horizontal_fov_rad();

    R_rect_left_ = b.left;
    R_rect_right_ = b.right;
    R1_ = b.left;
    R2_ = b.right;
    baseline_m_ = b.baseline;
    focal_px_ = focal;
    maps_ = std::move(maps);
    // The angular grid has no 3 x 4 projection. This class's own canvas, depth and point-cloud
    // methods work from the fields of view instead.
    P_left_ = cv::Mat();
    P_right_ = cv::Mat();
    Q_ = cv::Mat();
    invalidate_canvas_state();
}

// Clears the two rotations together with the base state under one lock. compute_canvas_remap then
// throws until rectification is computed again.
void WideangleLensCalibration::reset_rectification() {
    auto state = state_lock_.write();
    Calibration::reset_rectification();
    R_rect_left_ = cv::Mat();
    R_rect_right_ = cv::Mat();
}

// Uses the stored rotations for a grid of a chosen size. A smaller grid still spans the full
// fields of view, only with coarser steps.
RemapMaps WideangleLensCalibration::build_erp_maps(int out_w, int out_h) const {
    auto state = state_lock_.read();
    if (R_rect_left_.empty() || R_rect_right_.empty() || K_left_.empty() || K_right_.empty() || D_left_.empty() ||
        D_right_.empty())
        assertion();
    return erp_maps(R_rect_left_, R_rect_right_, out_w, out_h);
}

// Takes the rotations as arguments because compute_rectification calls it before storing them. For
// each grid cell it forms a ray, turns it into camera coordinates and projects it through the
// fisheye model to find the raw pixel to sample.
RemapMaps WideangleLensCalibration::erp_maps(const cv::Mat& rect_left, const cv::Mat& rect_right, int out_w,
                                             int out_h) const {
    check_image_size(out_w, out_h, "map size");
    check_matrix(K_left_, 3, 3, "left K");
    check_matrix(K_right_, 3, 3, "right K");
    check_distortion(D_left_, "left D");
    check_distortion(D_right_, "right D");
    check_fields_of_view();
    const double hfov = horizontal_fov_rad();
    const double vfov = vertical_fov_rad();

    cv::Mat K[2], D[2];
    K_left_.convertTo(K[0], CV_64F);
    K_right_.convertTo(K[1], CV_64F);
    D[0] = column_f64(D_left_);
    D[1] = column_f64(D_right_);
    // A rectified direction d is R_rect^T d in camera coordinates.
    const cv::Matx33d to_cam[2] = {cv::Matx33d(rect_left).t(), cv::Matx33d(rect_right).t()};

    // Azimuth depends only on the column, so its sine and cosine are computed once and shared
    // read-only by the row tasks. The middle column, out_w / 2, has azimuth 0.
    std::vector<double> sin_t(static_cast<size_t>(out_w)), cos_t(static_cast<size_t>(out_w));
    for (int u = 0; u < out_w; ++u) {
        const double theta = (double(u) / double(out_w) - 0.5) * hfov;
        sin_t[size_t(u)] = std::sin(theta);
        cos_t[size_t(u)] = std::cos(theta);
    }

    cv::Mat map_x[2], map_y[2];
    for (int e = 0; e < 2; ++e) {
        map_x[e].create(out_h, out_w, CV_32F);
        map_y[e].create(out_h, out_w, CV_32F);
    }
    // The rays are already in camera coordinates, so projectPoints gets no further rotation or
    // translation.
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);

    // One projection per eye and row: rows are independent.
    cv::parallel_for_(cv::Range(0, out_h), [&](const cv::Range& rows) {
        // These scratch buffers live inside the lambda so that parallel tasks do not overwrite
        // each other. The maps are allocated beforehand, and each task writes only its own rows.
        cv::Mat dirs(1, out_w, CV_64FC3), proj;
        std::vector<unsigned char> visible(static_cast<size_t>(out_w));
        for (int v = rows.start; v < rows.end; ++v) {
            const double phi = (0.5 - double(v) / double(out_h)) * vfov;
            const double sp = std::sin(phi);
            const double cp = std::cos(phi);
            for (int e = 0; e < 2; ++e) {
                cv::Vec3d* d = dirs.ptr<cv::Vec3d>(0);
                for (int u = 0; u < out_w; ++u) {
                    // A unit ray with X along the baseline; Y points down, hence the minus for
                    // positive elevation. Moving an eye along X leaves the elevation of a point
                    // unchanged, so the point falls on the same row in both eyes and disparity is
                    // purely horizontal.
                    const cv::Vec3d ray(sin_t[size_t(u)], -cos_t[size_t(u)] * sp, cos_t[size_t(u)] * cp);
                    d[u] = to_cam[e] * ray;
                    // The projection divides by Z, so a ray behind the camera would land on the
                    // pixel of its mirror image in front. Such rays, and those with Z = 0, are
                    // marked here and masked below.
                    visible[size_t(u)] = d[u][2] > 0.0;
                }
                cv::fisheye::projectPoints(dirs, proj, zero, zero, K[e], D[e]);
                const cv::Vec2d* p = proj.ptr<cv::Vec2d>(0);
                float* xs = map_x[e].ptr<float>(v);
                float* ys = map_y[e].ptr<float>(v);
                for (int u = 0; u < out_w; ++u) {
                    if (visible[size_t(u)]) {
                        xs[u] = float(p[u][0]);
                        ys[u] = float(p[u][1]);
                    } else {
                        // A position outside the raw image. At exactly -1 the bilinear weight
                        // falls wholly on the border, so the cell comes out black.
                        xs[u] = -1.0f;
                        ys[u] = -1.0f;
                    }
                }
            }
        }
    });

    RemapMaps out;
    // The false keeps the fractional pixel positions that bilinear sampling needs.
    cv::convertMaps(map_x[0], map_y[0], out.m1l, out.m2l, MAP_TYPE, false);
    cv::convertMaps(map_x[1], map_y[1], out.m1r, out.m2r, MAP_TYPE, false);
    return out;
}

// --- canvas ------------------------------------------------------------------------------------------

void WideangleLensCalibration::compute_canvas_remap(int canvas_w, int canvas_h) {
    auto state = state_lock_.write();
    if (R_rect_left_.empty() || R_rect_right_.empty())
        throw RuntimeError("compute_canvas_remap before _compute_rectification");
    check_canvas_size(canvas_w, canvas_h);
    if (!image_size_) assertion();
    // Built whole before anything is stored.
    RemapMaps maps = build_erp_maps(canvas_w, canvas_h);
    // Pixels per radian on the canvas: 640 columns over π give about 204.
    const double focal = double(canvas_w) / horizontal_fov_rad();
    auto layout = std::make_shared<const CanvasLayout>(CanvasLayout{
        1.0, int64_t(canvas_w), int64_t(canvas_h), 0, 0, int64_t(image_size_->height), int64_t(image_size_->width)});
    cv::Mat buf_l(canvas_h, canvas_w, CV_8UC3, cv::Scalar::all(0));
    cv::Mat buf_r(canvas_h, canvas_w, CV_8UC3, cv::Scalar::all(0));

    canvas_maps_ = std::move(maps);
    canvas_layout_ = std::move(layout);
    focal_canvas_px_ = focal;
    P_left_canvas_ = cv::Mat();
    P_right_canvas_ = cv::Mat();
    // Clearing the size is enough to make depth_to_point_cloud rebuild its three grids, including
    // pc_zz_, which is not released here.
    pc_grid_size_.reset();
    pc_uu_ = cv::Mat();
    pc_vv_ = cv::Mat();
    canvas_buf_l_ = buf_l;
    canvas_buf_r_ = buf_r;
    ++state_gen_;
}

// --- slant range and point cloud ----------------------------------------------------------------------

namespace {

// Element x of a disparity row as float32, and whether it passes the validity
// threshold, compared in the input's own precision.
template <class T>
inline bool disparity_at(const T* row, int x, float& d) {
    const T v = row[x];
    d = float(v);
    if constexpr (std::is_same_v<T, float>) return v > float(DISPARITY_VALID_PX);
    else return double(v) > DISPARITY_VALID_PX;
}

// Solves the triangle formed by both eyes and the point: the range from the left eye is baseline *
// cos(theta_r) / sin(dtheta). With 640 columns over π a step is 0.00491 rad; for baseline 0.1,
// azimuth 0 and disparity 10, dtheta is 0.0491 and the range about 2.04.
template <class T>
void range_rows(const cv::Mat& disp, cv::Mat& out, const std::vector<float>& theta_l, float step, float baseline) {
    const int w = disp.cols;
    for (int y = 0; y < disp.rows; ++y) {
        const T* in = disp.ptr<T>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            float d;
            const bool valid = disparity_at(in, x, d);
            const float dtheta = d * step;
            const float s = std::sin(dtheta);
            float r = 0.0f;
            // The sine is near 0 for almost parallel rays, and negative once the angle between
            // them is past π but short of 2π. Neither gives a usable intersection, so r stays 0.
            if (valid && s > 1e-9f) {
                const float theta_r = theta_l[size_t(x)] - dtheta;
                r = (baseline * std::cos(theta_r)) / s;
                // Behind the left eye (rays that never meet ahead) or overflowing: no range.
                if (!(r > 0.0f) || !std::isfinite(r)) r = 0.0f;
            }
            o[x] = r;
        }
    }
}

}  // namespace

// The result is the distance along each left-eye ray, not the Z coordinate, and has to go to this
// class's depth_to_point_cloud. Invalid cells are 0.
cv::Mat WideangleLensCalibration::disparity_to_depth(const cv::Mat& disparity_canvas_px) const {
    auto state = state_lock_.read();
    if (!canvas_layout_) throw RuntimeError("compute_canvas_remap not called yet");
    const cv::Mat& in = disparity_canvas_px;
    if (in.empty()) return cv::Mat();
    if (in.dims != 2) throw ValueError("too many values to unpack (expected 2)");
    if (in.channels() != 1) throw ValueError("too many values to unpack (expected 2)");
    const int w = in.cols;
    const double hfov = horizontal_fov_rad();
    // The step comes from the input's own width, so the map must span the full horizontal field of
    // view with disparities in its own pixels.
    const float step = float(hfov / double(w));
    const std::vector<float> theta_l = grid_angles_f32(w, hfov, false);
    const float baseline = float(baseline_m_);
    cv::Mat out(in.rows, w, CV_32F);
    // The common depths are read in their own type, so no converted copy of the map is made.
    // Others, such as half floats, go through double.
    switch (in.depth()) {
        case CV_32F: range_rows<float>(in, out, theta_l, step, baseline); break;
        case CV_64F: range_rows<double>(in, out, theta_l, step, baseline); break;
        case CV_8U: range_rows<uint8_t>(in, out, theta_l, step, baseline); break;
        case CV_8S: range_rows<int8_t>(in, out, theta_l, step, baseline); break;
        case CV_16U: range_rows<uint16_t>(in, out, theta_l, step, baseline); break;
        case CV_16S: range_rows<int16_t>(in, out, theta_l, step, baseline); break;
        case CV_32S: range_rows<int32_t>(in, out, theta_l, step, baseline); break;
        default: {
            cv::Mat d64;
            in.convertTo(d64, CV_64F);
            range_rows<double>(d64, out, theta_l, step, baseline);
        }
    }
    return out;
}

// Scales a cached unit ray by each range, so a point lies exactly that far from the left eye, up
// to rounding. A range of 0 gives the origin.
cv::Mat WideangleLensCalibration::depth_to_point_cloud(const cv::Mat& range_m) {
    auto state = state_lock_.read();
    std::lock_guard grid_lock(pc_mu_);  // the grid cache is shared by every reader
    if (range_m.dims != 2 || range_m.channels() != 1) throw ValueError("too many values to unpack (expected 2)");
    const int h = range_m.rows;
    const int w = range_m.cols;
    // The cache is keyed on the map size alone. Whatever changes the fields of view must also
    // clear pc_grid_size_, as compute_rectification and compute_canvas_remap do; otherwise the old
    // rays would be reused.
    if (!pc_grid_size_ || *pc_grid_size_ != std::make_pair(h, w) || pc_uu_.empty() || pc_vv_.empty() ||
        pc_zz_.empty()) {
        const std::vector<float> theta = grid_angles_f32(w, horizontal_fov_rad(), false);
        const std::vector<float> phi = grid_angles_f32(h, vertical_fov_rad(), true);
        std::vector<float> st(static_cast<size_t>(w)), ct(static_cast<size_t>(w));
        for (int x = 0; x < w; ++x) {
            st[size_t(x)] = std::sin(theta[size_t(x)]);
            ct[size_t(x)] = std::cos(theta[size_t(x)]);
        }
        cv::Mat uu(h, w, CV_32F), vv(h, w, CV_32F), zz(h, w, CV_32F);
        for (int y = 0; y < h; ++y) {
            const float sp = std::sin(phi[size_t(y)]);
            const float cp = std::cos(phi[size_t(y)]);
            float* ur = uu.ptr<float>(y);
            float* vr = vv.ptr<float>(y);
            float* zr = zz.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                ur[x] = st[size_t(x)];
                // The same ray as in erp_maps, with Y down. A change to one formula needs the same
                // change in the other, or points would leave the direction they were sampled from.
                vr[x] = -ct[size_t(x)] * sp;
                zr[x] = ct[size_t(x)] * cp;
            }
        }
        pc_uu_ = uu;
        pc_vv_ = vv;
        pc_zz_ = zz;
        pc_grid_size_ = std::make_pair(h, w);
    }
    cv::Mat z = range_m;
    // No scaling is applied: an integer 2 becomes a range of 2.0.
    if (z.depth() != CV_32F) range_m.convertTo(z, CV_32F);
    cv::Mat out(h, w, CV_32FC3);
    for (int y = 0; y < h; ++y) {
        const float* zr = z.ptr<float>(y);
        const float* ur = pc_uu_.ptr<float>(y);
        const float* vr = pc_vv_.ptr<float>(y);
        const float* wr = pc_zz_.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            o[3 * x] = ur[x] * zr[x];
            o[3 * x + 1] = vr[x] * zr[x];
            // Unlike the pinhole case, Z is not the input value itself. The centre cell has the
            // ray (0, 0, 1), so a range of 2 gives Z = 2; towards the edges Z shrinks with the
            // cosines.
            o[3 * x + 2] = wr[x] * zr[x];
        }
    }
    return out;
}

}  // namespace nyro

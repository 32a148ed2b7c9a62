// Canvas-fit remap, native rectification remap, depth and point clouds.
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "nyro/calibration/calibration.hpp"
#include "nyro/common/errors.hpp"

namespace nyro {

using namespace calib;

// Drops what was derived for one canvas size and rectification. The compute_rectification methods
// call it with the write lock already held, so that lock has to be re-entrant. The canvas buffers
// stay allocated, but canvas_remap throws until new maps exist, so their old pixels are not handed
// out.
void Calibration::invalidate_canvas_state() {
    auto state = state_lock_.write();
    canvas_maps_.reset();
    canvas_layout_.reset();
    P_left_canvas_ = cv::Mat();
    P_right_canvas_ = cv::Mat();
    focal_canvas_px_ = 0.0;
    pc_grid_size_.reset();
    pc_uu_ = cv::Mat();
    pc_vv_ = cv::Mat();
    ++state_gen_;
}

// The maps come out in MAP_TYPE, the encoding the wide-angle code also asks of cv::convertMaps, so
// canvas_remap and rectify can sample either lens's maps.
std::pair<cv::Mat, cv::Mat> Calibration::init_undistort_rectify_map(const cv::Mat& K, const cv::Mat& D,
                                                                    const cv::Mat& R, const cv::Mat& P,
                                                                    cv::Size size) const {
    cv::Mat m1, m2;
    cv::initUndistortRectifyMap(K, D, R, P, size, MAP_TYPE, m1, m2);
    return {m1, m2};
}

namespace {

[[noreturn]] void assertion() { throw AssertionError(""); }

// `P` (3 x 4) in canvas pixels: rows 0 and 1 scaled, the principal point shifted.
cv::Mat canvas_projection(const cv::Mat& P, double scale, double shift_x, double shift_y) {
    cv::Mat Pc;
    P.convertTo(Pc, CV_64F);
    Pc = Pc.clone();
    if (Pc.dims != 2 || Pc.rows < 2 || Pc.cols < 3) throw ValueError("rectified projection must be a 3x4 matrix");
    // Scale first, then shift: the shifts are already in canvas pixels. With scale 0.5, cx 640 and
    // shift_x -20, the new cx is 640 * 0.5 + 20 = 340. Scaling the whole row also scales the
    // baseline term in column 3.
    Pc.row(0) *= scale;
    Pc.row(1) *= scale;
    Pc.at<double>(0, 2) -= shift_x;
    Pc.at<double>(1, 2) -= shift_y;
    return Pc;
}

// Under the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int64_t round_half_even(double v) { return int64_t(std::nearbyint(v)); }

void check_eye(const cv::Mat& raw, const char* what) {
    if (raw.dims != 2 || raw.type() != CV_8UC3)
        throw ValueError(std::string(what) + " must be an H x W x 3 uint8 image");
}

// `src` remapped into `dst` (kept when it has the right size and type).
void remap_into(const cv::Mat& src, cv::Mat& dst, const cv::Mat& m1, const cv::Mat& m2) {
    // A caller may pass back a buffer that canvas_remap returned. Sampling and writing the same
    // storage would mix old and new pixels, so such a source is cloned. datastart also matches for
    // a view into that buffer.
    const cv::Mat& in = (src.datastart == dst.datastart && dst.datastart) ? src.clone() : src;
    cv::remap(in, dst, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
}

}  // namespace

// Builds maps that go from the raw eye straight to the canvas, so a frame is interpolated only
// once. Checks and map building come before the first store; an exception there leaves the
// previous canvas usable.
void Calibration::compute_canvas_remap(int canvas_w, int canvas_h) {
    auto state = state_lock_.write();
    check_canvas_size(canvas_w, canvas_h);
    if (K_left_.empty() || R1_.empty() || P_left_.empty() || !image_size_) assertion();
    const int eye_w = image_size_->width;
    const int eye_h = image_size_->height;
    if (eye_w == 0 || eye_h == 0) throw ZeroDivisionError("float division by zero");

    const bool fill = canvas_fit_mode() == "fill-with-cropping";
    const bool upper_left = canvas_fit_mode() == "fit-with-padding-upper-left";
    const double rx = double(canvas_w) / double(eye_w);
    const double ry = double(canvas_h) / double(eye_h);
    // The larger ratio covers the canvas and crops, the smaller one fits inside and pads. A 1280 x
    // 720 eye on a 640 x 640 canvas has ratios 0.5 and 0.889: fitting takes 0.5 (640 x 360),
    // filling takes 0.889 (1138 x 640).
    const double scale = fill ? std::max(rx, ry) : std::min(rx, ry);
    const double sw = double(eye_w) * scale;
    const double sh = double(eye_h) * scale;
    // A negative shift means padding, a positive one cropping. In the fitted case above shift_y is
    // (360 - 640) / 2 = -140, so pad_y becomes 140; in the filled case shift_x is about 249 and
    // pad_x is clamped to 0.
    const double shift_x = upper_left ? 0.0 : (sw - double(canvas_w)) / 2.0;
    const double shift_y = upper_left ? 0.0 : (sh - double(canvas_h)) / 2.0;
    const int64_t valid_w = std::min<int64_t>(round_half_even(sw), canvas_w);
    const int64_t valid_h = std::min<int64_t>(round_half_even(sh), canvas_h);
    const int64_t pad_x = std::max<int64_t>(0, -round_half_even(shift_x));
    const int64_t pad_y = std::max<int64_t>(0, -round_half_even(shift_y));

    const cv::Size canvas(canvas_w, canvas_h);
    cv::Mat P1c = canvas_projection(P_left_, scale, shift_x, shift_y);
    auto [m1l, m2l] = init_undistort_rectify_map(K_left_, D_left_, R1_, P1c, canvas);

    RemapMaps maps{m1l, m2l, cv::Mat(), cv::Mat()};
    cv::Mat P2c;
    const bool stereo = is_stereo();
    if (stereo) {
        if (K_right_.empty() || R2_.empty() || P_right_.empty()) assertion();
        // The right eye takes the same scale and shifts as the left. Rows therefore stay aligned,
        // and disparity changes only by the scale.
        P2c = canvas_projection(P_right_, scale, shift_x, shift_y);
        auto [m1r, m2r] = init_undistort_rectify_map(K_right_, D_right_, R2_, P2c, canvas);
        maps.m1r = m1r;
        maps.m2r = m2r;
    }

    // Everything is built: store it at once.
    canvas_maps_ = maps;
    P_right_canvas_ = P2c;
    // New buffers every time (a MatExpr assignment would zero the old ones in place).
    canvas_buf_r_ = stereo ? cv::Mat(canvas_h, canvas_w, CV_8UC3, cv::Scalar::all(0)) : cv::Mat();
    canvas_layout_ = std::make_shared<const CanvasLayout>(
        CanvasLayout{scale, valid_w, valid_h, pad_x, pad_y, int64_t(eye_h), int64_t(eye_w)});
    P_left_canvas_ = P1c;
    // Focal length in canvas pixels, as disparity_to_depth needs it: a rectified fx of 700 at
    // scale 0.5 gives 350.
    focal_canvas_px_ = P1c.at<double>(0, 0);
    // The cached rays came from the previous projection and padding, so they must be rebuilt even
    // if the next depth map has the same size.
    pc_grid_size_.reset();
    pc_uu_ = cv::Mat();
    pc_vv_ = cv::Mat();
    canvas_buf_l_ = cv::Mat(canvas_h, canvas_w, CV_8UC3, cv::Scalar::all(0));
    ++state_gen_;
}

// Returns the member buffers themselves, not copies: the next call overwrites the pixels the
// caller holds. It writes to those buffers, hence the write lock. The right result is nullopt for
// mono, a missing right image or missing right maps.
std::pair<cv::Mat, std::optional<cv::Mat>> Calibration::canvas_remap(const cv::Mat& raw_l,
                                                                     const std::optional<cv::Mat>& raw_r) {
    auto state = state_lock_.write();
    if (!canvas_maps_) throw RuntimeError("compute_canvas_remap not called yet");
    const RemapMaps& m = *canvas_maps_;
    check_eye(raw_l, "raw_l");
    const bool right = is_stereo() && raw_r.has_value() && !m.m1r.empty();
    // The right image is checked before the left is remapped, so a bad one cannot leave the two
    // buffers showing different frames.
    if (right) check_eye(*raw_r, "raw_r");
    remap_into(raw_l, canvas_buf_l_, m.m1l, m.m2l);
    if (right) {
        remap_into(*raw_r, canvas_buf_r_, m.m1r, m.m2r);
        return {canvas_buf_l_, canvas_buf_r_};
    }
    return {canvas_buf_l_, std::nullopt};
}

// Holds the write lock across both the remap and the clones, so no other call can overwrite the
// shared buffers in between. canvas_remap takes the lock again inside.
std::pair<cv::Mat, std::optional<cv::Mat>> Calibration::canvas_remap_copy(const cv::Mat& raw_l,
                                                                          const std::optional<cv::Mat>& raw_r) {
    auto state = state_lock_.write();
    auto [l, r] = canvas_remap(raw_l, raw_r);
    std::optional<cv::Mat> rc;
    if (r) rc = r->clone();
    return {l.clone(), rc};
}

// Works at the eye's rectified size and allocates its outputs on each call, so a read lock is
// enough.
std::pair<cv::Mat, std::optional<cv::Mat>> Calibration::rectify(const cv::Mat& left,
                                                                const std::optional<cv::Mat>& right) const {
    auto state = state_lock_.read();
    if (!maps_) throw RuntimeError("rectification not computed");
    // A Mat of more dimensions (a 4-D array) would remap to an empty, black image.
    auto check_image = [](const cv::Mat& img, const char* what) {
        if (img.dims != 2)
            throw ValueError(std::string("rectify needs H x W or H x W x C images; ") + what + " has " +
                             std::to_string(img.dims) + " dimensions");
    };
    check_image(left, "left");
    if (right) check_image(*right, "right");
    const RemapMaps& m = *maps_;
    cv::Mat out_l;
    cv::remap(left, out_l, m.m1l, m.m2l, cv::INTER_LINEAR);
    if (is_stereo() && right && !m.m1r.empty()) {
        cv::Mat out_r;
        cv::remap(*right, out_r, m.m1r, m.m2r, cv::INTER_LINEAR);
        return {out_l, out_r};
    }
    return {out_l, std::nullopt};
}

cv::Mat Calibration::disparity_to_depth(const cv::Mat& disparity_canvas_px) const {
    auto state = state_lock_.read();
    if (!is_stereo())
        throw RuntimeError(
            "calibration is mono — depth must come from inference (see NeuralMonoInferenceBase) instead of "
            "disparity_to_depth");
    // Depth is baseline * focal / disparity. With 0.12 m and 350 px the factor is 42, so a
    // disparity of 21 px gives 2 m. Disparities at or below the threshold, and NaN, give 0.
    const float factor = float(baseline_m_ * focal_canvas_px_);
    const cv::Mat& in = disparity_canvas_px;
    // An empty input with a shape keeps it: 0 x 640 gives a 0 x 640 float result.
    if (in.empty()) return in.dims == 0 ? cv::Mat() : cv::Mat(in.dims, in.size.p, CV_MAKETYPE(CV_32F, in.channels()));
    cv::Mat src = in;
    if (src.depth() != CV_32F && src.depth() != CV_64F) in.convertTo(src, CV_64F);
    cv::Mat out(src.dims, src.size.p, CV_MAKETYPE(CV_32F, src.channels()));

    // The iterator yields continuous planes, so views with row gaps and arrays of more than two
    // dimensions need no special case.
    const cv::Mat* arrays[] = {&src, &out, nullptr};
    uchar* ptrs[2];
    cv::NAryMatIterator it(arrays, ptrs, 2);
    const size_t n = it.size * size_t(src.channels());
    for (size_t p = 0; p < it.nplanes; ++p, ++it) {
        float* o = reinterpret_cast<float*>(ptrs[1]);
        if (src.depth() == CV_32F) {
            const float* d = reinterpret_cast<const float*>(ptrs[0]);
            const float threshold = float(DISPARITY_VALID_PX);
            for (size_t i = 0; i < n; ++i) o[i] = d[i] > threshold ? factor / d[i] : 0.0f;
        } else {
            const double* d = reinterpret_cast<const double*>(ptrs[0]);
            const double f = double(factor);
            for (size_t i = 0; i < n; ++i) o[i] = d[i] > DISPARITY_VALID_PX ? float(f / d[i]) : 0.0f;
        }
    }
    return out;
}

cv::Mat Calibration::depth_to_point_cloud(const cv::Mat& depth_m) {
    auto state = state_lock_.read();
    if (depth_m.dims != 2 || depth_m.channels() != 1) throw ValueError("too many values to unpack (expected 2)");
    const int h = depth_m.rows;
    const int w = depth_m.cols;
    // The grid cache is shared by every caller: hold it for the whole conversion (handing the
    // grid over by reference count alone would leave its last release to whichever thread).
    std::lock_guard grid_lock(pc_mu_);
    // This cache is filled under a read lock, which is why pc_mu_ is needed as well. Code that
    // resets it under the write lock already excludes these readers. Take state_lock_ before
    // pc_mu_, as here.
    if (!pc_grid_size_ || *pc_grid_size_ != std::make_pair(h, w) || pc_uu_.empty() || pc_vv_.empty()) {
        if (P_left_canvas_.empty()) assertion();
        cv::Mat P;
        P_left_canvas_.convertTo(P, CV_64F);
        const float fx = float(P.at<double>(0, 0));
        const float cx = float(P.at<double>(0, 2));
        const float fy = float(P.at<double>(1, 1));
        const float cy = float(P.at<double>(1, 2));
        // A map of the valid region starts at canvas pixel (pad_x, pad_y), the
        // frame of the canvas projection.
        int ox = 0, oy = 0;
        // With a 640 x 360 valid region padded by 140 rows, row 0 of the map is canvas row 140. A
        // map of another size is taken to start at the canvas origin.
        if (canvas_layout_ && canvas_layout_->valid_w == w && canvas_layout_->valid_h == h) {
            ox = int(canvas_layout_->pad_x);
            oy = int(canvas_layout_->pad_y);
        }
        cv::Mat uu(h, w, CV_32F), vv(h, w, CV_32F);
        std::vector<float> u(static_cast<size_t>(w));
        // Sideways offset per metre of depth: with fx 350 and cx 320, column 495 gives 0.5, so a
        // depth of 2 m puts X at 1 m.
        for (int x = 0; x < w; ++x) u[size_t(x)] = (float(x + ox) - cx) / fx;
        for (int y = 0; y < h; ++y) {
            const float v = (float(y + oy) - cy) / fy;
            float* ur = uu.ptr<float>(y);
            float* vr = vv.ptr<float>(y);
            for (int x = 0; x < w; ++x) {
                ur[x] = u[size_t(x)];
                vr[x] = v;
            }
        }
        pc_uu_ = uu;
        pc_vv_ = vv;
        pc_grid_size_ = std::make_pair(h, w);
    }
    cv::Mat z = depth_m;
    // Converted without scaling, so an integer 2 counts as 2 m. The new type forces new storage,
    // leaving the caller's map untouched.
    if (z.depth() != CV_32F) depth_m.convertTo(z, CV_32F);
    cv::Mat out(h, w, CV_32FC3);
    for (int y = 0; y < h; ++y) {
        const float* zr = z.ptr<float>(y);
        const float* ur = pc_uu_.ptr<float>(y);
        const float* vr = pc_vv_.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            o[3 * x] = ur[x] * zr[x];
            o[3 * x + 1] = vr[x] * zr[x];
            o[3 * x + 2] = zr[x];
        }
    }
    return out;
}

}  // namespace nyro

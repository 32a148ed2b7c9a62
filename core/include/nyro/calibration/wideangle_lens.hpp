// The wide-angle lens model: four-coefficient Kannala-Brandt lenses (OpenCV's
// fisheye model), both eyes resampled onto one longitude/latitude grid whose
// X axis lies along the stereo baseline, depth as slant range.
//
// The grid. For an image of W columns and H rows, column u has azimuth
// theta(u) = (u / W - 0.5) * horizontal_fov_rad and row v has elevation
// phi(v) = (0.5 - v / H) * vertical_fov_rad (no half-pixel offset). The unit
// ray of (u, v) in the rectified left frame (X along the baseline toward the
// right eye, Y down, Z forward) is
//
//     d = (sin theta, -cos theta * sin phi, cos theta * cos phi),
//
// the forward direction turned by theta toward the baseline and then by phi
// about the baseline itself. Every plane through the baseline is therefore one
// grid row in both eyes: a scene point has the same elevation seen from either
// eye and lands on the same row of both rectified images, so row-searching
// matchers work across the whole field of view. Disparity is a difference of
// azimuths, dtheta = theta_L - theta_R, and the slant range from the left
// eye's centre is r = b * cos(theta_R) / sin(dtheta); the point is r * d.
//
// Extrinsics. `R_` and `T_` are read as the pose of the right eye in the left
// eye's frame: T is the right eye's position, and a direction's right-camera
// coordinates are R^T times its left-camera coordinates.
//
// Every geometry change is all or nothing: the inputs are validated and the
// new tables computed into locals before any field is written, so a failure
// leaves the previous rectification and canvas whole.
#pragma once
#include <optional>
#include <string>

#include "nyro/calibration/calibration.hpp"

namespace nyro {

class WideangleLensCalibration : public Calibration {
public:
    static constexpr const char* POLYMORPHIC_NAME = "LENSMODEL_WIDEANGLE_LENS";
    // canvas_fit_mode, horizontal_fov_rad, vertical_fov_rad.
    static const std::shared_ptr<const controls::Table>& controls_table();
    static const controls::SpecPtr& horizontal_fov_control();
    static const controls::SpecPtr& vertical_fov_control();

    // Controls at their defaults (both fields of view pi); a given
    // canvas_fit_mode is validated, given fields of view are stored unchanged
    // (no range check). Computes no geometry.
    explicit WideangleLensCalibration(const std::optional<std::string>& canvas_fit_mode = std::nullopt,
                                      std::optional<double> horizontal_fov_rad = std::nullopt,
                                      std::optional<double> vertical_fov_rad = std::nullopt);
    WideangleLensCalibration(const WideangleLensCalibration& o);
    ~WideangleLensCalibration() override;

    std::string polymorphic_name() const override { return POLYMORPHIC_NAME; }
    std::shared_ptr<Calibration> clone() const override;

    double horizontal_fov_rad() const;
    double vertical_fov_rad() const;
    // The rectified axes as rows, in left- and right-camera coordinates; empty
    // until the first rectification.
    const cv::Mat& R_rect_left() const { return R_rect_left_; }
    const cv::Mat& R_rect_right() const { return R_rect_right_; }
    // Z components of the point-cloud rays (with pc_uu, pc_vv of the base).
    const cv::Mat& pc_zz() const { return pc_zz_; }

    // k1, k2, k3, k4 as a 4 x 1 vector.
    cv::Mat extract_distortion(const Json& cam) const override;
    // k1 .. k4 (zeros for missing coefficients, extras dropped).
    Json distortion_params_dict(const cv::Mat& D) const override;
    // Exactly 4 finite coefficients.
    void check_distortion(const cv::Mat& D, const std::string& what) const override;
    // Baseline basis, baseline, angular focal length and native tables.
    void compute_rectification() override;
    void reset_rectification() override;

    // Lon/lat remap tables of an out_w x out_h grid for both eyes (MAP_TYPE);
    // directions an eye cannot see map to (-1, -1). Stores nothing.
    RemapMaps build_erp_maps(int out_w, int out_h) const;

    // The canvas is the lon/lat grid at canvas size: layout scale 1, no
    // padding, no canvas projection; canvas_fit_mode is not consulted.
    void compute_canvas_remap(int canvas_w, int canvas_h) override;
    // Slant range (metres, float32) of a 2-D canvas disparity map; 0 where the
    // disparity is not valid or the range would not be a finite positive number.
    cv::Mat disparity_to_depth(const cv::Mat& disparity_canvas_px) const override;
    // (H, W) slant ranges -> H x W x 3 float32 points in the rectified left frame.
    cv::Mat depth_to_point_cloud(const cv::Mat& range_m) override;

private:
    struct Basis {
        cv::Mat left, right;  // R_rect_left, R_rect_right
        double baseline = 0.0;
    };
    // Validates the inputs of a rectification and builds the basis.
    Basis checked_basis() const;
    // Refuses fields of view that give no grid.
    void check_fields_of_view() const;
    RemapMaps erp_maps(const cv::Mat& rect_left, const cv::Mat& rect_right, int out_w, int out_h) const;

    cv::Mat R_rect_left_, R_rect_right_;
    cv::Mat pc_zz_;
};

}  // namespace nyro

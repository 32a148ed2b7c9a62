// The pinhole lens model: eight-coefficient radial-tangential distortion,
// rectified with OpenCV's stereoRectify (CALIB_ZERO_DISPARITY) for a stereo
// pair and a plain undistortion for one camera.
#pragma once
#include <optional>
#include <string>

#include "nyro/calibration/calibration.hpp"

namespace nyro {

class PinholeLensCalibration : public Calibration {
public:
    static constexpr const char* POLYMORPHIC_NAME = "LENSMODEL_OPENCV8";
    // canvas_fit_mode, then rectify_alpha.
    static const std::shared_ptr<const controls::Table>& controls_table();
    static const controls::SpecPtr& rectify_alpha_control();

    // Controls at their defaults; a given canvas_fit_mode is validated, a
    // given rectify_alpha stored unchanged (no range check).
    explicit PinholeLensCalibration(const std::optional<std::string>& canvas_fit_mode = std::nullopt,
                                    std::optional<double> rectify_alpha = std::nullopt);
    PinholeLensCalibration(const PinholeLensCalibration&) = default;
    ~PinholeLensCalibration() override;

    std::string polymorphic_name() const override { return POLYMORPHIC_NAME; }
    std::shared_ptr<Calibration> clone() const override;

    // k1, k2, p1, p2, k3, k4, k5, k6 (OpenCV's order) as an 8 x 1 vector.
    cv::Mat extract_distortion(const Json& cam) const override;
    // Eight entries k1 .. k6, p1, p2 (zeros for missing coefficients, extras dropped).
    Json distortion_params_dict(const cv::Mat& D) const override;
    void compute_rectification() override;
    // 4, 5 or 8 finite coefficients.
    void check_distortion(const cv::Mat& D, const std::string& what) const override;
    // -1.0 for rectify_alpha is stored as is (OpenCV's default scaling).
    controls::Value control_set(const std::string& key, const controls::Value& value) override;

    double rectify_alpha() const;
};

}  // namespace nyro

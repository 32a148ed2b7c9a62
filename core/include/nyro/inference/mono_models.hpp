// The monocular inferences: one network on the left canvas alone.
// - "geomono-lite": metric depth predicted for a canonical focal length of
//   1000 px, brought to the canvas's own focal length from set_intrinsics;
// - "omni-mono-lite": relative depth, made metric by the runtime scale and
//   offset of the mono base.
#pragma once
#include <atomic>
#include <optional>

#include "nyro/inference/base.hpp"
#include "nyro/inference/neural_io.hpp"

namespace nyro::inference {

class GeomonoLiteInference : public NeuralMonoInferenceBase {
public:
    static constexpr const char* kSlug = "geomono-lite";
    static constexpr const char* kLabel = "Geomono Lite";
    static constexpr const char* kOutputName = "predicted_depth";
    static constexpr CanvasSize kInputSize{504, 504};
    static constexpr double kCanonicalFocalPx = 1000.0;
    static const cv::Scalar kBlobMean;
    static const cv::Scalar kBlobScale;

    GeomonoLiteInference(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);

    static std::vector<VariantInfo> variants();

    void init_extra_state() override;
    // Keeps sqrt(fx * fy) as the canvas focal length. Focal lengths that are
    // not finite and above zero are ignored: the previous value stays.
    void set_intrinsics(double fx, double fy, double cx, double cy) override;
    // One blob of the left canvas; the right one is not read.
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override;
    // Depth in metres of the valid region: the 2-D map, times the focal
    // ratio, cropped, then the runtime scale and offset.
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;

    double canonical_focal_px() const { return canonical_focal_px_; }
    std::optional<double> actual_focal_px() const;
    BlobParams blob_params() const { return blob_params_.get(); }

private:
    const double canonical_focal_px_ = kCanonicalFocalPx;
    std::atomic<double> actual_focal_px_;  // NaN until set
    SharedBlobParams blob_params_;
    BlobBuffers buffers_{1};
};

class OmniMonoLiteInference : public NeuralMonoInferenceBase {
public:
    static constexpr const char* kSlug = "omni-mono-lite";
    static constexpr const char* kLabel = "Omni Mono Lite";

    OmniMonoLiteInference(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);

    static std::vector<VariantInfo> variants();

    void init_extra_state() override;
    // One ImageNet-normalised blob of the left canvas.
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override;
    // The 2-D map, float32, cropped, then the runtime scale and offset.
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;

    BlobParams blob_params() const { return blob_params_.get(); }

private:
    SharedBlobParams blob_params_;
    BlobBuffers buffers_{1};
};

}  // namespace nyro::inference

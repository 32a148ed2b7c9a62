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

// geomono-lite's blob recipe: RGB, values 0 to 255 (GeomonoLiteInference's
// kBlobMean and kBlobScale), no resize.
BlobParams geomono_blob_params();

// One blob of the left canvas; the right one is not read.
class GeomonoLiteInference : public BlobRecipeInference<NeuralMonoInferenceBase, 1, geomono_blob_params> {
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

    // The blob recipe; no canvas focal length yet.
    void init_extra_state() override;
    // Keeps sqrt(fx * fy) as the canvas focal length. Focal lengths that are
    // not finite and above zero are ignored: the previous value stays.
    void set_intrinsics(double fx, double fy, double cx, double cy) override;
    // Depth in metres of the valid region: the 2-D map, times the focal
    // ratio, cropped, then the runtime scale and offset.
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;

    double canonical_focal_px() const { return canonical_focal_px_; }
    std::optional<double> actual_focal_px() const;

private:
    const double canonical_focal_px_ = kCanonicalFocalPx;
    std::atomic<double> actual_focal_px_;  // NaN until set
};

// One ImageNet-normalised blob of the left canvas.
class OmniMonoLiteInference : public BlobRecipeInference<NeuralMonoInferenceBase, 1, imagenet_blob_params> {
public:
    static constexpr const char* kSlug = "omni-mono-lite";
    static constexpr const char* kLabel = "Omni Mono Lite";

    OmniMonoLiteInference(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);

    static std::vector<VariantInfo> variants();

    // The 2-D map, float32, cropped, then the runtime scale and offset.
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;
};

}  // namespace nyro::inference

// "lean_match": the default inference, a small and fast neural stereo network
// with two ImageNet-normalised RGB inputs (1 x 3 x H x W each) and one
// disparity map out.
#pragma once
#include "nyro/inference/base.hpp"
#include "nyro/inference/neural_io.hpp"

namespace nyro::inference {

class LeanMatchInference : public BlobRecipeInference<NeuralStereoInferenceBase, 2, imagenet_blob_params> {
public:
    static constexpr const char* kSlug = "lean_match";
    static constexpr const char* kLabel = "LeanMatch";
    static constexpr const char* kDefaultVariant = "s-sceneflow-opt-256x512";

    LeanMatchInference(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);

    static std::vector<VariantInfo> variants();

    // The output without its unit axes (a 2-D map), float32, cropped to the valid region.
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;
};

// The 2-D map inside a raw output once every unit axis is dropped, as float32;
// RuntimeError "model output shape ... does not yield a 2D map after squeeze
// (got ...)" otherwise.
cv::Mat squeezed_float_map(const std::any& raw_output, const char* who);

}  // namespace nyro::inference

// The two cascade-match inferences, neural stereo with the CREStereo network:
// - "cascade-match-full": one graph running both stages of the network, a
//   first pass on the half-size pair and a refinement at the canvas size
//   (inputs init_L, init_R at half size, next_L, next_R at full size);
// - "cascade-match-coarse": the first pass alone (inputs left, right).
// Both take raw RGB blobs (0..255) and give a (1, 2, H, W) flow whose
// channel 0 is the disparity in canvas pixels.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nyro/inference/base.hpp"
#include "nyro/inference/neural_io.hpp"

namespace nyro::inference {

// (refinement iterations, canvas (height, width)) of one exported network.
using CascadeKey = std::pair<int64_t, CanvasSize>;

class CascadeMatchFullInference : public NeuralStereoInferenceBase {
public:
    static constexpr const char* kSlug = "cascade-match-full";
    static constexpr const char* kLabel = "Cascade Match Full";
    static constexpr const char* kArchitectureFamily = "CREStereo";
    static constexpr const char* kShapeMessage = "cascade-match-full expects raw output shape (1, 2, H, W); got ";

    CascadeMatchFullInference(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);

    // The 20 exported networks, in listing order, and the five a wizard offers.
    static const std::vector<CascadeKey>& variant_keys();
    static const std::vector<CascadeKey>& wizard_keys();
    // Selector metadata of the variant (n, (h, w)); any integers.
    static SelectorMeta meta(int64_t n, int64_t h, int64_t w);
    static std::vector<VariantInfo> variants();

    void init_extra_state() override;
    // (init_L, init_R, next_L, next_R): half-size left and right, full-size left and right.
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override;
    // Channel 0 of the (1, 2, H, W) output, float32, cropped to the valid region.
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;

    BlobParams params_full() const;
    std::optional<BlobParams> params_half() const;
    // The canvas size the half-size parameters were built for.
    std::optional<CanvasSize> half_canvas() const;

private:
    mutable std::mutex mu_;
    BlobParams params_full_;
    std::optional<BlobParams> params_half_;
    std::optional<CanvasSize> half_canvas_;
    BlobBuffers buffers_{4};
};

// Inputs left and right, each 1 x 3 x H x W.
class CascadeMatchCoarseInference : public BlobRecipeInference<NeuralStereoInferenceBase, 2, raw_rgb_blob_params> {
public:
    static constexpr const char* kSlug = "cascade-match-coarse";
    static constexpr const char* kLabel = "Cascade Match Coarse";
    static constexpr const char* kArchitectureFamily = "CREStereo";
    static constexpr const char* kShapeMessage = "cascade-match-coarse expects raw output shape (1, 2, H, W); got ";

    CascadeMatchCoarseInference(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);

    // The 15 exported networks in listing order; the one a wizard offers.
    static const std::vector<CascadeKey>& variant_keys();
    static const CascadeKey& wizard_key();
    static SelectorMeta meta(int64_t n, int64_t h, int64_t w);
    static std::vector<VariantInfo> variants();

    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;
};

// Channel 0 of a (1, 2, H, W) raw output as float32, cut to the layout's valid
// region, one continuous block; RuntimeError `message` + shape otherwise.
cv::Mat flow_disparity(const std::any& raw_output, const CanvasLayout& layout, const char* message);

}  // namespace nyro::inference

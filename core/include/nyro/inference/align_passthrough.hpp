// "align-passthrough": rectification only. The pipeline sends every frame of
// this inference down its bypass path; submit and postprocess exist only to
// fail loudly when that routing is broken.
#pragma once
#include <string>
#include <vector>

#include "nyro/inference/base.hpp"

namespace nyro::inference {

class AlignPassthroughInference : public DepthInferenceBase {
public:
    static constexpr const char* kSlug = "align-passthrough";
    static constexpr const char* kLabel = "Align passthrough (no inference)";
    static const char* const kSubmitMessage;
    static const char* const kPostprocessMessage;

    explicit AlignPassthroughInference(CanvasSize canvas_size);

    int64_t canvas_h() const { return canvas_h_; }
    int64_t canvas_w() const { return canvas_w_; }

    CanvasSize input_size() const override;
    // "align-passthrough (HxW)".
    std::string label() const override;
    // Both raise RuntimeError.
    FuturePtr submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override;
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;

    static std::vector<VariantInfo> variants();

private:
    int64_t canvas_h_;
    int64_t canvas_w_;
};

}  // namespace nyro::inference

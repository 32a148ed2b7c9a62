#include "nyro/inference/align_passthrough.hpp"

#include "nyro/common/errors.hpp"

namespace nyro::inference {

const char* const AlignPassthroughInference::kSubmitMessage =
    "AlignPassthroughInference.submit() called \u2014 pipeline should have taken the bypass branch. This usually "
    "means the worker's align-passthrough check is wired wrong; file a bug.";
const char* const AlignPassthroughInference::kPostprocessMessage =
    "AlignPassthroughInference.postprocess() called \u2014 same bug.";

AlignPassthroughInference::AlignPassthroughInference(CanvasSize canvas_size) {
    auto s = checked_canvas(canvas_size);
    canvas_h_ = s.first;
    canvas_w_ = s.second;
    set_catalogue_label(kLabel);
    install_controls({});
}

CanvasSize AlignPassthroughInference::input_size() const { return {canvas_h_, canvas_w_}; }

std::string AlignPassthroughInference::label() const {
    return "align-passthrough (" + std::to_string(canvas_h_) + "x" + std::to_string(canvas_w_) + ")";
}

FuturePtr AlignPassthroughInference::submit(const cv::Mat&, const std::optional<cv::Mat>&) {
    throw RuntimeError(kSubmitMessage);
}

cv::Mat AlignPassthroughInference::postprocess(const std::any&, const CanvasLayout&) {
    throw RuntimeError(kPostprocessMessage);
}

std::vector<VariantInfo> AlignPassthroughInference::variants() {
    struct Row {
        CanvasSize size;
        const char* word;
    };
    static const Row rows[] = {{{256, 512}, "fast"}, {{360, 640}, "balanced"}, {{480, 720}, "detailed"}};
    std::vector<VariantInfo> out;
    for (const auto& r : rows) {
        VariantInfo v;
        v.slug = size_slug(r.size);
        v.label = size_label(r.size) + " (" + r.word + ")";
        v.canvas_size = r.size;
        v.input_size = r.size;
        SelectorMeta& m = v.selector_meta;
        m.task = "stereo";
        m.speed_tier = 5;
        m.accuracy_tier = 0;
        m.min_engine_class = "cpu";
        m.recommended_engine_class = "cpu";
        m.size_mb = 0.0;
        m.params_m = 0.0;
        m.accuracy_metric = "n/a (no inference)";
        m.summary = "No depth \u2014 emit rectified frames only. For calibration sanity-checks and capture.";
        m.tags = {"debug", "capture", "no-inference"};
        m.neural = false;
        m.wizard_visible = false;
        m.license = "Apache-2.0";
        m.license_url = "";
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace nyro::inference

/*
 * An inference choice that performs none: it carries a canvas size, a label and catalogue entries,
 * while submit and postprocess throw. A caller has to recognise it and skip those two calls,
 * passing its frames on by another path.
 */
#include "nyro/inference/align_passthrough.hpp"

#include "nyro/common/errors.hpp"

namespace nyro::inference {

const char* const AlignPassthroughInference::kSubmitMessage =
    "AlignPassthroughInference.submit() called \u2014 pipeline should have taken the bypass branch. This usually "
    "means the worker's align-passthrough check is wired wrong; file a bug.";
const char* const AlignPassthroughInference::kPostprocessMessage =
    "AlignPassthroughInference.postprocess() called \u2014 same bug.";

AlignPassthroughInference::AlignPassthroughInference(CanvasSize canvas_size) {
    // Throws ValueError for a non-positive or oversized canvas. The pair is (height, width).
    auto s = checked_canvas(canvas_size);
    canvas_h_ = s.first;
    canvas_w_ = s.second;
    set_catalogue_label(kLabel);
    // Installs an empty table, so naming a control fails with KeyError as unknown.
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
    static const char* const summary =
        "No depth \u2014 emit rectified frames only. For calibration sanity-checks and capture.";
    // The three sizes share this metadata; their rows differ only in canvas and tier.
    SelectorMeta common = cpu_stereo_meta("n/a (no inference)", {"debug", "capture", "no-inference"});
    common.license_url = "";  // nothing of OpenCV's runs
    return size_variants({
        {{256, 512}, "fast", 5, 0, false, summary},
        {{360, 640}, "balanced", 5, 0, false, summary},
        {{480, 720}, "detailed", 5, 0, false, summary},
    }, common);
}

}  // namespace nyro::inference

/*
 * Runs OpenCV's block matcher for stereo, which compares windows without any smoothness penalty.
 * The control table supplies defaults and limits, matcher_params copies the current values into a
 * parameter record, and rebuild_matcher turns that record into a matcher stored in the base class.
 * A changed control therefore takes effect in the matcher only through a rebuild.
 */
#include "nyro/inference/window_match.hpp"

namespace nyro::inference {

using controls::int_number_control;

// Sets up the controls but builds no matcher; whoever picks this constructor must call
// rebuild_matcher before matching.
WindowMatchInference::WindowMatchInference(CanvasSize canvas_size, DeferMatcher)
    : ClassicStereoInferenceBase(canvas_size, kLabel, "Window Match", controls_table()) {}

WindowMatchInference::WindowMatchInference(CanvasSize canvas_size) : WindowMatchInference(canvas_size, DeferMatcher{}) {
    // The delegated constructor has already set up the base and its controls, which matcher_params
    // reads during this call.
    WindowMatchInference::rebuild_matcher();
}

// Plain copies with no derived values, unlike the semi-global matcher, whose penalties depend on
// the block size. Each name must match an entry of controls_table.
BmParams WindowMatchInference::matcher_params() const {
    BmParams p;
    p.num_disparities = int_control("num_disparities");
    p.block_size = int_control("block_size");
    p.min_disparity = int_control("min_disparity");
    p.pre_filter_type = int_control("pre_filter_type");
    p.pre_filter_size = int_control("pre_filter_size");
    p.pre_filter_cap = int_control("pre_filter_cap");
    p.texture_threshold = int_control("texture_threshold");
    p.uniqueness_ratio = int_control("uniqueness_ratio");
    p.speckle_window_size = int_control("speckle_window_size");
    p.speckle_range = int_control("speckle_range");
    p.disp12_max_diff = int_control("disp12_max_diff");
    return p;
}

void WindowMatchInference::rebuild_matcher() {
    // Configured in full before it is stored: a refused or failing
    // configuration keeps the previous matcher.
    set_matcher(make_bm_matcher(matcher_params(), canvas_w(), canvas_h()));
}

const std::vector<std::pair<double, std::string>>& WindowMatchInference::pre_filter_types() {
    // The numbers come from OpenCV's own constants, so the stored choice can be passed on as the
    // pre-filter type without a lookup.
    static const std::vector<std::pair<double, std::string>> t = {
        {double(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE), "NORMALIZED_RESPONSE"},
        {double(cv::StereoBM::PREFILTER_XSOBEL), "XSOBEL"},
    };
    return t;
}

const controls::Table& WindowMatchInference::controls_table() {
    // The limits follow what StereoBM accepts: a disparity count divisible by 16, odd window sizes
    // of at least 5, and a pre-filter cap from 1 to 63. Widening a range or changing a step can
    // make OpenCV refuse the configuration. Starting at 5 with a step of 2 gives 5, 7, 9 and so
    // on, which stay odd.
    static const controls::Table t = {
        int_number_control("min_disparity", 0, "Min disparity", -128, 128, 1, "px"),
        int_number_control("num_disparities", 96, "Num disparities", 16, 512, 16, "px"),
        int_number_control("block_size", 9, "Block size", 5, 51, 2, "px"),
        choice_control("pre_filter_type", cv::StereoBM::PREFILTER_XSOBEL, "Pre-filter type", pre_filter_types()),
        int_number_control("pre_filter_size", 9, "Pre-filter size", 5, 51, 2, "px"),
        int_number_control("pre_filter_cap", 31, "Pre-filter cap", 1, 63, 1),
        int_number_control("texture_threshold", 10, "Texture threshold", 0, 2000, 1),
        int_number_control("uniqueness_ratio", 15, "Uniqueness ratio", 0, 50, 1, "%"),
        int_number_control("speckle_window_size", 100, "Speckle window size", 0, 400, 1),
        int_number_control("speckle_range", 2, "Speckle range", 0, 32, 1),
        int_number_control("disp12_max_diff", -1, "Disp12 max diff (-1 = off)", -1, 32, 1),
    };
    return t;
}

std::vector<VariantInfo> WindowMatchInference::variants() {
    // The sizes match those of the semi-global matcher, and again only the smallest is offered in
    // the wizard.
    return size_variants({
        {{256, 512}, "fast", 5, 1, true, "Fastest classical stereo. CPU-only, lowest quality but no download."},
        {{360, 640}, "balanced", 4, 1, false, "Classical block matching at higher resolution."},
        {{480, 720}, "detailed", 3, 1, false, "Classical block matching at the highest supported resolution."},
    }, cpu_stereo_meta("Lowest in catalog (no smoothness term)",
                       {"classical", "cpu", "no-download", "low-latency", "weight:light"}));
}

}  // namespace nyro::inference

#include "nyro/inference/window_match.hpp"

namespace nyro::inference {

using controls::int_number_control;

namespace {

SelectorMeta meta(int64_t speed, bool wizard, std::string summary) {
    SelectorMeta m;
    m.task = "stereo";
    m.speed_tier = speed;
    m.accuracy_tier = 1;
    m.min_engine_class = "cpu";
    m.recommended_engine_class = "cpu";
    m.size_mb = 0.0;
    m.params_m = 0.0;
    m.accuracy_metric = "Lowest in catalog (no smoothness term)";
    m.summary = std::move(summary);
    m.tags = {"classical", "cpu", "no-download", "low-latency", "weight:light"};
    m.neural = false;
    m.wizard_visible = wizard;
    m.license = "Apache-2.0";
    m.license_url = kOpenCvLicenseUrl;
    return m;
}

controls::SpecPtr pre_filter_type_control() {
    auto s = controls::int_enum_control("pre_filter_type", cv::StereoBM::PREFILTER_XSOBEL, "Pre-filter type", {});
    for (const auto& [value, name] : WindowMatchInference::pre_filter_types())
        s->enum_values.push_back({controls::Value(value), name});
    return s;
}

}  // namespace

WindowMatchInference::WindowMatchInference(CanvasSize canvas_size, DeferMatcher) : ClassicStereoInferenceBase(canvas_size) {
    set_catalogue_label(kLabel);
    install_controls(controls_table());
}

WindowMatchInference::WindowMatchInference(CanvasSize canvas_size) : WindowMatchInference(canvas_size, DeferMatcher{}) {
    WindowMatchInference::rebuild_matcher();
}

std::string WindowMatchInference::label() const {
    return "Window Match (" + std::to_string(canvas_h()) + "x" + std::to_string(canvas_w()) + ")";
}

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
    static const std::vector<std::pair<double, std::string>> t = {
        {double(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE), "NORMALIZED_RESPONSE"},
        {double(cv::StereoBM::PREFILTER_XSOBEL), "XSOBEL"},
    };
    return t;
}

const controls::Table& WindowMatchInference::controls_table() {
    static const controls::Table t = {
        int_number_control("min_disparity", 0, "Min disparity", -128, 128, 1, "px"),
        int_number_control("num_disparities", 96, "Num disparities", 16, 512, 16, "px"),
        int_number_control("block_size", 9, "Block size", 5, 51, 2, "px"),
        pre_filter_type_control(),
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
    return size_variants({
        {{256, 512}, "fast", 5, true, "Fastest classical stereo. CPU-only, lowest quality but no download."},
        {{360, 640}, "balanced", 4, false, "Classical block matching at higher resolution."},
        {{480, 720}, "detailed", 3, false, "Classical block matching at the highest supported resolution."},
    }, meta);
}

}  // namespace nyro::inference

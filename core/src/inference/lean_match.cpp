/*
 * Lists a small set of stereo network exports and turns their raw output into a disparity map. The
 * catalogue comes from a fixed table whose rows hold what differs between exports, while
 * variants() fills in what they share. After a run, postprocess passes the output through
 * squeezed_float_map, which insists on a two-dimensional result, and then takes the region given
 * by the canvas layout.
 */
#include "nyro/inference/lean_match.hpp"

#include "nyro/common/errors.hpp"

namespace nyro::inference {

namespace {

constexpr const char* kLicenseUrl = "https://github.com/XiandaGuo/OpenStereo/blob/v2/LICENSE";

// One catalogue entry. The table fills the fields by position, so a field added or moved here must
// be added or moved in every row too.
struct LeanRow {
    const char* slug;
    const char* label;
    const char* file;
    const char* build;
    CanvasSize size;
    int64_t speed, accuracy;
    const char* min_class;
    const char* recommended_class;
    // Decides whether the shared frame rate in variants() is attached to this entry.
    bool published;
    const char* metric;
    const char* summary;
    std::vector<std::string> tags;
    bool wizard;
    // Decides whether variants() gives this entry a memory minimum.
    bool preset;
};

}  // namespace

// Drops the dimensions of length 1 and converts what remains to 32-bit float: [1, 1, 256, 512]
// becomes a 256 x 512 map. An output with two channels, such as [1, 2, 256, 512], still has three
// dimensions and is refused. The error shows the shape before and after squeezing, so the extra
// dimension can be spotted.
cv::Mat squeezed_float_map(const std::any& raw_output, const char* who) {
    RawTensor t = raw_tensor(raw_output, who);
    auto map = squeezed_map(t);
    if (!map)
        throw RuntimeError("model output shape " + shape_text(t.shape) + " does not yield a 2D map after squeeze (got " +
                           shape_text(squeeze_shape(t.shape)) + ")");
    return as_float32(*map);
}

LeanMatchInference::LeanMatchInference(CanvasSize canvas_size, std::vector<ModelFile> model_files,
                                       std::string variant_slug)
    : BlobRecipeInference(canvas_size, std::move(model_files), std::move(variant_slug)) {
    set_catalogue_label(kLabel);
}

std::vector<VariantInfo> LeanMatchInference::variants() {
    static const LeanRow rows[] = {
        {"s-sceneflow-opt-256x512", "S / SceneFlow / 256\u00d7512 (opt)", "lean_match_s_sceneflow_general_opt_256_512",
         "opt", {256, 512}, 5, 3, "cpu", "igpu", true, "SceneFlow EPE 0.73 px",
         "Fast neural stereo, runs even on your CPU.",
         {"live", "low-latency", "default", "weight:light", "year:2024", "preset:fast"}, true, true},
        {"s-sceneflow-opt-576x960", "S / SceneFlow / 576\u00d7960 (opt)", "lean_match_s_sceneflow_opt_576x960", "opt",
         {576, 960}, 3, 4, "igpu", "nvidia", false, "SceneFlow EPE 0.73 px (same weights, higher input)",
         "Same fast model at higher resolution \u2014 sharper depth, needs a GPU.",
         {"high-res", "weight:light", "year:2024"}, true, false},
        {"s-sceneflow-origin-256x512", "S / SceneFlow / 256\u00d7512 (origin)", "lean_match_s_sceneflow_origin_256x512",
         "origin", {256, 512}, 5, 3, "cpu", "igpu", true, "SceneFlow EPE 0.73 px",
         "Same weights as the optimized export \u2014 kept for compatibility.", {"compat", "weight:light", "year:2024"},
         false, false},
    };
    std::vector<VariantInfo> out;
    for (const auto& r : rows) {
        VariantInfo v;
        v.slug = r.slug;
        v.label = r.label;
        // There is no archive member, so ensure_model_files downloads straight to model.onnx and
        // extracts nothing.
        v.files_to_download = {ModelFile{r.file, "model.onnx", std::nullopt}};
        // The two "opt" rows get identical values here; only the slug and the input size tell them
        // apart.
        v.extra_configurations = {{"size", ConfigValue(std::string("s"))},
                                  {"dataset", ConfigValue(std::string("sceneflow"))},
                                  {"build", ConfigValue(std::string(r.build))}};
        v.input_size = r.size;
        // Refers into v, so all writes through m must come before v is moved into the list.
        SelectorMeta& m = v.selector_meta;
        m.task = "stereo";
        m.speed_tier = r.speed;
        m.accuracy_tier = r.accuracy;
        m.min_engine_class = r.min_class;
        m.recommended_engine_class = r.recommended_class;
        // Size and parameter count are the same for all rows, which differ in export and
        // resolution but not in network size.
        m.size_mb = 14.0;
        m.params_m = 3.44;
        if (r.published) m.published_fps = {{"nvidia", 58}};
        m.accuracy_metric = r.metric;
        m.summary = r.summary;
        m.tags = r.tags;
        m.neural = true;
        m.wizard_visible = r.wizard;
        m.license = "non-commercial";
        m.license_url = kLicenseUrl;
        if (r.preset) m.min_ram_mb = 50;
        out.push_back(std::move(v));
    }
    return out;
}

cv::Mat LeanMatchInference::postprocess(const std::any& raw_output, const CanvasLayout& layout) {
    return contiguous_region(squeezed_float_map(raw_output, "postprocess"), layout);
}

}  // namespace nyro::inference

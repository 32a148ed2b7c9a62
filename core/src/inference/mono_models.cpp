/*
 * Turns the raw output of two single-camera depth models into depth maps and describes each
 * model's downloadable variants for the catalogue. Both classes leave loading and running to
 * BlobRecipeInference and add only their own postprocess: reduce the output to a 2D float map, cut
 * out the part the canvas layout marks as valid, then apply the shared depth affine.
 * GeomonoLiteInference also keeps a focal length, set through set_intrinsics, and multiplies its
 * depth by that focal over the canonical one. Without a focal length the ratio stays 1 and the
 * depth passes through unscaled.
 */
#include "nyro/inference/mono_models.hpp"

#include <cmath>
#include <limits>

#include "nyro/common/errors.hpp"
#include "nyro/inference/lean_match.hpp"

namespace nyro::inference {

namespace {

// Holds what the two mono variants have in common; each variants() starts from this and fills in
// its own tiers, sizes and licence.
SelectorMeta mono_meta() {
    SelectorMeta m;
    m.task = "mono";
    m.neural = true;
    m.wizard_visible = true;
    return m;
}

}  // namespace

// --- geomono-lite ----------------------------------------------------------------

const cv::Scalar GeomonoLiteInference::kBlobMean{0.0, 0.0, 0.0, 0.0};
// A factor of 1 with a mean of 0 leaves the pixel values as they are, so a pixel of 200 reaches
// the blob as 200. The fourth entry is unused for a three-channel image.
const cv::Scalar GeomonoLiteInference::kBlobScale{1.0, 1.0, 1.0, 0.0};

BlobParams geomono_blob_params() {
    BlobParams p;
    p.scalefactor = GeomonoLiteInference::kBlobScale;
    p.mean = GeomonoLiteInference::kBlobMean;
    return p;
}

GeomonoLiteInference::GeomonoLiteInference(CanvasSize canvas_size, std::vector<ModelFile> model_files,
                                           std::string variant_slug)
    : BlobRecipeInference(canvas_size, std::move(model_files), std::move(variant_slug)),
      actual_focal_px_(std::numeric_limits<double>::quiet_NaN()) {
    // These go through setters in the body because the base constructor takes only the canvas
    // size, the files and the slug.
    set_catalogue_label(kLabel);
    set_model_input_size(kInputSize);
    set_output_name(std::string(kOutputName));
}

std::vector<VariantInfo> GeomonoLiteInference::variants() {
    VariantInfo v;
    v.slug = "vit-small-504x504";
    v.label = "ViT-Small / 504\u00d7504";
    v.files_to_download = {ModelFile{"geomono_lite_504x504", "model.onnx", std::nullopt}};
    v.extra_configurations = {{"backbone", ConfigValue(std::string("vit-small"))}};
    v.input_size = {504, 504};
    SelectorMeta m = mono_meta();
    m.speed_tier = 2;
    m.accuracy_tier = 5;
    m.min_engine_class = "igpu";
    m.recommended_engine_class = "nvidia";
    m.size_mb = 165.0;
    m.params_m = 40.0;
    m.accuracy_metric = "NYUv2 AbsRel \u2248 0.042 / \u03b41 \u2248 0.980";
    m.summary = "Mono depth from a single eye. Best mono choice for measurement, AR, robotics (uses real camera "
                "focal length).";
    m.tags = {"mono", "metric", "single-eye", "ar", "robotics", "weight:balanced", "year:2024"};
    m.license = "CC0";
    m.license_url = "https://github.com/YvanYin/Metric3D";
    v.selector_meta = std::move(m);
    return {v};
}

void GeomonoLiteInference::init_extra_state() {
    BlobRecipeInference::init_extra_state();
    // NaN stands for "no camera known yet". Resetting it here drops a focal length set before this
    // call, so depth stays unscaled until set_intrinsics is called again.
    actual_focal_px_.store(std::numeric_limits<double>::quiet_NaN());
}

void GeomonoLiteInference::set_intrinsics(double fx, double fy, double, double) {
    // fx * fy below zero would make every depth NaN and a zero focal length
    // every depth 0: such a camera is ignored, the last good one stays.
    if (!std::isfinite(fx) || !std::isfinite(fy) || fx <= 0.0 || fy <= 0.0) return;
    // The geometric mean folds both axes into one focal length: fx = 400 and fy = 900 give
    // sqrt(360000) = 600. The principal point plays no part, hence the two unnamed parameters.
    double f = std::sqrt(fx * fy);
    if (!std::isfinite(f) || f <= 0.0) return;  // the product over- or underflowed
    actual_focal_px_.store(f);
}

std::optional<double> GeomonoLiteInference::actual_focal_px() const {
    // Loaded once into a local, so the NaN test and the returned value refer to the same reading
    // even if set_intrinsics stores a new one in between.
    double f = actual_focal_px_.load();
    if (std::isnan(f)) return std::nullopt;
    return f;
}

cv::Mat GeomonoLiteInference::postprocess(const std::any& raw_output, const CanvasLayout& layout) {
    RawTensor t = raw_tensor(raw_output, "postprocess");
    // Unit axes are dropped first, so an output of shape (1, 1, 504, 504) is read as a 504 by 504
    // map. Two real axes must remain; a batch of two maps is refused.
    auto squeezed = squeezed_map(t);
    if (!squeezed)
        throw RuntimeError("geomono-lite expects a 2D depth map after squeeze; got shape " + shape_text(t.shape) +
                           " \u2192 " + shape_text(squeeze_shape(t.shape)));
    cv::Mat depth = as_float32(*squeezed);
    double ratio = 1.0;
    // Depth grows in proportion to the focal length: a camera of 500 px against a canonical focal
    // of 1000 px would give a ratio of 0.5 and halve every depth.
    if (auto f = actual_focal_px()) ratio = *f / canonical_focal_px_;
    // Elementwise, so the valid region is cut first and only it is scaled.
    cv::Mat region = valid_region(depth, layout);
    // Returned before the scaling and the affine, with the row and column extent kept by
    // empty_region.
    if (region.empty()) return empty_region(depth, layout);
    if (ratio != 1.0) {
        // The result goes into a separate Mat because region may still share its pixels with the
        // raw output, which must not be changed here.
        cv::Mat scaled;
        region.convertTo(scaled, CV_32F, double(float(ratio)));  // the map times the ratio as a float32
        region = scaled;
    }
    return apply_depth_affine(region);  // a new continuous map
}

// --- omni-mono-lite --------------------------------------------------------------------

OmniMonoLiteInference::OmniMonoLiteInference(CanvasSize canvas_size, std::vector<ModelFile> model_files,
                                             std::string variant_slug)
    : BlobRecipeInference(canvas_size, std::move(model_files), std::move(variant_slug)) {
    set_catalogue_label(kLabel);
}

std::vector<VariantInfo> OmniMonoLiteInference::variants() {
    VariantInfo v;
    v.slug = "518x518";
    v.label = "518\u00d7518 (default)";
    // The model comes as two entries, the graph and its external weight data. ONNX finds such data
    // by the file name stored in the graph, so the second filename has to stay as it is.
    v.files_to_download = {ModelFile{"omni_mono_lite_518x518_onnx", "model.onnx", std::nullopt},
                           ModelFile{"omni_mono_lite_518x518_onnx_data", "model.onnx_data", std::nullopt}};
    v.extra_configurations = {{"size", ConfigValue(std::string("small"))}};
    v.input_size = {518, 518};
    SelectorMeta m = mono_meta();
    m.speed_tier = 2;
    m.accuracy_tier = 4;
    m.min_engine_class = "igpu";
    m.recommended_engine_class = "nvidia";
    m.size_mb = 99.2;
    m.params_m = 24.8;
    m.published_fps = {{"nvidia", 30}};
    m.accuracy_metric = "NYUv2 AbsRel 0.053 / \u03b41 0.973";
    m.summary = "Mono depth from a single eye. Strong for visualization; calibrate scale for measurement use.";
    m.tags = {"mono", "visualization", "single-eye", "weight:balanced", "year:2024"};
    m.license = "Apache-2.0";
    m.license_url = "https://github.com/DepthAnything/Depth-Anything-V2/blob/main/LICENSE";
    v.selector_meta = std::move(m);
    return {v};
}

cv::Mat OmniMonoLiteInference::postprocess(const std::any& raw_output, const CanvasLayout& layout) {
    // No focal correction is made here: the values are taken in the model's own scale, and only
    // the affine changes them.
    cv::Mat depth = squeezed_float_map(raw_output, "postprocess");
    cv::Mat region = valid_region(depth, layout);
    if (region.empty()) return empty_region(depth, layout);
    return apply_depth_affine(region);  // a new continuous map: the region needs no copy of its own
}

}  // namespace nyro::inference

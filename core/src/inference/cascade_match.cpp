/*
 * Describes and runs two families of cascaded stereo networks, one fed with a full-size and a
 * half-size image pair, the other built on BlobRecipeInference. Static key tables of iteration
 * count and input size drive the catalogue: variants() walks them and calls meta() for the
 * selector data of each. At run time the full family turns two canvases into four blobs, and both
 * families read the result through flow_disparity. The half-size blob parameters are cached per
 * canvas size under mu_, and init_extra_state must have set the full-size ones before preprocess
 * derives from them.
 */
#include "nyro/inference/cascade_match.hpp"

#include <algorithm>

#include "nyro/common/errors.hpp"

namespace nyro::inference {

namespace {

constexpr const char* kLicenseUrl = "https://github.com/megvii-research/CREStereo/blob/master/LICENSE";

std::string key_slug(const CascadeKey& k) { return "iter" + std::to_string(k.first) + "-" + size_slug(k.second); }
std::string key_label(const CascadeKey& k) { return "iter " + std::to_string(k.first) + " / " + size_label(k.second); }

// One variant per exported network: its model file (slug, archive member
// "<slug>.onnx") and the configurations "iter", "input_size", "selector_meta".
template <class MetaFn>
std::vector<VariantInfo> cascade_variants(const std::vector<CascadeKey>& keys, const char* file_prefix, MetaFn meta) {
    std::vector<VariantInfo> out;
    for (const auto& k : keys) {
        const auto& [n, size] = k;
        std::string file = std::string(file_prefix) + std::to_string(n) + "_" + size_slug(size);
        VariantInfo v;
        v.slug = key_slug(k);
        v.label = key_label(k);
        // Every variant stores its network under the same name, model.onnx, so the slug, which
        // also names the cache folder, must differ between variants. It does because it holds both
        // the iteration count and the size.
        v.files_to_download = {ModelFile{file, "model.onnx", file + ".onnx"}};
        v.extra_configurations = {{"iter", ConfigValue(n)}};
        v.input_size = size;
        // Sizes are (height, width) throughout, so first goes to h and second to w.
        v.selector_meta = meta(n, size.first, size.second);
        out.push_back(std::move(v));
    }
    return out;
}

// Pairs each iteration count with a list of sizes, in order. When there are fewer lists than
// counts, the last list serves the remaining counts: the full family passes one list of five sizes
// for four counts and gets 20 keys. At least one list is required, since the index is clamped to
// sizes.size() - 1.
std::vector<CascadeKey> keys_of(std::initializer_list<int64_t> iterations, std::vector<std::vector<CanvasSize>> sizes) {
    std::vector<CascadeKey> out;
    size_t i = 0;
    for (int64_t n : iterations) {
        for (const auto& s : sizes[std::min(i, sizes.size() - 1)]) out.push_back({n, s});
        ++i;
    }
    return out;
}

}  // namespace

// Accepts only a [1, 2, H, W] tensor and keeps channel 0 as the disparity; the second channel is
// never read. On another shape the error is the caller's message followed by the shape received,
// so the message should end where a shape can follow.
cv::Mat flow_disparity(const std::any& raw_output, const CanvasLayout& layout, const char* message) {
    RawTensor t = raw_tensor(raw_output, "postprocess");
    if (t.shape.size() != 4 || t.shape[0] != 1 || t.shape[1] != 2)
        throw RuntimeError(std::string(message) + shape_text(t.shape));
    return contiguous_region(as_float32(nchw_plane(t, 0)), layout);
}

// --- full ---------------------------------------------------------------------

CascadeMatchFullInference::CascadeMatchFullInference(CanvasSize canvas_size, std::vector<ModelFile> model_files,
                                                     std::string variant_slug)
    : NeuralStereoInferenceBase(canvas_size, std::move(model_files), std::move(variant_slug)) {
    set_catalogue_label(kLabel);
}

const std::vector<CascadeKey>& CascadeMatchFullInference::variant_keys() {
    static const auto keys = keys_of({2, 5, 10, 20}, {{{240, 320}, {320, 480}, {360, 640}, {480, 640}, {720, 1280}}});
    return keys;
}

// A subset of variant_keys(). Each key here also has its own branch for tags and summary in
// meta(), so a key added to this list alone would show up in the wizard with the generic text.
const std::vector<CascadeKey>& CascadeMatchFullInference::wizard_keys() {
    static const std::vector<CascadeKey> keys = {
        {2, {240, 320}}, {5, {240, 320}}, {5, {360, 640}}, {10, {480, 640}}, {20, {720, 1280}}};
    return keys;
}

SelectorMeta CascadeMatchFullInference::meta(int64_t n, int64_t h, int64_t w) {
    const int64_t px = h * w;
    const CascadeKey key{n, {h, w}};
    SelectorMeta m;
    m.task = "stereo";
    // The pixel limits are inclusive and fall on sizes from the key table. With 2 iterations, 320
    // x 480 is 153600 pixels and gets tier 4, while 360 x 640 is 230400 and gets 3. With 10
    // iterations, 480 x 640 is 307200 and gets 2, and 720 x 1280 drops to 1.
    if (n <= 2) m.speed_tier = px <= 153600 ? 4 : 3;
    else if (n <= 5) m.speed_tier = px <= 230400 ? 3 : 2;
    else if (n <= 10) m.speed_tier = px <= 307200 ? 2 : 1;
    else m.speed_tier = 1;
    m.accuracy_tier = n <= 5 ? 4 : 5;
    m.min_engine_class = "cpu";
    m.recommended_engine_class = "nvidia";
    m.size_mb = 28.0;
    m.params_m = 7.0;
    // Only these two configurations carry a frame rate; the others leave the field as it was
    // constructed.
    if (key == CascadeKey{5, {480, 640}}) m.published_fps = {{"nvidia", 11}};
    else if (key == CascadeKey{5, {240, 320}}) m.published_fps = {{"cpu", 8}};
    m.accuracy_metric = "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper)";

    if (key == CascadeKey{2, {240, 320}}) {
        m.tags = {"live", "low-latency"};
        m.summary = "Smallest CREStereo rung \u2014 runs on plain CPU. Lower latency, less detail.";
    } else if (key == CascadeKey{5, {240, 320}}) {
        m.tags = {"advanced"};
        m.summary = "Balanced speed and accuracy.";
    } else if (key == CascadeKey{5, {360, 640}}) {
        m.tags = {"balanced", "default-family"};
        m.summary = "Strong accuracy at usable speed \u2014 good real-time middle ground.";
    } else if (key == CascadeKey{10, {480, 640}}) {
        m.tags = {"high-accuracy", "capture"};
        m.summary = "Near-best CREStereo accuracy. For careful capture, not live preview.";
    } else if (key == CascadeKey{20, {720, 1280}}) {
        m.tags = {"high-accuracy", "capture", "max"};
        m.summary = "Highest CREStereo accuracy. Slow even on a high-end GPU.";
    } else {
        m.tags = {"advanced"};
        m.summary = "Cascade Match full rung for fine-grained control.";
    }
    // The branches run from light to heavy, and a key that misses one limit falls through to the
    // next. So 2 iterations at 360 x 640 are balanced, but at 720 x 1280 they are heavy. Ten
    // iterations up to 307200 pixels carry both the balanced and the heavy tag.
    if (n <= 2 && px <= 153600) m.tags.push_back("weight:light");
    else if (n <= 5 && px <= 307200) m.tags.push_back("weight:balanced");
    else if (n <= 10 && px <= 307200) m.tags.insert(m.tags.end(), {"weight:balanced", "weight:heavy"});
    else m.tags.push_back("weight:heavy");
    m.tags.push_back("year:2022");

    m.neural = true;
    const auto& wk = wizard_keys();
    m.wizard_visible = std::find(wk.begin(), wk.end(), key) != wk.end();
    m.license = "Apache-2.0";
    m.license_url = kLicenseUrl;
    return m;
}

std::vector<VariantInfo> CascadeMatchFullInference::variants() {
    return cascade_variants(variant_keys(), "cascade_match_full_iter", &CascadeMatchFullInference::meta);
}

// Clears the half-size parameters together with the canvas they belong to, so the next preprocess
// derives them again from the new full-size ones. Resetting only one of the two would break the
// pairing preprocess relies on.
void CascadeMatchFullInference::init_extra_state() {
    std::lock_guard lk(mu_);
    params_full_ = raw_rgb_blob_params();
    params_half_.reset();
    half_canvas_.reset();
}

std::vector<cv::Mat> CascadeMatchFullInference::preprocess(const cv::Mat& canvas_l,
                                                           const std::optional<cv::Mat>& canvas_r) {
    // Comes first because the right canvas is optional in the signature but is dereferenced below.
    check_stereo_canvases(canvas_l, canvas_r);
    const CanvasSize canvas{canvas_l.rows, canvas_l.cols};
    BlobParams full, half;
    {
        std::lock_guard lk(mu_);
        // An empty optional compares unequal to any size, so the first frame also takes this
        // branch. When the sizes match, params_half_ is known to be set, which the dereference
        // after the branch needs.
        if (half_canvas_ != canvas) {
            // Built once per canvas size; the size is recorded only once the
            // parameters are in place, so a failure is retried next frame.
            if (canvas.first < 2 || canvas.second < 2)
                throw ValueError("a " + std::to_string(canvas.first) + " x " + std::to_string(canvas.second) +
                                 " canvas has no half-size blob; both sides must be at least 2");
            BlobParams p = params_full_;
            // cv::Size takes width before height, the reverse of CanvasSize, hence the swap. A 480
            // x 640 canvas gives cv::Size(320, 240); odd sides round down, so 375 rows become 187.
            // A side of 1 would become 0, which is why it is refused above.
            p.size = cv::Size(int(canvas.second / 2), int(canvas.first / 2));
            params_half_ = p;
            half_canvas_ = canvas;
        }
        // Both sets are copied while the lock is held, so the image work below runs without it and
        // still uses a matching pair.
        full = params_full_;
        half = *params_half_;
    }
    // The slot numbers follow the order of the returned list, not the order of these calls: 0 and
    // 1 are the half-size left and right, 2 and 3 the full-size ones. The list carries no names,
    // so position is all that tells the four blobs apart.
    cv::Mat next_l = buffers_.make(2, canvas_l, full);
    cv::Mat next_r = buffers_.make(3, *canvas_r, full);
    cv::Mat init_l = buffers_.make(0, canvas_l, half);
    cv::Mat init_r = buffers_.make(1, *canvas_r, half);
    return {init_l, init_r, next_l, next_r};
}

cv::Mat CascadeMatchFullInference::postprocess(const std::any& raw_output, const CanvasLayout& layout) {
    return flow_disparity(raw_output, layout, kShapeMessage);
}

BlobParams CascadeMatchFullInference::params_full() const {
    std::lock_guard lk(mu_);
    return params_full_;
}

std::optional<BlobParams> CascadeMatchFullInference::params_half() const {
    std::lock_guard lk(mu_);
    return params_half_;
}

std::optional<CanvasSize> CascadeMatchFullInference::half_canvas() const {
    std::lock_guard lk(mu_);
    return half_canvas_;
}

// --- coarse -------------------------------------------------------------------

CascadeMatchCoarseInference::CascadeMatchCoarseInference(CanvasSize canvas_size, std::vector<ModelFile> model_files,
                                                         std::string variant_slug)
    : BlobRecipeInference(canvas_size, std::move(model_files), std::move(variant_slug)) {
    set_catalogue_label(kLabel);
}

// Each iteration count has its own list here. The one for 10 iterations starts at 180 x 320 and
// has 240 x 320 in place of 160 x 240.
const std::vector<CascadeKey>& CascadeMatchCoarseInference::variant_keys() {
    static const auto keys = keys_of({2, 5, 10}, {{{160, 240}, {180, 320}, {360, 640}, {480, 640}, {720, 1280}},
                                                  {{160, 240}, {180, 320}, {360, 640}, {480, 640}, {720, 1280}},
                                                  {{180, 320}, {240, 320}, {360, 640}, {480, 640}, {720, 1280}}});
    return keys;
}

const CascadeKey& CascadeMatchCoarseInference::wizard_key() {
    static const CascadeKey key{2, {160, 240}};
    return key;
}

SelectorMeta CascadeMatchCoarseInference::meta(int64_t n, int64_t h, int64_t w) {
    const int64_t px = h * w;
    const bool wizard = CascadeKey{n, {h, w}} == wizard_key();
    SelectorMeta m;
    m.task = "stereo";
    // Here too the limits are inclusive: 160 x 240 is 38400 pixels, so 2 iterations reach tier 4
    // at that size only. For 5 iterations the limit is 180 x 320, or 57600 pixels.
    if (n == 2) m.speed_tier = px <= 38400 ? 4 : 3;
    else if (n == 5) m.speed_tier = px <= 57600 ? 3 : 2;
    else m.speed_tier = 1;
    m.accuracy_tier = n <= 2 ? 3 : 4;
    // Of the listed keys, only 2 iterations at 160 x 240 are offered for a plain CPU. The rest
    // need an integrated GPU up to 360 x 640 (230400 pixels) and an NVIDIA one above that.
    if (n <= 2 && px <= 38400) m.min_engine_class = "cpu";
    else m.min_engine_class = px <= 230400 ? "igpu" : "nvidia";
    m.recommended_engine_class = px > 230400 ? "nvidia" : "igpu";
    m.size_mb = 26.0;
    m.params_m = 7.0;
    m.accuracy_metric = "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper, combined)";
    m.summary = wizard ? "Neural stereo with sharper edges than LeanMatch."
                       : "CREStereo single-pass variant \u2014 finer control over the speed/accuracy curve.";
    // Heavy needs both 10 iterations and at least 307200 pixels, so 5 iterations at 720 x 1280
    // still count as balanced.
    const char* weight = (n <= 2 && px <= 76800) ? "weight:light"
                         : (n >= 10 && px >= 307200) ? "weight:heavy"
                                                     : "weight:balanced";
    m.tags = {wizard ? "live" : "advanced", weight, "year:2022"};
    m.neural = true;
    m.wizard_visible = wizard;
    m.license = "Apache-2.0";
    m.license_url = kLicenseUrl;
    return m;
}

std::vector<VariantInfo> CascadeMatchCoarseInference::variants() {
    return cascade_variants(variant_keys(), "cascade_match_coarse_iter", &CascadeMatchCoarseInference::meta);
}

cv::Mat CascadeMatchCoarseInference::postprocess(const std::any& raw_output, const CanvasLayout& layout) {
    return flow_disparity(raw_output, layout, kShapeMessage);
}

}  // namespace nyro::inference

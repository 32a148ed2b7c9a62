/*
 * Builds the descriptive records of the model catalogue and checks the names of model files.
 * size_variants expands a compact table of sizes into full variant records on top of shared
 * metadata, which cpu_stereo_meta supplies for the classical matchers.
 */
#include "nyro/inference/records.hpp"

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"

namespace nyro::inference {

namespace {

void check_cache_name(const std::string& name, const char* what) {
    // Both kinds of slash are refused on every platform, which also rules out absolute paths that
    // use them. Dots inside a name are fine: "a..b" passes, and only the exact name ".." is
    // refused.
    const bool escapes = name == ".." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos;
    if (escapes)
        throw ValueError(std::string("ModelFile ") + what +
                         " must name one entry of the model cache (no absolute path, separator or '..'), got " +
                         quote(name));
}

}  // namespace

void check_model_file(const ModelFile& f) {
    check_cache_name(f.slug, "slug");
    check_cache_name(f.filename, "filename");
}

std::string size_slug(const CanvasSize& s) { return std::to_string(s.first) + "x" + std::to_string(s.second); }

// For display, with a multiplication sign; size_slug keeps to a plain "x", as in "256x512", for
// use as an identifier.
std::string size_label(const CanvasSize& s) {
    return std::to_string(s.first) + "\u00d7" + std::to_string(s.second);
}

std::vector<VariantInfo> size_variants(const std::vector<SizeVariantRow>& rows, const SelectorMeta& common) {
    std::vector<VariantInfo> out;
    for (const auto& r : rows) {
        VariantInfo v;
        v.slug = size_slug(r.size);
        v.label = size_label(r.size) + " (" + r.word + ")";
        v.canvas_size = r.size;
        v.input_size = r.size;
        v.selector_meta = common;
        // The row wins over the common record for these five fields, so values set for them in
        // common have no effect.
        v.selector_meta.speed_tier = r.speed;
        v.selector_meta.accuracy_tier = r.accuracy;
        v.selector_meta.wizard_visible = r.wizard;
        v.selector_meta.summary = r.summary;
        out.push_back(std::move(v));
    }
    return out;
}

SelectorMeta cpu_stereo_meta(std::string accuracy_metric, std::vector<std::string> tags) {
    SelectorMeta m;
    m.task = "stereo";
    m.min_engine_class = "cpu";
    m.recommended_engine_class = "cpu";
    // Zero size and zero parameters, as these matchers have no weights to download.
    m.size_mb = 0.0;
    m.params_m = 0.0;
    m.accuracy_metric = std::move(accuracy_metric);
    m.tags = std::move(tags);
    m.neural = false;
    m.license = "Apache-2.0";
    m.license_url = kOpenCvLicenseUrl;
    return m;
}

}  // namespace nyro::inference

// Variant records of the inferences: the model files a variant needs, the
// constructor arguments of the inferences that need none, and the selector
// metadata with which front ends present, filter and rank the variants.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nyro::inference {

// (height, width) of a model canvas in pixels.
using CanvasSize = std::pair<int64_t, int64_t>;

// One model file of a variant; `slug` is its key in the model cache.
struct ModelFile {
    std::string slug;
    std::string filename;
    std::optional<std::string> archive_member;

    bool operator==(const ModelFile&) const = default;
};

// Refuses (ValueError) a ModelFile whose slug or filename could lead outside the model cache:
// an absolute path, a path separator or "..". Both name one entry below the cache root.
void check_model_file(const ModelFile& f);

// The fixed set of descriptive values of a variant, in their listing order.
struct SelectorMeta {
    std::string task;
    int64_t speed_tier = 0;
    int64_t accuracy_tier = 0;
    std::string min_engine_class;
    std::string recommended_engine_class;
    double size_mb = 0.0;
    double params_m = 0.0;
    std::vector<std::pair<std::string, int64_t>> published_fps;  // engine class -> frames per second
    std::string accuracy_metric;
    std::string summary;
    std::vector<std::string> tags;
    bool neural = false;
    bool wizard_visible = false;
    std::string license;
    std::string license_url;
    std::optional<int64_t> min_ram_mb;  // present exactly with a "preset:" tag
};

// A configuration entry particular to one inference ("iter", "backbone", ...).
using ConfigValue = std::variant<int64_t, std::string>;

// A variant as an inference class lists it. Exactly one of `files_to_download`
// (neural models) and `canvas_size` (the constructor argument of the
// inferences that need no model file) is given.
struct VariantInfo {
    std::string slug;
    std::string label;
    std::vector<ModelFile> files_to_download;
    std::optional<CanvasSize> canvas_size;
    std::vector<std::pair<std::string, ConfigValue>> extra_configurations;  // listed before "input_size"
    CanvasSize input_size{0, 0};
    SelectorMeta selector_meta;
};

// Licence text of OpenCV, the library behind the classical matchers.
inline constexpr const char* kOpenCvLicenseUrl = "https://github.com/opencv/opencv/blob/4.x/LICENSE";

// "256x512" and "256×512": a canvas size written height first.
std::string size_slug(const CanvasSize& s);
std::string size_label(const CanvasSize& s);

// One variant of an inference that runs at any canvas size: slug "HxW", label
// "H×W (word)", the canvas size as both constructor argument and input size.
struct SizeVariantRow {
    CanvasSize size;
    const char* word;
    int64_t speed;
    int64_t accuracy;
    bool wizard;
    const char* summary;
};
// The variants of `rows`: each with the selector metadata `common` and its
// row's speed and accuracy tiers, wizard flag and summary.
std::vector<VariantInfo> size_variants(const std::vector<SizeVariantRow>& rows, const SelectorMeta& common);

// Selector metadata of a stereo inference that runs on the CPU, downloads
// nothing and is OpenCV's work: every field but the per-variant ones.
SelectorMeta cpu_stereo_meta(std::string accuracy_metric, std::vector<std::string> tags);

}  // namespace nyro::inference

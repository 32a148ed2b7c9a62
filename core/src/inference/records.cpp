#include "nyro/inference/records.hpp"

namespace nyro::inference {

std::string size_slug(const CanvasSize& s) { return std::to_string(s.first) + "x" + std::to_string(s.second); }

std::string size_label(const CanvasSize& s) {
    return std::to_string(s.first) + "\u00d7" + std::to_string(s.second);
}

std::vector<VariantInfo> size_variants(const std::vector<SizeVariantRow>& rows, MetaBuilder meta) {
    std::vector<VariantInfo> out;
    for (const auto& r : rows) {
        VariantInfo v;
        v.slug = size_slug(r.size);
        v.label = size_label(r.size) + " (" + r.word + ")";
        v.canvas_size = r.size;
        v.input_size = r.size;
        v.selector_meta = meta(r.speed, r.wizard, r.summary);
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace nyro::inference

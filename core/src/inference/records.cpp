#include "nyro/inference/records.hpp"

namespace nyro::inference {

std::string size_slug(const CanvasSize& s) { return std::to_string(s.first) + "x" + std::to_string(s.second); }

std::string size_label(const CanvasSize& s) {
    return std::to_string(s.first) + "\u00d7" + std::to_string(s.second);
}

}  // namespace nyro::inference

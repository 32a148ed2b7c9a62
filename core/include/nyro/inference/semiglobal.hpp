// "semiglobal": OpenCV's semi-global block matcher on the CPU. Every matcher
// parameter is a runtime control; the matcher is rebuilt whenever one changes.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "nyro/inference/base.hpp"

namespace nyro::inference {

class SemiglobalInference : public ClassicStereoInferenceBase {
public:
    static constexpr const char* kSlug = "semiglobal";
    static constexpr const char* kLabel = "Semiglobal (classical, CPU)";

    explicit SemiglobalInference(CanvasSize canvas_size);
    // The canvas and the controls at their defaults, no matcher until
    // rebuild_matcher(); label() reads "Semiglobal (HxW)".
    SemiglobalInference(CanvasSize canvas_size, DeferMatcher);

    void rebuild_matcher() override;

    // The matcher parameters the current controls give (penalties resolved).
    SgbmParams matcher_params() const;

    // (P1, P2) from the block size and the two penalty controls (0 = automatic).
    static std::pair<int64_t, int64_t> penalties(int64_t block_size, int64_t p1, int64_t p2);
    // The choices of the `mode` control: (OpenCV mode value, OpenCV name).
    static const std::vector<std::pair<double, std::string>>& modes();
    // The eleven controls in declaration order.
    static const controls::Table& controls_table();
    static std::vector<VariantInfo> variants();
};

}  // namespace nyro::inference

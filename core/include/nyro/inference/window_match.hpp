// "window-match": OpenCV's block matcher on the CPU, the fastest stereo
// inference. Every matcher parameter is a runtime control.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "nyro/inference/base.hpp"

namespace nyro::inference {

class WindowMatchInference : public ClassicStereoInferenceBase {
public:
    static constexpr const char* kSlug = "window-match";
    static constexpr const char* kLabel = "Window Match (classical, CPU, fastest)";

    explicit WindowMatchInference(CanvasSize canvas_size);
    // The canvas and the controls at their defaults, no matcher until
    // rebuild_matcher(); label() reads "Window Match (HxW)".
    WindowMatchInference(CanvasSize canvas_size, DeferMatcher);

    void rebuild_matcher() override;

    BmParams matcher_params() const;

    // The choices of the `pre_filter_type` control: (OpenCV value, OpenCV name).
    static const std::vector<std::pair<double, std::string>>& pre_filter_types();
    static const controls::Table& controls_table();
    static std::vector<VariantInfo> variants();
};

}  // namespace nyro::inference

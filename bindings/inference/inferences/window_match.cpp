// nyro_camera_sdk.inference.inferences.window_match: WindowMatchInference,
// the block matcher, registered as "window-match".
#include "inference/inference_py.hpp"
#include "nyro/inference/window_match.hpp"

using namespace nyro;
using namespace nyro::inference;

// Publishes the pre-filter choices as (float, name) pairs, then binds and registers the class
// through the shared matcher binder.
NB_MODULE(window_match, m) {
    py::init_inference_module(m, {"nyro_camera_sdk._controls"});
    m.doc() = "WindowMatchInference: OpenCV's block matcher on the CPU, the fastest stereo inference.";
    m.attr("_BM_PRE_FILTER_TYPES") = py::choices_to_py(WindowMatchInference::pre_filter_types());
    // Construction defers the matcher until the controls are seeded, then builds it through
    // _rebuild_matcher, so a subclass's changed defaults apply from the start.
    py::bind_classic_matcher<WindowMatchInference>(
        m, "WindowMatchInference", "Classical block matching on the CPU; every parameter is a control.");
}

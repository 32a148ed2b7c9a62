// nyro_camera_sdk.inference.inferences.lean_match: LeanMatchInference, the
// pipeline's default inference, registered as "lean_match".
#include "inference/inference_py.hpp"
#include "nyro/inference/lean_match.hpp"

using namespace nyro;
using namespace nyro::inference;

NB_MODULE(lean_match, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base"});
    m.doc() = "LeanMatchInference: small, fast neural stereo; the default inference of the pipeline.";

    py::set_blob_constants(m, kImagenetMean, kImagenetScale);
    // The decorator is asked for before the class exists, then applied to it.
    nb::object decorator = py::import("nyro_camera_sdk.inference.registry").attr("register_inference")(
        LeanMatchInference::kSlug);

    py::bind_neural_class<LeanMatchInference, NeuralStereoInferenceBase>(
        m, "LeanMatchInference", "Small, fast neural stereo on ImageNet-normalised RGB canvases.",
        "The three exports: 256x512 and 576x960 optimised, 256x512 original.", false);
    m.attr("LeanMatchInference") = decorator(m.attr("LeanMatchInference"));
}

// nyro_camera_sdk.inference.inferences.lean_match: LeanMatchInference, the
// pipeline's default inference, registered as "lean_match".
#include "inference/inference_py.hpp"
#include "nyro/inference/lean_match.hpp"

using namespace nyro;
using namespace nyro::inference;

NB_MODULE(lean_match, m) {
    py::init_module(m);
    py::import("nyro_camera_sdk.calibration.base");
    py::import("nyro_camera_sdk.inference.base");
    py::import("nyro_camera_sdk.inference.registry");
    m.doc() = "LeanMatchInference: small, fast neural stereo; the default inference of the pipeline.";

    m.attr("_BLOB_MEAN") = py::scalar_to_py(kImagenetMean);
    m.attr("_BLOB_SCALE") = py::scalar_to_py(kImagenetScale);
    // The decorator is asked for before the class exists, then applied to it.
    nb::object decorator = py::import("nyro_camera_sdk.inference.registry").attr("register_inference")(
        LeanMatchInference::kSlug);

    using T = LeanMatchInference;
    using Alias = py::NeuralTrampoline<T>;
    auto cls = nb::class_<T, NeuralStereoInferenceBase, Alias>(
        m, "LeanMatchInference", "Small, fast neural stereo on ImageNet-normalised RGB canvases.");
    cls.attr("LABEL") = T::kLabel;
    cls.def_static("variants", []() { return py::variants_to_py(T::variants()); },
                   "The three exports: 256x512 and 576x960 optimised, 256x512 original.");
    py::bind_neural_hooks<T, Alias>(cls, false);
    m.attr("LeanMatchInference") = decorator(m.attr("LeanMatchInference"));
}

// nyro_camera_sdk.inference.inferences.omni_mono_lite: OmniMonoLiteInference,
// monocular relative depth, registered as "omni-mono-lite".
#include "inference/inference_py.hpp"
#include "nyro/inference/mono_models.hpp"

using namespace nyro;
using namespace nyro::inference;

NB_MODULE(omni_mono_lite, m) {
    py::init_module(m);
    py::import("nyro_camera_sdk.calibration.base");
    py::import("nyro_camera_sdk.inference.base");
    py::import("nyro_camera_sdk.inference.registry");
    m.doc() = "OmniMonoLiteInference: relative depth from the left eye, made metric by depth_scale and depth_offset.";

    m.attr("_BLOB_MEAN") = py::scalar_to_py(kImagenetMean);
    m.attr("_BLOB_SCALE") = py::scalar_to_py(kImagenetScale);

    using T = OmniMonoLiteInference;
    using Alias = py::NeuralTrampoline<T>;
    auto cls = nb::class_<T, NeuralMonoInferenceBase, Alias>(
        m, "OmniMonoLiteInference", "Monocular relative depth, brought to metres by the runtime scale and offset.");
    cls.attr("LABEL") = T::kLabel;
    cls.def_static("variants", []() { return py::variants_to_py(T::variants()); },
                   "The one 518x518 export (network and external weights).");
    py::bind_neural_hooks<T, Alias>(cls, true);
    py::register_class(m, "OmniMonoLiteInference", T::kSlug);
}

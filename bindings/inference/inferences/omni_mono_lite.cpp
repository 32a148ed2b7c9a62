// nyro_camera_sdk.inference.inferences.omni_mono_lite: OmniMonoLiteInference,
// monocular relative depth, registered as "omni-mono-lite".
#include "inference/inference_py.hpp"
#include "nyro/inference/mono_models.hpp"

using namespace nyro;
using namespace nyro::inference;

// Publishes the blob constants, then binds and registers a left-eye network that needs nothing
// beyond the shared neural hooks.
NB_MODULE(omni_mono_lite, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base"});
    m.doc() = "OmniMonoLiteInference: relative depth from the left eye, made metric by depth_scale and depth_offset.";

    py::set_blob_constants(m, kImagenetMean, kImagenetScale);

    // The true argument makes preprocess leave the right canvas unconverted, whatever object is
    // passed. No class attributes are added here, unlike a binding that fixes INPUT_SIZE or
    // OUTPUT_NAME.
    py::bind_neural_class<OmniMonoLiteInference, NeuralMonoInferenceBase>(
        m, "OmniMonoLiteInference", "Monocular relative depth, brought to metres by the runtime scale and offset.",
        "The one 518x518 export (network and external weights).", true);
    py::register_class(m, "OmniMonoLiteInference", OmniMonoLiteInference::kSlug);
}

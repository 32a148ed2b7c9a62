// nyro_camera_sdk.inference.inferences.cascade_match_coarse:
// CascadeMatchCoarseInference, the single-pass CREStereo network, registered
// as "cascade-match-coarse".
#include "inference/cascade_py.hpp"

using namespace nyro;
using namespace nyro::inference;

// Publishes the network's variant keys and metadata helper on the module, then binds the class
// through the shared neural binder and registers it.
NB_MODULE(cascade_match_coarse, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base"});
    m.doc() = "CascadeMatchCoarseInference: the first pass of CREStereo on the left and right canvases.";

    using T = CascadeMatchCoarseInference;
    m.attr("_VARIANTS") = nb::tuple(py::cascade_keys_to_py(T::variant_keys()));
    m.attr("_WIZARD_KEY") = py::cascade_key_to_py(T::wizard_key());
    py::def_cascade_meta<T>(m, "_cascade_match_coarse_meta");

    // The false argument marks the network as stereo: preprocess converts the right canvas too and
    // passes it on, unless it is None. ARCHITECTURE_FAMILY becomes a plain class attribute, which
    // Python subclasses inherit.
    py::bind_neural_class<T, NeuralStereoInferenceBase>(
        m, "CascadeMatchCoarseInference",
        "Neural stereo with the single-pass CREStereo graph: inputs left, right.",
        "The 15 exported networks: 2, 5 or 10 iterations at five canvas sizes.", false,
        {{"ARCHITECTURE_FAMILY", nb::str(T::kArchitectureFamily)}});
    py::register_class(m, "CascadeMatchCoarseInference", T::kSlug);
}

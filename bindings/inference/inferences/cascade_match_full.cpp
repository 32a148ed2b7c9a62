// nyro_camera_sdk.inference.inferences.cascade_match_full:
// CascadeMatchFullInference, the two-stage CREStereo network, registered as
// "cascade-match-full".
#include "inference/cascade_py.hpp"

using namespace nyro;
using namespace nyro::inference;

// Exposes the variant keys and metadata helper, binds the class through the shared neural binder,
// adds one property of its own and registers the result.
NB_MODULE(cascade_match_full, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base"});
    m.doc() = "CascadeMatchFullInference: CREStereo with its half-size first pass and full-size refinement.";

    using T = CascadeMatchFullInference;
    m.attr("_VARIANTS") = nb::tuple(py::cascade_keys_to_py(T::variant_keys()));
    // A frozenset gives membership tests but no order, unlike the tuple in _VARIANTS, so callers
    // can't rely on the sequence of these keys.
    m.attr("_WIZARD_KEYS") = nb::frozenset(py::cascade_keys_to_py(T::wizard_keys()));
    py::def_cascade_meta<T>(m, "_cascade_match_full_meta");

    auto cls = py::bind_neural_class<T, NeuralStereoInferenceBase>(
        m, "CascadeMatchFullInference",
        "Neural stereo with the two-stage CREStereo graph: inputs init_L, init_R (half size), next_L, next_R.",
        "The 20 exported networks: 2, 5, 10 or 20 iterations at five canvas sizes.", false,
        {{"ARCHITECTURE_FAMILY", nb::str(T::kArchitectureFamily)}});
    // Reads None while the C++ side holds no half-size canvas. Both branches are made nb::object
    // so that one getter can return either a tuple or None.
    cls.def_prop_ro("_half_canvas", [](const T& s) -> nb::object {
        auto c = s.half_canvas();
        return c ? nb::object(py::canvas_to_py(*c)) : nb::none();
    }, "The canvas size the half-size blob parameters were built for.");
    py::register_class(m, "CascadeMatchFullInference", T::kSlug);
}

// nyro_camera_sdk.inference.inferences.cascade_match_full:
// CascadeMatchFullInference, the two-stage CREStereo network, registered as
// "cascade-match-full".
#include "inference/inference_py.hpp"
#include "nyro/inference/cascade_match.hpp"

using namespace nyro;
using namespace nyro::inference;

namespace {

nb::tuple key_to_py(const CascadeKey& k) { return nb::make_tuple(k.first, py::canvas_to_py(k.second)); }

}  // namespace

NB_MODULE(cascade_match_full, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base"});
    m.doc() = "CascadeMatchFullInference: CREStereo with its half-size first pass and full-size refinement.";

    using T = CascadeMatchFullInference;
    nb::list keys, wizard;
    for (const auto& k : T::variant_keys()) keys.append(key_to_py(k));
    for (const auto& k : T::wizard_keys()) wizard.append(key_to_py(k));
    m.attr("_VARIANTS") = nb::tuple(keys);
    m.attr("_WIZARD_KEYS") = nb::frozenset(wizard);
    m.def("_cascade_match_full_meta",
          [](int64_t n, int64_t h, int64_t w) { return py::selector_meta_to_py(T::meta(n, h, w)); }, nb::arg("n"),
          nb::arg("h"), nb::arg("w"), "The selector metadata of the variant (n, (h, w)).");

    auto cls = py::bind_neural_class<T, NeuralStereoInferenceBase>(
        m, "CascadeMatchFullInference",
        "Neural stereo with the two-stage CREStereo graph: inputs init_L, init_R (half size), next_L, next_R.",
        "The 20 exported networks: 2, 5, 10 or 20 iterations at five canvas sizes.", false,
        {{"ARCHITECTURE_FAMILY", nb::str(T::kArchitectureFamily)}});
    cls.def_prop_ro("_half_canvas", [](const T& s) -> nb::object {
        auto c = s.half_canvas();
        return c ? nb::object(py::canvas_to_py(*c)) : nb::none();
    }, "The canvas size the half-size blob parameters were built for.");
    py::register_class(m, "CascadeMatchFullInference", T::kSlug);
}

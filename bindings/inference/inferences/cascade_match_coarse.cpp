// nyro_camera_sdk.inference.inferences.cascade_match_coarse:
// CascadeMatchCoarseInference, the single-pass CREStereo network, registered
// as "cascade-match-coarse".
#include "inference/inference_py.hpp"
#include "nyro/inference/cascade_match.hpp"

using namespace nyro;
using namespace nyro::inference;

namespace {

nb::tuple key_to_py(const CascadeKey& k) { return nb::make_tuple(k.first, py::canvas_to_py(k.second)); }

}  // namespace

NB_MODULE(cascade_match_coarse, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base"});
    m.doc() = "CascadeMatchCoarseInference: the first pass of CREStereo on the left and right canvases.";

    using T = CascadeMatchCoarseInference;
    nb::list keys;
    for (const auto& k : T::variant_keys()) keys.append(key_to_py(k));
    m.attr("_VARIANTS") = nb::tuple(keys);
    m.attr("_WIZARD_KEY") = key_to_py(T::wizard_key());
    m.def("_cascade_match_coarse_meta",
          [](int64_t n, int64_t h, int64_t w) { return py::selector_meta_to_py(T::meta(n, h, w)); }, nb::arg("n"),
          nb::arg("h"), nb::arg("w"), "The selector metadata of the variant (n, (h, w)).");

    py::bind_neural_class<T, NeuralStereoInferenceBase>(
        m, "CascadeMatchCoarseInference",
        "Neural stereo with the single-pass CREStereo graph: inputs left, right.",
        "The 15 exported networks: 2, 5 or 10 iterations at five canvas sizes.", false,
        {{"ARCHITECTURE_FAMILY", nb::str(T::kArchitectureFamily)}});
    py::register_class(m, "CascadeMatchCoarseInference", T::kSlug);
}

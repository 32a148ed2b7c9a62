// nyro_camera_sdk.inference.inferences.semiglobal: SemiglobalInference, the
// semi-global block matcher, registered as "semiglobal".
#include "inference/inference_py.hpp"
#include "nyro/inference/semiglobal.hpp"

using namespace nyro;
using namespace nyro::inference;

// Publishes the mode choices as (float, name) pairs and leaves the rest to the shared matcher
// binder.
NB_MODULE(semiglobal, m) {
    py::init_inference_module(m, {"nyro_camera_sdk._controls"});
    m.doc() = "SemiglobalInference: OpenCV's semi-global block matcher on the CPU.";
    m.attr("_SEMIGLOBAL_MODES") = py::choices_to_py(SemiglobalInference::modes());
    // This call also registers the class, so no register_class follows; a second one would only
    // repeat the registration.
    py::bind_classic_matcher<SemiglobalInference>(
        m, "SemiglobalInference", "Classical semi-global block matching on the CPU; every parameter is a control.");
}

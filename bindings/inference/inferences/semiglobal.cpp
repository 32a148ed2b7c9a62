// nyro_camera_sdk.inference.inferences.semiglobal: SemiglobalInference, the
// semi-global block matcher, registered as "semiglobal".
#include "inference/inference_py.hpp"
#include "nyro/inference/semiglobal.hpp"

using namespace nyro;
using namespace nyro::inference;

NB_MODULE(semiglobal, m) {
    py::init_module(m);
    py::import("nyro_camera_sdk._controls");
    py::import("nyro_camera_sdk.inference.base");
    py::import("nyro_camera_sdk.inference.registry");
    m.doc() = "SemiglobalInference: OpenCV's semi-global block matcher on the CPU.";

    nb::list modes;
    for (const auto& [value, name] : SemiglobalInference::modes()) modes.append(nb::make_tuple(nb::float_(value), name));
    m.attr("_SEMIGLOBAL_MODES") = nb::tuple(modes);

    using Alias = py::ClassicTrampoline<SemiglobalInference>;
    auto cls = nb::class_<SemiglobalInference, ClassicStereoInferenceBase, Alias>(
        m, "SemiglobalInference", "Classical semi-global block matching on the CPU; every parameter is a control.");
    cls.attr("LABEL") = SemiglobalInference::kLabel;
    cls.attr("NEURAL") = false;
    py::declare_controls(cls, SemiglobalInference::controls_table());
    cls.def_static("variants", []() { return py::variants_to_py(SemiglobalInference::variants()); },
                   "The three canvas sizes the matcher is offered in.")
        .def("__init__",
             [](nb::pointer_and_handle<SemiglobalInference> v, nb::handle canvas_size) {
                 // The matcher is built once the instance holds the controls of
                 // its own class (a Python subclass may change their defaults),
                 // through a subclass's own _rebuild_matcher where it has one.
                 auto* s = py::construct<SemiglobalInference, Alias>(v, py::canvas_from_py(canvas_size), DeferMatcher{});
                 py::init_instance(v.h, *v.p);
                 py::gil_scoped_release nogil;
                 s->rebuild_matcher();
             },
             nb::arg("canvas_size"))
        .def_prop_ro("label", [](const SemiglobalInference& s) { return s.SemiglobalInference::label(); })
        .def("_rebuild_matcher", [](SemiglobalInference& s) {
            py::gil_scoped_release nogil;
            s.SemiglobalInference::rebuild_matcher();
        });
    py::register_class(m, "SemiglobalInference", SemiglobalInference::kSlug);
}

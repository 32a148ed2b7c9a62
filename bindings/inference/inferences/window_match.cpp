// nyro_camera_sdk.inference.inferences.window_match: WindowMatchInference,
// the block matcher, registered as "window-match".
#include "inference/inference_py.hpp"
#include "nyro/inference/window_match.hpp"

using namespace nyro;
using namespace nyro::inference;

NB_MODULE(window_match, m) {
    py::init_module(m);
    py::import("nyro_camera_sdk._controls");
    py::import("nyro_camera_sdk.inference.base");
    py::import("nyro_camera_sdk.inference.registry");
    m.doc() = "WindowMatchInference: OpenCV's block matcher on the CPU, the fastest stereo inference.";

    nb::list types;
    for (const auto& [value, name] : WindowMatchInference::pre_filter_types())
        types.append(nb::make_tuple(nb::float_(value), name));
    m.attr("_BM_PRE_FILTER_TYPES") = nb::tuple(types);

    using Alias = py::ClassicTrampoline<WindowMatchInference>;
    auto cls = nb::class_<WindowMatchInference, ClassicStereoInferenceBase, Alias>(
        m, "WindowMatchInference", "Classical block matching on the CPU; every parameter is a control.");
    cls.attr("LABEL") = WindowMatchInference::kLabel;
    cls.attr("NEURAL") = false;
    py::declare_controls(cls, WindowMatchInference::controls_table());
    cls.def_static("variants", []() { return py::variants_to_py(WindowMatchInference::variants()); },
                   "The three canvas sizes the matcher is offered in.")
        .def("__init__",
             [](nb::pointer_and_handle<WindowMatchInference> v, nb::handle canvas_size) {
                 // The matcher is built once the instance holds the controls of
                 // its own class (a Python subclass may change their defaults),
                 // through a subclass's own _rebuild_matcher where it has one.
                 auto* s = py::construct<WindowMatchInference, Alias>(v, py::canvas_from_py(canvas_size), DeferMatcher{});
                 py::init_instance(v.h, *v.p);
                 py::gil_scoped_release nogil;
                 s->rebuild_matcher();
             },
             nb::arg("canvas_size"))
        .def_prop_ro("label", [](const WindowMatchInference& s) { return s.WindowMatchInference::label(); })
        .def("_rebuild_matcher", [](WindowMatchInference& s) {
            py::gil_scoped_release nogil;
            s.WindowMatchInference::rebuild_matcher();
        });
    py::register_class(m, "WindowMatchInference", WindowMatchInference::kSlug);
}

// nyro_camera_sdk.inference.inferences.align_passthrough:
// AlignPassthroughInference, rectification only, registered as
// "align-passthrough".
#include "inference/inference_py.hpp"
#include "nyro/inference/align_passthrough.hpp"

using namespace nyro;
using namespace nyro::inference;

// Binds an inference class that yields no depth, so it skips the shared neural and matcher binders
// and defines its methods by hand. Construction checks the canvas, builds the C++ object (the
// trampoline for a Python subclass) and then sets up its controls. The property getters and
// methods call the class's own C++ versions by qualified name. Registration comes last, once the
// class exists under its module name.
NB_MODULE(align_passthrough, m) {
    py::init_inference_module(m, {"nyro_camera_sdk.calibration.base", "nyro_camera_sdk.engines.base"});
    m.doc() = "AlignPassthroughInference: rectified frames only, no depth.";

    using Alias = py::DepthTrampoline<AlignPassthroughInference>;
    auto cls = nb::class_<AlignPassthroughInference, DepthInferenceBase, Alias>(
        m, "AlignPassthroughInference",
        "Runs no model: the pipeline emits rectified frames without disparity, depth or point cloud.");
    cls.attr("LABEL") = AlignPassthroughInference::kLabel;
    cls.attr("NEURAL") = false;
    cls.def_static("variants", []() { return py::variants_to_py(AlignPassthroughInference::variants()); },
                   "The three canvas sizes offered.")
        .def("__init__",
             [](nb::pointer_and_handle<AlignPassthroughInference> v, nb::handle canvas_size) {
                 // The canvas is converted before anything is built, so (0, 640) or a bool in
                 // either place raises ValueError and no C++ object is constructed.
                 py::construct<AlignPassthroughInference, Alias>(v, py::canvas_from_py(canvas_size));
                 py::init_instance(v.h, *v.p);
             },
             nb::arg("canvas_size"))
        .def_prop_ro("input_size",
                     [](const AlignPassthroughInference& s) {
                         // An unqualified call would be virtual: on a subclass that overrides
                         // input_size it would go through the trampoline back to the override, and
                         // super().input_size would never end.
                         return py::canvas_to_py(s.AlignPassthroughInference::input_size());
                     })
        .def_prop_ro("label", [](const AlignPassthroughInference& s) { return s.AlignPassthroughInference::label(); })
        .def("submit",
             [](AlignPassthroughInference& s, nb::args, nb::kwargs) -> nb::object {
                 // Whatever arguments Python passes are ignored; the return below only satisfies
                 // the lambda's type.
                 s.AlignPassthroughInference::submit(cv::Mat(), std::nullopt);  // raises
                 return nb::none();
             })
        .def("postprocess",
             [](AlignPassthroughInference& s, nb::handle, nb::handle) -> nb::object {
                 s.AlignPassthroughInference::postprocess(std::any(), CanvasLayout{});  // raises
                 return nb::none();
             },
             nb::arg("raw_output").none(), nb::arg("canvas_layout").none());
    py::register_class(m, "AlignPassthroughInference", AlignPassthroughInference::kSlug);
}

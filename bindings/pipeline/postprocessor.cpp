// nyro_camera_sdk.pipeline.postprocessor: one inference result to one FramePacket.
#include "common/common.hpp"
#include "common/postprocess_py.hpp"
#include "common/signature.hpp"
#include "nyro/postprocess/postprocessor.hpp"

using namespace nyro;

namespace {

// The Python face of a core Postprocessor. The core holds one reference to
// each collaborator (provider, inference, gate mapping, every filter of the
// chain); `held` names those objects, one entry per reference, so that the
// garbage collector sees them (a provider that closes over its pipeline makes
// a cycle).
struct PyPostprocessor {
    // Null once the garbage collector has cleared the object; process() tests for that before it
    // uses the core.
    std::unique_ptr<Postprocessor> core;
    // Borrowed pointers that own nothing. They are valid because the core holds a reference to
    // each object, so the list must be emptied whenever the core is given up.
    std::vector<PyObject*> held;
};

// Visits the type first, since an instance of a heap type owns a reference to it. An instance
// whose __init__ has not finished has no valid fields yet, so the function stops there.
int pp_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    auto* p = nb::inst_ptr<PyPostprocessor>(self);
    // The number of visits must equal the number of references held, or the collector misjudges
    // what is reachable. With the chain [f, f] the list has 3 + 2 = 5 entries and f is visited
    // twice, once for each reference.
    for (PyObject* o : p->held) Py_VISIT(o);
    return 0;
}

// Breaks a cycle by giving up the core and with it the references. A second call finds a null core
// and an empty list and does nothing.
int pp_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    auto* p = nb::inst_ptr<PyPostprocessor>(self);
    // Moved into a local first, so that the object is already in its cleared state when the
    // references go. Dropping them can run Python finalizers, and one that calls process() then
    // gets a RuntimeError instead of a half-destroyed core.
    std::unique_ptr<Postprocessor> core = std::move(p->core);
    // Emptied before the references are dropped; otherwise a collection started by a finalizer
    // could visit pointers to objects that no longer exist.
    p->held.clear();
    core.reset();  // drops the references
    return 0;
}

// The traverse and clear functions belong together: the first lets the collector find a cycle, the
// second breaks it. The zero entry ends the table.
PyType_Slot pp_slots[] = {{Py_tp_traverse, (void*)pp_traverse}, {Py_tp_clear, (void*)pp_clear}, {0, nullptr}};

}  // namespace

NB_MODULE(postprocessor, m) {
    py::init_module(m);
    m.doc() = "Postprocessor: one completed inference result to one FramePacket.";
    py::import("numpy");
    nb::module_ calibration = py::import("nyro_camera_sdk.calibration");
    nb::module_ filters = py::import("nyro_camera_sdk.filters");
    nb::module_ inference = py::import("nyro_camera_sdk.inference");
    // Has to be loaded before process() is used, because nanobind can turn a FramePacket into a
    // Python object only when that type is registered.
    nb::module_ types = py::import("nyro_camera_sdk.pipeline.types");
    m.attr("Calibration") = calibration.attr("Calibration");
    m.attr("Filter") = filters.attr("Filter");
    m.attr("DepthInferenceBase") = inference.attr("DepthInferenceBase");
    m.attr("FramePacket") = types.attr("FramePacket");

    nb::class_<PyPostprocessor>(
        m, "Postprocessor", nb::type_slots(pp_slots),
        "Turns one completed inference result into one FramePacket through the filter chain and the\n"
        "calibration in force, following the stream gates.")
        .def("__init__", [](PyPostprocessor* self, nb::handle calibration_provider, nb::handle inference,
                            nb::handle filters, nb::handle stream_enabled) {
            // Copies whatever iterable was given into a new list, so a generator is consumed just
            // once and later changes to the caller's own list do not reach the chain. The list
            // also keeps the filters alive until the core has its own references.
            nb::object chain = nb::steal(PySequence_List(filters.ptr()));
            // A null result means that Python has set an error, for instance when the argument is
            // not iterable; python_error picks it up and passes it on unchanged.
            if (!chain.is_valid()) throw nb::python_error();
            std::vector<FilterPtr> core_filters;
            // Starts with the three collaborators that are not filters, one entry for each
            // reference the core will take.
            std::vector<PyObject*> held{calibration_provider.ptr(), inference.ptr(), stream_enabled.ptr()};
            for (nb::handle f : chain) {
                // The adapter and the entry in held are added together to keep the two in step. If
                // a filter cannot be converted, the exception leaves before an object is built,
                // and held has no references to give back.
                core_filters.push_back(py::filter_from_py(f));
                held.push_back(f.ptr());
            }
            // Built while the arguments and the chain are still alive. Once this function returns,
            // the core's references are what keeps the pointers in held valid.
            auto core = std::make_unique<Postprocessor>(py::calibration_provider_from_py(calibration_provider),
                                                        py::inference_from_py(inference), core_filters,
                                                        py::gates_from_py(stream_enabled));
            // Done last, in the memory nanobind has allocated, so a failure in an earlier step
            // leaves an instance that is never marked ready.
            new (self) PyPostprocessor{std::move(core), std::move(held)};
        }, nb::arg("calibration_provider"), nb::arg("inference"), nb::arg("filters"), nb::arg("stream_enabled"),
        nb::sig("def __init__(self, calibration_provider: collections.abc.Callable[[], "
                "nyro_camera_sdk.calibration.base.Calibration], inference: "
                "nyro_camera_sdk.inference.base.DepthInferenceBase, filters: "
                "collections.abc.Iterable[nyro_camera_sdk.filters.Filter], stream_enabled: "
                "collections.abc.Mapping[str, bool]) -> None"),
        "Keeps the calibration provider (called at each packet), the inference and the gate mapping itself (read "
        "per packet), and splits the filters by OPERATES_ON into the disparity, depth and point-cloud stages.")
        .def("process",
             [](PyPostprocessor& self, nb::handle raw_output, nb::handle left_raw, nb::handle right_raw,
                nb::handle rect_l, nb::handle rect_r, int64_t capture_pts_us, int64_t frame_number,
                std::optional<int64_t> source_frame_idx, nb::handle is_snapshot) -> nb::object {
                 // Reached when the collector has cleared the object but something, such as a
                 // finalizer, still calls it.
                 if (!self.core) throw RuntimeError("post-processor was cleared");
                 // The raw output travels as the caller's object; the inference
                 // view turns it into core data for a native postprocess.
                 std::any raw = py::any_from_py(raw_output);
                 // All arguments are converted before the GIL is released, since reading a Python
                 // array needs it. None gives an empty optional.
                 auto l = py::optional_array_to_mat(left_raw);
                 auto r = py::optional_array_to_mat(right_raw);
                 auto rl = py::optional_array_to_mat(rect_l);
                 auto rr = py::optional_array_to_mat(rect_r);
                 bool snapshot = py::py_bool(is_snapshot);
                 // Declared outside the inner block so that the result outlives the release of the
                 // GIL and can be converted after it.
                 std::optional<FramePacket> packet;
                 {
                     // Lets other Python threads run during the computation. The block ends before
                     // the result is converted and before raw, which carries the caller's object,
                     // is destroyed; both need the GIL.
                     py::gil_scoped_release nogil;
                     // The images are moved into the core, so l, r, rl and rr must not be used
                     // after this call.
                     packet = self.core->process(raw, std::move(l), std::move(r), std::move(rl), std::move(rr),
                                                 capture_pts_us, frame_number, source_frame_idx, snapshot);
                 }
                 if (!packet) return nb::none();
                 // Moves the packet into the new Python object, which avoids a second copy of its
                 // contents; packet is not used again.
                 return nb::cast(std::move(*packet), nb::rv_policy::move);
             },
             nb::arg("raw_output").none(), nb::arg("left_raw").none(), nb::arg("right_raw").none(),
             nb::arg("rect_l").none(), nb::arg("rect_r").none(), nb::arg("capture_pts_us"), nb::arg("frame_number"),
             nb::arg("source_frame_idx").none() = nb::none(), nb::kw_only(), nb::arg("is_snapshot") = false,
             nb::sig("def process(self, raw_output: typing.Any, left_raw: numpy.typing.NDArray[numpy.uint8] | None, "
                     "right_raw: numpy.typing.NDArray[numpy.uint8] | None, "
                     "rect_l: numpy.typing.NDArray[numpy.uint8] | None, "
                     "rect_r: numpy.typing.NDArray[numpy.uint8] | None, capture_pts_us: int, frame_number: int, "
                     "source_frame_idx: int | None = None, *, is_snapshot: bool = False) -> "
                     "nyro_camera_sdk.pipeline.types.FramePacket | None"),
             "The FramePacket of one completed inference, or None when the calibration in force has no\n"
             "canvas layout yet. Errors of the inference, a filter or the calibration propagate.");
    // Comes after the class definition because it works on the finished class object.
    py::add_init_signature(m.attr("Postprocessor"));
}

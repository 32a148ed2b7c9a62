// nyro_camera_sdk.inference.base: the inference bases and the variant records.
#include "common/records.hpp"
#include "inference/inference_py.hpp"
#include "nyro/common/format.hpp"

using namespace nyro;
using namespace nyro::inference;
using py::canvas_from_py;
using py::canvas_to_py;

namespace {

// A matcher written in Python: any object with compute(left, right) that
// returns the 16x fixed-point disparity, called with the GIL.
class PyMatcher final : public StereoMatcher {
public:
    // Borrowing takes a new reference, so the Python matcher stays alive as long as this wrapper
    // does.
    explicit PyMatcher(nb::handle obj) : ref_(std::make_shared<py::PyRef>(nb::borrow(obj))) {}
    nb::handle obj() const { return ref_->obj; }
    // The caller may be running without the GIL, so it is taken here. The guard is declared first
    // and therefore destroyed last: the temporary arrays and the Python result are released while
    // the GIL is still held.
    cv::Mat compute(const cv::Mat& left, const cv::Mat& right) override {
        py::gil_scoped_acquire g;
        return py::array_to_mat(obj().attr("compute")(py::mat_to_array(left), py::mat_to_array(right)), true);
    }
    // Reports the name of the object's Python class, so an instance of `class BlockMatcher` gives
    // "BlockMatcher". The GIL is needed for the attribute lookup, even though the method looks
    // like a plain getter.
    std::string algorithm() const override {
        py::gil_scoped_acquire g;
        return nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(obj().ptr())).attr("__name__"));
    }
    // Only compute is required of a Python matcher, so there are no parameters to report.
    std::vector<std::pair<std::string, int64_t>> params() const override { return {}; }

private:
    std::shared_ptr<py::PyRef> ref_;
};

// Undoes the wrapping of matcher_from_py: a Python matcher comes back as the very object that was
// assigned, not as a StereoMatcher around it. A native matcher is cast with shared ownership, and
// a null pointer becomes None.
nb::object matcher_to_py(const MatcherPtr& m) {
    if (!m) return nb::none();
    if (auto* p = dynamic_cast<PyMatcher*>(m.get())) return nb::borrow(p->obj());
    return nb::cast(m);
}

// Turns a Python value into a matcher in three steps: None clears it, a bound StereoMatcher is
// used as it is, and another object is accepted by its compute method.
MatcherPtr matcher_from_py(nb::handle obj) {
    if (obj.is_none()) return nullptr;
    MatcherPtr m;
    // Tried before the compute lookup because a bound StereoMatcher has a callable compute too.
    // Without this step it would be wrapped in a PyMatcher, and each call would take a detour
    // through Python and its array conversions.
    if (nb::try_cast(obj, m) && m) return m;
    // Checked at assignment, so an unusable object fails here and not later in the middle of a
    // frame. Only callability is tested; a wrong number of parameters shows up when compute is
    // called.
    auto compute = py::optional_attr(obj, "compute");
    if (!compute || !PyCallable_Check(compute->ptr()))
        throw nyro::TypeError("_matcher must be a stereo matcher with a compute(left, right) method; got " +
                              py::py_repr(obj));
    return std::make_shared<PyMatcher>(obj);
}

// A classical inference holding a Python matcher owns a reference the garbage
// collector must see, or a cycle through the matcher (its class, module
// globals, the inference) is never collected.
int classic_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of heap types hold a reference to their type, and since Python 3.9 their traverse
    // function has to visit it. This stands before the readiness check because it applies even
    // when the C++ object is not built yet.
    Py_VISIT(Py_TYPE(self));
    // The collector can run between allocation and the end of __init__, when there is no C++
    // object whose matcher could be read.
    if (!nb::inst_ready(self)) return 0;
    auto m = nb::inst_ptr<ClassicStereoInferenceBase>(self)->matcher();
    // A native matcher has no Python object to report here, and a null matcher makes the
    // dynamic_cast give null, so both cases visit nothing more.
    if (auto* p = dynamic_cast<PyMatcher*>(m.get())) Py_VISIT(p->obj().ptr());
    return 0;
}

// The counterpart of classic_traverse: it drops the reference that traverse reported, which breaks
// the cycle. A native matcher is left in place, since traverse reported nothing for it.
int classic_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    auto* s = nb::inst_ptr<ClassicStereoInferenceBase>(self);
    if (dynamic_cast<PyMatcher*>(s->matcher().get())) s->set_matcher(nullptr);
    return 0;
}

// Passed to the class binding through nb::type_slots; the {0, nullptr} entry ends the table.
PyType_Slot classic_slots[] = {{Py_tp_traverse, (void*)classic_traverse}, {Py_tp_clear, (void*)classic_clear}, {0, nullptr}};

cv::Mat canvas_arg(nb::handle a) { return py::array_to_mat(a); }
// The right canvas is optional: None becomes an empty optional, so a single-image inference can be
// told apart from one given an array.
std::optional<cv::Mat> optional_canvas_arg(nb::handle a) {
    if (a.is_none()) return std::nullopt;
    return py::array_to_mat(a);
}

using DepthAlias = py::DepthTrampoline<DepthInferenceBase>;
using ClassicAlias = py::ClassicTrampoline<ClassicStereoInferenceBase>;
using NeuralStereoAlias = py::NeuralTrampoline<NeuralStereoInferenceBase>;
using NeuralMonoAlias = py::NeuralTrampoline<NeuralMonoInferenceBase>;

}  // namespace

NB_MODULE(base, m) {
    py::init_module(m);
    // These modules are loaded before the classes below are bound. ControlOwner in particular has
    // to be registered when DepthInferenceBase names it as its base.
    py::import("nyro_camera_sdk._controls");
    py::import("nyro_camera_sdk.engines.base");
    py::import("nyro_camera_sdk.calibration.base");
    m.doc() = "The inference bases and the variant records.";

    // --- records -------------------------------------------------------------------
    nb::class_<ModelFile>(m, "ModelFile", "One model file of a variant; slug is its key in the model cache.")
        .def("__init__",
             [](ModelFile* f, std::string slug, std::string filename, std::optional<std::string> archive_member) {
                 // The record is built and checked as a local first and moved into the Python
                 // instance only afterwards, so a failed check leaves no half-valid C++ object
                 // behind.
                 ModelFile file{std::move(slug), std::move(filename), std::move(archive_member)};
                 check_model_file(file);
                 new (f) ModelFile(std::move(file));
             },
             nb::kw_only(), nb::arg("slug"), nb::arg("filename"), nb::arg("archive_member").none() = nb::none())
        .def_ro("slug", &ModelFile::slug)
        .def_ro("filename", &ModelFile::filename)
        .def_ro("archive_member", &ModelFile::archive_member);
    py::add_record_protocol(m.attr("ModelFile"), {"slug", "filename", "archive_member"});

    nb::class_<py::PyVariant>(m, "InferenceVariant",
                              "One way an inference can be built: its model files or constructor arguments, "
                              "its canvas size and its selector metadata.")
        .def("__init__",
             [](py::PyVariant* v, std::string slug, std::string label, nb::handle files, nb::handle kwargs,
                nb::handle configurations) {
                 // Accepts an iterable of ModelFile records, or None for no files. The entries are
                 // gathered in a list and stored as a tuple, so the record's file sequence has a
                 // fixed length.
                 nb::list file_list;
                 if (!files.is_none()) {
                     for (nb::handle f : files) {
                         if (!nb::isinstance<ModelFile>(f))
                             throw nyro::TypeError("files_to_download holds ModelFile records; got " + py::py_repr(f));
                         file_list.append(f);
                     }
                 }
                 // None is allowed and later becomes an empty dict, so readers of the record do
                 // not have to handle a missing one. Other mappings are refused: the test is for
                 // dict and its subclasses.
                 if (!kwargs.is_none() && !PyDict_Check(kwargs.ptr()))
                     throw nyro::TypeError("inference_kwargs must be a dict; got " + py::py_repr(kwargs));
                 if (!configurations.is_none() && !PyDict_Check(configurations.ptr()))
                     throw nyro::TypeError("configurations must be a dict; got " + py::py_repr(configurations));
                 // Comes after all the type checks, so the instance is constructed only from
                 // accepted arguments.
                 new (v) py::PyVariant{std::move(slug), std::move(label), nb::tuple(file_list),
                                       kwargs.is_none() ? nb::dict() : nb::borrow(kwargs),
                                       configurations.is_none() ? nb::dict() : nb::borrow(configurations)};
             },
             nb::kw_only(), nb::arg("slug"), nb::arg("label"), nb::arg("files_to_download").none() = nb::none(),
             nb::arg("inference_kwargs").none() = nb::none(), nb::arg("configurations").none() = nb::none())
        .def_ro("slug", &py::PyVariant::slug)
        .def_ro("label", &py::PyVariant::label)
        .def_prop_ro("files_to_download", [](const py::PyVariant& v) { return v.files_to_download; })
        .def_prop_ro("inference_kwargs", [](const py::PyVariant& v) { return v.inference_kwargs; })
        .def_prop_ro("configurations", [](const py::PyVariant& v) { return v.configurations; });
    py::add_record_protocol(m.attr("InferenceVariant"),
                            {"slug", "label", "files_to_download", "inference_kwargs", "configurations"});

    nb::class_<StereoMatcher>(m, "StereoMatcher", "A classical matcher held by a classical inference.")
        .def("compute",
             [](StereoMatcher& s, nb::handle left, nb::handle right) {
                 // Both inputs are converted while the GIL is held. `out` is declared here too
                 // because it is filled without the GIL and converted back to an array once the
                 // inner block has taken it again.
                 cv::Mat l = py::array_to_mat(left), r = py::array_to_mat(right), out;
                 {
                     py::gil_scoped_release nogil;
                     out = s.compute(l, r);
                 }
                 return py::mat_to_array(out);
             },
             nb::arg("left"), nb::arg("right"), "The disparity times 16 (int16) of two 8-bit grey images.")
        .def_prop_ro("algorithm", &StereoMatcher::algorithm)
        .def_prop_ro("params",
                     [](const StereoMatcher& s) {
                         // A new dict is built on each read, so changing it from Python does not
                         // alter the matcher. If the matcher reports a name twice, the later value
                         // wins.
                         nb::dict d;
                         for (const auto& [k, v] : s.params()) d[k.c_str()] = v;
                         return d;
                     },
                     "The parameters as the matcher reports them.")
        .def("__repr__", [](const StereoMatcher& s) { return "<StereoMatcher " + s.algorithm() + ">"; });

    // --- DepthInferenceBase ----------------------------------------------------------
    auto depth = nb::class_<DepthInferenceBase, controls::ControlOwner, DepthAlias>(
        m, "DepthInferenceBase", "Base of every inference.");
    // The order matters: construct builds the C++ object in the instance's storage, and
    // init_instance is then given a reference to that object. The same two steps are used for the
    // classical base.
    depth.def("__init__",
              [](nb::pointer_and_handle<DepthInferenceBase> v) {
                  py::construct<DepthInferenceBase, DepthAlias>(v);
                  py::init_instance(v.h, *v.p);
              })
        .def_static("variants", []() { return nb::tuple(); }, "The variants the class can be built in.")
        .def_prop_ro("label", [](const DepthInferenceBase& s) { return s.DepthInferenceBase::label(); })
        .def_prop_ro("input_size",
                     [](const DepthInferenceBase& s) { return canvas_to_py(s.DepthInferenceBase::input_size()); })
        .def("warmup",
             [](DepthInferenceBase& s) {
                 // The call names DepthInferenceBase explicitly, so super().warmup() from a Python
                 // override runs the base code and does not come back to the override. The other
                 // methods bound with a qualified name follow the same rule. The GIL is released
                 // so that other Python threads can run meanwhile.
                 py::gil_scoped_release nogil;
                 s.DepthInferenceBase::warmup();
             })
        .def("set_intrinsics",
             [](DepthInferenceBase& s, double fx, double fy, double cx, double cy) {
                 // Only stores its arguments' effect through the base implementation, so, unlike
                 // warmup and shutdown, it runs with the GIL held.
                 s.DepthInferenceBase::set_intrinsics(fx, fy, cx, cy);
             },
             nb::arg("fx"), nb::arg("fy"), nb::arg("cx"), nb::arg("cy"))

        .def("shutdown", [](DepthInferenceBase& s) {
            py::gil_scoped_release nogil;
            s.DepthInferenceBase::shutdown();
        });
    py::bind_submit<DepthInferenceBase>(depth);
    py::bind_postprocess<DepthInferenceBase>(depth);
    // Class-level defaults, inherited through normal attribute lookup. The bases below override
    // what differs: the neural base sets NEURAL to true and the monocular base sets OUTPUTS_DEPTH
    // to true.
    depth.attr("SLUG") = nb::none();
    depth.attr("LABEL") = "";
    depth.attr("NEURAL") = false;
    depth.attr("OUTPUTS_DEPTH") = false;

    // --- ClassicStereoInferenceBase ----------------------------------------------------
    using Classic = ClassicStereoInferenceBase;
    // The extra type slots are attached to this class because it is the one holding a matcher that
    // may be a Python object.
    auto classic = nb::class_<Classic, DepthInferenceBase, ClassicAlias>(
        m, "ClassicStereoInferenceBase",
        "Base of the classical matchers: computes on the calling thread and returns a completed future.",
        nb::type_slots(classic_slots));
    // _matcher passes through the two conversion helpers: reading gives back the assigned Python
    // object, and assigning None clears the matcher. input_size, warmup and _rebuild_matcher are
    // bound again here, so that on this class they reach Classic's implementations instead of
    // those of DepthInferenceBase.
    classic
        .def("__init__",
             [](nb::pointer_and_handle<Classic> v, nb::handle canvas_size) {
                 // The canvas size is converted before the object is constructed, so an argument
                 // that cannot be converted raises with nothing built.
                 py::construct<Classic, ClassicAlias>(v, canvas_from_py(canvas_size));
                 py::init_instance(v.h, *v.p);
             },
             nb::arg("canvas_size"))
        .def_prop_ro("_canvas_h", &Classic::canvas_h)
        .def_prop_ro("_canvas_w", &Classic::canvas_w)
        .def_prop_rw(
            "_matcher", [](const Classic& s) { return matcher_to_py(s.matcher()); },
            [](Classic& s, nb::handle m) { s.set_matcher(matcher_from_py(m)); }, nb::arg("matcher").none())
        .def_prop_ro("input_size", [](const Classic& s) { return canvas_to_py(s.Classic::input_size()); })
        .def("warmup",
             [](Classic& s) {
                 py::gil_scoped_release nogil;
                 s.Classic::warmup();
             })
        .def("_rebuild_matcher",
             [](Classic& s) {
                 // Rebuilding needs no Python objects from this wrapper, so the GIL is free for
                 // other threads; Python code reached from here has to take it again, as PyMatcher
                 // does.
                 py::gil_scoped_release nogil;
                 s.Classic::rebuild_matcher();
             });
    py::bind_submit<Classic>(classic);
    py::bind_postprocess<Classic>(classic);
    classic.attr("NEURAL") = false;

    // --- neural bases ---------------------------------------------------------------------
    auto neural = nb::class_<NeuralInferenceBase, DepthInferenceBase>(m, "_NeuralInferenceBase",
                                                                      "What the two neural bases share.");
    // This class is bound without an __init__ or a trampoline of its own; the stereo and monocular
    // classes below supply both. What is defined here is therefore inherited by the two of them.
    neural.def_prop_ro("input_size", [](const NeuralInferenceBase& s) { return canvas_to_py(s.NeuralInferenceBase::input_size()); })
        .def("warmup",
             [](NeuralInferenceBase& s) {
                 // Looking up model files and building an engine can take long, so other Python
                 // threads are allowed to run in the meantime.
                 py::gil_scoped_release nogil;
                 s.NeuralInferenceBase::warmup();
             },
             "Finds the variant's model files in the model cache and builds the engine.");
    py::bind_submit<NeuralInferenceBase>(neural);
    neural
        .def("shutdown",
             [](NeuralInferenceBase& s) {
                 // The same wrapper as on DepthInferenceBase, but calling the neural
                 // implementation. Without this second binding, super().shutdown() in a Python
                 // subclass would run the base version only.
                 py::gil_scoped_release nogil;
                 s.NeuralInferenceBase::shutdown();
             })
        .def("select_engine", &NeuralInferenceBase::select_engine, nb::arg("engine") = "onnxruntime",
             nb::arg("device") = "cpu",
             "The runtime ('onnxruntime' or 'openvino') and device (an execution provider slug such as 'cpu' "
             "or 'cuda', or an OpenVINO device such as 'CPU') that warmup builds the engine on.")
        .def_prop_ro("engine_choice", [](const NeuralInferenceBase& s) { return s.engine_choice(); },
                     "(runtime, device) that warmup builds the engine on.")
        .def("_init_extra_state", [](NeuralInferenceBase& s) { s.NeuralInferenceBase::init_extra_state(); })
        .def("preprocess",
             [](NeuralInferenceBase& s, nb::handle l, nb::handle r) -> nb::object {
                 // Returns a tuple with one array per blob, in the order the C++ method gives
                 // them, so two blobs become a 2-tuple. canvas_r has no default: a caller with a
                 // single image passes None explicitly.
                 auto blobs = s.NeuralInferenceBase::preprocess(canvas_arg(l), optional_canvas_arg(r));
                 nb::list out;
                 for (const auto& b : blobs) out.append(py::mat_to_array(b));
                 return nb::tuple(out);
             },
             nb::arg("canvas_l"), nb::arg("canvas_r").none())
        .def_prop_rw(
            "_engine",
            [](const NeuralInferenceBase& s) -> nb::object {
                // The shared pointer is copied once, then tested and cast, so both steps see the
                // same engine. The Python object shares ownership with the inference.
                auto e = s.engine();
                return e ? nb::cast(e) : nb::none();
            },
            [](NeuralInferenceBase& s, nb::handle e) {
                // The cast reads a Python object and may raise, so it is done before the GIL is
                // released and before the current engine is touched. `engine` is declared ahead of
                // the guard, so it is destroyed after the GIL has been taken back.
                auto engine = e.is_none() ? nullptr : nb::cast<std::shared_ptr<InferenceEngine>>(e);
                py::gil_scoped_release nogil;  // the replaced engine is shut down: it may wait for its threads
                s.set_engine(std::move(engine));
            },
            nb::arg("engine").none());
    neural.attr("NEURAL") = true;

    nb::class_<NeuralStereoInferenceBase, NeuralInferenceBase, NeuralStereoAlias>(
        m, "NeuralStereoInferenceBase", "Base of the neural stereo inferences.")
        .def("__init__",
             [](nb::pointer_and_handle<NeuralStereoInferenceBase> v, nb::handle canvas_size, nb::handle variant) {
                 // Construction of both neural bases goes through init_neural, which gets the
                 // concrete class and its trampoline as template arguments. `variant` is
                 // keyword-only and may be None.
                 py::init_neural<NeuralStereoInferenceBase, NeuralStereoAlias>(v, canvas_size, variant);
             },
             nb::arg("canvas_size"), nb::kw_only(), nb::arg("variant").none() = nb::none());

    // Kept in a variable, unlike the stereo class above, because controls and class constants are
    // added to it after the methods.
    auto mono = nb::class_<NeuralMonoInferenceBase, NeuralInferenceBase, NeuralMonoAlias>(
        m, "NeuralMonoInferenceBase",
        "Base of the monocular inferences: postprocess gives depth in metres, scaled and offset at run time.");
    mono.def("__init__",
             [](nb::pointer_and_handle<NeuralMonoInferenceBase> v, nb::handle canvas_size, nb::handle variant) {
                 py::init_neural<NeuralMonoInferenceBase, NeuralMonoAlias>(v, canvas_size, variant);
             },
             nb::arg("canvas_size"), nb::kw_only(), nb::arg("variant").none() = nb::none())
        .def("_apply_depth_affine",
             [](const NeuralMonoInferenceBase& s, nb::handle depth) {
                 // Like StereoMatcher.compute: convert with the GIL held, calculate without it,
                 // and convert the result back once it is held again. `out` is a separate Mat that
                 // receives the result.
                 cv::Mat d = py::array_to_mat(depth), out;
                 {
                     py::gil_scoped_release nogil;
                     out = s.apply_depth_affine(d);
                 }
                 return py::mat_to_array(out);
             },
             nb::arg("depth"), "depth_scale x depth + depth_offset, element-wise, as float32.");
    // Adds the monocular controls to this class alone; the stereo base does not get them.
    py::declare_controls(mono, NeuralMonoInferenceBase::controls_table());
    // Replaces the false inherited from DepthInferenceBase, since postprocess gives depth here and
    // not disparity. The two None values let code read INPUT_SIZE and OUTPUT_NAME on a subclass
    // that does not set them without an AttributeError.
    mono.attr("OUTPUTS_DEPTH") = true;
    mono.attr("INPUT_SIZE") = nb::none();
    mono.attr("OUTPUT_NAME") = nb::none();
}

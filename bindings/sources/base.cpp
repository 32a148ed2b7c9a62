// nyro_camera_sdk.sources.base: FrameSource, the base of every frame source,
// with the defaults for what a source leaves out, and resolve_source_arg.
//
// The Python face of each member runs the FrameSource version on the instance
// (through the vtable, so a C++ source's own version answers); for a Python
// subclass, whose members the core reaches through the trampoline, the call
// is marked direct so the trampoline does not call the Python member again.

#include "sources/source_doc.hpp"
#include "common/signature.hpp"
#include "sources/source_py.hpp"

using namespace nyro;
using namespace nyro::py;

namespace {

// Lets a C++ frame source be subclassed in Python and still answer with its own defaults. A core
// call enters the trampoline, where lookup() searches the Python instance for an override. A call
// from Python to a FrameSource member goes through as_base, which sets a mark that direct() uses
// up, so an override that calls super().grab() reaches the C++ default instead of itself. The
// module functions stand beside this: one decodes a bare payload, the other turns a pipeline's
// source argument into an object with open, close and grab.
struct PyFrameSource final : SourceCalls<PyFrameSource> {
    using Calls = SourceCalls<PyFrameSource>;
    NB_TRAMPOLINE(Calls, 4);
    // An empty result means the Python class overrides nothing under this name.
    // nb_trampoline.base() is the Python object that belongs to this C++ instance.
    std::optional<nb::object> lookup(const char* name) const {
        return python_override(nb_trampoline.base(), name);
    }
    // Reading the mark also clears it, so one mark covers one virtual call; a further call made by
    // the C++ default finds Python overrides again.
    bool direct() const { return controls::DirectCall::consume(); }
};

// Runs `f` on the C++ side of a source as FrameSource's own member would.
template <class F>
auto as_base(F&& f) {
    // Must be alive while f runs, so it is a named local; an unnamed temporary would be gone
    // before the next statement.
    controls::DirectCall direct;
    return f();
}

// Tests whether a value is present, not whether it is nonzero: a time of 0 becomes the int 0 and
// only an empty optional becomes None.
nb::object optional_to_py(const std::optional<int64_t>& v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }

// str and bytes have no __fspath__ and so are tested first. The lookup for other objects is on the
// type, as os.fspath does it: an __fspath__ set on a single instance does not make that instance a
// path.
bool is_path_like(nb::handle o) {
    if (PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr())) return true;
    return nb::hasattr(nb::handle((PyObject*)Py_TYPE(o.ptr())), "__fspath__");
}

// Imports at call time. sources.live_feed itself imports sources.base while it loads, so a
// load-time import from here would be circular.
nb::object import_or_explain(const char* module, const char* what) {
    try {
        return nb::module_::import_(module);
    } catch (nb::python_error& e) {
        // Only ImportError, which includes ModuleNotFoundError, is reworded. An error of another
        // kind raised while the module runs keeps its type and traceback.
        if (!e.matches(PyExc_ImportError)) throw;
        throw nyro::RuntimeError(std::string(what) + " is not available in this build (" + module +
                                 " cannot be imported: " + e.what() + ")");
    }
}

}  // namespace

// The bindings of members with a C++ version share one form: convert the arguments, make the
// virtual call inside as_base, convert the result. camera_controls, device_profile and
// list_camera_controls have fixed answers here, and a source type that has such things binds its
// own.
NB_MODULE(base, m) {
    py::init_module(m);
    m.doc() = "FrameSource, the base of every frame source with the defaults for what a source leaves out; "
              "resolve_source_arg and decode_to_bgr.";
    // Loaded before the class is bound, because members below hand out objects of these modules,
    // such as frames and calibrations.
    py::import("nyro_camera_sdk.sources.types");
    py::import("nyro_camera_sdk.calibration");

    nb::class_<FrameSource, PyFrameSource>(m, "FrameSource",
                                           "Base of every frame source: the defaults for what a source leaves out.")
        .def(nb::init<>(), "A source with every default; a subclass overrides open, close and grab.")
        .def("open", [](FrameSource& s) { return as_base([&] { return s.open(); }); }, source_doc::open)
        .def("close", [](FrameSource& s) { as_base([&] { s.close(); return 0; }); }, source_doc::close)
        .def("grab",
             [](FrameSource& s, double timeout) {
                 // The frame is converted after as_base has returned, so the mark covers the grab
                 // alone.
                 return frame_to_py(as_base([&] { return s.grab(timeout); }));
             },
             nb::arg("timeout") = 1.0, nb::sig(source_doc::grab_sig), source_doc::grab)
        .def("get_pump_stats", [](FrameSource& s) { return as_base([&] { return s.get_pump_stats(); }); },
             source_doc::get_pump_stats)
        .def("decode_to_bgr",
             [](FrameSource& s, nb::handle raw) -> nb::object {
                 // The shared pointer keeps the frame alive while the GIL is released below, even
                 // if Python drops its last reference to it meanwhile.
                 RawFramePtr r = frame_from_py(raw);
                 // A None argument arrives as a null pointer, which must be refused before the
                 // dereference in the decode call.
                 if (!r) throw nyro::TypeError("decode_to_bgr() needs a RawFrame, not None");
                 std::optional<cv::Mat> img;
                 {
                     // Decoding touches no Python object, so other Python threads may run
                     // meanwhile. The scope ends before the array is built, because creating it
                     // needs the GIL again.
                     py::gil_scoped_release nogil;
                     img = as_base([&] { return s.decode_to_bgr(*r); });
                 }
                 return optional_mat_to_array(img);
             },
             nb::arg("raw"), nb::sig(source_doc::decode_to_bgr_sig),
             "The whole frame as a BGR uint8 (height, width, 3) image, or None when the payload does not decode.")
        .def("add_fanout",
             [](FrameSource& s, nb::object cb) {
                 // Refused at registration, where the caller can see the error, rather than at the
                 // first frame.
                 if (!PyCallable_Check(cb.ptr())) throw nyro::TypeError("fan-out callback must be callable");
                 // One shared Python reference serves every copy of the function, so copying the
                 // function does not touch the Python reference count and needs no GIL.
                 auto ref = std::make_shared<PyRef>(cb);
                 auto fn = std::make_shared<const sources::FanoutFn>([ref](const RawFramePtr& raw) {
                     // Frames may be delivered from a thread that does not hold the GIL, and both
                     // the conversion and the call need it.
                     py::gil_scoped_acquire gil;
                     nb::handle(ref->obj)(frame_to_py(raw));
                 });
                 // The callback's own address goes along as the key for the registration;
                 // remove_fanout passes the address of its argument in the same way.
                 as_base([&] { s.add_fanout(fn, cb.ptr()); return 0; });
             },
             nb::arg("callback"), nb::sig(source_doc::add_fanout_sig), source_doc::add_fanout)
        .def("remove_fanout",
             [](FrameSource& s, nb::handle cb) { as_base([&] { return s.remove_fanout(cb.ptr()); }); },
             nb::arg("callback"), nb::sig(source_doc::remove_fanout_sig), source_doc::remove_fanout)
        .def_prop_ro("is_pausable", [](FrameSource& s) { return as_base([&] { return s.is_pausable(); }); },
                     source_doc::is_pausable)
        .def_prop_ro("is_paused", [](FrameSource& s) { return as_base([&] { return s.is_paused(); }); },
                     source_doc::is_paused)
        .def("pause", [](FrameSource& s) { as_base([&] { s.pause(); return 0; }); }, source_doc::pause)
        .def("resume", [](FrameSource& s) { as_base([&] { s.resume(); return 0; }); }, source_doc::resume)
        .def_prop_ro("is_seekable", [](FrameSource& s) { return as_base([&] { return s.is_seekable(); }); },
                     source_doc::is_seekable)
        .def_prop_ro("duration_us", [](FrameSource& s) { return as_base([&] { return s.duration_us(); }); },
                     source_doc::duration_us)
        .def("seek_relative_us",
             [](FrameSource& s, int64_t pts_us) { return as_base([&] { return s.seek_relative_us(pts_us); }); },
             nb::arg("pts_us"), source_doc::seek_relative_us)
        .def("step_one_forward", [](FrameSource& s) { as_base([&] { s.step_one_forward(); return 0; }); },
             source_doc::step_one_forward)
        .def("step_one_backward", [](FrameSource& s) { as_base([&] { s.step_one_backward(); return 0; }); },
             source_doc::step_one_backward)
        .def_prop_ro("t0_monotonic_ns",
                     [](FrameSource& s) { return optional_to_py(as_base([&] { return s.t0_monotonic_ns(); })); },
                     nb::sig(source_doc::t0_monotonic_ns_sig), source_doc::t0_monotonic_ns)
        .def_prop_ro("t0_utc_ns",
                     [](FrameSource& s) { return optional_to_py(as_base([&] { return s.t0_utc_ns(); })); },
                     nb::sig(source_doc::t0_utc_ns_sig), source_doc::t0_utc_ns)
        .def("pts_to_monotonic_ns",
             [](FrameSource& s, nb::handle pts) {
                 // Converted before as_base sets its mark: the conversion can run Python code, and
                 // a source member called from there could use up the mark meant for
                 // pts_to_monotonic_ns.
                 int64_t p = py_int(pts);
                 return optional_to_py(as_base([&] { return s.pts_to_monotonic_ns(p); }));
             },
             nb::arg("pts_us"), nb::sig(source_doc::pts_to_monotonic_ns_sig), source_doc::pts_to_monotonic_ns)
        .def("pts_to_utc_ns",
             [](FrameSource& s, nb::handle pts) {
                 // Outside as_base for the same reason as in pts_to_monotonic_ns.
                 int64_t p = py_int(pts);
                 return optional_to_py(as_base([&] { return s.pts_to_utc_ns(p); }));
             },
             nb::arg("pts_us"), nb::sig(source_doc::pts_to_utc_ns_sig), source_doc::pts_to_utc_ns)
        .def_prop_ro("base_calibration", [](FrameSource& s) { return as_base([&] { return s.base_calibration(); }); },
                     nb::sig(source_doc::base_calibration_sig), source_doc::base_calibration)
        .def_prop_ro("active_calibration",
                     [](FrameSource& s) { return as_base([&] { return s.active_calibration(); }); },
                     nb::sig(source_doc::active_calibration_sig), source_doc::active_calibration)
        .def_prop_ro("is_live", [](FrameSource& s) { return as_base([&] { return s.is_live(); }); }, source_doc::is_live)
        .def_prop_ro("is_mono", [](FrameSource& s) { return as_base([&] { return s.is_mono(); }); }, source_doc::is_mono)
        .def_prop_ro("fourcc", [](FrameSource& s) { return as_base([&] { return s.fourcc(); }); }, source_doc::fourcc)
        .def_prop_ro("mode_slug", [](FrameSource& s) { return as_base([&] { return s.mode_slug(); }); },
                     nb::sig(source_doc::mode_slug_sig), source_doc::mode_slug)
        // Sources without a camera-control handle, device identity or control list.
        .def_prop_ro("camera_controls", [](nb::handle) { return nb::none(); }, nb::sig(source_doc::camera_controls_sig),
                     source_doc::camera_controls)
        .def_prop_ro("device_profile", [](nb::handle) { return nb::none(); }, nb::sig(source_doc::device_profile_sig),
                     source_doc::device_profile)
        .def("list_camera_controls", [](nb::handle) { return nb::list(); },
             nb::sig(source_doc::list_camera_controls_sig), source_doc::list_camera_controls);

    m.def(
        "decode_to_bgr",
        [](nb::handle payload, int64_t width, int64_t height) -> nb::object {
            // Holds the payload for the whole call, so the pointer given to the decoder stays
            // valid while the GIL is released.
            Bytes data = bytes_from_py(payload);
            std::optional<cv::Mat> img;
            {
                py::gil_scoped_release nogil;
                // A decoder of its own for each call: calls run without the GIL and may overlap,
                // so they must not share decoding state.
                media::FrameDecoder decoder;
                // The size matters for YUYV, which carries none and takes two bytes a pixel: a 640
                // x 480 image is 614400 bytes. A JPEG payload states its own size, so the defaults
                // of 0 serve it.
                img = decoder.decode(data->data(), data->size(), width, height);
            }
            return optional_mat_to_array(img);
        },
        nb::arg("payload"), nb::arg("width") = 0, nb::arg("height") = 0,
        nb::sig("def decode_to_bgr(payload: bytes, width: int = 0, height: int = 0) -> "
                "numpy.typing.NDArray[numpy.uint8] | None"),
        "One MJPEG payload, or a packed YUYV payload of width x height, as a BGR image; None when it does not "
        "decode.");

    m.def(
        "resolve_source_arg",
        [](nb::object source) -> nb::object {
            // The order of the tests decides what an object counts as: None, then a FrameSource,
            // then a path, then anything with the three source methods.
            if (source.is_none()) {
                // The first connected camera, streaming in its default mode.
                nb::object discovery =
                    import_or_explain("nyro_camera_sdk.cameras.device_profile", "live camera discovery");
                // The result goes to LiveFeed as it is; LiveFeed's constructor raises TypeError
                // for anything but a NyroDeviceProfile.
                nb::object profile = discovery.attr("get_first_connected_nyro_camera")();
                nb::object live = import_or_explain("nyro_camera_sdk.sources.live_feed", "LiveFeed");
                return live.attr("LiveFeed")(profile);
            }
            // Tested before the path, so a FrameSource subclass that also defines __fspath__ is
            // still used as a source.
            if (nb::isinstance<FrameSource>(source)) return source;
            if (is_path_like(source)) {
                // ReplayFeed takes the path as the file system names it.
                nb::object replay = import_or_explain("nyro_camera_sdk.sources.replay_feed", "ReplayFeed");
                return replay.attr("ReplayFeed")(source);
            }
            // Accepts a source that does not derive from FrameSource. Only the presence of the
            // names is tested, not that they can be called. An open file object, for example, has
            // close but no open and is refused; the message names its type, not the absent member.
            for (const char* name : {"open", "close", "grab"})
                if (!nb::hasattr(source, name))
                    throw nyro::TypeError("cannot use " + py_repr(nb::handle((PyObject*)Py_TYPE(source.ptr()))) +
                                          " as a frame source: expected a FrameSource, a path or None");
            // Handed back unwrapped, so such an object has just the members it defines and none of
            // FrameSource's defaults.
            return source;
        },
        nb::arg("source").none(),
        nb::sig("def resolve_source_arg(source: FrameSource | str | bytes | os.PathLike[str] | None) -> FrameSource"),
        "The FrameSource for a pipeline's source argument: a source as it is, a path as a ReplayFeed, "
        "None as the first connected camera.");
    py::add_init_signature(m.attr("FrameSource"));
}

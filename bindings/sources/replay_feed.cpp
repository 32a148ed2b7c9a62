// nyro_camera_sdk.sources.replay_feed: ReplayFeed, the frame source that plays
// an SDK recording back. The core class does the work; this module gives it its
// Python face, builds calibrations through the package's lens-model registry and
// calls Python fan-out callbacks.
#include <nanobind/stl/tuple.h>

#include "common/common.hpp"
#include "common/futures.hpp"
#include "common/json.hpp"
#include "common/signature.hpp"
#include "sources/source_doc.hpp"
#include "nyro/calibration/calibration.hpp"
#include "nyro/catalogue/hardware_sheet.hpp"
#include "nyro/replay/replay_feed.hpp"
#include "sources/source_py.hpp"

using namespace nyro;
using nyro::replay::ReplayFeed;
using nyro::replay::Playback;

namespace {

// Calibration.from_dict of the package, called with the GIL for the call only.
class PyCalibrationBuilder final : public replay::CalibrationBuilder {
public:
    // The handle is borrowed into an owned reference, so the class object stays alive for as long
    // as the builder does, whatever the caller drops.
    explicit PyCalibrationBuilder(nb::handle calibration_class) : cls_(nb::borrow(calibration_class)) {}
    replay::CalibrationRef build(const replay::Json& wire) override {
        // The bindings that reach the core through a nogil scope have given the GIL up, so it must
        // be taken here before the first Python object is touched. Declared first, gil is
        // destroyed last: cal and the converted JSON are released while it is still held.
        py::gil_scoped_acquire gil;
        // Without a class object the result is None rather than an error. An exception raised by
        // from_dict leaves build() as a C++ exception, so no half-filled calibration is returned.
        nb::object cal = cls_.obj ? nb::borrow(cls_.obj).attr("from_dict")(py::json_to_py(wire)) : nb::none();
        auto ref = std::make_shared<replay::BuiltCalibration>();
        std::shared_ptr<Calibration> native;
        // try_cast reports a mismatch by returning false instead of throwing. A calibration that
        // is not backed by the C++ Calibration type therefore leaves native empty and is carried
        // by host alone.
        if (nb::try_cast(cal, native)) ref->native = std::move(native);
        // This comes after the cast because cal is moved from here. Keeping the Python object
        // itself lets calibration_object hand back the same object later, not a fresh wrapper
        // around native.
        ref->host = std::make_shared<py::PyRef>(std::move(cal));
        return ref;
    }
private:
    py::PyRef cls_;
};

// Turns a core calibration back into a Python object; the caller must hold the GIL. The host
// object wins over native, so repeated reads of one ref give the identical Python object,
// including any state that lives on the Python side.
nb::object calibration_object(const replay::CalibrationRef& ref) {
    if (!ref) return nb::none();
    // host is a shared_ptr to void, so nothing checks this cast. Whatever is stored in host has to
    // be a py::PyRef, as build() does; another type here would be undefined behaviour.
    if (ref->host) return nb::borrow(static_cast<py::PyRef*>(ref->host.get())->obj);
    if (ref->native) return nb::cast(ref->native);
    return nb::none();
}

// Needs the GIL, as it creates Python objects. The callers fetch the optional inside a nogil scope
// and convert it after that scope has ended.
nb::object optional_json(const std::optional<replay::Json>& j) {
    return j ? py::json_to_py(*j) : nb::none();
}

// A fan-out callback often refers back to the feed (a bound method of an object
// that holds it); the collector sees these references, so such a cycle is freed.
// The list is only looked at when free: a collection that starts while this
// thread compares callbacks under the list's lock must not wait for it, and a
// pass that sees nothing just keeps the feed alive until the next one.
int feed_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be shown
    // that one as well.
    Py_VISIT(Py_TYPE(self));
    // The collector can meet an object whose __init__ has not finished or has failed. Its
    // ReplayFeed storage is not constructed then, so playback() must not be reached.
    if (!nb::inst_ready(self)) return 0;
    int rc = 0;
    nb::inst_ptr<ReplayFeed>(self)->playback().visit_fanout_hosts([&](const std::shared_ptr<void>& host) {
        // A non-zero result from visit must stop the traversal and be returned. The lambda cannot
        // end the core's loop, so it keeps the first non-zero rc and skips the remaining entries.
        if (rc == 0 && host) {
            PyObject* o = static_cast<py::PyRef*>(host.get())->obj;
            if (o) rc = visit(o, arg);
        }
    });
    return rc;
}

int feed_clear(PyObject* self) {
    // The same guard as in feed_traverse: without a constructed ReplayFeed there is no list to
    // take.
    if (!nb::inst_ready(self)) return 0;
    // Released here, with the GIL held and outside the feed's lock.
    std::vector<replay::FanoutEntry> dropped = nb::inst_ptr<ReplayFeed>(self)->playback().take_fanout();
    // Dropping the last reference to a callback can run arbitrary Python code, even code that
    // calls this feed again. The entries have already been moved out of the feed, so such a call
    // does not meet a list that is being destroyed.
    dropped.clear();
    return 0;
}

// Passed to the class through nb::type_slots below. The zero entry ends the array and must stay
// last.
PyType_Slot feed_slots[] = {{Py_tp_traverse, (void*)feed_traverse}, {Py_tp_clear, (void*)feed_clear}, {0, nullptr}};

}  // namespace

namespace rdoc {
constexpr const char* module = "ReplayFeed: an SDK recording played back as a frame source.";
// nb::sig shows this text in place of the generated signature and has no effect on the call. The
// defaults are written a second time in the nb::arg list of __init__, so a change to one must be
// made in both.
constexpr const char* init_sig =
    "def __init__(self, path: str | os.PathLike[str], replay_mode: str = 'realtime', loop: bool = False, "
    "build_frame_index: bool = True) -> None";
constexpr const char* init =
    "Reads the recording's metadata (calibration, device profile) at once, so base_calibration is usable before "
    "open(); starts no thread. replay_mode 'realtime' paces frames on the pump thread \"nyro-mkv-pump\", "
    "'every_frame' delivers each frame on grab(); loop rewinds at the end instead of pausing there; "
    "build_frame_index lets open() index the frames (single-frame steps need it). ValueError for another mode.";
constexpr const char* clock_domain = "Name of the clock of the recorded frame times (tag CAPTURE_CLOCK_DOMAIN).";
// Properties are described as a plain def with self and a return type. Without it the nb::object
// returned by the getter would show up as a bare object.
constexpr const char* camera_controls_snapshot_sig = "def camera_controls_snapshot(self) -> dict[str, typing.Any] | None";
constexpr const char* camera_controls_snapshot =
    "The recording's first camera-state snapshot (control name -> value), or None when it has none.";
constexpr const char* close = "Stops the pump (joined for at most 2 s) and closes the recording.";
constexpr const char* pause = "Pauses playback and drops an unread frame; grab() gets nothing until resume() or a step.";
constexpr const char* resume = "Resumes a paused playback, also after the end of a recording that does not loop.";
constexpr const char* is_paused =
    "Whether playback is paused: by pause(), or at the end of a recording that does not loop.";
constexpr const char* step_one_forward =
    "Moves to the next indexed frame, which is delivered once even while paused; nothing at the last frame. "
    "RuntimeError when not open or without a frame index.";
constexpr const char* step_one_backward =
    "Moves to the previous indexed frame, which is delivered once even while paused; nothing at the first frame. "
    "RuntimeError when not open or without a frame index.";
}  // namespace rdoc

NB_MODULE(replay_feed, m) {
    py::init_module(m);
    m.doc() = rdoc::module;
    // These imports come before the class is bound: nanobind must know the base FrameSource when
    // the derived class is created, and returned profiles, controls and calibrations can be cast
    // only once their types are registered.
    nb::module_ calibration = py::import("nyro_camera_sdk.calibration");
    py::import("nyro_camera_sdk.cameras.hardware_sheet");
    py::import("nyro_camera_sdk.sources.types");
    py::import("nyro_camera_sdk.sources.base");

    m.attr("_VALID_REPLAY_MODES") = nb::make_tuple("realtime", "every_frame");
    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")(Playback::logger_name());
    // Looked up once at import and captured by __init__. Replacing Calibration in its module later
    // does not change what feeds build, unlike _VALID_REPLAY_MODES, which is read again at each
    // construction.
    nb::object calibration_class = calibration.attr("Calibration");

    nb::class_<ReplayFeed, sources::FrameSource> cls(m, "ReplayFeed", nb::type_slots(feed_slots),
                                 "Plays an SDK recording back as a frame source, in real time or frame by frame.");
    py::add_init_signature(cls);
    // The arguments arrive as plain handles and are converted in the body, so this code and its
    // helpers decide how values are accepted and which error is raised.
    cls.def("__init__", [calibration_class, m](ReplayFeed* self, nb::handle path, nb::handle replay_mode, nb::handle loop,
                                               nb::handle build_frame_index) {
        nb::object modes = m.attr("_VALID_REPLAY_MODES");
        bool valid = false;
        // The type check comes first, so a value that is not a str is not compared at all. For
        // example, None gets past nb::arg("replay_mode").none(), matches neither mode and ends in
        // the ValueError below rather than in a TypeError from nanobind.
        for (nb::handle mode : modes)
            if (PyUnicode_Check(replay_mode.ptr()) && mode.equal(replay_mode)) valid = true;
        if (!valid)
            throw nyro::ValueError("replay_mode must be one of " + py::py_str(modes) + "; got " + py::py_repr(replay_mode));
        // All conversions are done before the GIL is released, since they read Python objects and
        // may raise. If one fails, no ReplayFeed has been constructed yet.
        std::string p = py::fs_path(path);
        std::string mode = nb::cast<std::string>(replay_mode);
        bool lp = py::py_bool(loop), index = py::py_bool(build_frame_index);
        auto builder = std::make_shared<PyCalibrationBuilder>(calibration_class);
        // The constructor reads the recording, so other Python threads may run meanwhile. Declared
        // last, nogil is destroyed first, also when the constructor throws: the GIL is back before
        // builder and its reference to the class are dropped.
        py::gil_scoped_release nogil;
        // nanobind supplies raw storage and marks the instance ready once __init__ returns
        // normally. If this throws, the object stays not ready, which is the state feed_traverse
        // and feed_clear test for.
        new (self) ReplayFeed(p, mode, lp, index, builder);
    }, nb::arg("path"), nb::arg("replay_mode").none() = "realtime", nb::arg("loop").none() = false,
       nb::arg("build_frame_index").none() = true, nb::sig(rdoc::init_sig), rdoc::init);

    // --- properties ------------------------------------------------------------------------
    cls.def_prop_ro("is_live", [](const ReplayFeed&) { return false; }, "Always False: a replay.");
    cls.def_prop_ro("is_seekable", [](const ReplayFeed&) { return true; }, "Always True: a replay seeks and steps.");
    cls.def_prop_ro("is_pausable", [](const ReplayFeed&) { return true; }, "Always True: a replay pauses.");
    cls.def_prop_ro("fourcc", [](const ReplayFeed& s) { return s.playback().fourcc(); },
                    "The payload format of the recorded frames: 'MJPG' or 'YUYV'.");
    cls.def_prop_ro("mode_slug", [](const ReplayFeed& s) { return s.playback().mode_slug(); },
                    nb::sig(nyro::py::source_doc::mode_slug_sig), "The recorded capture-mode slug, or None when the file has none.");
    // Chooses the payload format from the demuxer's description. An unknown codec falls back to
    // MJPG: "h264" gives "MJPG", as does "rawvideo" with a tag other than YUY2. Case does not
    // matter, so "RawVideo" with tag "yuy2" gives "YUYV".
    cls.def_static("_derive_fourcc", [](nb::handle stream) -> std::string {
        // A stream object with codec name and codec tag, as a demuxer describes it.
        std::string codec = nb::cast<std::string>(nb::str(stream.attr("codec_name")).attr("lower")());
        if (codec == "mjpeg") return "MJPG";
        if (codec == "rawvideo") {
            // The tag is read for raw video alone, so an MJPEG stream object needs no codec_tag
            // attribute. A tag that is not a str, such as a number, counts as no match instead of
            // raising.
            nb::object tag = stream.attr("codec_tag");
            if (PyUnicode_Check(tag.ptr()) && nb::cast<std::string>(tag.attr("upper")()) == "YUY2") return "YUYV";
        }
        return "MJPG";
    }, nb::arg("stream"));
    cls.def_prop_ro("base_calibration", [](const ReplayFeed& s) {
        // r is declared outside the inner block so that it outlives the nogil scope. The
        // conversion below changes Python reference counts and must run after the GIL has been
        // taken back.
        replay::CalibrationRef r;
        {
            py::gil_scoped_release nogil;
            r = s.playback().base_calibration();
        }
        return calibration_object(r);
    }, nb::sig(nyro::py::source_doc::base_calibration_sig),
       "The calibration embedded in the recording's device profile, or None when it carries none.");
    cls.def_prop_ro("active_calibration", [](const ReplayFeed& s) {
        replay::CalibrationRef r;
        {
            py::gil_scoped_release nogil;
            r = s.playback().active_calibration();
        }
        return calibration_object(r);
    }, nb::sig(nyro::py::source_doc::active_calibration_sig),
       "The calibration recorded as in force at the last delivered or sought frame.");
    cls.def_prop_ro("duration_us", [](const ReplayFeed& s) { return s.playback().duration_us(); },
                    "Length of the recording in microseconds; 0 until open() or when the file states none.");
    cls.def_prop_ro("t0_monotonic_ns", [](const ReplayFeed& s) { return s.playback().t0_monotonic_ns(); },
                    "The recorded host-monotonic time in nanoseconds of pts_us 0 (0 when the file has none).");
    cls.def_prop_ro("t0_utc_ns", [](const ReplayFeed& s) { return s.playback().t0_utc_ns(); },
                    "The recorded UTC time in nanoseconds of pts_us 0 (0 when the file has none).");
    cls.def_prop_ro("clock_domain", [](const ReplayFeed& s) { return s.playback().clock_domain(); }, rdoc::clock_domain);
    cls.def_prop_ro("camera_controls_snapshot", [](const ReplayFeed& s) {
        std::optional<replay::Json> j;
        {
            py::gil_scoped_release nogil;
            j = s.playback().camera_controls_snapshot();
        }
        return optional_json(j);
    }, nb::sig(rdoc::camera_controls_snapshot_sig), rdoc::camera_controls_snapshot);
    // The rows are collected without the GIL and become Python objects afterwards. Each row is
    // copied into the new list, so a caller that edits the result does not change the recording's
    // data.
    cls.def("list_camera_controls", [](const ReplayFeed& s) {
        std::vector<catalogue::CameraControl> rows;
        {
            py::gil_scoped_release nogil;
            rows = s.playback().list_camera_controls();
        }
        nb::list out;
        for (const auto& r : rows) out.append(nb::cast(r));
        return out;
    }, nb::sig(nyro::py::source_doc::list_camera_controls_sig),
       "The recording's camera controls with the values recorded at the current frame.");

    // --- lifecycle -----------------------------------------------------------------------------
    cls.def("open", [](ReplayFeed& s) {
        DeviceProfile info;
        {
            py::gil_scoped_release nogil;
            // The profile is copied into info while the GIL is released. The dereference relies on
            // open() either giving a profile or throwing; an exception passes through nogil's
            // destructor, which takes the GIL back before nanobind translates it.
            info = *s.open();
        }
        return nb::cast(info);
    }, nb::sig(nyro::py::source_doc::open_profile_sig),
       "Opens the recording for playback (and its pump in realtime mode) and returns its DeviceProfile; "
       "errors of the demuxer (a missing file, no video stream) are raised.");
    cls.def("close", [](ReplayFeed& s) {
        // The release is essential here: close() joins the pump, and a fan-out callback running on
        // the pump has to acquire the GIL. With the GIL held, the pump could not finish its
        // callback and the join would wait until its time limit.
        py::gil_scoped_release nogil;
        s.playback().close();
    }, rdoc::close);
    cls.def_prop_ro("is_paused", [](const ReplayFeed& s) { return s.playback().is_paused(); }, rdoc::is_paused);
    cls.def("pause", [](ReplayFeed& s) {
        py::gil_scoped_release nogil;
        s.playback().pause();
    }, rdoc::pause);
    cls.def("resume", [](ReplayFeed& s) {
        py::gil_scoped_release nogil;
        s.playback().resume();
    }, rdoc::resume);

    // --- delivery ------------------------------------------------------------------------------
    cls.def("grab", [](ReplayFeed& s, nb::handle timeout) -> nb::object {
        // Converted before the GIL is released, so a timeout that is no number raises without
        // touching playback.
        double t = py::py_float(timeout);
        RawFramePtr raw;
        {
            py::gil_scoped_release nogil;
            // While this thread waits in C++, Python runs no signal handlers on it. Passing
            // check_signals lets the core look for them during the wait, so Ctrl-C need not wait
            // for a long timeout to end.
            raw = s.playback().grab(t, py::check_signals);
        }
        return py::frame_to_py(raw);
    }, nb::arg("timeout") = 1.0, nb::sig(nyro::py::source_doc::grab_sig),
       "The next frame, waiting at most timeout seconds (realtime mode) or read at once (every_frame mode); None "
       "when none came, at the end, or while paused.");
    // One PyRef is shared by the closure and by the entry's host, so a registration owns a single
    // Python reference. feed_traverse visits it once per entry, which matches that count; a second
    // owned reference would make cycles look externally held.
    cls.def("add_fanout", [](ReplayFeed& s, nb::object cb) {
        auto ref = std::make_shared<py::PyRef>(cb);
        auto fn = std::make_shared<const sources::FanoutFn>([ref](const RawFramePtr& raw) {
            // The core calls this from a thread that does not hold the GIL, such as the pump. Both
            // the frame conversion and the call need it.
            py::gil_scoped_acquire gil;
            nb::handle(ref->obj)(py::frame_to_py(raw));
        });
        // cb.ptr() is a raw pointer and stays valid because ref, in the same entry, keeps the
        // callback alive. The GIL is kept during registration.
        s.playback().add_fanout({std::move(fn), cb.ptr(), ref});
    }, nb::arg("cb"), nb::sig("def add_fanout(self, cb: collections.abc.Callable[[nyro_camera_sdk.sources.types.RawFrame], "
                              "object]) -> None"),
       "Registers a callback that the pump calls with every delivered frame; an exception of it is logged and ignored.");
    cls.def("remove_fanout", [](ReplayFeed& s, nb::handle cb) {
        // Equality as Python sees it: a bound method registered through another
        // handle to the same method of the same object matches.
        s.playback().remove_fanout([cb](const replay::FanoutEntry& e) {
            // An entry without a host has no Python object to compare, so Python code cannot
            // remove it.
            if (!e.host) return false;
            int r = PyObject_RichCompareBool(static_cast<py::PyRef*>(e.host.get())->obj, cb.ptr(), Py_EQ);
            if (r < 0) {
                // A comparison that raises counts as no match. The error must be cleared, because
                // the search goes on and further Python calls must not run with an exception
                // pending.
                PyErr_Clear();
                return false;
            }
            return r == 1;
        });
    }, nb::arg("cb"), nb::sig("def remove_fanout(self, cb: collections.abc.Callable[[nyro_camera_sdk.sources.types.RawFrame], "
                              "object]) -> None"),
       "Removes a registration equal to the callback; nothing when it is not registered.");
    cls.def("get_pump_stats", [](ReplayFeed& s) {
        std::pair<int64_t, int64_t> st;
        {
            py::gil_scoped_release nogil;
            // Reading ends the counting interval, so two readers of the same feed would split the
            // counts between them.
            st = s.playback().get_pump_stats();
        }
        return nb::make_tuple(st.first, st.second);
    }, nb::sig(nyro::py::source_doc::get_pump_stats_sig), "(frames put into the mailbox, frames replaced unread) since the last call.");

    // --- transport -----------------------------------------------------------------------------
    cls.def("seek_relative_us", [](ReplayFeed& s, nb::handle pts_us) {
        double t = py::py_float(pts_us);
        py::gil_scoped_release nogil;
        // The result is a plain bool, so it can be returned from inside the nogil scope; nanobind
        // makes the Python object after the lambda has ended and the GIL is back.
        return s.playback().seek_relative_us(t);
    }, nb::arg("pts_us"), nb::sig("def seek_relative_us(self, pts_us: float) -> bool"),
       "Moves playback to pts_us microseconds after the recording's start; False when the seek failed.");
    cls.def("step_one_forward", [](ReplayFeed& s) {
        // Nothing in this call touches a Python object. With the GIL released, a callback running
        // on the pump can finish while the step waits for the core.
        py::gil_scoped_release nogil;
        s.playback().step_one_forward();
    }, rdoc::step_one_forward);
    cls.def("step_one_backward", [](ReplayFeed& s) {
        py::gil_scoped_release nogil;
        s.playback().step_one_backward();
    }, rdoc::step_one_backward);

    // --- what the pipeline and tests read ------------------------------------------------------
    cls.def_prop_ro("_embedded_device_profile", [](const ReplayFeed& s) {
        std::optional<replay::Json> j;
        {
            py::gil_scoped_release nogil;
            j = s.playback().embedded_device_profile();
        }
        return optional_json(j);
    });
    cls.def_prop_ro("_path", [](const ReplayFeed& s) { return py::fs_text(s.playback().path()); });
    cls.def_prop_ro("_replay_mode", [](const ReplayFeed& s) { return s.playback().replay_mode(); });
    cls.def_prop_ro("_loop", [](const ReplayFeed& s) { return s.playback().loop(); });
    cls.def_prop_ro("_build_frame_index", [](const ReplayFeed& s) { return s.playback().build_frame_index(); });
    cls.def_prop_ro("_info", [](const ReplayFeed& s) -> nb::object {
        // Copied into a local first, so the test and the dereference see the same value even if
        // playback changes in between.
        auto i = s.playback().info();
        return i ? nb::cast(*i) : nb::none();
    });
    cls.def_prop_ro("_fps_target", [](const ReplayFeed& s) { return s.playback().fps_target(); });
    cls.def_prop_ro("_camera_name", [](const ReplayFeed& s) { return s.playback().camera_name(); });
    cls.def_prop_ro("_camera_serial", [](const ReplayFeed& s) { return s.playback().camera_serial(); });
    // Returns a new Python list on each read, so changing it does not affect the index. For a long
    // recording, read it once and keep the result instead of reading it inside a loop.
    cls.def_prop_ro("_frame_pts", [](const ReplayFeed& s) {
        std::vector<int64_t> v;
        {
            py::gil_scoped_release nogil;
            v = s.playback().frame_pts();
        }
        return v;
    });
    // This and the following properties are separate reads. While the pump runs, _current_idx and
    // _sequence taken one after the other may belong to different frames, so pause first when they
    // have to agree.
    cls.def_prop_ro("_current_idx", [](const ReplayFeed& s) { return s.playback().current_idx(); });
    cls.def_prop_ro("_sequence", [](const ReplayFeed& s) { return s.playback().sequence(); });
    cls.def_prop_ro("_last_emitted_pts_us", [](const ReplayFeed& s) { return s.playback().last_emitted_pts_us(); });
    cls.def_prop_ro("_demux_generation", [](const ReplayFeed& s) { return s.playback().demux_generation(); });
    cls.def_prop_ro("_container_open", [](const ReplayFeed& s) { return s.playback().is_open(); });
    cls.def_prop_ro("_pump_alive", [](const ReplayFeed& s) { return s.playback().pump_running(); });
}

// nyro_camera_sdk.pipeline.capture_director: CaptureDirector, the recording
// lifecycle of one pipeline over any frame source object.
#include "common/common.hpp"
#include "common/futures.hpp"
#include "common/json.hpp"
#include "common/signature.hpp"
#include "nyro/recording/capture_director.hpp"
#include "pipeline/recording_py.hpp"
#include "sources/source_py.hpp"

using namespace nyro;
using recording::CaptureDirector;
namespace rp = nyro::py::recording;

namespace {

// Slots of the Python objects one director uses.
enum Slot : size_t { kSource, kInfo, kControls, kPumpCallable, kSlots };

// None becomes an empty optional, so an info provider that returns None reports that there is no
// profile. Other objects go through profile_from_py, whose errors pass to the caller.
std::optional<DeviceProfile> info_from_py(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    return py::profile_from_py(o);
}

// The Python face: the core director and the Python objects it uses.
struct PyCaptureDirector {
    // Shared, not owned by this struct alone: the info callback captures the same slots and the
    // controls provider is built on them, so they stay alive as long as one of these does.
    rp::PyHeldPtr held;
    // Shared so that the capsule from _core_director can keep the director alive beyond this
    // wrapper, and so that the pump callable can watch it through a weak pointer.
    std::shared_ptr<CaptureDirector> core;
    py::HeldRefsPtr refs;  // what the core director holds (the source)
};

// Reports to the garbage collector what the wrapper reaches: first the slots, then what the source
// adapter holds. A nonzero result from a visit must be returned at once, as the traverse protocol
// asks. The ready test comes before refs is read, because the collector can meet an instance whose
// __init__ has not yet run, and its fields are then raw memory.
int director_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int rc = rp::held_traverse<PyCaptureDirector>(self, visit, arg)) return rc;
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<PyCaptureDirector>(self)->refs->traverse(visit, arg);
}

// Handed to nanobind when the class is created; the zero entry ends the table. Without these
// slots, a cycle that runs through the source or a provider back to the director could not be
// found and freed.
PyType_Slot g_director_slots[] = {{Py_tp_traverse, (void*)director_traverse},
                                  {Py_tp_clear, (void*)rp::held_clear<PyCaptureDirector>},
                                  {0, nullptr}};

// What Python tools show of CaptureDirector.
namespace doc {
constexpr const char* module = "CaptureDirector: the recording lifecycle of one pipeline over its frame source.";
// The bound functions take plain handles, which nanobind can show just as object. These signature
// strings give tools the real types and must be edited together with the argument lists below.
constexpr const char* init_sig =
    "def __init__(self, *, source: nyro_camera_sdk.sources.base.FrameSource, "
    "info_provider: collections.abc.Callable[[], nyro_camera_sdk.sources.types.DeviceProfile | None], "
    "camera_controls_provider: collections.abc.Callable[[], collections.abc.Mapping[str, typing.Any]]) -> None";
constexpr const char* init =
    "A director for the source, the pipeline's stream information (info_provider) and its camera-control "
    "snapshot (camera_controls_provider); holds no recording yet.";
constexpr const char* is_running = "True while the held recorder runs.";
constexpr const char* is_paused = "True while the held recording is paused; False without one.";
constexpr const char* pause = "Pauses the held recording: frames are not fed, the file stays open; nothing without one.";
constexpr const char* resume = "Resumes feeding frames to the held recording; nothing without one.";
constexpr const char* status_sig = "def status(self) -> nyro_camera_sdk.pipeline.types.RecordingStatus | None";
constexpr const char* status = "The held recording's RecordingStatus, or None when none is held.";
constexpr const char* start_sig =
    "def start(self, path: str | os.PathLike[str], *, camera_controls: collections.abc.Mapping[str, typing.Any] | "
    "None = None, device_profile_payload: dict[str, typing.Any]) -> None";
constexpr const char* start =
    "Starts one MkvRecorder at path with the document as attachment and the camera controls (a fresh snapshot "
    "when empty), then feeds it from the source's pump (live) or the worker. RuntimeError 'recording already in "
    "progress' or 'pipeline.start() must be called first'.";
constexpr const char* stop_sig = "def stop(self) -> nyro_camera_sdk.pipeline.types.RecordingResult";
constexpr const char* stop =
    "Unregisters the feed, stops the recorder, forgets it and returns its RecordingResult; RuntimeError 'not "
    "recording' without one.";
constexpr const char* feed_worker_rate_sig =
    "def feed_worker_rate(self, raw: nyro_camera_sdk.sources.types.RawFrame) -> None";
constexpr const char* feed_worker_rate =
    "Feeds a frame grabbed by the worker to the recording of a source that is not live; nothing otherwise or "
    "while paused.";
constexpr const char* write_calibration_update_sig =
    "def write_calibration_update(self, calibration_dict: collections.abc.Mapping[str, typing.Any], pts_us: int) -> None";
constexpr const char* write_calibration_update =
    "Passes a full calibration dict at pts_us (microseconds) to the running recorder's calibration track; nothing "
    "without one.";
}  // namespace doc

}  // namespace

NB_MODULE(capture_director, m) {
    py::init_module(m);
    m.doc() = doc::module;
    // These modules are loaded before the class is used because nanobind can convert a C++ value,
    // such as the result of status() or stop(), only once its type has been registered.
    py::import("nyro_camera_sdk.sources.types");
    py::import("nyro_camera_sdk.pipeline.types");
    py::import("nyro_camera_sdk.sources.base");
    py::import("nyro_camera_sdk.pipeline.recorder");

    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")("nyro_camera_sdk.capture_director");

    nb::class_<PyCaptureDirector>(m, "CaptureDirector",
                                  "The recording lifecycle of one pipeline: one MkvRecorder per recording, fed "
                                  "from the source's pump for live sources and from the pipeline worker otherwise.",
                                  nb::type_slots(g_director_slots))
        .def("__init__",
             [](PyCaptureDirector* self, nb::handle source, nb::handle info_provider,
                nb::handle camera_controls_provider) {
                 // Created before the core, since the callbacks passed to the core's constructor
                 // need it.
                 auto held = std::make_shared<rp::PyHeld>(kSlots);
                 held->set(kSource, source);
                 held->set(kInfo, info_provider);
                 held->set(kControls, camera_controls_provider);
                 // Looks the provider up in its slot at each call instead of keeping its own
                 // reference, so the slots remain the one place the collector has to know. It
                 // takes the GIL itself because the core can call it while start() runs with the
                 // GIL released.
                 auto info_fn = [held]() -> std::optional<DeviceProfile> {
                     py::gil_scoped_acquire gil;
                     // Declared after the GIL guard, so it is destroyed before the guard gives the
                     // GIL back; dropping a Python reference without the GIL is not allowed.
                     nb::object fn = held->get(kInfo);
                     // A slot that reads as None gives no profile rather than an attempt to call
                     // None.
                     if (fn.is_none()) return std::nullopt;
                     return info_from_py(fn());
                 };
                 // Filled by source_from_py while the core is built, then stored in the wrapper so
                 // that director_traverse can report the source's references.
                 auto refs = std::make_shared<py::HeldRefs>();
                 auto core = std::make_shared<CaptureDirector>(py::source_from_py(source, *refs), info_fn,
                                                               rp::json_provider(held, kControls));
                 // Weak on purpose. The core holds the info callback, the callback holds the
                 // slots, and the slots hold the pump callable; a strong pointer here would close
                 // that ring and the director would never be freed.
                 std::weak_ptr<CaptureDirector> weak = core;
                 held->set(kPumpCallable, nb::cpp_function(
                     [weak](nb::handle raw) {
                         // The lock keeps the director alive for the length of the call, and a
                         // frame that arrives after the director is gone is dropped. The frame is
                         // passed as a function, so it is converted only if on_pump_frame asks for
                         // it.
                         if (auto d = weak.lock()) d->on_pump_frame([&] { return py::frame_from_py(raw); });
                     },
                     nb::arg("raw")));
                 // Constructs in the memory nanobind has already allocated. It comes last: if a
                 // conversion above throws, the instance is never marked ready and the traverse
                 // function leaves its fields alone.
                 new (self) PyCaptureDirector{held, core, refs};
             },
             nb::kw_only(), nb::arg("source"), nb::arg("info_provider"), nb::arg("camera_controls_provider"),
             nb::sig(doc::init_sig), doc::init)
        .def_prop_ro("is_running", [](const PyCaptureDirector& d) { return d.core->is_running(); }, doc::is_running)
        .def_prop_ro("is_paused", [](const PyCaptureDirector& d) { return d.core->is_paused(); }, doc::is_paused)
        .def("pause", [](PyCaptureDirector& d) { d.core->pause(); }, doc::pause)
        .def("resume", [](PyCaptureDirector& d) { d.core->resume(); }, doc::resume)
        .def("status", [](const PyCaptureDirector& d) { return d.core->status(); }, nb::sig(doc::status_sig),
             doc::status)
        .def("start",
             [](PyCaptureDirector& d, nb::handle path, nb::handle camera_controls, nb::handle device_profile_payload) {
                 // A running recording is refused before any argument is looked at.
                 if (d.core->is_running()) throw RuntimeError("recording already in progress");
                 // Converted here while the GIL is still held; from this point the core works with
                 // a plain C++ string.
                 std::string text = py::fs_path(path);
                 std::optional<py::Json> controls;
                 // None and an empty mapping both leave controls unset, which tells the core to
                 // take its own snapshot. For example, {} has length 0 and is skipped, while a
                 // mapping with one entry is converted and passed on.
                 if (!camera_controls.is_none() && nb::len(camera_controls) > 0)
                     controls = py::json_from_py(camera_controls);
                 // The document is converted when the core asks for it, so a wrong type is
                 // reported at that moment and not before the core's own earlier checks. The
                 // captured handle is borrowed from the call's arguments, so the function must not
                 // be run after start() has returned.
                 auto payload = [device_profile_payload]() -> py::Json {
                     py::gil_scoped_acquire gil;
                     if (!PyDict_Check(device_profile_payload.ptr()))
                         throw TypeError("MkvRecorder.device_profile_payload must be a dict; got " +
                                         nb::cast<std::string>(
                                             nb::handle(Py_TYPE(device_profile_payload.ptr())).attr("__name__")));
                     return py::json_from_py(device_profile_payload);
                 };
                 // Released for the whole core call so that other Python threads can run
                 // meanwhile. The info callback and the payload function above each take the GIL
                 // again for themselves. An exception restores it on the way out.
                 py::gil_scoped_release nogil;
                 d.core->start(text, controls, payload);
             },
             nb::arg("path").none(), nb::kw_only(), nb::arg("camera_controls").none() = nb::none(),
             nb::arg("device_profile_payload").none(), nb::sig(doc::start_sig), doc::start)
        .def("stop",
             [](PyCaptureDirector& d) {
                 // The guard ends when the lambda returns, so nanobind turns the RecordingResult
                 // into a Python object with the GIL held again.
                 py::gil_scoped_release nogil;
                 return d.core->stop();
             }, nb::sig(doc::stop_sig), doc::stop)
        .def("feed_worker_rate",
             [](PyCaptureDirector& d, nb::handle raw) {
                 // The GIL stays held here. The frame is converted only if the core calls the
                 // function, so a frame that is not wanted costs no conversion; the reference
                 // capture requires that call to happen before feed_worker_rate returns.
                 d.core->feed_worker_rate([&] { return py::frame_from_py(raw); });
             },
             nb::arg("raw"), nb::sig(doc::feed_worker_rate_sig), doc::feed_worker_rate)
        .def("write_calibration_update",
             [](PyCaptureDirector& d, nb::handle calibration_dict, nb::handle pts_us) {
                 // Both arguments are converted inside the callback, so nothing is converted, and
                 // no bad argument is reported, unless the core supplies a recorder.
                 d.core->write_calibration_update([&](recording::MkvRecorder& rec) {
                     py::Json cal = py::json_from_py(calibration_dict);
                     rec.write_calibration_update(cal, py::py_int(pts_us));
                 });
             },
             nb::arg("calibration_dict"), nb::arg("pts_us"), nb::sig(doc::write_calibration_update_sig),
             doc::write_calibration_update)
        .def_prop_ro("_on_pump_frame", [](const PyCaptureDirector& d) { return d.held->get(kPumpCallable); })
        // The core director, for a pipeline's worker to feed without the GIL.
        .def_prop_ro("_core_director",
                     [](const PyCaptureDirector& d) {
                         // A heap copy of the shared pointer gives the capsule its own share of
                         // the director, which the capsule's destructor gives up. Code that
                         // unpacks the capsule must ask for exactly the same name, or Python
                         // refuses to return the pointer.
                         auto* core = new std::shared_ptr<CaptureDirector>(d.core);
                         return nb::capsule(core, "nyro.recording.CaptureDirector", [](void* p) noexcept {
                             delete static_cast<std::shared_ptr<CaptureDirector>*>(p);
                         });
                     })
        .def_prop_ro("_source", [](const PyCaptureDirector& d) { return d.held->get(kSource); })
        .def_prop_ro("_recorder_fourcc",
                     [](const PyCaptureDirector& d) -> std::optional<std::string> {
                         // Kept in a local so that the null test and the read that follows concern
                         // the same recorder.
                         auto rec = d.core->recorder();
                         if (!rec) return std::nullopt;
                         return rec->source_fourcc();
                     })
        .def("_wait_writer",
             [](const PyCaptureDirector& d, double timeout) {
                 auto rec = d.core->recorder();
                 // With no recorder there is nothing to wait for and the answer is True at once.
                 // Otherwise the wait goes through wait_interruptibly, which calls the function
                 // with the number of seconds to wait each time.
                 return !rec || py::wait_interruptibly([&](double s) { return rec->wait_writer(s); }, timeout);
             },
             nb::arg("timeout"));
    // Runs after the class is complete, because it works on the finished class object and its
    // __init__.
    py::add_init_signature(m.attr("CaptureDirector"));
}

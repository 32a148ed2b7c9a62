// nyro_camera_sdk.pipeline.recorder: MkvRecorder, which writes one recording
// on its writer thread "nyro-mkv-writer", and its queued metadata event.
#include "common/common.hpp"
#include "common/futures.hpp"
#include "common/json.hpp"
#include "common/signature.hpp"
#include "common/records.hpp"
#include "nyro/recording/mkv_recorder.hpp"
#include "pipeline/recording_py.hpp"
#include "sources/source_py.hpp"

using namespace nyro;
using recording::MkvRecorder;
namespace rp = nyro::py::recording;

namespace {

// Gives the bare class name without its module, so passing a list to the constructor yields an
// error text ending in "got list". The type comes from Py_TYPE, so an object with a misleading
// __class__ still reports its real type.
std::string py_type_name(nb::handle o) { return nb::cast<std::string>(nb::handle(Py_TYPE(o.ptr())).attr("__name__")); }

// Maps None to an empty string, so after construction the core cannot tell an omitted name, serial
// or mode slug from one passed as "". Other values go through py_str.
std::string text_or_empty(nb::handle o) { return o.is_none() ? std::string() : py::py_str(o); }

// The bound recorder: the core object and the Python providers it calls.
struct PyRecorder {
    // Indexes into the PyHeld object. kSlots is the number of slots and sizes the holder, so a new
    // slot has to go before it. The index used to store an object must be the one given to the
    // provider that reads it.
    enum Slot : size_t { kAnchor, kControls, kPayload, kSlots };
    // Shared with the providers inside the core's configuration, which reach their Python objects
    // through it. It is declared before core, and members are destroyed in reverse order, so the
    // wrapper lets go of the core first.
    rp::PyHeldPtr held;
    std::shared_ptr<MkvRecorder> core;
};

// Lets Python's cycle collector see the objects in held. A provider is often a bound method of the
// object that owns the recorder, which makes a cycle (owner, recorder, provider, owner) that
// reference counting alone never frees. The zero entry ends the table and must stay last.
PyType_Slot g_recorder_slots[] = {{Py_tp_traverse, (void*)rp::held_traverse<PyRecorder>},
                                  {Py_tp_clear, (void*)rp::held_clear<PyRecorder>},
                                  {0, nullptr}};

// What Python tools show of MkvRecorder.
namespace doc {
constexpr const char* module =
    "MkvRecorder: one Matroska recording written on its writer thread \"nyro-mkv-writer\".";
// The bound constructor takes plain handles, whose generated signature would show object for each
// parameter, so the real types are spelled out here. The defaults are repeated in the nb::arg list
// of the binding; a change to one, such as max_queue = 64, has to be made in both.
constexpr const char* init_sig =
    "def __init__(self, path: str | os.PathLike[str], width: int, height: int, clock_domain: str, "
    "device_profile_payload: dict[str, typing.Any], t0_monotonic_ns_provider: collections.abc.Callable[[], int | None], "
    "camera_controls_provider: collections.abc.Callable[[], collections.abc.Mapping[str, typing.Any]], "
    "capture_mode_slug: str | None, camera_controls: collections.abc.Mapping[str, typing.Any] | None = None, "
    "camera_name: str | None = '', camera_serial: str | None = '', fps_target: float = 30.0, max_queue: int = 64, "
    "source_fourcc: str = 'MJPG', jpeg_quality: int = 90) -> None";
constexpr const char* init =
    "A recorder of width x height raw frames (pixels) into path, with the device-profile document as attachment; "
    "opens no file and starts no thread. max_queue bounds the writer's queue (0 or less: no bound); YUYV frames "
    "of an MJPG mode are re-encoded at jpeg_quality. TypeError for a payload that is no dict or a provider that is "
    "not callable.";
constexpr const char* is_running = "True from start() until stop() returns or the writer fails.";
constexpr const char* is_paused = "The paused flag that pause() sets and resume() clears; the recorder writes on regardless.";
constexpr const char* pause = "Sets the paused flag (status().is_paused); frames fed meanwhile are still written.";
constexpr const char* resume = "Clears the paused flag.";
constexpr const char* start =
    "Creates the missing parent folders of path and starts the writer thread, which opens the file. RuntimeError "
    "'recorder already running'; OSError when the folder cannot be made.";
// Spelled out for the same reason as init_sig: the lambda takes a handle and converts the frame
// itself.
constexpr const char* feed_sig = "def feed(self, raw: nyro_camera_sdk.sources.types.RawFrame) -> None";
constexpr const char* feed =
    "Queues one frame for the writer without waiting; a full queue drops it (counted in dropped), a recorder that "
    "is not running ignores it.";
constexpr const char* write_calibration_update_sig =
    "def write_calibration_update(self, calibration_dict: collections.abc.Mapping[str, typing.Any], pts_us: int) -> None";
constexpr const char* write_calibration_update =
    "Queues the full calibration dict as an event of the calibration track at pts_us (microseconds of the "
    "source's clock); ignored unless running.";
constexpr const char* stop =
    "Ends the recording: the writer drains the queue and closes the file (waited for at most 10 s). Returns the "
    "RecordingResult; RuntimeError 'recorder not running', also after the writer failed.";
constexpr const char* status = "A new RecordingStatus of the counters as they are now; any state.";
}  // namespace doc

}  // namespace

NB_MODULE(recorder, m) {
    py::init_module(m);
    m.doc() = doc::module;
    // nanobind can convert a C++ class only once the module that binds it has been loaded.
    // Importing both type modules here registers their classes before a frame is fed or a status
    // or result is returned.
    py::import("nyro_camera_sdk.sources.types");
    py::import("nyro_camera_sdk.pipeline.types");

    m.attr("_TIME_BASE") = recording::kTimeBase;
    m.attr("_RECORDING_SCHEMA_VERSION") = recording::kRecordingSchemaVersion;
    m.attr("_CAL_TRACK_TITLE") = recording::kCalTrackTitle;
    m.attr("_STATE_TRACK_TITLE") = recording::kStateTrackTitle;
    // logging.getLogger returns the same object for the same name, so handlers and levels set on
    // this attribute apply to everything logged under the core's logger name.
    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")(recording::kLoggerName);

    nb::class_<recording::MetadataEvent>(m, "_MetadataEvent", "A queued metadata event of a recording.")
        .def("__init__",
             [](recording::MetadataEvent* e, int64_t pts_us, nb::bytes payload, std::string track) {
                 // nanobind has already allocated the instance, so the event is constructed in
                 // place. The payload is copied by pointer and length, not as a C string: b"a\0b"
                 // keeps its 3 bytes instead of ending at the zero.
                 new (e) recording::MetadataEvent{pts_us, std::string(payload.c_str(), payload.size()),
                                                  std::move(track)};
             },
             nb::arg("pts_us"), nb::arg("payload"), nb::arg("track"))
        .def_rw("pts_us", &recording::MetadataEvent::pts_us)
        .def_prop_rw(
            "payload",
            [](const recording::MetadataEvent& e) { return nb::bytes(e.payload.data(), e.payload.size()); },
            [](recording::MetadataEvent& e, nb::bytes b) { e.payload.assign(b.c_str(), b.size()); })
        .def_rw("track", &recording::MetadataEvent::track);
    // The fields can be assigned after construction, so a hash built from them could change while
    // the event sits in a set or dict; the type is therefore left unhashable.
    py::add_record_protocol(m.attr("_MetadataEvent"), {"pts_us", "payload", "track"}, /*hashable=*/false);

    nb::class_<PyRecorder>(m, "MkvRecorder",
                            "Writes one Matroska recording from camera frames on the writer thread "
                            "\"nyro-mkv-writer\": the video stream, the calibration and camera-state tracks, "
                            "the device-profile attachment and the clock tags.",
                            nb::type_slots(g_recorder_slots))
        .def("__init__",
             [](PyRecorder* self, nb::handle path, nb::handle width, nb::handle height, nb::handle clock_domain,
                nb::handle device_profile_payload, nb::handle t0_monotonic_ns_provider,
                nb::handle camera_controls_provider, nb::handle capture_mode_slug, nb::handle camera_controls,
                nb::handle camera_name, nb::handle camera_serial, nb::handle fps_target, nb::handle max_queue,
                nb::handle source_fourcc, nb::handle jpeg_quality) {
                 // The .none() marks on the arguments let None get past nanobind's own check, so
                 // it arrives here and is reported by parameter name instead of as a generic
                 // signature mismatch. Subclasses of dict pass.
                 if (!PyDict_Check(device_profile_payload.ptr()))
                     throw TypeError("MkvRecorder.device_profile_payload must be a dict; got " +
                                     py_type_name(device_profile_payload));
                 if (!PyCallable_Check(t0_monotonic_ns_provider.ptr()))
                     throw TypeError("MkvRecorder.t0_monotonic_ns_provider must be callable");
                 recording::RecorderConfig cfg;
                 // Checks and conversions run in a fixed order that decides which error a caller
                 // sees when several arguments are bad. An unconvertible source_fourcc or
                 // jpeg_quality is reported before a camera_controls_provider that is not
                 // callable, but after a bad payload or time provider.
                 cfg.source_fourcc = py::py_str(source_fourcc);
                 cfg.jpeg_quality = int(py::py_int(jpeg_quality));
                 if (!PyCallable_Check(camera_controls_provider.ptr()))
                     throw TypeError("MkvRecorder.camera_controls_provider must be callable");
                 cfg.capture_mode_slug = text_or_empty(capture_mode_slug);
                 cfg.path = py::fs_path(path);
                 cfg.width = py::py_int(width);
                 cfg.height = py::py_int(height);
                 cfg.clock_domain = py::py_str(clock_domain);
                 // None and an empty dict both leave the configuration's default in place. A
                 // filled dict is converted now, at construction, unlike the profile payload,
                 // which is kept as a Python object.
                 if (PyDict_Check(camera_controls.ptr()) && PyDict_Size(camera_controls.ptr()) > 0)
                     cfg.camera_controls = py::json_from_py(camera_controls);
                 cfg.camera_name = text_or_empty(camera_name);
                 cfg.camera_serial = text_or_empty(camera_serial);
                 cfg.fps_target = py::py_float(fps_target);
                 cfg.max_queue = py::py_int(max_queue);
                 // One holder serves the wrapper and all three providers, so the objects the
                 // collector visits are the same ones the recorder uses. The slots are filled
                 // before any provider is built on them.
                 auto held = std::make_shared<rp::PyHeld>(PyRecorder::kSlots);
                 held->set(PyRecorder::kAnchor, t0_monotonic_ns_provider);
                 held->set(PyRecorder::kControls, camera_controls_provider);
                 // The document itself is kept and written as it stands when the recording starts.
                 held->set(PyRecorder::kPayload, device_profile_payload);
                 // This slot holds a dict, not a function, so call is false and the provider
                 // converts the stored object itself. The controls provider below leaves the
                 // argument at its default because its slot holds a callable.
                 cfg.device_profile_provider = rp::json_provider(held, PyRecorder::kPayload, /*call=*/false);
                 cfg.t0_monotonic_ns_provider = rp::int_provider(held, PyRecorder::kAnchor);
                 cfg.camera_controls_provider = rp::json_provider(held, PyRecorder::kControls);
                 // Construction comes last, after everything that can throw, so a failed check or
                 // conversion leaves no half-built PyRecorder behind. cfg is moved from here and
                 // must not be read afterwards.
                 new (self) PyRecorder{held, std::make_shared<MkvRecorder>(std::move(cfg))};
             },
             nb::arg("path"), nb::arg("width"), nb::arg("height"), nb::arg("clock_domain"),
             nb::arg("device_profile_payload").none(), nb::arg("t0_monotonic_ns_provider").none(),
             nb::arg("camera_controls_provider").none(), nb::arg("capture_mode_slug").none(),
             nb::arg("camera_controls").none() = nb::none(), nb::arg("camera_name").none() = "",
             nb::arg("camera_serial").none() = "", nb::arg("fps_target") = 30.0, nb::arg("max_queue") = 64,
             nb::arg("source_fourcc") = "MJPG", nb::arg("jpeg_quality") = 90, nb::sig(doc::init_sig), doc::init)
        .def_prop_ro("is_running", [](const PyRecorder& r) { return r.core->is_running(); }, doc::is_running)
        .def_prop_ro("is_paused", [](const PyRecorder& r) { return r.core->is_paused(); }, doc::is_paused)
        .def("pause", [](PyRecorder& r) { r.core->pause(); }, doc::pause)
        .def("resume", [](PyRecorder& r) { r.core->resume(); }, doc::resume)
        .def("start",
             [](PyRecorder& r) {
                 // Creating folders can block on the disk, and the writer thread needs the GIL
                 // whenever it calls a Python provider, so other threads must be able to take it
                 // meanwhile. The guard takes the GIL back on leaving the scope, also when start
                 // throws, before the exception is turned into a Python one.
                 py::gil_scoped_release nogil;
                 r.core->start();
             }, doc::start)
        .def("feed", [](PyRecorder& r, nb::handle raw) { r.core->feed(py::frame_from_py(raw)); }, nb::arg("raw"),
             nb::sig(doc::feed_sig), doc::feed)
        .def("write_calibration_update",
             [](PyRecorder& r, nb::handle calibration_dict, nb::handle pts_us) {
                 // Tested before the conversions, so a call on a stopped recorder costs almost
                 // nothing and raises no error even for arguments that could not be converted.
                 if (!r.core->is_running()) return;
                 // The dict is turned into JSON on the calling thread, which holds the GIL, so the
                 // core receives plain C++ data rather than a Python object.
                 py::Json cal = py::json_from_py(calibration_dict);
                 r.core->write_calibration_update(cal, py::py_int(pts_us));
             },
             nb::arg("calibration_dict"), nb::arg("pts_us"), nb::sig(doc::write_calibration_update_sig),
             doc::write_calibration_update)
        .def("stop",
             [](PyRecorder& r) {
                 // Required, not just a courtesy: the writer may need the GIL to finish, and
                 // holding it here while waiting for that thread would stall both until the wait
                 // ran out.
                 py::gil_scoped_release nogil;
                 // check_signals lets the wait notice a pending Python signal such as Ctrl+C. The
                 // result is a C++ value at this point; it becomes a Python object only after the
                 // lambda has returned and the GIL is held again.
                 return r.core->stop(py::check_signals);
             }, doc::stop)
        .def("status", [](const PyRecorder& r) { return r.core->status(); }, doc::status)
        .def_prop_ro("_path", [](const PyRecorder& r) { return py::fs_text(r.core->path()); })
        .def_prop_ro("_source_fourcc", [](const PyRecorder& r) { return r.core->source_fourcc(); })
        .def_prop_ro("_transcode_yuyv_to_mjpeg", [](const PyRecorder& r) { return r.core->transcode_yuyv_to_mjpeg(); })
        .def_prop_ro("_metadata_dropped", [](const PyRecorder& r) { return r.core->metadata_dropped(); })
        .def("_wait_writer",
             [](const PyRecorder& r, double timeout) {
                 // The lambda takes its own wait length s, so the helper can split timeout into
                 // shorter waits and react to signals between them.
                 return py::wait_interruptibly([&](double s) { return r.core->wait_writer(s); }, timeout);
             },
             nb::arg("timeout"));
    // Looks the class up on the module, so it has to follow the binding statement that creates
    // MkvRecorder and its __init__.
    py::add_init_signature(m.attr("MkvRecorder"));
}

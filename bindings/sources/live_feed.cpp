// nyro_camera_sdk.sources.live_feed: LiveFeed, the frame source of a live
// camera.
//
// The core's live::LiveFeed runs the demuxer, the pump, the mailbox and the
// fan-out. This class adds what an opening does with the platform backend, the
// camera profile and the control handle, all of which may be Python objects:
// the backend comes from this module's `current_backend` attribute, read at
// construction, so a Python backend can stand in. With the native Linux
// backend the capture arguments, the fourcc check and the payload stay in C++.

#include <cxxabi.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "common/common.hpp"
#include "common/futures.hpp"
#include "common/signature.hpp"
#include "nyro/live/live_feed.hpp"
#include "nyro/live/v4l2.hpp"
#include "platform/platform_py.hpp"
#include "sources/source_doc.hpp"
#include "sources/source_py.hpp"

using namespace nyro;
using namespace nyro::py;
using namespace nb::literals;

namespace {

// Runs a live camera whose profile, mode, backend and control handle are Python objects.
// Construction stores references and decides which backend steps can stay in C++. open_py then
// gets the capture arguments, opens the input, settles the fourcc, opens the controls, publishes
// the stream information and starts the pump last. From then on the pump thread takes the GIL just
// for Python callbacks, while close gives the GIL up until the pump has stopped. The module name
// below is used to read current_backend and _LOGGER back as attributes, so a replaced attribute
// takes effect.
constexpr const char* kModule = "nyro_camera_sdk.sources.live_feed";

using Ref = std::shared_ptr<PyRef>;
// A borrowed view that owns nothing: the Ref must outlive it and must not be null. Of the members,
// controls_ and info_obj_ can be null and are tested first.
nb::handle h(const Ref& r) { return nb::handle(r->obj); }

// A Python fan-out callback as the core calls it: with the GIL for the call only.
struct PyFanout {
    // A named type rather than a lambda, so that target<PyFanout>() can tell Python callbacks from
    // other fan-out functions and get the callable back for comparison or removal.
    Ref cb;
    void operator()(const RawFramePtr& raw) const {
        py::gil_scoped_acquire gil;
        h(cb)(frame_to_py(raw));
    }
};

std::string upper(std::string s) {
    // The cast matters for bytes above 127: where char is signed they are negative, and toupper is
    // undefined for negative values other than EOF.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// An empty string or a zero counts as missing just as None does.
bool missing(nb::handle v) { return v.is_none() || !py_bool(v); }

std::string class_name(nb::handle o) {
    return nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(o.ptr())).attr("__name__"));
}

// Runs `f` without the GIL when the caller holds it.
template <class F>
auto without_gil(F&& f) {
    // Releasing a GIL that the thread does not hold is an error, and feeds are closed from Python
    // as well as from C++ threads, so the state is asked first. The release itself prevents a
    // deadlock: a closer that waits for the pump with the GIL held would block a pump callback
    // that needs it.
    if (py::holds_gil()) {
        py::gil_scoped_release nogil;
        return f();
    }
    return f();
}

// The profile, mode, backend and initial values are fixed at construction. What an opening
// produces sits behind mu_, because the core and Python threads read it while open or close runs.
class LiveFeedPy final : public live::LiveFeed {
public:
    // Name and value stay unconverted until open_py, so a value that is no number gives a warning
    // there and does not stop the construction.
    struct Initial {
        Ref name;   // as the caller gave it
        Ref value;  // as the caller gave it
    };

    // Every Python object the feed keeps comes from `held`, which the type shows to the cycle
    // collector (a fan-out callback or a backend that refers back to the feed).
    LiveFeedPy(HeldRefsPtr held, Ref profile, Ref os_id, Ref mode, Ref backend, std::vector<Initial> initial)
        : held_(std::move(held)), profile_(std::move(profile)), os_id_(std::move(os_id)), mode_(std::move(mode)),
          backend_(std::move(backend)), initial_(std::move(initial)) {
        nb::handle b = h(backend_);
        nb::handle linux_backend = import(py::platform::kLinuxModule).attr("LinuxBackend");
        // An exact type test: a Python subclass of LinuxBackend is not native, so its overrides of
        // av_open_args and detect_fourcc are called.
        native_ = nb::handle((PyObject*)Py_TYPE(b.ptr())).is(linux_backend);
        nb::object base_trim = import(py::platform::kBaseModule).attr("PlatformBackend").attr("trim_payload");
        // A backend without trim_payload of its own meets that at its first frame, not here.
        auto trim_attr = optional_attr(nb::handle((PyObject*)Py_TYPE(b.ptr())), "trim_payload");
        // Independent of native_: a Python backend that inherits trim_payload unchanged still has
        // its payloads trimmed in C++. A backend without the member gets false, and the call on
        // its first frame then raises AttributeError.
        native_trim_ = trim_attr && trim_attr->is(base_trim);
    }

    // Stops the pump while the members of this class still exist, since they are destroyed right
    // after this body. The call is qualified so that only the core's part of closing runs.
    ~LiveFeedPy() override {
        without_gil([&] {
            live::LiveFeed::close();
            return 0;
        });
        // The handle is dropped with the GIL by its reference.
    }

    // --- opening ----------------------------------------------------------------------------
    std::optional<DeviceProfile> open() override {
        // The core may call this from a thread without the GIL. Where the thread already holds it,
        // acquiring it again is harmless.
        py::gil_scoped_acquire gil;
        open_py();
        return info_;
    }

    nb::object open_py() {
        // One opening at a time: a second one, also while the first runs, is refused.
        if (opening_.exchange(true)) throw RuntimeError("LiveFeed already open");
        // Lowers the flag on every way out, exceptions included. It is created only after the
        // exchange has succeeded, so a refused second caller cannot lower the flag of the opening
        // that is still running.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false); }
        } done{opening_};
        // The flag covers only the time an opening takes; a feed that finished opening earlier is
        // caught here.
        if (is_open()) throw RuntimeError("LiveFeed already open");
        nb::handle profile = h(profile_), mode = h(mode_), backend = h(backend_);
        std::string os_id = py::fs_path(h(os_id_));
        nb::object name_v = profile.attr("model_name"), serial_v = profile.attr("serial");
        // The texts are for the stream information only. open_controls later gets serial_v itself,
        // so a backend can still tell None from an empty serial.
        std::string camera_name = missing(name_v) ? "(unknown)" : py_str(name_v);
        std::string camera_serial = missing(serial_v) ? "" : py_str(serial_v);

        // Capture arguments.
        live::CaptureArgs args;
        if (native_) {
            args = py::platform::native_av_open_args(os_id, mode);
        } else {
            // The backend gets the os_id object the profile gave, not the converted path.
            nb::object r = backend.attr("av_open_args")(h(os_id_), mode);
            // Copying into a list accepts any iterable, as unpacking in Python would. A pair, for
            // example, ends in "not enough values to unpack (expected 3, got 2)".
            nb::list items = nb::list(r);
            if (nb::len(items) != 3)
                throw ValueError(std::string(nb::len(items) > 3 ? "too many values to unpack" : "not enough values to unpack") +
                                 " (expected 3, got " + std::to_string(nb::len(items)) + ")");
            args.url = py_str(items[0]);
            args.format = py_str(items[1]);
            nb::object opts = items[2];
            // Iterating the options gives their keys, as for a dict. Keys and values both become
            // text, so a backend may give a number such as 30 and the demuxer gets "30".
            for (nb::handle k : opts) args.options.emplace_back(py_str(k), py_str(opts[k]));
        }

        // The demuxer, then its video stream.
        std::shared_ptr<live::CaptureInput> input;
        {
            // Opening a device can block for long. args holds only C++ strings by now, so nothing
            // in this scope needs the GIL.
            py::gil_scoped_release nogil;
            input = live::CaptureInput::open(args.url, args.format, args.options);
        }
        set_input(input);
        live::StreamParams sp = input->select_video_stream();
        set_stream_selected(sp);

        // What the stream delivers.
        std::string requested = upper(nb::cast<std::string>(mode.attr("fourcc")));
        std::string effective;
        if (native_) {
            effective = live::delivered_fourcc(requested, sp.codec_name, sp.pix_fmt);
        } else {
            // The Python backend gets a small copy of the stream's description and never the
            // stream itself, so keeping the object after the call does no harm.
            nb::object ctx = nb::cast(py::platform::CodecContext{sp.codec_name, sp.pix_fmt, sp.width, sp.height},
                                      nb::rv_policy::move);
            effective = py_str(backend.attr("detect_fourcc")(requested, ctx));
        }
        {
            // Held for the assignment only: fourcc() may read the value from another thread.
            std::lock_guard<std::mutex> lk(mu_);
            effective_fourcc_ = effective;
        }
        nb::object log = logger();
        // A different format is no error: the opening goes on, and fourcc() reports what is
        // delivered.
        if (effective != requested)
            log.attr("warning")("requested fourcc %s but capturing as %s (e.g. macOS AVFoundation exposes no MJPEG "
                                "path \xE2\x86\x92 raw YUYV)",
                                requested, effective);

        // The control handle: a serial mismatch is the caller's; any other failure leaves none.
        nb::object controls = nb::none();
        try {
            controls = backend.attr("open_controls")(h(os_id_), serial_v);
        } catch (nb::python_error& e) {
            // Must come before the general test, which would otherwise swallow a mismatch that
            // derives from Exception and stream from the wrong camera.
            if (e.matches(import(py::platform::kBaseModule).attr("CameraSerialMismatch"))) throw;
            // KeyboardInterrupt and SystemExit do not derive from Exception, so they still end the
            // opening.
            if (!e.matches(PyExc_Exception)) throw;
        }
        set_controls(controls);
        // Without a handle the initial values are skipped with no warning for each.
        if (!controls.is_none()) {
            for (const Initial& iv : initial_) {
                // One try for each value: a failed conversion or write is logged, and the values
                // after it are still written, in the order the mapping gave them.
                try {
                    double v = py_float(h(iv.value));
                    controls.attr("set")(h(iv.name), v);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    log.attr("warning")("initial control %r=%r failed (non-fatal)", h(iv.name), h(iv.value));
                } catch (const std::exception&) {
                    log.attr("warning")("initial control %r=%r failed (non-fatal)", h(iv.name), h(iv.value));
                }
            }
        }

        // Stream information.
        nb::object sku_v = profile.attr("sku");
        std::optional<std::string> sku;
        if (!missing(sku_v)) sku = py_str(sku_v);
        int64_t mode_w = nb::cast<int64_t>(mode.attr("width")), mode_h = nb::cast<int64_t>(mode.attr("height"));
        // A stream that reports 0 for a side takes that side from the mode: 0 x 720 with a 1280 x
        // 720 mode gives 1280 x 720 and no warning, while 640 x 480 is kept and warned about.
        int64_t w = sp.width ? sp.width : mode_w, ht = sp.height ? sp.height : mode_h;
        if (w != mode_w || ht != mode_h)
            log.attr("warning")("requested %dx%d but stream opened at %dx%d \xE2\x80\x94 the requested size+fps+fourcc "
                                "combo isn't natively supported",
                                mode_w, mode_h, w, ht);
        // Width and height are those settled above, but the frame rate is the mode's, not a
        // measured one.
        DeviceProfile info{os_id, camera_name, camera_serial, w, ht, py_float(mode.attr("fps")), true,
                           py_str(backend.attr("clock_domain")), sku};
        nb::object info_obj = nb::cast(info);
        {
            // The C++ value and its Python object change under one lock, so a reader that finds
            // info_obj_ set can rely on info_ too.
            std::lock_guard<std::mutex> lk(mu_);
            info_ = info;
            info_obj_ = held_->hold(info_obj);
        }
        set_frame_size(w, ht);

        TrimFn trim;
        LookupTest lookup_failure;
        // When the trim is native both functions stay empty, and the pump never enters Python to
        // trim a payload.
        if (!native_trim_) {
            // Captured as a reference of its own and not through `this`, so the function keeps the
            // backend alive by itself.
            Ref b = backend_;
            trim = [b](const Bytes& payload, int64_t width, int64_t height) -> Bytes {
                py::gil_scoped_acquire gil;
                // Copies the payload into a Python bytes object, so the backend cannot change the
                // frame's data and may keep what it was given.
                nb::bytes data(payload->data(), payload->size());
                return bytes_from_py(h(b).attr("trim_payload")(data, width, height));
            };
            // A missing member or index inside a Python trim ends the pump as a demux error does.
            lookup_failure = [](const std::exception_ptr& e) {
                try {
                    std::rethrow_exception(e);
                } catch (nb::python_error& pe) {
                    // Comparing Python exception types needs the GIL, which the pump thread does
                    // not hold at this point.
                    py::gil_scoped_acquire gil;
                    return pe.matches(PyExc_LookupError) || pe.matches(PyExc_AttributeError);
                } catch (abi::__forced_unwind&) {
                    // glibc ends a thread by unwinding with this exception, for instance when
                    // Python stops a thread that asks for the GIL during shutdown. Swallowing it
                    // in the catch-all below would abort the process.
                    throw;
                } catch (...) {
                    return false;
                }
            };
        }
        // Last on purpose: the first frame can arrive at once, and a callback may then ask for the
        // fourcc, the controls or the mode.
        start_pump(w, ht, std::move(trim), std::move(lookup_failure));
        return info_obj;
    }

    void close() override {
        // The pump is stopped before the control handle is closed.
        without_gil([&] {
            live::LiveFeed::close();
            return 0;
        });
        // Once the interpreter is shutting down, taking the GIL could hang or end this thread.
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return;  // the handle goes with the process
        py::gil_scoped_acquire gil;
        // Moved out under the lock and closed outside it. Of two threads that close at once only
        // one gets the handle, and the handle's Python close() may read camera_controls, which
        // takes the same lock. A second close finds null and does nothing here.
        Ref c;
        {
            std::lock_guard<std::mutex> lk(mu_);
            c = std::move(controls_);
        }
        if (c && !h(c).is_none()) {
            try {
                h(c).attr("close")();
            } catch (nb::python_error& e) {
                // An ordinary failure to close the handle is dropped, since the capture has
                // already stopped; KeyboardInterrupt and SystemExit go on to the caller.
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }

    // --- state ---------------------------------------------------------------------------------
    nb::object controls() const {
        // Callers must hold the GIL, because borrowing raises the Python reference count. The
        // result owns its reference, so it outlives a close on another thread.
        std::lock_guard<std::mutex> lk(mu_);
        return controls_ ? nb::borrow(h(controls_)) : nb::none();
    }
    nb::object info_obj() const {
        std::lock_guard<std::mutex> lk(mu_);
        return info_obj_ ? nb::borrow(h(info_obj_)) : nb::none();
    }
    nb::object profile() const { return nb::borrow(h(profile_)); }
    nb::object os_id() const { return nb::borrow(h(os_id_)); }
    nb::object mode() const { return nb::borrow(h(mode_)); }
    // Read from the profile on each call, so nothing is cached here.
    nb::object calibration() const { return profile().attr("base_calibration"); }

    // Before the first opening this is the mode's request, afterwards what was detected: a mode
    // asking for MJPG on a stream that delivers YUYV answers "MJPG" first and "YUYV" later, also
    // after a close.
    std::string fourcc() const override {
        {
            // The lock must be released before the GIL is requested below. open_py takes mu_ while
            // it holds the GIL, so waiting for the GIL with mu_ held could deadlock.
            std::lock_guard<std::mutex> lk(mu_);
            if (effective_fourcc_) return *effective_fourcc_;
        }
        py::gil_scoped_acquire gil;
        return upper(nb::cast<std::string>(h(mode_).attr("fourcc")));
    }
    std::optional<std::string> mode_slug() const override {
        py::gil_scoped_acquire gil;
        return py_str(h(mode_).attr("slug"));
    }
    bool is_mono() const override {
        py::gil_scoped_acquire gil;
        // A mode without a stereo attribute counts as not mono; only one that is present and false
        // makes the feed mono.
        auto stereo = optional_attr(h(mode_), "stereo");
        return stereo && !py_bool(*stereo);
    }
    std::shared_ptr<Calibration> base_calibration() const override {
        py::gil_scoped_acquire gil;
        return calibration_from_py(calibration());
    }

    // Joins the controls listed for the camera's SKU with values read from the open handle. The
    // list is empty before the first opening, after a close, without a SKU and for a SKU that has
    // no sheet.
    nb::list list_camera_controls() const {
        nb::list out;
        // Fetched before the lock below, because controls() takes mu_ itself and a std::mutex
        // cannot be locked twice by one thread.
        nb::object c = controls();
        std::optional<std::string> sku;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!info_obj_) return out;
            sku = info_.sku;
        }
        if (c.is_none() || !sku || sku->empty()) return out;
        // Runs on copies with the lock released, since the lookup and the reads below are Python
        // code that may call back into the feed.
        nb::object sheet = import("nyro_camera_sdk.cameras.hardware_sheet").attr("spec_by_sku")(*sku);
        if (sheet.is_none()) return out;
        for (nb::handle d : sheet.attr("platform_controls")) {
            nb::object value = nb::none();
            // One unreadable control gets None as its value and does not spoil the rest of the
            // list.
            try {
                nb::object v = c.attr("get")(d.attr("name"));
                if (!v.is_none()) value = nb::float_(py_float(v));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                value = nb::none();
            }
            // __replace__ makes a changed copy, so the hardware sheet's own entries, which other
            // feeds may share, stay as they are.
            out.append(d.attr("__replace__")("current_value"_a = value));
        }
        return out;
    }

    static nb::object logger() { return import(kModule).attr("_LOGGER"); }

    HeldRefs& held() { return *held_; }
    // Reports the references held through held_, so an object kept in any other way would be
    // invisible to the cycle collector.
    int traverse(visitproc visit, void* arg) const { return held_->traverse(visit, arg); }

private:
    // None is stored as null, so a non-null controls_ means there is a handle to close.
    void set_controls(nb::handle c) {
        std::lock_guard<std::mutex> lk(mu_);
        controls_ = c.is_none() ? nullptr : held_->hold(c);
    }

    // Declared before the references it handed out, so the feed's own hold on it is given up after
    // theirs.
    HeldRefsPtr held_;
    Ref profile_, os_id_, mode_, backend_;
    std::vector<Initial> initial_;
    // Both are set in the constructor and never change, so they are read without the lock.
    bool native_ = false, native_trim_ = false;
    std::atomic<bool> opening_{false};

    // Lock order: the GIL first, then this one. No code path asks for the GIL while holding it.
    mutable std::mutex mu_;  // what open and close change and other threads read
    Ref controls_;
    // Empty until the first opening has settled a format; close leaves it set.
    std::optional<std::string> effective_fourcc_;
    // Means something only once info_obj_ is set.
    DeviceProfile info_;
    Ref info_obj_;
};

int feed_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, which the collector must be told of
    // as well.
    Py_VISIT(Py_TYPE(self));
    // The collector can meet an instance whose __init__ has not run or has failed; there is no C++
    // object to look at then.
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<LiveFeedPy>(self)->traverse(visit, arg);
}

// Only the Python fan-out callbacks go (a bound method of the feed itself is a cycle that nothing
// else can break); the pump calls copies, so one it is calling stays alive until it returns. The
// rest may be in use by the pump or an opening; clearing the other objects of a cycle frees the
// feed, and its references with it.
int feed_clear(PyObject* self) {
    if (!nb::inst_ready(self)) return 0;
    auto* f = nb::inst_ptr<LiveFeedPy>(self);
    std::vector<sources::Fanout> dropped;  // released here, with the GIL, outside the feed's lock
    // Walks a snapshot, because removing entries changes the list. Functions that are not a
    // PyFanout stay registered, and an entry that another thread removed first is not counted as
    // dropped.
    for (const auto& fn : f->fanout_snapshot()) {
        if (fn->target<PyFanout>() && f->remove_fanout_entry(fn)) dropped.push_back(fn);
    }
    return 0;
}

PyType_Slot feed_slots[] = {{Py_tp_traverse, (void*)feed_traverse}, {Py_tp_clear, (void*)feed_clear}, {0, nullptr}};

}  // namespace

NB_MODULE(live_feed, m) {
    py::init_module(m);
    m.doc() = "LiveFeed: the frame source of a live USB camera, with its pump thread \"nyro-camera-pump\".";
    nb::module_ platform = import("nyro_camera_sdk.platform");
    nb::module_ base = import(py::platform::kBaseModule);
    nb::module_ types = import("nyro_camera_sdk.sources.types");
    nb::module_ sheets = import("nyro_camera_sdk.cameras.hardware_sheet");
    // The base class must be registered before LiveFeed is bound, since nanobind looks FrameSource
    // up when it creates the derived type.
    nb::module_ sources_base = import("nyro_camera_sdk.sources.base");
    m.doc() = "LiveFeed: the frame source of a live USB camera.";

    // Kept as a module attribute that logger() reads on each use, so a logger put in its place is
    // used from then on.
    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")(live::kLiveFeedLogger);
    // Names the module works with, as a Python module imports them.
    m.attr("current_backend") = platform.attr("current_backend");
    m.attr("CameraControls") = platform.attr("CameraControls");
    m.attr("CameraSerialMismatch") = base.attr("CameraSerialMismatch");
    m.attr("DeviceProfile") = types.attr("DeviceProfile");
    m.attr("RawFrame") = types.attr("RawFrame");
    m.attr("CaptureMode") = sheets.attr("CaptureMode");
    m.attr("CameraControl") = sheets.attr("CameraControl");
    m.attr("FrameSource") = sources_base.attr("FrameSource");

    // Members bound here hide FrameSource's of the same name. The rest, such as pause and
    // pts_to_utc_ns, are inherited from its binding and reach this object through the vtable.
    nb::class_<LiveFeedPy, FrameSource>(m, "LiveFeed", nb::type_slots(feed_slots), "The frame source of a live USB camera.")
        .def("__init__",
             [](LiveFeedPy* self, nb::handle device_profile, nb::handle mode, nb::handle initial_controls) {
                 // Looked up on each construction and not while this module loads.
                 nb::object cls = import("nyro_camera_sdk.cameras").attr("NyroDeviceProfile");
                 int ok = PyObject_IsInstance(device_profile.ptr(), cls.ptr());
                 // A negative result means the test itself raised, so that Python error is passed
                 // on instead of the TypeError below.
                 if (ok < 0) throw nb::python_error();
                 if (!ok)
                     throw TypeError("LiveFeed expects a NyroDeviceProfile, got " + class_name(device_profile) +
                                     ". Resolve the camera via list_connected_nyro_cameras() / "
                                     "get_connected_nyro_camera_by_serial(serial) first.");
                 nb::object os_id = device_profile.attr("os_id");
                 // The default comes from the profile's spec and is read only when no mode is
                 // given.
                 nb::object bound_mode =
                     mode.is_none() ? device_profile.attr("spec").attr("default_mode") : nb::borrow(mode);
                 nb::object backend = import(kModule).attr("current_backend")();
                 // Shared by the feed and by each reference made below, so the collector sees them
                 // all in one place.
                 auto held = std::make_shared<HeldRefs>();
                 std::vector<LiveFeedPy::Initial> initial;
                 if (!initial_controls.is_none()) {
                     for (nb::handle item : initial_controls.attr("items")()) {
                         nb::tuple kv = nb::borrow<nb::tuple>(item);
                         initial.push_back({held->hold(kv[0]), held->hold(kv[1])});
                     }
                 }
                 // nanobind has already allocated the storage, so the object is built in place.
                 // This comes last: whatever fails earlier leaves the instance not ready, which
                 // traverse and clear test for.
                 new (self) LiveFeedPy(held, held->hold(device_profile), held->hold(os_id), held->hold(bound_mode),
                                       held->hold(backend), std::move(initial));
             },
             nb::arg("device_profile").none(), nb::arg("mode").none() = nb::none(),
             nb::arg("initial_controls").none() = nb::none(),
             nb::sig("def __init__(self, device_profile: nyro_camera_sdk.cameras.device_profile.NyroDeviceProfile, "
                     "mode: nyro_camera_sdk.cameras.hardware_sheet.CaptureMode | None = None, "
                     "initial_controls: collections.abc.Mapping[str, float] | None = None) -> None"),
             "A source for one attached camera in a capture mode (None: the camera's default mode), with control "
             "values written at open(); opens nothing yet. TypeError when device_profile is not a NyroDeviceProfile.")
        .def_prop_ro("os_id", &LiveFeedPy::os_id, nb::sig("def os_id(self) -> str"),
                     "The camera's video device node, such as '/dev/video0'.")
        .def_prop_ro("mode", &LiveFeedPy::mode, nb::sig("def mode(self) -> nyro_camera_sdk.cameras.hardware_sheet.CaptureMode"),
                     "The CaptureMode the camera streams in.")
        .def_prop_ro("mode_slug", [](const LiveFeedPy& f) { return f.mode().attr("slug"); },
                     nb::sig(source_doc::mode_slug_sig), "The slug of the capture mode, such as '1280x720@30/MJPG/stereo'.")
        .def_prop_ro("camera_controls", &LiveFeedPy::controls, nb::sig(source_doc::camera_controls_sig),
                     "The camera's control handle while open, else None.")
        .def_prop_ro("device_profile", &LiveFeedPy::profile,
                     nb::sig("def device_profile(self) -> nyro_camera_sdk.cameras.device_profile.NyroDeviceProfile"),
                     "The NyroDeviceProfile the source was built from.")
        .def_prop_ro("base_calibration", &LiveFeedPy::calibration, nb::sig(source_doc::base_calibration_sig),
                     "The camera's factory calibration, from its device profile.")
        .def_prop_ro("active_calibration", &LiveFeedPy::calibration, nb::sig(source_doc::active_calibration_sig),
                     "The same as base_calibration: a live camera changes no calibration.")
        .def("list_camera_controls", &LiveFeedPy::list_camera_controls, nb::sig(source_doc::list_camera_controls_sig),
             "The camera's controls, each with its current value (None where it cannot be read).")
        .def_prop_ro("is_live", [](nb::handle) { return true; }, "Always True: a live camera.")
        .def_prop_ro("is_seekable", [](nb::handle) { return false; }, "Always False: a live camera cannot seek.")
        .def_prop_ro("t0_monotonic_ns", [](const LiveFeedPy& f) -> nb::object {
            // A time of 0 is a valid value and is returned as 0, not as None.
            auto t = f.t0_monotonic_ns();
            return t ? nb::object(nb::int_(*t)) : nb::none();
        }, nb::sig(source_doc::t0_monotonic_ns_sig),
           "The host-monotonic time in nanoseconds of pts_us 0, set when the stream opens; None before.")
        .def_prop_ro("fourcc", [](const LiveFeedPy& f) { return f.fourcc(); },
                     "The payload format the camera delivers: 'MJPG' or 'YUYV'.")
        .def("open", [](LiveFeedPy& f) { return f.open_py(); }, nb::sig(source_doc::open_profile_sig),
             "Opens the camera, writes the initial controls and starts the pump; returns the stream information.")
        .def("add_fanout",
             [](LiveFeedPy& f, nb::handle cb) {
                 // Held through the feed's own references, so a callback that refers back to the
                 // feed, such as a bound method of its owner, can be collected along with it.
                 auto fn = std::make_shared<const sources::FanoutFn>(PyFanout{f.held().hold(cb)});
                 f.add_fanout(fn);
             },
             nb::arg("cb"),
             nb::sig("def add_fanout(self, cb: collections.abc.Callable[[nyro_camera_sdk.sources.types.RawFrame], "
                     "object]) -> None"),
             "Calls `cb` with every frame, on the pump thread; an exception of it is logged and ignored.")
        .def("remove_fanout",
             [](LiveFeedPy& f, nb::handle cb) {
                 // Searches a snapshot, because equality may run Python code that registers or
                 // removes callbacks itself.
                 for (const auto& fn : f.fanout_snapshot()) {
                     const PyFanout* p = fn->target<PyFanout>();
                     // Compares by equality and not identity: each access to obj.method makes a
                     // new bound method object, and these are equal but not the same.
                     if (p && h(p->cb).equal(cb)) {
                         f.remove_fanout_entry(fn);
                         // One call removes one registration, so a callback added twice must be
                         // removed twice.
                         return;
                     }
                 }
             },
             nb::arg("cb"),
             nb::sig("def remove_fanout(self, cb: collections.abc.Callable[[nyro_camera_sdk.sources.types.RawFrame], "
                     "object]) -> None"),
             "Removes the earliest registration equal to `cb`; nothing when there is none.")
        .def("grab",
             [](LiveFeedPy& f, double timeout) {
                 RawFramePtr r;
                 {
                     // The wait must not hold the GIL: the pump needs it for Python fan-outs and
                     // trims, and could deliver no frame while this thread waited with it.
                     py::gil_scoped_release nogil;
                     r = f.grab(timeout, py::check_signals);
                 }
                 // Converted after the GIL is back; an empty pointer, when the time ran out,
                 // becomes None.
                 return frame_to_py(r);
             },
             nb::arg("timeout") = 1.0, nb::sig(source_doc::grab_sig),
             "The newest frame, waiting at most `timeout` seconds; None when none came.")
        .def("get_pump_stats", [](LiveFeedPy& f) { return f.get_pump_stats(); }, nb::sig(source_doc::get_pump_stats_sig),
             "(frames pumped, frames replaced unread) since the previous call.")
        .def("close", [](LiveFeedPy& f) { f.close(); }, "Stops the pump and releases the camera.");
    py::add_init_signature(m.attr("LiveFeed"));
}

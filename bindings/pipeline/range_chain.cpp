/*
 * Binds a C++ core pipeline to Python and keeps Python subclasses and replacements working. The
 * constructor looks up factories on the module, wraps what they return as core parts, and keeps
 * the Python objects in one HeldRefs shared with the garbage collector. Control changes, seeks and
 * calibration updates travel as command records: a method builds one, queues it, waits on its
 * event and reads the result from the same record. Packets come back through get, on which
 * get_snapshot and the iterator are built. Python objects are touched with the GIL held, and it is
 * released around blocking core calls.
 */
#include <cmath>
// nyro_camera_sdk.pipeline.range_chain: RangeChain, the pipeline of one source.
//
// The binding turns the constructor's arguments into the core's parts (the
// source, inference and filters of Python seen through adapters where they
// are not core objects), gives the core pipeline its Python face, and runs
// every wait with the GIL released and interruptible by Ctrl-C.
#include <nanobind/stl/array.h>

#include "common/common.hpp"
#include "common/controls_py.hpp"
#include "common/futures.hpp"
#include "common/json.hpp"
#include "common/postprocess_py.hpp"
#include "common/signature.hpp"
#include "nyro/pipeline/range_chain.hpp"
#include "nyro/recording/capture_director.hpp"
#include "sources/source_py.hpp"

using namespace nyro;
using namespace nyro::pipeline;

namespace {

// Must equal the import path of this extension module, because self_module() imports by this name
// to read constants and factories.
constexpr const char* kModule = "nyro_camera_sdk.pipeline.range_chain";

// An import of a loaded module returns the entry of sys.modules, so attributes read through it
// show replacements made after loading. Needs the GIL.
nb::module_ self_module() { return nb::module_::import_(kModule); }

// A module constant, read at the time of use (tests may shorten it).
double module_seconds(const char* name) { return py::py_float(self_module().attr(name)); }

// A borrowed handle: it is valid as long as the object keeps its type alive, and it must not be
// stored beyond that.
nb::handle type_of(nb::handle o) { return nb::handle((PyObject*)Py_TYPE(o.ptr())); }

// True when `type` has its own `name`, not the one that `base` defines.
bool overrides(nb::handle type, nb::handle base, const char* name) {
    // Both lookups follow the method resolution order, and an inherited method is found as the
    // very same object. A subclass without its own control_set therefore compares identical and
    // gives false; one that defines it gives a different object and true. A missing name raises
    // AttributeError.
    return !nb::getattr(type, name).is(nb::getattr(base, name));
}

// --- the inference of Python -------------------------------------------------------------

class PyInference final : public PipelineInference {
public:
    // Adapter for an inference that is no bound C++ object. Its methods take the GIL themselves,
    // so the core may call them from a thread that does not hold it. The object is reached through
    // the shared PyRef, and held_ is kept so that view() can register a further reference later.
    PyInference(std::shared_ptr<py::PyRef> ref, py::HeldRefsPtr held) : ref_(std::move(ref)), held_(std::move(held)) {}
    std::string label() override {
        py::gil_scoped_acquire g;
        return py::py_str(obj().attr("label"));
    }
    // The pair is read in the order (height, width), as the error message says; swapping it would
    // turn a 256 by 512 canvas on its side.
    inference::CanvasSize input_size() override {
        py::gil_scoped_acquire g;
        nb::object s = obj().attr("input_size");
        if (!PySequence_Check(s.ptr()) || PySequence_Size(s.ptr()) != 2) {
            // PySequence_Size returns -1 with a Python error set when the length cannot be taken.
            // That error has to go before py_repr runs Python code and before the ValueError
            // replaces it.
            PyErr_Clear();
            throw ValueError("input_size must be a pair (height, width); got " + py::py_repr(s));
        }
        return {py::py_int(s[0]), py::py_int(s[1])};
    }
    void warmup() override {
        py::gil_scoped_acquire g;
        obj().attr("warmup")();
    }
    void set_intrinsics(double fx, double fy, double cx, double cy) override {
        py::gil_scoped_acquire g;
        // Passed by keyword, so a Python implementation must use the parameter names fx, fy, cx
        // and cy but may order them freely.
        obj().attr("set_intrinsics")(nb::arg("fx") = fx, nb::arg("fy") = fy, nb::arg("cx") = cx,
                                     nb::arg("cy") = cy);
    }
    FuturePtr submit(const cv::Mat& l, const std::optional<cv::Mat>& r) override {
        py::gil_scoped_acquire g;
        // A missing right image is passed as None in the second position, so a Python submit
        // receives two arguments for mono and stereo input alike.
        nb::object rr = r ? py::mat_to_array(*r) : nb::none();
        return py::future_from_py(obj().attr("submit")(py::mat_to_array(l), rr));
    }
    void shutdown() override {
        py::gil_scoped_acquire g;
        obj().attr("shutdown")();
    }
    controls::Value control_set(const std::string& name, const controls::Value& value) override {
        py::gil_scoped_acquire g;
        // The value that Python returns is what goes back to the core, so an implementation that
        // clamps or rounds its input reports the value it really applied.
        return py::value_from_py(obj().attr("control_set")(name, py::value_to_py(value)));
    }
    InferencePtr view() override {
        py::gil_scoped_acquire g;
        return py::inference_from_py(obj(), held_->hold(obj()));
    }
private:
    nb::handle obj() const { return ref_->obj; }
    std::shared_ptr<py::PyRef> ref_;
    py::HeldRefsPtr held_;
};

// Chooses between two routes. An object that casts to the C++ base class is used directly, with a
// second view beside it for answers that come from Python; anything else is wrapped in
// PyInference. No attribute of the object is checked here, so a wrong type shows up when one of
// its methods is first looked up.
PipelineInferencePtr inference_from_obj(nb::handle obj, const py::HeldRefsPtr& held) {
    inference::DepthInferenceBase* native = nullptr;
    // The post-processor's view also takes a raw output of Python (a subclass's own submit
    // that answers with a NumPy array) as core data.
    if (nb::try_cast(obj, native) && native)
        return native_inference(held->share(native, obj), py::inference_from_py(obj, held->hold(obj)));
    return std::make_shared<PyInference>(held->hold(obj), held);
}

// --- filters ----------------------------------------------------------------------------------

FilterHandle filter_handle(nb::handle obj, py::HeldRefs& held) {
    FilterHandle h;
    std::shared_ptr<py::PyRef> ref = held.hold(obj);
    h.filter = py::filter_from_py(obj, ref);
    nb::object slug = obj.attr("SLUG");
    // A SLUG that is not a string becomes an empty slug here, while slug_repr keeps its Python
    // form. set_filter_control prepares its command the same way, with a text and a repr, so the
    // two sides can be compared.
    h.slug = PyUnicode_Check(slug.ptr()) ? nb::cast<std::string>(slug) : std::string();
    h.slug_repr = py::py_repr(slug);
    Filter* bound = nullptr;
    // A filter bound from C++ is called through FilterPtr without taking the GIL here. A filter
    // written purely in Python goes through attribute lookups, for which each closure must take
    // the GIL first.
    if (nb::try_cast<Filter*>(obj, bound) && bound) {
        FilterPtr f = h.filter;
        h.is_enabled = [f] { return f->enabled(); };
        h.control_set = [f](const std::string& n, const controls::Value& v) { return f->control_set(n, v); };
        h.reset = [f] { f->reset(); };
    } else {
        // The closure captures the shared ref and not the bare handle, which would not keep the
        // Python object alive.
        h.is_enabled = [ref] {
            py::gil_scoped_acquire g;
            return py::py_bool(nb::handle(ref->obj).attr("enabled"));
        };
        h.control_set = [ref](const std::string& n, const controls::Value& v) {
            py::gil_scoped_acquire g;
            return py::value_from_py(nb::handle(ref->obj).attr("control_set")(n, py::value_to_py(v)));
        };
        h.reset = [ref] {
            py::gil_scoped_acquire g;
            nb::handle(ref->obj).attr("reset")();
        };
    }
    return h;
}

// --- the recording director ---------------------------------------------------------------------

// The core director behind the package's own CaptureDirector, when `director` is one (or of a
// subclass that keeps its feed_worker_rate): the worker then feeds it without the GIL.
std::shared_ptr<recording::CaptureDirector> native_director(nb::handle director) {
    nb::object module;
    // Recording is an optional part: an ImportError means that there is no core director to find,
    // and the caller falls back to Python calls. Other exceptions raised while the module loads
    // are real errors and pass on.
    try {
        module = nb::module_::import_("nyro_camera_sdk.pipeline.capture_director");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nullptr;
    }
    nb::object cls = module.attr("CaptureDirector");
    if (!PyObject_TypeCheck(director.ptr(), (PyTypeObject*)cls.ptr())) return nullptr;
    // Feeding the core directly would bypass a feed_worker_rate written in Python, so a subclass
    // that replaces it is sent back to the slower route through the interpreter.
    if (overrides(type_of(director), cls, "feed_worker_rate")) return nullptr;
    nb::object cap = director.attr("_core_director");
    // The capsule holds the address of a shared_ptr, not of the director itself. The name passed
    // here must match the capsule's own name exactly; otherwise PyCapsule_GetPointer returns null
    // with a Python error set, which is raised below.
    auto* core = static_cast<std::shared_ptr<recording::CaptureDirector>*>(
        PyCapsule_GetPointer(cap.ptr(), "nyro.recording.CaptureDirector"));
    if (!core) throw nb::python_error();
    // Returns a copy of the shared_ptr, so the core director stays alive for the closure that
    // captures it, whatever happens to the capsule.
    return *core;
}

// Turns the director into callbacks for the worker. With None, the hooks stay empty functions, so
// whoever uses them has to test them before a call. Only feed_worker_rate has a route without
// Python, since it takes the raw frames; is_running, stop and write_calibration_update go through
// the Python object even for a native director.
RecordingHooks recording_hooks(nb::handle director, py::HeldRefs& held) {
    RecordingHooks hooks;
    if (director.is_none()) return hooks;
    auto ref = held.hold(director);
    if (auto core = native_director(director)) {
        hooks.feed_worker_rate = [core](const RawFramePtr& raw) { core->feed_worker_rate(raw); };
    } else {
        // Here a frame is converted to a Python object and the GIL is taken for each call, which
        // is the cost that the branch above avoids.
        hooks.feed_worker_rate = [ref](const RawFramePtr& raw) {
            py::gil_scoped_acquire g;
            nb::handle(ref->obj).attr("feed_worker_rate")(py::frame_to_py(raw));
        };
    }
    hooks.is_running = [ref] {
        py::gil_scoped_acquire g;
        return py::py_bool(nb::handle(ref->obj).attr("is_running"));
    };
    hooks.stop = [ref] {
        py::gil_scoped_acquire g;
        nb::handle(ref->obj).attr("stop")();
    };
    hooks.write_calibration_update = [ref](const Json& d, int64_t pts_us) {
        py::gil_scoped_acquire g;
        nb::handle(ref->obj).attr("write_calibration_update")(py::json_to_py(d), pts_us);
    };
    return hooks;
}

// --- waits ------------------------------------------------------------------------------------------

// Waits on the command's event for at most timeout_s, GIL released, in slices
// that let Ctrl-C through; then raises the stored error, if any.
void wait_command(RangeChain& rc, const CommandPtr& cmd, double timeout_s) {
    {
        // Enqueueing may block or run code that needs the GIL on another thread, so it is given up
        // for the call. The inner scope ends before the wait, which expects to start with the GIL
        // held.
        py::gil_scoped_release nogil;
        rc.enqueue(cmd);
    }
    // The timeout is raised to at least 0 because get_packet uses a negative value for a wait
    // without limit: a module constant set to -1 would otherwise hang the caller. A time-out is no
    // error here. The function then returns normally with no stored error, and callers that report
    // a value find it empty. The command is not withdrawn from the queue.
    py::wait_interruptibly([&](double s) { return cmd->event()->wait(s); }, std::max(timeout_s, 0.0));
    if (auto e = cmd->error()) {
        // The caller takes the error over: a command record made for a Python handler is in the
        // frames of the error's traceback, and the record must not keep the error (and so itself).
        cmd->set_error(nullptr);
        py::raise_object(py::exception_object(e));
    }
}

// An empty optional becomes None, which is how the control setters report a time-out. A control
// whose applied value is itself None looks the same to the caller.
nb::object optional_value(const std::optional<controls::Value>& v) { return v ? py::value_to_py(*v) : nb::none(); }

// get(timeout): the oldest packet, or None after the time-out; no time-out waits without limit.
nb::object get_packet(RangeChain& rc, nb::handle timeout) {
    // A negative number tells wait_interruptibly to wait without limit. The check below keeps
    // callers from reaching that meaning with a number of their own.
    double t = -1.0;
    if (!timeout.is_none()) {
        t = py::py_float(timeout);
        // Written as a negated comparison because comparisons with NaN are false: !(NaN >= 0) is
        // true and raises, whereas a plain test for t < 0 would let NaN through. Zero passes and
        // polls the queue.
        if (!(t >= 0)) throw ValueError("'timeout' must be a non-negative number");  // NaN too
    }
    std::optional<FramePacket> p;
    py::wait_interruptibly(
        [&](double s) {
            // Runs once per slice of the wait, with the slice length in s. The packet is stored
            // outside the lambda, because the wait itself only learns whether one has come.
            p = rc.get(s);
            return p.has_value();
        },
        t);
    if (!p) return nb::none();
    return nb::cast(std::move(*p));
}

// The Python face of a pipeline: the core pipeline and the references to Python objects
// that its parts hold (source, inference, filters, director, calibrations), which the
// type shows to the cycle collector beside the instance dictionary.
struct Chain final : RangeChain {
    Chain(Parts parts, const controls::Value& policy, py::HeldRefsPtr held)
        : RangeChain(std::move(parts), policy), held(std::move(held)) {}
    // The same HeldRefs that the parts registered their objects in. The constructor hands a copy
    // of the pointer to the calibration factory too, so calibrations made at run time are added to
    // the set that chain_traverse visits.
    py::HeldRefsPtr held;
    // A weak reference to the instance, set when its class overrides control_set in Python:
    // every control_set then runs that override (the plain class stays in C++).
    std::shared_ptr<py::PyRef> python_control_set;

    controls::Value control_set(const std::string& name, const controls::Value& value) override {
        // Called from Python itself (the override's super(), or the plain class's method).
        const bool direct = controls::DirectCall::consume();
        if (!python_control_set || direct) return RangeChain::control_set(name, value);
        py::gil_scoped_acquire g;
        // Calling the weak reference gives the instance, or None once it is being destroyed. In
        // that case there is no override left to run and the core's own version handles the value.
        nb::object me = nb::handle(python_control_set->obj)();
        if (me.is_none()) return RangeChain::control_set(name, value);
        return py::value_from_py(me.attr("control_set")(name, py::value_to_py(value)));
    }
};

int chain_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of heap types own a reference to their type, which the collector has to be told
    // about, or a cycle through a Python subclass could not be recognised.
    Py_VISIT(Py_TYPE(self));
    if (PyObject** dict = _PyObject_GetDictPtr(self)) Py_VISIT(*dict);
    // The collector may run while the constructor is still calling Python code, before the Chain
    // has been built in this memory. Reading held then would read uninitialised storage, so the
    // part of the visit that needs it waits until the instance is marked ready.
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<Chain>(self)->held->traverse(visit, arg);
}

// The dictionary goes; the core's references stay until the pipeline is freed (its threads
// may be using them), which clearing the other objects of a cycle brings about.
int chain_clear(PyObject* self) {
    if (PyObject** dict = _PyObject_GetDictPtr(self)) Py_CLEAR(*dict);
    return 0;
}

// The slot list handed to nb::class_ below; the {0, nullptr} entry ends it and has to stay last.
PyType_Slot chain_slots[] = {{Py_tp_traverse, (void*)chain_traverse}, {Py_tp_clear, (void*)chain_clear}, {0, nullptr}};

// The reference points into the Python instance and owns nothing, so it is good only while the
// caller keeps self alive.
Chain& chain(nb::handle self) { return *nb::cast<Chain*>(self); }

// Order matters here. The module constants are read while the GIL is held, the timings are set
// before start() so that the worker begins with them, and only then is the GIL released. A
// constant changed later takes effect at the next start.
void start_chain(nb::handle self) {
    auto sp = nb::cast<std::shared_ptr<Chain>>(self);
    Timings t;
    t.eof_poll_s = module_seconds("_EOF_POLL_INTERVAL_S");
    t.inflight_drain_budget_s = module_seconds("_INFLIGHT_DRAIN_BUDGET_S");
    sp->set_timings(t);
    // Declared after sp, so it is destroyed first: the GIL is held again by the time sp gives up
    // its share of the Python instance. Start also needs the GIL free, because a Python source or
    // inference takes it in its adapter, possibly on another thread.
    py::gil_scoped_release nogil;
    // The pipeline is passed a shared pointer to itself, which lets the core hold on to it for as
    // long as it needs.
    sp->start(sp);
}

void stop_chain(nb::handle self) {
    // Read at the time of each stop and before the GIL is released, since it is a Python
    // attribute.
    double grace = module_seconds("_WORKER_STOP_GRACE_S");
    Chain& rc = chain(self);
    // Stopping waits for a worker that may itself be waiting for the GIL inside a Python adapter.
    // Holding it here would block both sides until the grace time ran out.
    py::gil_scoped_release nogil;
    rc.stop(grace);
}

// The iterator of a pipeline: starts it at the first request when it is not
// running, and then stops it at every way out.
struct ChainIterator {
    nb::object pipeline;
    // Idle has not been advanced yet, Active has been through a successful start or found the
    // pipeline running, and Done is final. started_here records ownership: an iterator over a
    // pipeline that somebody else started leaves it running.
    enum { Idle, Active, Done } state = Idle;
    bool started_here = false;

    void finish() {
        if (state == Done) return;
        bool stop = started_here && state == Active;
        // Set before stop() is called, so that an exception from stop() or a second finish() from
        // close() or the destructor does not stop the pipeline again.
        state = Done;
        if (stop) pipeline.attr("stop")();
    }
    // The iterator goes away while the loop that held it unwinds, with the loop
    // body's exception still set: stop() runs with it put aside, and it comes
    // back unchanged afterwards (Python code run with an exception set fails
    // or crashes). An error of that stop cannot take its place here.
    ~ChainIterator() {
        // Checked without the GIL, because taking it after the interpreter has shut down is not
        // possible. An Idle iterator also leaves here, which covers the temporary that __iter__
        // returns by value before Python holds its own instance.
        if (state != Active || !started_here || !pipeline.is_valid() || !Py_IsInitialized()) return;
        py::gil_scoped_acquire g;
        nb::error_scope pending;
        try {
            finish();
        } catch (nb::python_error& e) {
            // A destructor must not throw, so the error is reported the way Python reports errors
            // in __del__, and dropped.
            e.discard_as_unraisable("stopping a pipeline at the end of its iteration");
        } catch (...) {
        }
    }
};

// One step of the iteration. The first call decides ownership and starts the pipeline if needed;
// after that it polls for a packet. It reaches is_running, start, get and stop as attributes of
// the Python object, so overrides in a subclass take part.
nb::object iterator_next(ChainIterator& it) {
    if (it.state == ChainIterator::Done) throw nb::stop_iteration();
    if (it.state == ChainIterator::Idle) {
        it.started_here = !py::py_bool(it.pipeline.attr("is_running"));
        if (it.started_here) {
            try {
                it.pipeline.attr("start")();
            } catch (...) {
                // A failed start leaves nothing for the iterator to stop. Going straight from Idle
                // to Done makes the following call end the iteration instead of trying to start
                // again.
                it.state = ChainIterator::Done;
                throw;
            }
        }
        it.state = ChainIterator::Active;
    }
    try {
        while (py::py_bool(it.pipeline.attr("is_running"))) {
            // The half second bounds how long a stop from another thread goes unnoticed: an empty
            // get returns None, and the loop then tests is_running again. A None is thus not an
            // end of the iteration.
            nb::object p = it.pipeline.attr("get")(nb::arg("timeout") = 0.5);
            if (!p.is_none()) return p;
        }
    } catch (...) {
        // An error of stop takes the place of this one.
        it.finish();
        throw;
    }
    it.finish();
    throw nb::stop_iteration();
}

// A new list of the items of any iterable.
nb::list as_list(nb::handle o) {
    PyObject* l = PySequence_List(o.ptr());
    // PySequence_List returns a new reference or null with an error set, for instance for an
    // object that cannot be iterated. steal takes the reference over without adding a second one.
    if (!l) throw nb::python_error();
    return nb::steal<nb::list>(l);
}

// Works for filters, the inference and the pipeline alike, since it needs no more than a
// controls() method whose items have to_dict().
nb::list descriptors(nb::handle owner) {
    nb::list out;
    for (nb::handle c : owner.attr("controls")()) out.append(c.attr("to_dict")());
    return out;
}

}  // namespace

// What Python tools show of RangeChain: typed signatures where the binding takes any object,
// and one or two lines per member.
namespace doc {
// The two macros are string literals, not constants, because adjacent literals are joined at
// compile time inside the signatures below. They are undefined at the end of the namespace so that
// they do not reach other code.
#define NYRO_FP "nyro_camera_sdk.pipeline.types.FramePacket"
#define NYRO_CAL "nyro_camera_sdk.calibration.base.Calibration"
constexpr const char* module = "RangeChain, the depth pipeline of one frame source: the worker thread, the command "
                               "queue, the bounded output queue of FramePacket records, recording and replay control.";
// nb::sig replaces the signature that nanobind would generate, and the text is not checked against
// the binding. The defaults written here (4 for max_output_queue, 2 for pipeline_depth, and so on)
// have to be changed together with the nb::arg defaults of __init__.
constexpr const char* init_sig =
    "def __init__(self, source: nyro_camera_sdk.sources.base.FrameSource | str | os.PathLike[str] | None = None, *, "
    "inference: nyro_camera_sdk.inference.base.DepthInferenceBase | tuple[str, str] | None = None, "
    "enable_raw: bool = False, enable_rectified: bool = False, enable_disparity: bool = False, "
    "enable_depth: bool = True, enable_cloud: bool = False, max_output_queue: int = 4, pipeline_depth: int = 2, "
    "output_drop_policy: str = 'drop_oldest', photo_mode: bool = False) -> None";
constexpr const char* init =
    "Builds the pipeline without opening anything: the source (a FrameSource, a recording path played as a "
    "ReplayFeed, or None for the first connected camera), the inference (an object or a (slug, variant) pair "
    "built by build_inference; default DEFAULT_INFERENCE), the stream gates, the output queue bound and drop "
    "policy ('drop_oldest' or 'block') and photo mode.\n"
    "Raises ValueError when pipeline_depth < 1, for an unknown drop policy or a source without calibration, "
    "TypeError for an object that is no frame source, and whatever build_inference raises.";
constexpr const char* is_running = "True between a successful start() and the end of stop().";
constexpr const char* device_profile =
    "The DeviceProfile that the source's open() returned; None before start() or when the source reports none.";
constexpr const char* list_filters =
    "A list with one dict per filter, in chain order: 'slug', 'label', 'operates_on', 'controls' "
    "(descriptor dicts) and 'state' (control name -> value).";
constexpr const char* inference_info =
    "A dict about the inference: 'slug', 'label', 'input_size' ([height, width] of the model canvas in pixels), "
    "'controls' (descriptor dicts) and 'state' (control name -> value).";
constexpr const char* pipeline_info =
    "A dict of the pipeline's own controls: 'controls' (descriptor dicts) and 'state' (control name -> value).";
// The 2 s in this and the other texts is the initial value of _CMD_TIMEOUT_FAST_S and the 10 s
// that of _CMD_TIMEOUT_SLOW_S; the texts do not follow a change of the constants.
constexpr const char* set_pipeline_control =
    "Sets a pipeline control (photo_mode, output_drop_policy, replay_calibration_mode): at once before start(), "
    "else through the worker, waiting up to 2 s. Returns the value applied, or None when the wait timed out.\n"
    "Raises KeyError for an unknown name and ValueError or TypeError for a value the control refuses.";
constexpr const char* active_calibration =
    "The calibration in force: calibration_override once a runtime change made one, else base_calibration.";
constexpr const char* base_calibration = "The pipeline's private copy of the source's calibration, made at construction.";
constexpr const char* calibration_override =
    "The copy that carries runtime calibration changes (controls, patches, an adopted replay calibration); "
    "None until the first such change.";
constexpr const char* canvas_fit_mode = "The canvas_fit_mode control of the active calibration.";
constexpr const char* streams_enabled =
    "A new dict of the stream gates: 'raw', 'rectified', 'disparity', 'depth', 'cloud' -> bool.";
constexpr const char* metrics = "A PipelineMetrics snapshot: frame rates, drops and per-stage latency percentiles.";
constexpr const char* recording_status =
    "The RecordingStatus of the recording held by the pipeline, or None when none is held.";
constexpr const char* reset_live_feed =
    "Closes and reopens a live camera of a running pipeline; returns False (and does nothing) for a stopped "
    "pipeline or a source that is not live.";
constexpr const char* enter = "Starts the pipeline (see start()) and returns it.";
constexpr const char* exit_ = "Stops the pipeline; an exception of the block passes on.";
constexpr const char* iter_sig = "def __iter__(self) -> collections.abc.Iterator[" NYRO_FP "]";
constexpr const char* iter =
    "Iterates the packets: starts the pipeline if it is not running and stops it when the loop ends. The "
    "iteration ends only when the pipeline stops; at the end of a replay it keeps waiting.";
constexpr const char* get_sig = "def get(self, timeout: float | None = None) -> " NYRO_FP " | None";
constexpr const char* get =
    "Takes the oldest packet of the output queue, waiting at most timeout seconds (None: without limit); returns "
    "None when no packet came in time. Ctrl-C interrupts the wait. Raises ValueError for a negative or NaN "
    "timeout.";
constexpr const char* get_snapshot_sig = "def get_snapshot(self, timeout: float | None = None) -> " NYRO_FP " | None";
constexpr const char* get_snapshot =
    "Takes packets until one with is_snapshot true comes, within an overall deadline of timeout seconds (None: "
    "no deadline); other packets are dropped. Returns None when the deadline passes; ValueError for a NaN timeout.";
constexpr const char* set_filter_control_sig =
    "def set_filter_control(self, filter_slug: str, name: str, value: typing.Any) -> typing.Any";
constexpr const char* set_filter_control =
    "Sets control name of the filter whose SLUG is filter_slug, through the worker while it runs (waits up to "
    "2 s). Returns the value applied, or None when the wait timed out; raises KeyError for an unknown filter or "
    "control.";
constexpr const char* set_inference_control_sig =
    "def set_inference_control(self, name: str, value: typing.Any) -> typing.Any";
constexpr const char* set_inference_control =
    "Sets a control of the inference, through the worker while it runs (waits up to 2 s). Returns the value "
    "applied, or None when the wait timed out; the control's own errors are raised.";
constexpr const char* set_calibration_control_sig =
    "def set_calibration_control(self, name: str, value: typing.Any) -> typing.Any";
constexpr const char* set_calibration_control =
    "Sets a runtime control of the calibration (canvas_fit_mode or a lens-model control) on the override copy and "
    "rebuilds the canvas maps; through the worker while it runs (waits up to 10 s). Returns the value applied, or "
    "None when the wait timed out.";
constexpr const char* update_calibration_sig =
    "def update_calibration(self, patch: collections.abc.Mapping[str, typing.Any]) -> None";
constexpr const char* update_calibration =
    "Applies an online-recalibration patch (a partial or full calibration dict) to the override copy, rebuilds "
    "the canvas maps and resets the filters; a running recording gets the full calibration. Waits up to 10 s; "
    "the calibration's errors are raised.";
constexpr const char* trigger_snapshot =
    "Arms one photo-mode inference; never waits and never raises. Outside photo mode it does nothing.";
constexpr const char* set_stream_enabled_sig =
    "def set_stream_enabled(self, name: str, enabled: bool, *, cascade: bool = False) -> tuple[bool, str | None]";
constexpr const char* set_stream_enabled =
    "Switches the stream gate name ('raw', 'rectified', 'disparity', 'depth', 'cloud'); switching one on also "
    "switches on the streams it needs. Returns (applied, reason): a gate that enabled streams depend on is not "
    "switched off (reason names them) unless cascade is true, which switches them off too. ValueError for an "
    "unknown stream.";
constexpr const char* step_replay_sig = "def step_replay(self, direction: str = 'forward') -> None";
constexpr const char* step_replay =
    "Shows one frame forward or backward of a paused replay, through the worker (waits up to 10 s). Raises "
    "ValueError for another direction and RuntimeError for a source that is not seekable.";
constexpr const char* seek_sig =
    "def seek(self, *, monotonic_ns: int | None = None, utc_ns: int | None = None, relative_us: int | None = None, "
    "fraction: float | None = None) -> None";
constexpr const char* seek =
    "Moves a replay to a time given by one keyword: relative_us (microseconds from the start), monotonic_ns or "
    "utc_ns (absolute nanoseconds, through the source's anchors) or fraction (0..1 of the duration). Resets the "
    "frame counter and the filters; waits up to 10 s. Raises RuntimeError for a source that is not seekable or "
    "lacks the anchor, ValueError when no keyword is given.";
constexpr const char* is_pausable = "Whether the source can pause (a replay can, a live camera cannot).";
constexpr const char* is_paused = "Whether the source is paused.";
constexpr const char* pause = "Pauses the source (no command, no wait); the source's error passes on.";
constexpr const char* resume = "Resumes a paused source; the source's error passes on.";
constexpr const char* t0_monotonic_ns =
    "The source's host-monotonic time anchor in nanoseconds (pts_us 0), or None when it has none.";
constexpr const char* t0_utc_ns = "The source's UTC time anchor in nanoseconds (pts_us 0), or None when it has none.";
constexpr const char* pts_to_monotonic_ns_sig = "def pts_to_monotonic_ns(self, pts_us: int) -> int | None";
constexpr const char* pts_to_monotonic_ns =
    "A packet's pts_us (microseconds) as absolute monotonic nanoseconds; None without the anchor.";
constexpr const char* pts_to_utc_ns_sig = "def pts_to_utc_ns(self, pts_us: int) -> int | None";
constexpr const char* pts_to_utc_ns = "A packet's pts_us (microseconds) as UTC nanoseconds; None without the anchor.";
constexpr const char* set_camera_control_sig = "def set_camera_control(self, name: str, value: float) -> bool";
constexpr const char* set_camera_control =
    "Writes a camera control straight to the source's control handle (no command queue). Returns whether it was "
    "written: False for a source without controls or a value that is not a finite 32-bit integer.";
constexpr const char* get_camera_control_sig = "def get_camera_control(self, name: str) -> float | int | None";
constexpr const char* get_camera_control =
    "The current value of a camera control, read through the source's control handle, else from the "
    "current_value of its control descriptors; None when the source has no such control.";
constexpr const char* list_camera_controls_sig = "def list_camera_controls(self) -> list[typing.Any]";
constexpr const char* list_camera_controls = "The source's camera-control descriptors (empty for a source without controls).";
constexpr const char* start_recording_sig =
    "def start_recording(self, path: str | os.PathLike[str], camera_controls: "
    "collections.abc.Mapping[str, float] | None = None) -> None";
constexpr const char* start_recording =
    "Starts recording the source's camera stream into the Matroska file path, with the device-profile document "
    "and the camera controls (a fresh snapshot when none are given). Raises RuntimeError when a recording already "
    "runs or the pipeline has not started.";
constexpr const char* stop_recording_sig = "def stop_recording(self) -> nyro_camera_sdk.pipeline.types.RecordingResult";
constexpr const char* stop_recording =
    "Finishes the recording and returns its RecordingResult; RuntimeError 'not recording' when none runs.";
constexpr const char* pause_recording = "Stops writing frames to the recording, keeping the file open; nothing without one.";
constexpr const char* resume_recording = "Resumes writing frames to a paused recording; nothing without one.";
#undef NYRO_FP
#undef NYRO_CAL
}  // namespace doc

NB_MODULE(range_chain, m) {
    py::init_module(m);
    m.doc() = doc::module;
    // Loaded before any class is defined below: nanobind must already know a base class when a
    // derived one is bound, and casts of records, filters and calibrations need their types
    // registered.
    for (const char* dep : {"nyro_camera_sdk._controls", "nyro_camera_sdk.pipeline.commands",
                            "nyro_camera_sdk.sources", "nyro_camera_sdk.sources.types", "nyro_camera_sdk.calibration",
                            "nyro_camera_sdk.filters", "nyro_camera_sdk.pipeline.metrics", "nyro_camera_sdk.inference",
                            "nyro_camera_sdk.pipeline.postprocessor", "nyro_camera_sdk.pipeline.types"})
        py::import(dep);
    m.attr("logging") = nb::module_::import_("logging");

    // What the constructor calls, looked up here at call time so that tests
    // (and applications) can replace them.
    m.attr("resolve_source_arg") = py::import("nyro_camera_sdk.sources").attr("resolve_source_arg");
    m.attr("build_inference") = py::import("nyro_camera_sdk.inference").attr("build_inference");
    m.attr("default_filter_chain") = py::import("nyro_camera_sdk.filters").attr("default_filter_chain");
    m.attr("Calibration") = py::import("nyro_camera_sdk.calibration").attr("Calibration");
    m.attr("AlignPassthroughInference") =
        py::import("nyro_camera_sdk.inference.inferences.align_passthrough").attr("AlignPassthroughInference");
    try {
        m.attr("CaptureDirector") = nb::module_::import_("nyro_camera_sdk.pipeline.capture_director").attr(
            "CaptureDirector");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // None stands for a missing director throughout: the constructor then creates none,
        // recording_status gives None, start_recording raises RuntimeError, and pausing or
        // resuming does nothing.
        m.attr("CaptureDirector") = nb::none();  // a build without recording
    }

    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")("nyro_camera_sdk.pipeline");
    // Seconds, read through module_seconds at each use. The fast limit is for filter, inference,
    // stream and pipeline controls; the slow one is for calibration changes, replay steps and
    // seeks.
    m.attr("_CMD_TIMEOUT_FAST_S") = 2.0;
    m.attr("_CMD_TIMEOUT_SLOW_S") = 10.0;
    m.attr("_WORKER_STOP_GRACE_S") = 5.0;
    m.attr("_INFLIGHT_DRAIN_BUDGET_S") = 2.0;
    m.attr("_EOF_POLL_INTERVAL_S") = 0.05;
    // Builds the Python view of the stream dependencies from the core's own table, so there is one
    // definition: the dictionary maps a stream name to the tuple of names that stream_deps gives
    // for it, and _STREAM_NAMES keeps the core's order.
    nb::dict deps;
    nb::list names;
    for (size_t i = 0; i < kStreamNames.size(); ++i) {
        nb::list d;
        for (const auto& n : stream_deps(i)) d.append(n);
        deps[kStreamNames[i]] = nb::tuple(d);
        names.append(kStreamNames[i]);
    }
    m.attr("_STREAM_DEPS") = deps;
    m.attr("_STREAM_NAMES") = nb::tuple(names);

    nb::class_<CommandQueue>(m, "_CommandQueue", "The pipeline's command queue (any thread puts, the worker takes).")
        .def("put",
             [](CommandQueue& q, nb::handle record) {
                 // The cast comes first, so an object that is no command record fails here and
                 // nothing is queued.
                 auto cmd = nb::cast<CommandPtr>(record);
                 // Dispatch is by exact record class: a subclass is not one the worker knows.
                 nb::handle cls = type_of(record);
                 nb::handle commands = py::import("nyro_camera_sdk.pipeline.commands");
                 bool known = false;
                 // This list must name the same record classes as the dispatch table at the end of
                 // the module. A class added there but not here would be marked as foreign when it
                 // is put from Python.
                 for (const char* n : {"_SetFilterCommand", "_SetInferenceControlCommand", "_SetStreamEnabledCommand",
                                       "_SetCalibrationControlCommand", "_UpdateCalibrationCommand",
                                       "_StepReplayCommand", "_SetPipelineControlCommand", "_TriggerSnapshotCommand",
                                       "_SeekCommand"})
                     if (cls.is(commands.attr(n))) known = true;
                 // The name is stored before the record enters the queue, because the worker may
                 // take it at once. A subclass of _SeekCommand called MySeek is not identical to
                 // any listed class, so it goes in marked "MySeek".
                 if (!known) cmd->set_foreign_type(nb::cast<std::string>(cls.attr("__name__")));
                 q.put(cmd);
             },
             nb::arg("record"))
        .def("qsize", &CommandQueue::size);

    // Not given a constructor, so Python code gets one from RangeChain.__iter__. close() ends the
    // iteration early and, unlike the destructor, lets an error of stop() reach the caller.
    nb::class_<ChainIterator>(m, "_RangeChainIterator")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &iterator_next)
        .def("close", [](ChainIterator& it) { it.finish(); });

    // The options are needed by the code below: dynamic attributes for _source, _filters and the
    // like, weak references for the callbacks that must not keep the pipeline alive, and the slots
    // so that the collector can see cycles through the parts.
    auto cls = nb::class_<Chain, controls::ControlOwner>(m, "RangeChain", nb::dynamic_attr(), nb::is_weak_referenceable(),
                                                        nb::type_slots(chain_slots),
                                                             "The depth pipeline of one frame source.");
    // Read through the instance in __init__, so a subclass can set its own default with a class
    // attribute of this name.
    cls.attr("DEFAULT_INFERENCE") = nb::make_tuple("lean_match", "s-sceneflow-opt-256x512");
    py::add_init_signature(cls);

    cls.def(
        "__init__",
        [](nb::handle self_h, nb::object source, nb::object inference, nb::handle enable_raw,
           nb::handle enable_rectified, nb::handle enable_disparity, nb::handle enable_depth, nb::handle enable_cloud,
           nb::handle max_output_queue, nb::handle pipeline_depth, nb::handle output_drop_policy,
           nb::handle photo_mode) {
            // The constructor gathers everything in parts first and builds the C++ object late. A
            // failure before that point leaves an instance that is not marked ready, with no Chain
            // to destroy. The steps also fix which error a caller sees when several arguments are
            // wrong, so moving them changes behaviour.
            nb::module_ mod = self_module();
            Parts parts;
            auto held = std::make_shared<py::HeldRefs>();
            // 1-2. The source and its calibration.
            nb::object src = mod.attr("resolve_source_arg")(source);
            // Only read here; a missing or None calibration is reported further down, after the
            // inference has been built and pipeline_depth checked.
            std::optional<nb::object> src_cal = py::optional_attr(src, "active_calibration");
            // 3. The inference: a (slug, variant) pair is built through the registry.
            // Only a tuple is a pair; any other value is the inference object itself.
            nb::object inf = inference.is_none() ? nb::object(self_h.attr("DEFAULT_INFERENCE")) : inference;
            // The length is checked by hand, with the wording of Python's own unpacking errors: a
            // one-element tuple gives "expected 2, got 1". A list is not treated as a pair and is
            // taken for an inference object.
            if (PyTuple_Check(inf.ptr())) {
                size_t n = nb::len(inf);
                if (n > 2) throw ValueError("too many values to unpack (expected 2)");
                if (n < 2) throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
                inf = mod.attr("build_inference")(inf[0], inf[1]);
            }
            parts.source = py::source_from_py(src, *held);
            parts.inference = inference_from_obj(inf, held);
            // 5. The in-flight bound.
            parts.pipeline_depth = py::py_int(pipeline_depth);
            if (parts.pipeline_depth < 1) throw ValueError("pipeline_depth must be >= 1");
            // 7. The drop policy, validated by its control; a class that overrides control_set
            // gets the value in its override, once the instance exists.
            const bool own_control_set = overrides(type_of(self_h), nb::type<Chain>(), "control_set");
            // A valid value that the core can be constructed with. When the class overrides
            // control_set, the caller's value is not looked at here and is applied at the very end
            // instead.
            controls::Value policy = std::string("drop_oldest");
            if (!own_control_set) {
                policy = py::value_from_py(output_drop_policy);
                // Finding the control's own specification and coercing with it gives the
                // constructor the same checks as a later control change, and an unknown policy is
                // refused before the pipeline exists.
                for (const auto& spec : *RangeChain::table())
                    if (spec->name == "output_drop_policy") policy = controls::coerce(*spec, policy);
            }
            // 8. The gates, exactly as given.
            parts.gates = {py::py_bool(enable_raw), py::py_bool(enable_rectified), py::py_bool(enable_disparity),
                           py::py_bool(enable_depth), py::py_bool(enable_cloud)};
            // 9. A private copy of the source's calibration.
            if (!src_cal || src_cal->is_none()) throw ValueError("source has no calibration");
            // The round trip through a dictionary builds a separate object, so changes to the
            // pipeline's calibration do not reach the one that the source holds.
            nb::object base = mod.attr("Calibration").attr("from_dict")(src_cal->attr("to_dict")());
            parts.base_calibration = held->share(nb::cast<Calibration*>(base), base);
            // The core calls this when it needs a further calibration from JSON, possibly on a
            // thread without the GIL, hence the acquire. The Calibration class is looked up again
            // on the module at each call, so a replacement applies here as well.
            parts.calibration_factory = [held](const Json& d) -> std::shared_ptr<Calibration> {
                py::gil_scoped_acquire g;
                nb::object c = self_module().attr("Calibration").attr("from_dict")(py::json_to_py(d));
                return held->share(nb::cast<Calibration*>(c), c);
            };
            // 10. The filter chain, in chain order.
            nb::list filters = as_list(mod.attr("default_filter_chain")());
            nb::dict by_slug;
            for (nb::handle f : filters) {
                parts.filters.push_back(filter_handle(f, *held));
                // If two filters share a slug, the dictionary keeps the later one, while both stay
                // in the chain.
                by_slug[f.attr("SLUG")] = f;
            }
            parts.max_output_queue = py::py_int(max_output_queue);
            parts.photo_mode = py::py_bool(photo_mode);
            // Tested on the Python object and against the module's attribute, after a (slug,
            // variant) pair has been replaced by the built inference.
            parts.align_passthrough = nb::isinstance(inf, mod.attr("AlignPassthroughInference"));
            std::optional<nb::object> mono = py::optional_attr(src, "is_mono");
            // A source without the attribute counts as not mono.
            parts.is_mono = mono && py::py_bool(*mono);

            // The recording director sees the source, the stream information
            // and the camera-control snapshot of this pipeline.
            nb::object director = nb::none();
            nb::object director_cls = mod.attr("CaptureDirector");
            // The director is stored on the instance, and its two providers need the instance.
            // Strong references would tie them into a cycle, so they hold a weak one and look the
            // pipeline up at each call.
            nb::object weak_self = nb::module_::import_("weakref").attr("ref")(self_h);
            if (!director_cls.is_none()) {
                nb::object info_provider = nb::cpp_function([weak_self]() -> nb::object {
                    nb::object me = weak_self();
                    return me.is_none() ? nb::none() : nb::object(me.attr("device_profile"));
                });
                nb::object snapshot = nb::cpp_function([weak_self]() -> nb::object {
                    nb::object me = weak_self();
                    // Once the pipeline is gone, the snapshot is an empty dictionary and the
                    // device information above is None, so a director that outlives its pipeline
                    // still gets an answer.
                    return me.is_none() ? nb::dict() : nb::object(me.attr("_snapshot_camera_controls")());
                });
                director = director_cls(nb::arg("source") = src, nb::arg("info_provider") = info_provider,
                                        nb::arg("camera_controls_provider") = snapshot);
            }
            parts.recording = recording_hooks(director, *held);

            Chain* p = nb::inst_ptr<Chain>(self_h);
            // nanobind has allocated the memory but not built the object, because this __init__
            // takes the bare instance. The placement new builds it, and the mark afterwards tells
            // nanobind to run the destructor later and lets chain_traverse look at held. Casting
            // self_h to Chain works only from then on.
            new (p) Chain(std::move(parts), policy, held);
            nb::inst_mark_ready(self_h);
            // Looked up by the actual type of the instance, so controls are resolved for the
            // subclass and not for RangeChain.
            p->set_control_table(py::table_for_type(type_of(self_h)));
            if (own_control_set)
                p->python_control_set = held->hold(weak_self);
            // A subclass may replace command handlers: its dispatch table decides.
            if (!type_of(self_h).is(nb::type<Chain>())) {
                // Stored as a weak reference for the same reason as above: the callback lives
                // inside the pipeline and would otherwise keep it alive. A plain RangeChain gets
                // no callback, which spares its commands the way through Python.
                auto wref = held->hold(weak_self);
                p->set_host_dispatch([wref](const CommandPtr& cmd) -> bool {
                    py::gil_scoped_acquire g;
                    nb::object me = nb::handle(wref->obj)();
                    // False tells the core that the command was not handled here, as the instance
                    // with its table no longer exists.
                    if (me.is_none()) return false;
                    nb::object record = nb::cast(cmd);
                    // The table is taken from the class at dispatch time, so a subclass can supply
                    // its own or have it changed later. The lookup is by the record's exact class,
                    // and a class without an entry is an error, not a silent skip.
                    nb::object table = type_of(me).attr("_COMMAND_HANDLERS");
                    nb::object adapter = table.attr("get")(type_of(record));
                    if (adapter.is_none())
                        throw ValueError("unknown command type: " +
                                         nb::cast<std::string>(type_of(record).attr("__name__")));
                    adapter(me, record);
                    return true;
                });
            }
            // The Python methods below work on these attributes, while the core keeps the adapters
            // built above. Assigning another object to _source later would redirect pause or seek
            // checks but not replace the source in the core's parts.
            nb::setattr(self_h, "_source", src);
            nb::setattr(self_h, "_inference", inf);
            nb::setattr(self_h, "_filters", filters);
            nb::setattr(self_h, "_filters_by_slug", by_slug);
            nb::setattr(self_h, "_recording", director);
            // Left until last because the override is Python code that may use the attributes set
            // above or call super(). An invalid policy is then raised from a fully built pipeline.
            if (own_control_set) self_h.attr("control_set")("output_drop_policy", output_drop_policy);
        },
        nb::arg("source").none() = nb::none(), nb::kw_only(), nb::arg("inference").none() = nb::none(),
        nb::arg("enable_raw") = false, nb::arg("enable_rectified") = false, nb::arg("enable_disparity") = false,
        nb::arg("enable_depth") = true, nb::arg("enable_cloud") = false, nb::arg("max_output_queue") = 4,
        nb::arg("pipeline_depth") = 2, nb::arg("output_drop_policy") = "drop_oldest",
        nb::arg("photo_mode") = false, nb::sig(doc::init_sig), doc::init);

    cls.def_prop_ro("is_running", [](Chain& rc) { return rc.is_running(); }, doc::is_running);
    cls.def_prop_ro("device_profile", [](Chain& rc) { return rc.device_profile(); }, doc::device_profile);

    cls.def("list_filters", [](nb::handle self) {
        nb::list out;
        for (nb::handle f : self.attr("_filters")) {
            nb::dict d;
            d["slug"] = f.attr("SLUG");
            nb::object label = f.attr("LABEL");
            // An empty or None LABEL falls back to the slug, so the entry has something to show.
            d["label"] = py::py_bool(label) ? label : nb::object(f.attr("SLUG"));
            d["operates_on"] = f.attr("OPERATES_ON");
            d["controls"] = descriptors(f);
            d["state"] = f.attr("controls_to_dict")();
            out.append(d);
        }
        return out;
    }, nb::sig("def list_filters(self) -> list[dict[str, typing.Any]]"), doc::list_filters);
    cls.def("inference_info", [](nb::handle self) {
        nb::object inf = self.attr("_inference");
        nb::dict d;
        d["slug"] = inf.attr("SLUG");
        d["label"] = inf.attr("label");
        // Makes a list of whatever sequence the inference uses, for example (256, 512) becomes
        // [256, 512], which keeps the result in plain JSON types.
        d["input_size"] = as_list(inf.attr("input_size"));
        d["controls"] = descriptors(inf);
        d["state"] = inf.attr("controls_to_dict")();
        return d;
    }, nb::sig("def inference_info(self) -> dict[str, typing.Any]"), doc::inference_info);
    // The pipeline's own controls, in their order among the public members.
    py::declare_controls(cls, *RangeChain::table());
    cls.def("control_set", &py::control_set_from_python, nb::arg("name"), nb::arg("value").none(),
            nb::sig("def control_set(self, name: str, value: typing.Any) -> typing.Any"),
            "Sets a pipeline control; switching photo_mode off disarms a pending snapshot.");
    cls.def("pipeline_info", [](nb::handle self) {
        nb::dict d;
        d["controls"] = descriptors(self);
        d["state"] = self.attr("controls_to_dict")();
        return d;
    }, nb::sig("def pipeline_info(self) -> dict[str, typing.Any]"), doc::pipeline_info);
    cls.def(
        "set_pipeline_control",
        [](nb::handle self, const std::string& name, nb::handle value) -> nb::object {
            Chain& rc = chain(self);
            auto& owner = py::attach_controls(self);
            // Coercion happens on the calling thread before anything is queued, so an unknown name
            // or a refused value raises at once, whether or not the worker runs.
            controls::Value coerced = controls::coerce(owner.resolve_control(name), py::value_from_py(value));
            // The pipeline's control_set: a subclass's override when it has one.
            if (!rc.is_running()) return py::value_to_py(owner.control_set(name, coerced));
            // The worker applies the value between its other work, and the record carries back
            // what was really applied, which may differ from the coerced input.
            auto cmd = std::make_shared<SetPipelineControlCommand>(name, coerced);
            wait_command(rc, cmd, module_seconds("_CMD_TIMEOUT_FAST_S"));
            return optional_value(cmd->applied_value());
        },
        nb::arg("name"), nb::arg("value").none(),
        nb::sig("def set_pipeline_control(self, name: str, value: typing.Any) -> typing.Any"), doc::set_pipeline_control);

    cls.def_prop_ro("active_calibration", [](Chain& rc) { return rc.active_calibration(); }, doc::active_calibration);
    cls.def_prop_ro("base_calibration", [](Chain& rc) { return rc.base_calibration(); }, doc::base_calibration);
    cls.def_prop_ro("calibration_override", [](Chain& rc) { return rc.calibration_override(); },
                    nb::sig("def calibration_override(self) -> nyro_camera_sdk.calibration.base.Calibration | None"),
                    doc::calibration_override);
    cls.def_prop_ro("canvas_fit_mode", [](Chain& rc) {
        // Read through the Python object, so it is the attribute of the calibration's own class
        // that answers.
        return nb::cast(rc.active_calibration()).attr("canvas_fit_mode");
    }, nb::sig("def canvas_fit_mode(self) -> str"), doc::canvas_fit_mode);
    cls.def_prop_ro("streams_enabled", [](Chain& rc) {
        // Works on a copy of the gates and fills a fresh dictionary, so editing the result does
        // not switch a stream; that takes set_stream_enabled.
        auto g = rc.streams_enabled();
        nb::dict d;
        for (size_t i = 0; i < kStreamNames.size(); ++i) d[kStreamNames[i]] = g[i];
        return d;
    }, nb::sig("def streams_enabled(self) -> dict[str, bool]"), doc::streams_enabled);
    // Copied on each access, so a caller can keep two results and compare them over time.
    cls.def_prop_ro("metrics", [](Chain& rc) { return PipelineMetrics(*rc.metrics()); }, doc::metrics);

    cls.def_prop_ro("recording_status", [](nb::handle self) -> nb::object {
        nb::object director = self.attr("_recording");
        return director.is_none() ? nb::none() : nb::object(director.attr("status")());
    }, nb::sig("def recording_status(self) -> nyro_camera_sdk.pipeline.types.RecordingStatus | None"),
    doc::recording_status);

    cls.def("start", &start_chain, "Opens the source, warms the inference up and starts the worker.");
    cls.def("stop", &stop_chain, "Stops the worker and releases the inference, the source and a recording.");
    cls.def("reset_live_feed", [](Chain& rc) {
        // Reopening a camera can take long, and a Python source needs the GIL in its adapter to do
        // it.
        py::gil_scoped_release nogil;
        return rc.reset_live_feed();
    }, doc::reset_live_feed);

    cls.def("__enter__", [](nb::handle self) {
        // Goes straight to start_chain, as __exit__ does to stop_chain, whereas the iterator looks
        // start and stop up on the instance.
        start_chain(self);
        return nb::borrow(self);
    }, nb::sig("def __enter__(self) -> typing_extensions.Self"), doc::enter);
    cls.def("__exit__", [](nb::handle self, nb::handle, nb::handle, nb::handle) {
        stop_chain(self);
        return false;
    }, nb::arg("exc_type").none(), nb::arg("exc_val").none(), nb::arg("exc_tb").none(),
    nb::sig("def __exit__(self, exc_type: type[BaseException] | None, exc_val: BaseException | None, "
            "exc_tb: types.TracebackType | None) -> bool"), doc::exit_);
    // Nothing is started yet. The iterator holds a strong reference to the pipeline and starts it
    // at the first request, so creating one and dropping it has no effect.
    cls.def("__iter__", [](nb::handle self) { return ChainIterator{nb::borrow(self)}; }, nb::sig(doc::iter_sig), doc::iter);
    cls.def("get", [](nb::handle self, nb::handle timeout) { return get_packet(chain(self), timeout); },
            nb::arg("timeout").none() = nb::none(), nb::sig(doc::get_sig), doc::get);
    cls.def(
        "get_snapshot",
        [](nb::handle self, nb::handle timeout) -> nb::object {
            std::optional<std::chrono::steady_clock::time_point> deadline;
            if (!timeout.is_none()) {
                double secs = py::py_float(timeout);
                // NaN has to go before the clamp, which would return it unchanged, and converting
                // it to a clock duration is undefined.
                if (std::isnan(secs)) throw ValueError("'timeout' must be a number, not NaN");
                // The deadline is fixed once, so packets that are no snapshots do not extend the
                // wait. The clamp keeps the conversion in range: 1e9 s is 1e18 ns, below the
                // 64-bit limit of about 9.2e18, so infinity is accepted and means some 31 years. A
                // negative timeout puts the deadline in the past and gives None in the first pass.
                deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::clamp(secs, -1e9, 1e9)));
            }
            for (;;) {
                nb::object remaining = nb::none();
                if (deadline) {
                    double left = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
                    if (left <= 0) return nb::none();
                    // Each get receives what is left: with a timeout of 2 s, an ordinary packet
                    // after 0.5 s leaves 1.5 s for the next call. The test above keeps negative
                    // values away from get, which would raise for them.
                    remaining = nb::float_(left);
                }
                // Called as a Python attribute, so a subclass that overrides get also supplies the
                // packets here.
                nb::object p = self.attr("get")(nb::arg("timeout") = remaining);
                if (p.is_none()) return nb::none();
                if (py::py_bool(p.attr("is_snapshot"))) return p;
            }
        },
        nb::arg("timeout").none() = nb::none(), nb::sig(doc::get_snapshot_sig), doc::get_snapshot);
    cls.def(
        "set_filter_control",
        [](nb::handle self, nb::handle filter_slug, const std::string& name, nb::handle value) {
            // A slug of another type is not refused here. It travels as an empty text plus its
            // repr, and the command's handler decides, so the error arrives through the same route
            // as for an unknown slug.
            std::string slug = PyUnicode_Check(filter_slug.ptr()) ? nb::cast<std::string>(filter_slug) : "";
            auto cmd = std::make_shared<SetFilterCommand>(slug, py::py_repr(filter_slug), name,
                                                          py::value_from_py(value));
            wait_command(chain(self), cmd, module_seconds("_CMD_TIMEOUT_FAST_S"));
            return optional_value(cmd->applied_value());
        },
        nb::arg("filter_slug"), nb::arg("name"), nb::arg("value").none(), nb::sig(doc::set_filter_control_sig),
        doc::set_filter_control);
    cls.def(
        "set_inference_control",
        [](nb::handle self, const std::string& name, nb::handle value) {
            auto cmd = std::make_shared<SetInferenceControlCommand>(name, py::value_from_py(value));
            wait_command(chain(self), cmd, module_seconds("_CMD_TIMEOUT_FAST_S"));
            return optional_value(cmd->applied_value());
        },
        nb::arg("name"), nb::arg("value").none(), nb::sig(doc::set_inference_control_sig), doc::set_inference_control);
    cls.def(
        "set_calibration_control",
        [](nb::handle self, nb::handle name, nb::handle value) {
            // Unchecked here: the worker reports a name the calibration does not have.
            auto cmd = std::make_shared<SetCalibrationControlCommand>(py::name_from_py(name), py::value_from_py(value));
            wait_command(chain(self), cmd, module_seconds("_CMD_TIMEOUT_SLOW_S"));
            return optional_value(cmd->applied_value());
        },
        nb::arg("name").none(), nb::arg("value").none(), nb::sig(doc::set_calibration_control_sig),
        doc::set_calibration_control);
    cls.def(
        "update_calibration",
        [](nb::handle self, nb::handle patch) {
            // A new dictionary of the caller's mapping (or key-value pairs), taken now.
            nb::object copy = nb::module_::import_("builtins").attr("dict")(patch);
            auto cmd = std::make_shared<UpdateCalibrationCommand>(py::json_from_py(copy));
            wait_command(chain(self), cmd, module_seconds("_CMD_TIMEOUT_SLOW_S"));
        },
        nb::arg("patch"), nb::sig(doc::update_calibration_sig), doc::update_calibration);
    cls.def("trigger_snapshot", [](Chain& rc) {
        // Queued without wait_command, so the caller returns before the worker has handled it and
        // learns of no error. With no worker to take a command, the request is applied directly on
        // this thread.
        if (rc.is_running()) rc.enqueue(std::make_shared<TriggerSnapshotCommand>());
        else rc.arm_snapshot_if_photo_mode();
    }, doc::trigger_snapshot);
    cls.def(
        "set_stream_enabled",
        [](nb::handle self, nb::handle name, nb::handle enabled, bool cascade) {
            Chain& rc = chain(self);
            auto cmd = std::make_shared<SetStreamEnabledCommand>(py::name_from_py(name), py::py_bool(enabled), cascade);
            // Without a running worker the change is applied on the calling thread. Both routes
            // leave their answer in the record, which is why the outcome is read from cmd and not
            // from a return value.
            if (!rc.is_running()) rc.apply_stream_enabled(*cmd);
            else wait_command(rc, cmd, module_seconds("_CMD_TIMEOUT_FAST_S"));
            auto out = cmd->outcome();
            return nb::make_tuple(out.applied, out.reason);
        },
        nb::arg("name").none(), nb::arg("enabled"), nb::kw_only(), nb::arg("cascade") = false,
        nb::sig(doc::set_stream_enabled_sig), doc::set_stream_enabled);

    cls.def(
        "step_replay",
        [](nb::handle self, nb::handle direction) {
            bool fwd = PyUnicode_Check(direction.ptr()) && nb::cast<std::string>(direction) == "forward";
            bool back = PyUnicode_Check(direction.ptr()) && nb::cast<std::string>(direction) == "backward";
            // A value that is no string fails both tests and is reported with its str() form, so
            // None gives the message "got 'None'".
            if (!fwd && !back)
                throw ValueError("direction must be 'forward' or 'backward', got '" + py::py_str(direction) + "'");
            // Asked of the source before a command is made, so a live camera fails at once instead
            // of after a wait on the worker.
            if (!py::py_bool(self.attr("_source").attr("is_seekable"))) throw RuntimeError("source is not seekable");
            auto cmd = std::make_shared<StepReplayCommand>(fwd ? "forward" : "backward");
            wait_command(chain(self), cmd, module_seconds("_CMD_TIMEOUT_SLOW_S"));
        },
        nb::arg("direction") = "forward", nb::sig(doc::step_replay_sig), doc::step_replay);
    cls.def(
        "seek",
        [](nb::handle self, nb::handle monotonic_ns, nb::handle utc_ns, nb::handle relative_us, nb::handle fraction) {
            nb::object src = self.attr("_source");
            if (!py::py_bool(src.attr("is_seekable"))) throw RuntimeError("source is not seekable");
            // Converts an absolute time in nanoseconds into microseconds from the source's anchor.
            // The arithmetic uses Python integers, so large UTC values lose no precision, and the
            // division rounds down: with an anchor of 5000000000, a time of 5000001999 gives 1,
            // and 4999999999 gives -1.
            auto from_anchor = [&](nb::handle t, const char* anchor_name, const char* missing) -> int64_t {
                nb::object anchor = src.attr(anchor_name);
                if (anchor.is_none()) throw RuntimeError(missing);
                nb::object diff = nb::steal(PyNumber_Subtract(t.ptr(), anchor.ptr()));
                if (!diff.is_valid()) throw nb::python_error();
                nb::object q = nb::steal(PyNumber_FloorDivide(diff.ptr(), nb::int_(1000).ptr()));
                if (!q.is_valid()) throw nb::python_error();
                return py::py_int(q);
            };
            int64_t target;
            // Several keywords are not an error; the first one present in the order relative_us,
            // monotonic_ns, utc_ns, fraction wins. With relative_us=1000 and fraction=0.5 the
            // target is 1000.
            if (!relative_us.is_none()) {
                target = py::py_int(relative_us);  // int(): toward zero
            } else if (!monotonic_ns.is_none()) {
                target = from_anchor(monotonic_ns, "t0_monotonic_ns", "source has no monotonic anchor");
            } else if (!utc_ns.is_none()) {
                target = from_anchor(utc_ns, "t0_utc_ns", "source has no UTC anchor");
            } else if (!fraction.is_none()) {
                nb::object dur = src.attr("duration_us");
                // A source of unknown length counts as 0 long, so a seek by fraction goes to the
                // start.
                double duration = dur.is_none() ? 0.0 : py::py_float(dur);
                double f = py::py_float(fraction);
                // Limits the fraction to 0..1. With a duration of 10000000 us, 0.25 gives 2500000,
                // 1.5 gives the end at 10000000 and -2 gives 0. The order of the operands decides
                // what happens to NaN, so std::min or a swapped comparison may not behave the
                // same.
                f = f < 1.0 ? f : 1.0;  // NaN fails the test and becomes 1.0
                f = f > 0.0 ? f : 0.0;
                target = int64_t(f * duration);
            } else {
                throw ValueError("seek requires one of monotonic_ns/utc_ns/relative_us/fraction");
            }
            auto cmd = std::make_shared<SeekCommand>(target);
            wait_command(chain(self), cmd, module_seconds("_CMD_TIMEOUT_SLOW_S"));
        },
        nb::kw_only(), nb::arg("monotonic_ns").none() = nb::none(), nb::arg("utc_ns").none() = nb::none(),
        nb::arg("relative_us").none() = nb::none(), nb::arg("fraction").none() = nb::none(), nb::sig(doc::seek_sig),
        doc::seek);
    // This and the following members read the attribute from _source at each access and keep no
    // copy, so they show the source's present state even while the pipeline is stopped.
    cls.def_prop_ro("is_pausable", [](nb::handle self) { return self.attr("_source").attr("is_pausable"); },
                    nb::sig("def is_pausable(self) -> bool"), doc::is_pausable);
    cls.def_prop_ro("is_paused", [](nb::handle self) { return self.attr("_source").attr("is_paused"); },
                    nb::sig("def is_paused(self) -> bool"), doc::is_paused);
    cls.def("pause", [](nb::handle self) { self.attr("_source").attr("pause")(); }, doc::pause);
    cls.def("resume", [](nb::handle self) { self.attr("_source").attr("resume")(); }, doc::resume);
    cls.def_prop_ro("t0_monotonic_ns", [](nb::handle self) { return self.attr("_source").attr("t0_monotonic_ns"); },
                    nb::sig("def t0_monotonic_ns(self) -> int | None"), doc::t0_monotonic_ns);
    cls.def_prop_ro("t0_utc_ns", [](nb::handle self) { return self.attr("_source").attr("t0_utc_ns"); },
                    nb::sig("def t0_utc_ns(self) -> int | None"), doc::t0_utc_ns);
    // The source does the conversion, including the answer when it has no anchor, so the packet
    // time is passed on unchanged.
    cls.def("pts_to_monotonic_ns",
            [](nb::handle self, nb::handle pts) { return self.attr("_source").attr("pts_to_monotonic_ns")(pts); },
            nb::arg("pts_us"), nb::sig(doc::pts_to_monotonic_ns_sig), doc::pts_to_monotonic_ns);
    cls.def("pts_to_utc_ns",
            [](nb::handle self, nb::handle pts) { return self.attr("_source").attr("pts_to_utc_ns")(pts); },
            nb::arg("pts_us"), nb::sig(doc::pts_to_utc_ns_sig), doc::pts_to_utc_ns);

    // --- camera controls: straight to the source's control handle ---------------------------
    cls.def(
        "set_camera_control",
        [](nb::handle self, nb::handle name, nb::handle value) -> nb::object {
            nb::object handle = self.attr("_source").attr("camera_controls");
            // Tested before the value is converted: without a handle even a value that is no
            // number gives False and not an exception.
            if (handle.is_none()) return nb::bool_(false);
            double x = py::py_float(value);
            // A device control is an integer: a value that is not finite or does not fit
            // one never reaches the device.
            if (!std::isfinite(x) || x < -2147483648.0 || x > 2147483647.0) return nb::bool_(false);
            return handle.attr("set")(name, nb::float_(x));
        },
        nb::arg("name"), nb::arg("value"), nb::sig(doc::set_camera_control_sig), doc::set_camera_control);
    cls.def(
        "get_camera_control",
        [](nb::handle self, nb::handle name) -> nb::object {
            nb::object src = self.attr("_source");
            nb::object handle = src.attr("camera_controls");
            // When there is a handle its answer is final, even None; the descriptors are searched
            // only for a source without one.
            if (!handle.is_none()) return handle.attr("get")(name);
            for (nb::handle desc : src.attr("list_camera_controls")())
                if (nb::bool_(desc.attr("name").equal(name))) return desc.attr("current_value");
            return nb::none();
        },
        nb::arg("name"), nb::sig(doc::get_camera_control_sig), doc::get_camera_control);

    cls.def("list_camera_controls", [](nb::handle self) { return self.attr("_source").attr("list_camera_controls")(); },
            nb::sig(doc::list_camera_controls_sig), doc::list_camera_controls);

    // --- recording: straight through to the director ---------------------------------------
    cls.def("_derive_device_profile_payload", [](nb::handle self) -> nb::object {
        nb::object src = self.attr("_source");
        if (auto live = py::optional_attr(src, "device_profile"); live && !live->is_none())
            return live->attr("to_dict")();
        // A missing attribute gives no value and None fails the dictionary test, so both fall
        // through to the last case. The copy is shallow: keys added by the caller stay out of the
        // source's dictionary, but nested values are shared.
        if (auto emb = py::optional_attr(src, "_embedded_device_profile"); emb && PyDict_Check(emb->ptr()))
            return nb::steal(PyDict_Copy(emb->ptr()));
        Chain& rc = chain(self);
        auto info = rc.device_profile();
        nb::dict d;
        auto text = [&](const std::optional<std::string>& v) -> nb::object {
            // Tells two cases apart: without any device information the fields are empty strings,
            // while a known device that lacks a serial number gives None for that field.
            if (!info) return nb::str("");
            return v ? nb::object(nb::str(v->c_str())) : nb::none();
        };
        d["serial_number"] = text(info ? info->camera_serial : std::nullopt);
        d["sku"] = text(info ? info->sku : std::nullopt);
        d["model_name"] = text(info ? std::optional<std::string>(info->camera_name) : std::nullopt);
        // Taken from the active calibration and not the base, so a runtime change made before the
        // recording is part of the document.
        d["base_calibration"] = nb::cast(rc.active_calibration()).attr("to_dict")();
        return d;
    });
    cls.def(
        "start_recording",
        [](nb::handle self, nb::handle path, nb::handle camera_controls) {
            // Called as a Python method, so a subclass can supply another document. It runs before
            // the director is tested, so its errors come first.
            nb::object payload = self.attr("_derive_device_profile_payload")();
            nb::object director = self.attr("_recording");
            if (director.is_none()) throw RuntimeError("recording is not available in this build");
            director.attr("start")(path, nb::arg("camera_controls") = camera_controls,
                                   nb::arg("device_profile_payload") = payload);
        },
        nb::arg("path"), nb::arg("camera_controls").none() = nb::none(), nb::sig(doc::start_recording_sig),
        doc::start_recording);
    cls.def("stop_recording", [](nb::handle self) -> nb::object {
        nb::object director = self.attr("_recording");
        // The same error as for a director that is idle, so callers need not know whether
        // recording is available at all.
        if (director.is_none()) throw RuntimeError("not recording");
        return director.attr("stop")();
    }, nb::sig(doc::stop_recording_sig), doc::stop_recording);
    cls.def("pause_recording", [](nb::handle self) {
        nb::object director = self.attr("_recording");
        if (!director.is_none()) director.attr("pause")();
    }, doc::pause_recording);
    cls.def("resume_recording", [](nb::handle self) {
        nb::object director = self.attr("_recording");
        if (!director.is_none()) director.attr("resume")();
    }, doc::resume_recording);

    // The camera-control snapshot that the recording director records.
    cls.def("_snapshot_camera_controls", [](nb::handle self) {
        nb::object src = self.attr("_source");
        nb::dict out;
        nb::object handle = src.attr("camera_controls");
        if (handle.is_none()) return out;
        for (nb::handle desc : src.attr("list_camera_controls")()) {
            nb::object name = desc.attr("name");
            nb::object v;
            try {
                v = handle.attr("get")(name);
            } catch (nb::python_error& e) {
                // KeyboardInterrupt and SystemExit do not derive from Exception, so they still end
                // the snapshot instead of being swallowed as an unreadable control.
                if (!e.matches(PyExc_Exception)) throw;
                continue;  // a control that cannot be read is left out
            }
            // None means that the control has no current value, so it is left out too. A number
            // such as the integer 7 is stored as 7.0; one that cannot be converted raises, as this
            // is outside the try.
            if (v.is_none()) continue;
            out[name] = nb::float_(py::py_float(v));
        }
        return out;
    });

    // The worker's dispatch table: record class -> adapter(pipeline, record) that
    // calls the handler method found on the pipeline at dispatch time.
    {
        nb::dict table;
        nb::module_ cm = py::import("nyro_camera_sdk.pipeline.commands");
        // One row ties a record class to the name of its handler method. A new command needs a row
        // here, an entry in the list of _CommandQueue.put and a case in the core's built-in
        // handler.
        const std::pair<const char*, const char*> rows[] = {
            {"_SetFilterCommand", "_handle_set_filter"},
            {"_SetInferenceControlCommand", "_handle_set_inference_control"},
            {"_SetStreamEnabledCommand", "_handle_set_stream_enabled"},
            {"_SetCalibrationControlCommand", "_handle_set_calibration_control"},
            {"_UpdateCalibrationCommand", "_handle_update_calibration"},
            {"_StepReplayCommand", "_handle_step_replay"},
            {"_SetPipelineControlCommand", "_handle_set_pipeline_control"},
            {"_TriggerSnapshotCommand", "_handle_trigger_snapshot"},
            {"_SeekCommand", "_handle_seek"},
        };
        for (const auto& [record, handler] : rows) {
            std::string h = handler;
            // The method is looked up by name on the pipeline when the command is dispatched, so a
            // subclass that defines _handle_seek has it called without touching the table.
            table[cm.attr(record)] = nb::cpp_function(
                [h](nb::handle pipeline, nb::handle cmd) { return pipeline.attr(h.c_str())(cmd); },
                nb::arg("pipeline"), nb::arg("cmd"));
            // The built-in handler, which a subclass's override may call through super().
            cls.def(handler, [](Chain& rc, nb::handle cmd) {
                auto c = nb::cast<CommandPtr>(cmd);
                // The handlers run long work such as rebuilding maps and may call Python parts
                // that take the GIL themselves. c is declared before the release, so the record is
                // let go only after the GIL is back.
                py::gil_scoped_release nogil;
                rc.run_builtin_handler(*c);
            }, nb::arg("cmd"));
        }
        // Set on RangeChain itself, so subclasses inherit this one dictionary. One that needs
        // different entries should assign a changed copy to its own class, because an edit in
        // place would reach the others.
        cls.attr("_COMMAND_HANDLERS") = table;
    }

    // Internal state that tests look at.
    cls.def_prop_ro("_cmd_queue", [](Chain& rc) { return rc.command_queue(); });
    cls.def_prop_ro("_frame_number", [](Chain& rc) { return rc.frame_number(); });
    cls.def_prop_ro("_last_pts_us", [](Chain& rc) { return rc.last_pts_us(); });
    cls.def_prop_ro("_snapshot_pending", [](Chain& rc) { return rc.snapshot_pending(); });
    cls.def_prop_ro("_inflight_count", [](Chain& rc) { return rc.inflight_count(); });
    cls.def_prop_ro("_output_qsize", [](Chain& rc) { return rc.output_size(); });
}

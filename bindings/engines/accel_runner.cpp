// nyro_camera_sdk.engines.accel_runner: a model on OpenVINO, with an
// asynchronous request queue and a compiled-model cache.
//
// The engine is C++ behind the core's InferenceEngine; OpenVINO is reached
// through its Python package and completes requests on its own callback
// threads. The GIL is held only around OpenVINO's calls (which release it
// while they wait or compute).
#include <nanobind/stl/filesystem.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "engines/engine_py.hpp"
#include "nyro/common/cache_dir.hpp"
#include "nyro/common/format.hpp"
#include "nyro/common/log.hpp"

using namespace nyro;
namespace eng = nyro::py::engines;

namespace {

PyObject* g_ov = nullptr;  // the openvino module, or null when it cannot be imported
log::Logger g_log("nyro_camera_sdk.accel_runner");

bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// What the completion callback needs; shared with the callback object, which
// holds no reference to the engine (no cycle through OpenVINO's requests).
struct DoneState {
    std::string out;
};

// The engine's infer requests: which are idle, how many are taken (being
// started or running), and whether the engine still takes work. A request is
// taken by a submit and given back by its completion callback, or by the
// submit itself when the request never started. The lock is only ever held
// for these few fields, never while the GIL is awaited.
struct RequestPool {
    std::mutex m;
    std::condition_variable cv;
    std::vector<size_t> idle;
    std::vector<bool> out;  // per request: taken and not given back yet
    size_t taken = 0;
    bool closed = false;

    // An idle request, taken (the lock held, `idle` not empty).
    size_t take_locked() {
        size_t k = idle.back();
        idle.pop_back();
        if (k >= out.size()) out.resize(k + 1);
        out[k] = true;
        ++taken;
        return k;
    }
    // Gives a request back once: the second of a submit whose start raised after the request
    // had started and that request's completion callback does nothing.
    void give_back(size_t k) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (k >= out.size() || !out[k]) return;
            out[k] = false;
            idle.push_back(k);
            --taken;
        }
        cv.notify_all();
    }
};

// Set when OpenVINO has let go of the completion callback. The last reference
// to the callback can be dropped on one of OpenVINO's threads, which then takes
// the GIL to free it; the compiled model joins those threads when it goes, so it
// must not go while one of them still waits for the GIL.
struct CallbackReleased {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

struct CallbackMark {  // captured by the callback object alone
    std::shared_ptr<CallbackReleased> released;
    explicit CallbackMark(std::shared_ptr<CallbackReleased> r) : released(std::move(r)) {}
    CallbackMark(const CallbackMark&) = delete;
    CallbackMark& operator=(const CallbackMark&) = delete;
    ~CallbackMark() {
        std::lock_guard<std::mutex> lock(released->m);
        released->done = true;
        released->cv.notify_all();
    }
};

// The request's user data: a capsule holding the future (a capsule, not the
// bound future object, so that requests still holding one at interpreter exit
// keep no bound instance alive), or a bound EventFuture.
constexpr const char* kFutureCapsule = "nyro.engine_future";

nb::object future_capsule(const std::shared_ptr<EventFuture>& f) {
    auto* held = new std::shared_ptr<EventFuture>(f);
    PyObject* c = PyCapsule_New(held, kFutureCapsule, [](PyObject* cap) {
        delete static_cast<std::shared_ptr<EventFuture>*>(PyCapsule_GetPointer(cap, kFutureCapsule));
    });
    if (!c) {
        delete held;
        throw nb::python_error();
    }
    return nb::steal(c);
}

std::shared_ptr<EventFuture> future_of(nb::handle userdata) {
    if (PyCapsule_IsValid(userdata.ptr(), kFutureCapsule))
        return *static_cast<std::shared_ptr<EventFuture>*>(PyCapsule_GetPointer(userdata.ptr(), kFutureCapsule));
    return nb::cast<std::shared_ptr<EventFuture>>(userdata);
}

void on_done(const DoneState& st, nb::handle request, nb::handle userdata) {
    std::shared_ptr<EventFuture> held = future_of(userdata);
    if (!held) throw nyro::TypeError("userdata must be an EventFuture");
    EventFuture& f = *held;
    try {
        nb::object data = request.attr("get_tensor")(st.out).attr("data");
        nb::object copy = nb::module_::import_("numpy").attr("array")(data, nb::arg("copy") = true);
        f.set_result(eng::result_from_array(copy));
    } catch (...) {
        // Interrupts and exit requests too: the future never stays pending.
        eng::fail_current(f);
    }
}

class AccelRunner final : public InferenceEngine {
public:
    AccelRunner(const std::string& model_path, const std::string& device, nb::handle nireq, bool do_models_cache,
                std::optional<std::vector<int64_t>> input_shape, std::optional<std::string> output_name,
                nb::handle cache_dir)
        : InferenceEngine(model_path), done_(std::make_shared<DoneState>()), pool_(std::make_shared<RequestPool>()) {
        nb::handle ov(g_ov);
        device_ = device;
        for (auto& c : device_) c = char(std::toupper(static_cast<unsigned char>(c)));
        nireq_ = std::max<int64_t>(1, py::py_int(nireq));

        nb::object core = ov.attr("Core")();
        if (do_models_cache) set_up_cache(core, cache_dir);

        nb::object model = core.attr("read_model")(py::fs_text(model_path));
        nb::list inputs = nb::list(model.attr("inputs"));
        if (input_shape) {
            if (inputs.size() != 1)
                throw RuntimeError("input_shape= override only supported for single-input models; got " +
                                   std::to_string(inputs.size()) + " inputs");
            nb::list dims;
            for (int64_t d : *input_shape) dims.append(d);
            nb::dict shapes;
            shapes[inputs[0].attr("get_any_name")()] = dims;
            model.attr("reshape")(shapes);
            inputs = nb::list(model.attr("inputs"));
        }
        nb::list outputs = nb::list(model.attr("outputs"));
        if (inputs.size() == 0 || outputs.size() == 0)
            throw RuntimeError("model must have ≥1 input and ≥1 output; got " + std::to_string(inputs.size()) +
                               " in / " + std::to_string(outputs.size()) + " out");
        for (nb::handle in : inputs) {
            nb::object ps = in.attr("get_partial_shape")();
            nb::object rank = ps.attr("rank");
            if (py::py_bool(rank.attr("is_dynamic")) || nb::cast<int64_t>(rank.attr("get_length")()) != 4)
                throw RuntimeError("model input " + quote(nb::cast<std::string>(in.attr("get_any_name")())) +
                                   " must be 4D NCHW");
            std::vector<int64_t> dims;
            for (nb::handle d : ps) dims.push_back(nb::cast<int64_t>(d.attr("get_length")()));
            in_shapes_.push_back(std::move(dims));
        }

        nb::dict config;
        config["PERFORMANCE_HINT"] = "LATENCY";
        nb::object compiled = core.attr("compile_model")(model, device_, config);
        compiled_ = std::make_shared<py::PyRef>(compiled);

        for (nb::handle in : inputs) in_names_.push_back(nb::cast<std::string>(in.attr("get_any_name")()));
        nb::list out_names;
        for (nb::handle o : outputs) out_names.append(o.attr("get_any_name")());
        if (!output_name) {
            done_->out = nb::cast<std::string>(out_names[0]);
        } else {
            bool found = false;
            for (nb::handle n : out_names) found = found || nb::cast<std::string>(n) == *output_name;
            if (!found)
                throw RuntimeError("requested output " + quote(*output_name) + " not in model outputs " +
                                   py::py_repr(out_names));
            done_->out = *output_name;
        }

        // nireq requests, each with its own completion callback. The callbacks share one mark, so
        // that release() knows when OpenVINO has let go of all of them.
        released_ = std::make_shared<CallbackReleased>();
        auto mark = std::make_shared<CallbackMark>(released_);
        nb::list requests;
        for (int64_t k = 0; k < nireq_; ++k) {
            nb::object request = compiled.attr("create_infer_request")();
            request.attr("set_callback")(callback(request, size_t(k), mark), nb::none());
            requests.append(request);
            pool_->idle.push_back(size_t(nireq_ - 1 - k));  // taken from the back: request 0 first
        }
        mark.reset();
        requests_ = std::make_shared<py::PyRef>(nb::tuple(requests));
        start_raw_ = raw_start_async();
    }

    AccelRunner(const AccelRunner&) = delete;
    AccelRunner& operator=(const AccelRunner&) = delete;

    ~AccelRunner() override {
        if (!requests_ || !Py_IsInitialized() || _Py_IsFinalizing()) return;
        close();
        py::gil_if_alive gil;
        if (!gil) return;  // the interpreter is going: its objects go with it
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(pool_->m);
            pool_->cv.wait(lock, [&] { return pool_->taken == 0; });
        }
        release();
    }

    std::vector<std::vector<int64_t>> input_shapes() const override { return in_shapes_; }

    // From the core (a pipeline thread without the GIL): the request is awaited without it.
    FuturePtr submit(const std::vector<cv::Mat>& blobs) override {
        check_count(blobs.size());
        py::gil_scoped_acquire gil;
        nb::list objs;
        for (const cv::Mat& b : blobs) objs.append(py::mat_to_array(b));
        check_shapes(objs);
        size_t k = take([&](double s) {
            py::gil_scoped_release nogil;
            return wait_idle(s);
        });
        return start(k, objs);
    }

    // From Python: the blobs go to OpenVINO as the caller's objects; a wait for a free request
    // lets Ctrl-C through.
    FuturePtr submit_py(nb::args blobs) {
        check_count(blobs.size());
        check_shapes(blobs);
        size_t k = take([&](double s) { return py::wait_interruptibly([&](double t) { return wait_idle(t); }, s); });
        return start(k, blobs);
    }

    void shutdown() override {
        py::gil_scoped_acquire gil;
        shutdown_py();
    }

    // Stops taking work, waits until every started request has finished, then releases the
    // model. A submit after this raises; one that had already taken a request is waited for.
    void shutdown_py() {
        close();
        if (!requests_) return;
        try {
            py::wait_interruptibly(
                [&](double s) {
                    std::unique_lock<std::mutex> lock(pool_->m);
                    return pool_->cv.wait_for(lock, std::chrono::duration<double>(s),
                                              [&] { return pool_->taken == 0; });
                },
                -1.0);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            return;
        }
        release();
    }

    // Drops the requests, waits (without the GIL) until OpenVINO has freed the callbacks they
    // held, then drops the compiled model. Called with the GIL held, with no request taken.
    void release() {
        std::shared_ptr<CallbackReleased> released = std::move(released_);
        requests_.reset();
        if (released) {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(released->m);
            // Someone else may still hold a request (the `_queue` view): then its callback lives
            // on with it and there is nothing to wait for here.
            released->cv.wait_for(lock, std::chrono::seconds(2), [&] { return released->done; });
        }
        compiled_.reset();
    }

    // Request k's completion callback: completes the future, then gives the request back. The
    // request is borrowed: a callback belongs to its request, which outlives every call of it.
    nb::object callback(nb::handle request, size_t k, std::shared_ptr<CallbackMark> mark) const {
        return nb::cpp_function(
            [st = done_, pool = pool_, req = request.ptr(), k, mark = std::move(mark)](nb::handle userdata) {
                struct GiveBack {
                    RequestPool& pool;
                    size_t k;
                    ~GiveBack() { pool.give_back(k); }
                } give_back{*pool, k};
                on_done(*st, nb::handle(req), userdata);
            },
            nb::arg("userdata"));
    }
    void on_done_py(nb::handle request, nb::handle userdata) const { on_done(*done_, request, userdata); }

    const std::string& device() const { return device_; }
    int64_t nireq() const { return nireq_; }
    const std::vector<std::string>& in_names() const { return in_names_; }
    const std::string& out() const { return done_->out; }
    nb::object compiled() const { return compiled_ ? nb::borrow(compiled_->obj) : nb::none(); }
    nb::object queue() const { return requests_ ? nb::borrow(requests_->obj) : nb::none(); }

private:
    void set_up_cache(nb::handle core, nb::handle cache_dir) {
        std::filesystem::path root;
        std::optional<std::string> given = py::optional_fs_path(cache_dir);
        if (given && !given->empty())
            root = py::fs_path(nb::module_::import_("os.path").attr("expanduser")(py::fs_text(*given)));
        else
            root = get_cache_dir();
        std::filesystem::path folder = root / "openvino";
        try {
            std::filesystem::create_directories(folder);
            nb::dict props;
            props["CACHE_DIR"] = py::fs_text(folder.string());
            core.attr("set_property")(props);
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            warn_no_cache(folder);
        } catch (const std::exception&) {
            warn_no_cache(folder);
        }
    }

    static void warn_no_cache(const std::filesystem::path& folder) {
        g_log.warning("OpenVINO cache dir %s is not writable; expect long warmup on every start (call "
                      "nyro_camera_sdk.set_cache_dir() or pass cache_dir=... / do_models_cache=False to redirect)",
                      folder.string());
    }

    void check_count(size_t n) const {
        if (n == in_names_.size()) return;
        throw ValueError("submit expected " + std::to_string(in_names_.size()) + " blobs (model inputs " +
                         tuple_text(in_names_) + "); got " + std::to_string(n));
    }

    // Every blob must have its input's shape: OpenVINO would refuse another only once the
    // request has been handed out. Called with the GIL held, before a request is taken.
    void check_shapes(nb::handle blobs) const {
        nb::handle np_shape = nb::module_::import_("numpy").attr("shape");
        for (size_t i = 0; i < in_names_.size(); ++i) {
            nb::handle b = blobs[i];
            nb::object shape = nb::hasattr(b, "shape") ? b.attr("shape") : np_shape(b);
            std::vector<int64_t> dims;
            bool whole = true;
            for (nb::handle d : shape) {
                if (!PyIndex_Check(d.ptr())) {
                    whole = false;
                    break;
                }
                dims.push_back(py::py_int(d));
            }
            if (whole && dims == in_shapes_[i]) continue;
            throw ValueError("submit: blob " + std::to_string(i) + " for input " + quote(in_names_[i]) +
                             " has shape " + py::py_repr(nb::tuple(shape)) + "; the model input is " +
                             py::py_repr(eng::shapes_to_py({in_shapes_[i]})[0]));
        }
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(pool_->m);
            pool_->closed = true;
        }
        pool_->cv.notify_all();
    }

    // Waits up to `s` seconds for a free request or the end of the engine; true when either came.
    bool wait_idle(double s) {
        std::unique_lock<std::mutex> lock(pool_->m);
        return pool_->cv.wait_for(lock, std::chrono::duration<double>(s),
                                  [&] { return pool_->closed || !pool_->idle.empty(); });
    }

    // Takes a free request, waiting through `wait` (with the GIL released) while there is none.
    // Raises when the engine is shut down, so no request is taken after shutdown().
    size_t take(const std::function<bool(double)>& wait) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(pool_->m);
                if (pool_->closed) throw RuntimeError("the engine is shut down: submit after shutdown()");
                if (!pool_->idle.empty()) return pool_->take_locked();
            }
            wait(0.1);
        }
    }

    // Starts request k on the blobs; a request that does not start is given back.
    FuturePtr start(size_t k, nb::handle blobs) {
        auto f = std::make_shared<EventFuture>();
        try {
            nb::handle request = nb::handle(requests_->obj)[k];
            nb::dict feed;
            for (size_t i = 0; i < in_names_.size(); ++i) feed[in_names_[i].c_str()] = blobs[i];
            nb::object capsule = future_capsule(f);
            if (start_raw_) {
                // OpenVINO's own start_async is these two steps; called apart, no Python code runs
                // (so no signal handler can raise) once the request has started.
                nb::object dispatched = nb::handle(start_raw_->dispatch)(request, feed, false);
                nb::handle(start_raw_->start)(request, dispatched, capsule);
            } else {
                request.attr("start_async")(feed, nb::arg("userdata") = capsule);
            }
        } catch (...) {
            pool_->give_back(k);
            throw;
        }
        return f;
    }

    // OpenVINO's data dispatcher and its native start, when this OpenVINO has them where
    // expected; otherwise the public start_async is used.
    struct RawStart {
        PyObject* dispatch;
        PyObject* start;
    };
    static std::optional<RawStart> raw_start_async() {
        try {
            // Kept for the process's life, like the module handle.
            static PyObject* dispatch = nb::object(
                nb::module_::import_("openvino.utils.data_helpers").attr("_data_dispatch")).release().ptr();
            static PyObject* start = nb::object(
                nb::module_::import_("openvino._pyopenvino").attr("InferRequest").attr("start_async")).release().ptr();
            return RawStart{dispatch, start};
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            return std::nullopt;
        }
    }

    std::string device_;
    int64_t nireq_ = 1;
    std::vector<std::vector<int64_t>> in_shapes_;
    std::shared_ptr<py::PyRef> compiled_;
    std::vector<std::string> in_names_;
    std::shared_ptr<DoneState> done_;
    std::shared_ptr<RequestPool> pool_;
    std::shared_ptr<py::PyRef> requests_;  // a tuple of the nireq requests
    std::shared_ptr<CallbackReleased> released_;
    std::optional<RawStart> start_raw_;
};

}  // namespace

NB_MODULE(accel_runner, m) {
    py::init_module(m);
    py::import("nyro_camera_sdk.engines.base");
    py::import("nyro_camera_sdk.cache_dir");
    py::import("numpy");
    // Importing OpenVINO's Python package sends a usage event to a web analytics
    // service unless the process opted out; an SDK does not report on its host
    // application's behalf. A value the application set itself is kept.
    py::import("os").attr("environ").attr("setdefault")("OPENVINO_TELEMETRY_OPTOUT", "1");
    g_ov = eng::optional_import("openvino");
    m.doc() = "AccelRunner: a model on OpenVINO with an asynchronous request queue and a compiled-model cache.";
    m.attr("_LOGGER") = py::import("logging").attr("getLogger")("nyro_camera_sdk.accel_runner");

    nb::class_<AccelRunner, InferenceEngine>(m, "AccelRunner",
                                             "Runs one model with OpenVINO through a queue of infer requests.")
        .def("__init__",
             [](AccelRunner* self, nb::handle model_path, std::string device, nb::handle nireq, nb::handle do_models_cache,
                std::optional<std::vector<int64_t>> input_shape, std::optional<std::string> output_name,
                nb::handle cache_dir) {
                 if (!g_ov) throw RuntimeError("openvino package not installed");
                 std::string path = eng::model_path(model_path);
                 // The flag is taken by truth value (0/1, NumPy booleans), as a Python caller expects.
                 new (self) AccelRunner(path, device, nireq, py::py_bool(do_models_cache), std::move(input_shape),
                                        std::move(output_name), cache_dir);
             },
             nb::arg("model_path"), nb::arg("device") = "CPU", nb::arg("nireq") = 2,
             nb::arg("do_models_cache") = true, nb::arg("input_shape").none() = nb::none(),
             nb::arg("output_name").none() = nb::none(), nb::arg("cache_dir").none() = nb::none())
        .def("_on_done", &AccelRunner::on_done_py, nb::arg("request"), nb::arg("userdata"))
        .def_prop_ro("input_shapes", [](const AccelRunner& a) { return eng::shapes_to_py(a.input_shapes()); },
                     nb::sig("def input_shapes(self) -> tuple[tuple[int, ...], ...]"),
                     "One (N, C, H, W) shape per model input, in input order.")
        .def("submit", &AccelRunner::submit_py, "One blob per model input, in input order; returns a future.")
        .def("shutdown", &AccelRunner::shutdown_py,
             "Waits for every started request, then releases the model. Safe to call again.")
        .def_prop_ro("_device", &AccelRunner::device)
        .def_prop_ro("_nireq", &AccelRunner::nireq)
        .def_prop_ro("_in_shapes", [](const AccelRunner& a) { return eng::shapes_to_py(a.input_shapes()); })
        .def_prop_ro("_compiled", &AccelRunner::compiled)
        .def_prop_ro("_in_names", [](const AccelRunner& a) { return nb::tuple(nb::cast(a.in_names())); })
        .def_prop_ro("_out", &AccelRunner::out)
        .def_prop_ro("_queue", &AccelRunner::queue);
}

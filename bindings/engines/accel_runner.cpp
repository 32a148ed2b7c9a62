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
// holds no reference to the engine (no cycle through OpenVINO's queue).
struct DoneState {
    std::string out;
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
        : InferenceEngine(model_path), done_(std::make_shared<DoneState>()) {
        nb::handle ov(g_ov);
        device_ = device;
        for (auto& c : device_) c = char(std::toupper(static_cast<unsigned char>(c)));
        nireq_ = std::max<int64_t>(1, py::py_int(nireq));

        nb::object core = ov.attr("Core")();
        if (do_models_cache) set_up_cache(core, cache_dir);

        nb::object model = core.attr("read_model")(model_path);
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

        nb::object queue = ov.attr("AsyncInferQueue")(compiled, nireq_);
        released_ = std::make_shared<CallbackReleased>();
        queue.attr("set_callback")(callback(std::make_shared<CallbackMark>(released_)));
        queue_ = std::make_shared<py::PyRef>(queue);
    }

    AccelRunner(const AccelRunner&) = delete;
    AccelRunner& operator=(const AccelRunner&) = delete;

    ~AccelRunner() override {
        if (!queue_ || !Py_IsInitialized() || _Py_IsFinalizing()) return;
        py::gil_scoped_acquire gil;
        try {
            nb::handle(queue_->obj).attr("wait_all")();
        } catch (...) {
        }
        release();
    }

    std::vector<std::vector<int64_t>> input_shapes() const override { return in_shapes_; }

    FuturePtr submit(const std::vector<cv::Mat>& blobs) override {
        check_count(blobs.size());
        py::gil_scoped_acquire gil;
        nb::dict feed;
        for (size_t i = 0; i < blobs.size(); ++i) feed[in_names_[i].c_str()] = py::mat_to_array(blobs[i]);
        return start(feed);
    }

    FuturePtr submit_py(nb::args blobs) {
        check_count(blobs.size());
        nb::dict feed;
        for (size_t i = 0; i < blobs.size(); ++i) feed[in_names_[i].c_str()] = blobs[i];
        return start(feed);
    }

    void shutdown() override {
        py::gil_scoped_acquire gil;
        shutdown_py();
    }

    void shutdown_py() {
        if (queue_) {
            try {
                nb::handle(queue_->obj).attr("wait_all")();
            } catch (nb::python_error& e) {
                if (!is_ordinary(e)) throw;
            } catch (const std::exception&) {
            }
        }
        release();
    }

    // Drops the queue, waits (without the GIL) until OpenVINO has freed the
    // callback it held, then drops the compiled model. Called with the GIL held.
    void release() {
        std::shared_ptr<CallbackReleased> released = std::move(released_);
        queue_.reset();
        if (released) {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(released->m);
            // Someone else may still hold the queue (its `_queue` view): then the
            // callback lives on with it and there is nothing to wait for here.
            released->cv.wait_for(lock, std::chrono::seconds(2), [&] { return released->done; });
        }
        compiled_.reset();
    }

    nb::object callback(std::shared_ptr<CallbackMark> mark) const {
        return nb::cpp_function(
            [st = done_, mark = std::move(mark)](nb::handle request, nb::handle userdata) {
                on_done(*st, request, userdata);
            },
            nb::arg("request"), nb::arg("userdata"));
    }
    void on_done_py(nb::handle request, nb::handle userdata) const { on_done(*done_, request, userdata); }

    const std::string& device() const { return device_; }
    int64_t nireq() const { return nireq_; }
    const std::vector<std::string>& in_names() const { return in_names_; }
    const std::string& out() const { return done_->out; }
    nb::object compiled() const { return compiled_ ? nb::borrow(compiled_->obj) : nb::none(); }
    nb::object queue() const { return queue_ ? nb::borrow(queue_->obj) : nb::none(); }

private:
    void set_up_cache(nb::handle core, nb::handle cache_dir) {
        std::filesystem::path root;
        bool given = !cache_dir.is_none();
        std::string text;
        if (given) {
            text = nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(cache_dir));
            given = !text.empty();
        }
        if (given)
            root = nb::cast<std::string>(nb::module_::import_("os.path").attr("expanduser")(text));
        else
            root = get_cache_dir();
        std::filesystem::path folder = root / "openvino";
        try {
            std::filesystem::create_directories(folder);
            nb::dict props;
            props["CACHE_DIR"] = folder.string();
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

    FuturePtr start(nb::dict feed) {
        if (!queue_) throw RuntimeError("the engine is shut down: submit after shutdown()");
        auto f = std::make_shared<EventFuture>();
        nb::handle(queue_->obj).attr("start_async")(feed, nb::arg("userdata") = future_capsule(f));
        return f;
    }

    std::string device_;
    int64_t nireq_ = 1;
    std::vector<std::vector<int64_t>> in_shapes_;
    std::shared_ptr<py::PyRef> compiled_;
    std::vector<std::string> in_names_;
    std::shared_ptr<DoneState> done_;
    std::shared_ptr<py::PyRef> queue_;
    std::shared_ptr<CallbackReleased> released_;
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
                 std::string path = nb::cast<std::string>(nb::module_::import_("os").attr("fspath")(model_path));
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
